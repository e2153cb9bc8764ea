#pragma once

#include <cstdint>
#include <filesystem>

#include "common/StorageDeviceDescriptor.h"

namespace sys::posix {

// The storage inquiry's answer for the whole disk at sysfs directory `disk`:
// the identity vkvd published for its loop device, or the disk's sysfs
// attributes. A Win32 error; InvalidData for an identity file too large to
// be one.
uint32_t describeDisk(const std::filesystem::path& disk, StorageDeviceDescriptor& descriptor);

}  // namespace sys::posix
