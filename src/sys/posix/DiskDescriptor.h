#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/StorageDeviceDescriptor.h"

namespace sys::posix {

// The storage inquiry's answer for the whole disk at sysfs directory `disk`:
// the identity vkvd published for its loop device, or the disk's sysfs
// attributes. A Win32 error; InvalidData for an identity file too large to
// be one.
uint32_t describeDisk(const std::filesystem::path& disk, StorageDeviceDescriptor& descriptor);

// Reads the identity vkvd published for a disk ("vendor=", "product=",
// "revision=" and "serial=" lines; others are passed over) into `identity`;
// a value too long for an inquiry is left out.
void readIdentityText(std::string_view text, StorageDeviceDescriptor& identity);

}  // namespace sys::posix
