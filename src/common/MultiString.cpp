/*
 * Converts between a list of UTF-16 strings and the system's zero-separated, double-zero-ended
 * form.
 */
#include "common/MultiString.h"

#include <algorithm>

namespace multi_string {

std::u16string join(const std::vector<std::u16string>& strings) {
  std::u16string joined;
  for (const std::u16string& text : strings) {
    joined += text;
    joined += u'\0';
  }
  // For example, {"a","b"} gives "a\0b\0\0", and an empty list gives just "\0".
  joined += u'\0';
  return joined;
}

std::vector<std::u16string> split(std::u16string_view units) {
  std::vector<std::u16string> strings;
  size_t begin = 0;
  while (begin < units.size()) {
    const size_t end = std::min(units.find(u'\0', begin), units.size());
    // An empty string ends the list: "\0a" yields nothing, while "a\0b" without final zeros yields
    // {"a","b"}.
    if (end == begin) break;
    strings.emplace_back(units.substr(begin, end - begin));
    begin = end + 1;
  }
  return strings;
}

}  // namespace multi_string
