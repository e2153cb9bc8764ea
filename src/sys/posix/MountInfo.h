#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys::posix {

// A field of /proc/self/mountinfo with its octal escapes ("\040" for a
// blank) decoded.
std::string unescapeMountField(std::string_view field);

// One line of /proc/self/mountinfo, its fields decoded.
struct MountInfoEntry {
  std::string deviceNumber;  // "MAJOR:MINOR"; for FUSE's mounts one of no device
  std::string root;          // the directory of its file system mounted
  std::string point;
  std::string type;  // "ext4", "fuse.ext4", "fuseblk"
  std::string source;
};
// The entry of `line`; none when it is not one.
std::optional<MountInfoEntry> parseMountInfoLine(const std::string& line);

}  // namespace sys::posix
