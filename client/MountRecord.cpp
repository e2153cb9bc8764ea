/*
 * Turns a mount record into lines for the user and decodes UTF-16LE byte strings into UTF-8.
 * decodeString keeps the text up to its first zero; decodeStrings splits a multi-string and
 * converts each piece.
 */
#include "MountRecord.h"

#include "common/MultiString.h"
#include "common/WideString.h"

std::vector<std::string> MountRecord::describe() const {
  std::vector<std::string> lines{"device: " + deviceName};
  // An empty mount point list still gets a line, so the user learns the volume is unmounted.
  if (mountPoints.empty()) lines.emplace_back("mount point: none (the volume is not mounted anywhere)");
  for (const std::string& mountPoint : mountPoints) lines.push_back("mount point: " + mountPoint);
  return lines;
}

std::string MountRecord::decodeString(const std::vector<uint8_t>& data) {
  return wide::toUtf8(wide::untilZero(wide::fromUtf16Le(data.data(), data.size())));
}

std::vector<std::string> MountRecord::decodeStrings(const std::vector<uint8_t>& data) {
  std::vector<std::string> strings;
  for (const std::u16string& text : multi_string::split(wide::fromUtf16Le(data.data(), data.size()))) {
    strings.push_back(wide::toUtf8(text));
  }
  return strings;
}
