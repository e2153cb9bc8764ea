#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The block partitions the kernel shows in sysfs (/sys/class/block entries
// with a `partition` file), and the volume names derived from them.
namespace sys::posix::block_partitions {

const std::filesystem::path kBlockClass = "/sys/class/block";
// Where a volume name follows in a volume path: "\\?\Volume{GUID}".
constexpr std::u16string_view kPathPrefix = u"\\\\?\\";

struct DeviceNumber {
  uint32_t major = 0;
  uint32_t minor = 0;
  friend bool operator==(const DeviceNumber&, const DeviceNumber&) = default;
};

struct Partition {
  std::string name;  // e.g. "loop0p1"
  DeviceNumber number;
};

// A small text file whole (sysfs attributes, vkvd's identity files):
// FileNotFound when it cannot be read, InvalidData when it is larger than a
// small file can be.
uint32_t readSmallFile(const std::filesystem::path& path, std::string& text);
// A sysfs attribute without its line end; none when it cannot be read.
std::optional<std::string> attribute(const std::filesystem::path& path);
// "major:minor", as sysfs and mount info write a device number.
bool parseDeviceNumber(std::string_view text, DeviceNumber& number);

// The present partitions, by name.
std::vector<Partition> presentPartitions();
// A partition's volume name, "Volume{GUID}", stable while it exists.
std::u16string volumeName(const DeviceNumber& number);
// The present partition whose volume name is `name`, in any letter case.
bool findPartition(std::u16string_view name, Partition& found);
// The partition named by a volume path "\\?\Volume{GUID}" followed by `suffix`.
bool findPartitionByPath(std::u16string_view path, std::u16string_view suffix, Partition& found);

}  // namespace sys::posix::block_partitions
