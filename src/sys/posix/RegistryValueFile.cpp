/*
 * Turns a registry value into the text of its file and reads it back. formatValueFile writes the
 * type by name when it is one of the twelve in the table, else by number, then the byte count, the
 * data as lowercase hex, and for REG_SZ and REG_MULTI_SZ each string decoded from UTF-16LE and
 * escaped. parseValueFile takes only the type, size and hex lines, so the string lines never
 * affect the value.
 */
#include "sys/posix/RegistryValueFile.h"

#include <algorithm>
#include <iterator>

#include "common/Hex.h"
#include "common/MultiString.h"
#include "common/WideString.h"
#include "sys/Registry.h"

namespace sys::posix {

namespace {

// The names of the value types, by number.
constexpr std::string_view kTypeNames[] = {"REG_NONE",
                                           "REG_SZ",
                                           "REG_EXPAND_SZ",
                                           "REG_BINARY",
                                           "REG_DWORD",
                                           "REG_DWORD_BIG_ENDIAN",
                                           "REG_LINK",
                                           "REG_MULTI_SZ",
                                           "REG_RESOURCE_LIST",
                                           "REG_FULL_RESOURCE_DESCRIPTOR",
                                           "REG_RESOURCE_REQUIREMENTS_LIST",
                                           "REG_QWORD"};

// The table index is the type's number: 4 gives "REG_DWORD", while 20, past the table, is written
// "20" and read back by parseNumber.
std::string typeName(uint32_t type) {
  return type < std::size(kTypeNames) ? std::string(kTypeNames[type]) : std::to_string(type);
}

bool parseNumber(std::string_view text, uint32_t& number) {
  // Ten digits is the length of 4294967295; summing in 64 bits lets 9999999999 fail the check
  // below instead of wrapping. Signs, spaces and empty text are refused.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

bool parseType(std::string_view text, uint32_t& type) {
  for (uint32_t known = 0; known < std::size(kTypeNames); ++known) {
    if (text == kTypeNames[known]) {
      type = known;
      return true;
    }
  }
  return parseNumber(text, type);
}

// A string for a "string=" line: UTF-8, with '\\' and control characters escaped.
std::string escapeString(std::u16string_view text) {
  std::string escaped;
  // Escaping keeps each string on one line of the file; bytes of 0x80 and up, those of multi-byte
  // characters, pass unchanged, while a tab becomes \x09.
  for (const char c : wide::toUtf8(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      escaped += "\\x";
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The strings of string data: one for REG_SZ (up to its first zero), each
// zero-ended one up to the empty one for REG_MULTI_SZ.
std::vector<std::u16string> stringsOf(uint32_t type, const uint8_t* data, uint32_t size) {
  const std::u16string units = wide::fromUtf16Le(data, size);
  if (type == Registry::REG_MULTI_SZ) return multi_string::split(units);
  return {std::u16string(wide::untilZero(units))};
}

}  // namespace

std::string formatValueFile(uint32_t type, const uint8_t* data, uint32_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "type=" + typeName(type) + "\nsize=" + std::to_string(size) + "\nhex=";
  // Two characters per byte plus the newline; size_t{2} keeps the product from overflowing 32
  // bits.
  text.reserve(text.size() + size * size_t{2} + 1);
  for (uint32_t i = 0; i < size; ++i) {
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0xF];
  }
  text += '\n';
  if (type == Registry::REG_SZ || type == Registry::REG_MULTI_SZ) {
    for (const std::u16string& string : stringsOf(type, data, size)) text += "string=" + escapeString(string) + "\n";
  }
  return text;
}

bool parseValueFile(std::string_view text, RegistryValue& value) {
  bool haveType = false;
  bool haveSize = false;
  bool haveHex = false;
  uint32_t size = 0;
  std::string_view hex;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Lines may come in any order and the last of each kind decides; string lines and unknown ones
    // are skipped.
    if (line.starts_with("type=")) haveType = parseType(line.substr(5), value.type);
    if (line.starts_with("size=")) haveSize = parseNumber(line.substr(5), size);
    if (line.starts_with("hex=")) {
      hex = line.substr(4);
      haveHex = true;
    }
  }
  // Exactly two digits per byte: size=4 needs eight. On failure `value` may be left partly filled.
  if (!haveType || !haveSize || !haveHex || hex.size() != size * uint64_t{2}) return false;
  value.data.resize(size);
  for (uint32_t i = 0; i < size; ++i) {
    const int high = hexDigit(hex[2 * i]);
    const int low = hexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    value.data[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace sys::posix
