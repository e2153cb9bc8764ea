#include "sys/posix/BlockPartitions.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include "common/Guid.h"
#include "common/WideString.h"
#include "common/WinError.h"

namespace sys::posix::block_partitions {

namespace fs = std::filesystem;

namespace {

// Sysfs attributes and identity files are small: a larger file is not one.
constexpr size_t kMaxTextFile = 4096;

}  // namespace

uint32_t readSmallFile(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return WinError::FileNotFound;
  text.assign(kMaxTextFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return WinError::FileNotFound;
  text.resize(static_cast<size_t>(in.gcount()));
  return text.size() > kMaxTextFile ? WinError::InvalidData : WinError::Success;
}

std::optional<std::string> attribute(const fs::path& path) {
  std::string text;
  if (readSmallFile(path, text) != WinError::Success) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool parseDeviceNumber(std::string_view text, DeviceNumber& number) {
  const char* end = text.data() + text.size();
  const auto [colon, majorError] = std::from_chars(text.data(), end, number.major);
  if (majorError != std::errc() || colon == end || *colon != ':') return false;
  const auto [rest, minorError] = std::from_chars(colon + 1, end, number.minor);
  return minorError == std::errc() && rest == end;
}

std::vector<Partition> presentPartitions() {
  std::vector<Partition> partitions;
  std::error_code error;
  for (fs::directory_iterator it(kBlockClass, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!fs::exists(it->path() / "partition", ignored)) continue;
    Partition partition{it->path().filename().string(), {}};
    const std::optional<std::string> dev = attribute(it->path() / "dev");
    if (dev && parseDeviceNumber(*dev, partition.number)) partitions.push_back(partition);
  }
  std::sort(partitions.begin(), partitions.end(),
            [](const Partition& a, const Partition& b) { return a.name < b.name; });
  return partitions;
}

// The GUID of a volume name holds the device number
// (the major in its first field, the minor in its last bytes): the kernel
// keeps that number for as long as the partition exists and gives it to no
// other present block device, so the name is stable and unique with no state
// kept anywhere. Version 8 and the RFC variant mark it as a GUID made so.
std::u16string volumeName(const DeviceNumber& number) {
  const Guid guid{number.major,
                  0,
                  0x8000,
                  {0x80, 0, 0, 0, static_cast<uint8_t>(number.minor >> 24), static_cast<uint8_t>(number.minor >> 16),
                   static_cast<uint8_t>(number.minor >> 8), static_cast<uint8_t>(number.minor)}};
  return u"Volume" + guid.toString();
}

bool findPartition(std::u16string_view name, Partition& found) {
  const std::u16string wanted = wide::toLower(name);
  for (const Partition& partition : presentPartitions()) {
    if (wide::toLower(volumeName(partition.number)) == wanted) {
      found = partition;
      return true;
    }
  }
  return false;
}

bool findPartitionByPath(std::u16string_view path, std::u16string_view suffix, Partition& found) {
  if (path.size() < kPathPrefix.size() + suffix.size() || !path.starts_with(kPathPrefix) || !path.ends_with(suffix)) {
    return false;
  }
  return findPartition(path.substr(kPathPrefix.size(), path.size() - kPathPrefix.size() - suffix.size()), found);
}

}  // namespace sys::posix::block_partitions
