#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the registry store (PosixRegistry.h) names its files: a key is a
// directory named after it, a value a file "<name>.value" ("@.value" for the
// unnamed one). In file names '%', '/', control characters and a leading '.'
// or '@' are written as %XX (UTF-8 bytes), and so is the '.' of a key name
// ending in ".value"; entries that begin with '.' are never keys or values.
// Names match whatever their case (letters A to Z).
namespace sys::posix::registry_names {

constexpr size_t kMaxFileName = 255;

// A name's UTF-8 bytes; false for a name with a lone surrogate, which has none.
bool toUtf8Name(std::u16string_view name, std::string& utf8);
// The file names of a key and of a value.
std::string keyFileName(std::string_view name);
std::string valueFileName(std::string_view name);
// The name a directory entry stands for, and whether it is a value's file;
// false for entries that are neither a key nor a value (temp files).
bool nameOfEntry(std::string_view entry, std::string& name, bool& isValue);
// Whether two names are one: the case of the letters A to Z aside.
bool sameName(std::string_view a, std::string_view b);
// The UTF-8 names of a sub-key path's keys ("A\B"); an empty path is the key
// itself. False with the Win32 error for an empty part, a name with a lone
// surrogate, or one too long for a file name.
bool splitPath(const std::u16string& path, std::vector<std::string>& parts, uint32_t& error);

}  // namespace sys::posix::registry_names
