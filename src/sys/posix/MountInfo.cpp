/*
 * Turns lines of /proc/self/mountinfo into entries. The fields are split on whitespace, the
 * optional fields up to "-" are skipped, and the fields that may hold escaped blanks are then
 * decoded.
 */
#include "sys/posix/MountInfo.h"

#include <sstream>

namespace sys::posix {

std::string unescapeMountField(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto isOctal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
    // Decoding happens only with three octal digits whose first is at most 3, so the value fits a
    // byte. For example "\040" gives 4<<3, which is 32, a blank, while "\400" stays as written.
    if (field[i] == '\\' && isOctal(i + 1) && isOctal(i + 2) && isOctal(i + 3) && field[i + 1] <= '3') {
      text += static_cast<char>((field[i + 1] - '0') << 6 | (field[i + 2] - '0') << 3 | (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

// "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL FIELDS...] - TYPE SOURCE SUPER-OPTIONS"
std::optional<MountInfoEntry> parseMountInfoLine(const std::string& line) {
  std::istringstream fields(line);
  std::string id, parent, field;
  MountInfoEntry entry;
  if (!(fields >> id >> parent >> entry.deviceNumber >> entry.root >> entry.point)) return std::nullopt;
  // When the stream ends before a "-", field is not "-", and the line is rejected below.
  while (fields >> field && field != "-") {
  }
  if (field != "-" || !(fields >> entry.type >> entry.source)) return std::nullopt;
  // Decoding comes after the split, since a decoded blank would otherwise break the field apart.
  entry.root = unescapeMountField(entry.root);
  entry.point = unescapeMountField(entry.point);
  entry.source = unescapeMountField(entry.source);
  return entry;
}

}  // namespace sys::posix
