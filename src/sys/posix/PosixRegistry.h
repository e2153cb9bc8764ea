#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sys/Registry.h"
#include "sys/posix/RegistryValueFile.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

// The registry on Linux: a store of files in the service's state directory
// (RegistryStore.h), which, like HKLM\Software on Windows, every user may
// read and only its owner (the service) may change. A root is a top directory
// ("HKEY_LOCAL_MACHINE"), a key a directory nested as its path, a value a
// text file in its key's directory (RegistryValueFile.h); names match
// whatever their case and keep the case they were created with
// (RegistryNames.h). Each change is written to a new file that is renamed
// into place, so a value is always whole, even after a crash. There is one
// view: KEY_WOW64_32KEY changes nothing. Thread-safe.
class PosixRegistry final : public Registry {
 public:
  using Value = RegistryValue;

  uint32_t openKeyEx(Key parent, const std::u16string& subKey, uint32_t access, Key& key) override;
  uint32_t createKeyEx(Key parent, const std::u16string& subKey, uint32_t options, uint32_t access, Key& key) override;
  uint32_t setValueEx(Key key, const std::u16string& name, uint32_t type, const void* data, uint32_t size) override;
  uint32_t closeKey(Key key) override;

  // Reads a value of a key opened with KEY_QUERY_VALUE (RegQueryValueExW),
  // for tests and diagnosis. A value file that does not parse is error 13.
  uint32_t queryValueEx(Key key, const std::u16string& name, Value& value);

 private:
  struct OpenKey {
    UniqueFd directory;
    uint32_t access = 0;
  };

  // The directory of an open key, or of a predefined root (then opened into
  // `owned`, and created when `create` is set); -1 with the error otherwise.
  int directoryOf(Key key, bool create, UniqueFd& owned, uint32_t& access, uint32_t& error);
  uint32_t openOrCreate(Key parent, const std::u16string& subKey, bool create, uint32_t access, Key& key);

  std::mutex mutex_;
  std::map<Key, OpenKey> keys_;
  Key next_ = Key{1} << 32;
};

}  // namespace sys::posix
