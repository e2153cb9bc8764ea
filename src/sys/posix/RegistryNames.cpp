/*
 * Maps registry key and value names to the file names the store uses, and back. Names are escaped
 * with %XX; value files also get the ".value" suffix, and the unnamed value is "@.value". Lookups
 * compare names with `sameName`, which folds case only for A to Z. `splitPath` checks each
 * backslash-separated part of a key path before any file is touched.
 */
#include "sys/posix/RegistryNames.h"

#include <algorithm>

#include "common/Hex.h"
#include "common/WideString.h"
#include "common/WinError.h"

namespace sys::posix::registry_names {

namespace {

constexpr std::string_view kValueSuffix = ".value";
constexpr std::string_view kUnnamedValue = "@";

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Escapes '%', '/', control characters, DEL, and a leading '.' or '@' as '%' plus two upper-case
// hex digits: ".a/b" becomes "%2Ea%2Fb". With the leading escapes, no encoded name starts with
// '.', which `nameOfEntry` skips, and a value named "@" encodes to "%40" rather than clashing with
// the unnamed value.
std::string encodeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool special = c == '%' || c == '/' || c < 0x20 || c == 0x7F || (i == 0 && (c == '.' || c == '@'));
    if (special) {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

std::string decodeName(std::string_view encoded) {
  std::string name;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // `i + 2 < size` ensures both digits exist; a '%' that is not followed by two hex digits is
    // kept as is.
    const int high = i + 2 < encoded.size() && encoded[i] == '%' ? hexDigit(encoded[i + 1]) : -1;
    const int low = high >= 0 ? hexDigit(encoded[i + 2]) : -1;
    if (low >= 0) {
      // For example, "%2Ea" decodes to ".a".
      name += static_cast<char>(high << 4 | low);
      i += 2;
    } else {
      name += encoded[i];
    }
  }
  return name;
}

}  // namespace

bool toUtf8Name(std::u16string_view name, std::string& utf8) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    // A high surrogate followed by a low one is a valid pair and both are skipped; any other
    // surrogate fails, so only well-formed UTF-16 is converted.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  utf8 = wide::toUtf8(name);
  return true;
}

std::string keyFileName(std::string_view name) {
  std::string encoded = encodeName(name);
  // A key name ending in ".value" has the '.' of that suffix escaped, so "x.value" becomes
  // "x%2Evalue", which is never taken for a value file and still decodes back to "x.value".
  if (endsWith(encoded, kValueSuffix)) encoded.replace(encoded.size() - kValueSuffix.size(), 1, "%2E");
  return encoded;
}

std::string valueFileName(std::string_view name) {
  // An empty name is the unnamed value, "@.value".
  return (name.empty() ? std::string(kUnnamedValue) : encodeName(name)) + std::string(kValueSuffix);
}

bool nameOfEntry(std::string_view entry, std::string& name, bool& isValue) {
  // Entries that start with '.', "." and ".." among them, are not names.
  if (entry.empty() || entry.front() == '.') return false;
  isValue = endsWith(entry, kValueSuffix);
  if (!isValue) {
    name = decodeName(entry);
    return true;
  }
  const std::string_view stem = entry.substr(0, entry.size() - kValueSuffix.size());
  name = stem == kUnnamedValue ? std::string() : decodeName(stem);
  return true;
}

// The bytes of characters other than A to Z (UTF-8) never fall into that range.
bool sameName(std::string_view a, std::string_view b) {
  // Lengths are compared in bytes, and only ASCII letters fold, so "Ä" and "ä" differ.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool splitPath(const std::u16string& path, std::vector<std::string>& parts, uint32_t& error) {
  // An empty path gives no parts, and the key itself is meant.
  if (path.empty()) return true;
  size_t begin = 0;
  while (true) {
    const size_t end = std::min(path.find(u'\\', begin), path.size());
    std::string part;
    // Two backslashes in a row, or one at either end, make an empty part.
    if (end == begin) {
      error = WinError::BadPathname;
      return false;
    }
    if (!toUtf8Name(std::u16string_view(path).substr(begin, end - begin), part)) {
      error = WinError::InvalidParameter;
      return false;
    }
    // The limit applies to the encoded file name, so escapes count: "a/b" is checked as the 5
    // characters "a%2Fb".
    if (keyFileName(part).size() > kMaxFileName) {
      error = WinError::FilenameExceedsRange;
      return false;
    }
    parts.push_back(std::move(part));
    if (end == path.size()) return true;
    begin = end + 1;
  }
}

}  // namespace sys::posix::registry_names
