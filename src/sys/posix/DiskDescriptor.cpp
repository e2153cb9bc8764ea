/*
 * Fills a storage descriptor for a whole disk, either from the identity file the driver published
 * for its loop device or from sysfs. describeDisk sets removable and, for loop names, the bus type
 * first. It then tries the identity file, and falls back to the sysfs vendor, model, rev and
 * serial attributes only when that file is missing. Every string passes identityField, which drops
 * values longer than 255 characters.
 */
#include "sys/posix/DiskDescriptor.h"

#include <optional>
#include <sstream>
#include <string>

#include "common/WinError.h"
#include "sys/posix/BlockPartitions.h"
#include "sys/posix/DeviceProtocol.h"
#include "sys/posix/DriverDisks.h"

namespace sys::posix {

namespace fs = std::filesystem;

namespace {

// The longest identity string a descriptor carries; a longer one is left out.
constexpr size_t kMaxIdentityField = 255;

// A value an inquiry can carry, or none.
std::optional<std::string> identityField(std::optional<std::string> value) {
  // A value over the cap becomes none rather than being cut; an empty value is kept.
  if (value && value->size() > kMaxIdentityField) return std::nullopt;
  return value;
}

// The identity vkvd published for loop device `diskName`.
uint32_t readDriverIdentity(const std::string& diskName, StorageDeviceDescriptor& identity) {
  std::string text;
  const uint32_t result = block_partitions::readSmallFile(device_protocol::identityFile(diskName), text);
  if (result == WinError::Success) readIdentityText(text, identity);
  return result;
}

}  // namespace

// A repeated key overwrites the earlier value. "vendor=" gives an empty string, and a line ending
// in '\r' keeps that character in its value.
void readIdentityText(std::string_view text, StorageDeviceDescriptor& identity) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::optional<std::string> value = identityField(line.substr(equals + 1));
    if (key == "vendor") identity.vendor = value;
    if (key == "product") identity.product = value;
    if (key == "revision") identity.revision = value;
    if (key == "serial") identity.serial = value;
  }
}

uint32_t describeDisk(const fs::path& disk, StorageDeviceDescriptor& identity) {
  const std::string name = disk.filename().string();
  // True only for exactly "1"; attribute has already stripped the line end.
  identity.removable = block_partitions::attribute(disk / "removable") == "1";
  if (name.starts_with("loop")) {
    identity.busType = StorageDeviceDescriptor::kBusTypeFileBackedVirtual;
    if (driver_disks::holdsDriverDisk(disk)) {
      const uint32_t result = readDriverIdentity(name, identity);
      // Only a missing file falls back to sysfs; Success and InvalidData are returned as they are.
      if (result != WinError::FileNotFound) return result;
    }
  }
  identity.vendor = identityField(block_partitions::attribute(disk / "device" / "vendor"));
  identity.product = identityField(block_partitions::attribute(disk / "device" / "model"));
  identity.revision = identityField(block_partitions::attribute(disk / "device" / "rev"));
  identity.serial = identityField(block_partitions::attribute(disk / "device" / "serial"));
  // The disk directory's own serial is read only when the device has none.
  if (!identity.serial) identity.serial = identityField(block_partitions::attribute(disk / "serial"));
  return WinError::Success;
}

}  // namespace sys::posix
