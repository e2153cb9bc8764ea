// The identity file vkvd publishes for its disk, as the service reads it:
// the disk's inquiry strings (carried on in a storage descriptor, which must
// give them back as they were), whether the volumes are mounted, and where a
// userspace driver serves a partition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/StorageDeviceDescriptor.h"
#include "sys/posix/DiskDescriptor.h"
#include "sys/posix/DriverDisks.h"

namespace {

// The field's string as the descriptor gives it back must be the value read.
void expectCarried(const std::vector<uint8_t>& bytes, size_t offsetAt, const std::optional<std::string>& value) {
  const std::u16string carried =
      StorageDeviceDescriptor::stringAt(bytes.data(), static_cast<uint32_t>(bytes.size()), offsetAt, 1024);
  const std::string expected = value ? value->substr(0, value->find('\0')) : std::string();
  std::u16string characters;
  for (const char byte : expected) characters += static_cast<unsigned char>(byte);
  if (carried != characters) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StorageDeviceDescriptor identity;
  sys::posix::readIdentityText(text, identity);
  const std::vector<uint8_t> bytes = identity.bytes();
  expectCarried(bytes, StorageDeviceDescriptor::kVendorIdOffsetAt, identity.vendor);
  expectCarried(bytes, StorageDeviceDescriptor::kProductIdOffsetAt, identity.product);
  expectCarried(bytes, StorageDeviceDescriptor::kProductRevisionOffsetAt, identity.revision);
  expectCarried(bytes, StorageDeviceDescriptor::kSerialNumberOffsetAt, identity.serial);

  sys::posix::driver_disks::volumesSettledIn(text);
  for (const std::string& point : sys::posix::driver_disks::userspaceMountPointsIn(text, "loop7p1")) {
    if (point.empty() || point.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
