#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys::posix {

// A registry value: its type and its data, exactly.
struct RegistryValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// The text file that holds one value of the registry store:
//
//   type=REG_SZ            (the type's name, or its number)
//   size=4                 (bytes)
//   hex=41000000           (the data, exactly)
//   string=A               (REG_SZ, REG_MULTI_SZ: each string, escaped, for reading)
//
// Only the first three lines are read back; the strings are for people.
std::string formatValueFile(uint32_t type, const uint8_t* data, uint32_t size);
// False for a text without a type, a size and data of that size in hex.
bool parseValueFile(std::string_view text, RegistryValue& value);

}  // namespace sys::posix
