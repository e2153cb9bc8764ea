/*
 * Stores the registry as directories and files: a predefined root is opened fresh on each call,
 * while an open key is an entry in `keys_` holding its directory fd and access mask, all under
 * `mutex_`. `openKeyEx` and `createKeyEx` both run `openOrCreate`, which splits the sub-key path,
 * resolves the parent through `directoryOf`, then walks one directory per path part, creating
 * missing parts only when asked. `setValueEx` and `queryValueEx` resolve a directory the same way,
 * check the access mask, and find the value's file by name.
 */
#include "sys/posix/PosixRegistry.h"

#include "common/WinError.h"
#include "sys/posix/RegistryNames.h"
#include "sys/posix/RegistryStore.h"

namespace sys::posix {

namespace {

// Predefined roots are 32-bit values with the top bit set; open keys are
// numbered from 2^32 up, so the two never meet.
bool isPredefined(Registry::Key key) { return key >> 31 == 1; }

}  // namespace

// For a root, the fd returned lives in `owned`, so the caller must keep `owned` alive while using
// it. For an open key, the stored fd is returned without a copy, so it is usable only while
// `mutex_` is held.
int PosixRegistry::directoryOf(Key key, bool create, UniqueFd& owned, uint32_t& access, uint32_t& error) {
  if (isPredefined(key)) {
    owned = registry_store::openRootDirectory(key, create, error);
    // A root grants every access bit, so the access checks in `setValueEx` and `queryValueEx`
    // never refuse a root.
    access = ~uint32_t{0};
    return owned.valid() ? owned.get() : -1;
  }
  const auto found = keys_.find(key);
  if (found == keys_.end()) {
    error = WinError::InvalidHandle;
    return -1;
  }
  access = found->second.access;
  return found->second.directory.get();
}

uint32_t PosixRegistry::openOrCreate(Key parent, const std::u16string& subKey, bool create, uint32_t access, Key& key) {
  // Zeroed first so that every failure leaves the caller without a handle.
  key = 0;
  uint32_t error = WinError::Success;
  std::vector<std::string> parts;
  // Split and validated before taking the lock. An empty `subKey` gives no parts, so the loop is
  // skipped and the new handle names the parent's own directory.
  if (!registry_names::splitPath(subKey, parts, error)) return error;
  const std::lock_guard<std::mutex> guard(mutex_);
  UniqueFd owned;
  uint32_t parentAccess = 0;
  const int parentDir = directoryOf(parent, create, owned, parentAccess, error);
  if (parentDir < 0) return error;
  // The walk works on its own fd, so replacing `dir` below never closes the parent key's stored fd
  // or the root in `owned`.
  UniqueFd dir = registry_store::reopenDirectory(parentDir, error);
  if (!dir.valid()) return error;
  for (const std::string& part : parts) {
    std::string entry = registry_store::findEntry(dir.get(), part, false, error);
    if (error != WinError::Success) return error;
    // A missing part fails an open, but a create makes it under its encoded name.
    if (entry.empty() && !create) return WinError::FileNotFound;
    if (entry.empty()) entry = registry_names::keyFileName(part);
    dir = registry_store::openSubdirectory(dir.get(), entry, create, error);
    if (!dir.valid()) return error;
  }
  // Handles count up from 2^32: the first open gives 4294967296, the next 4294967297, and none is
  // ever reused.
  key = next_++;
  keys_[key] = OpenKey{std::move(dir), access};
  return WinError::Success;
}

uint32_t PosixRegistry::openKeyEx(Key parent, const std::u16string& subKey, uint32_t access, Key& key) {
  return openOrCreate(parent, subKey, false, access, key);
}

uint32_t PosixRegistry::createKeyEx(Key parent, const std::u16string& subKey, uint32_t options, uint32_t access,
                                    Key& key) {
  if (options != REG_OPTION_NON_VOLATILE) {
    key = 0;
    return WinError::NotSupported;
  }
  return openOrCreate(parent, subKey, true, access, key);
}

uint32_t PosixRegistry::setValueEx(Key key, const std::u16string& name, uint32_t type, const void* data,
                                   uint32_t size) {
  std::string utf8;
  if (!registry_names::toUtf8Name(name, utf8)) return WinError::InvalidParameter;
  // The encoded file name, suffix included, must fit a file name; this is checked before taking
  // the lock.
  if (registry_names::valueFileName(utf8).size() > registry_names::kMaxFileName) return WinError::FilenameExceedsRange;
  // Null data is accepted only with size 0, which writes an empty value.
  if (!data && size > 0) return WinError::NoAccess;
  const std::lock_guard<std::mutex> guard(mutex_);
  UniqueFd owned;
  uint32_t access = 0;
  uint32_t error = WinError::Success;
  // With `create` set, a root directory that does not exist yet is made.
  const int dir = directoryOf(key, true, owned, access, error);
  if (dir < 0) return error;
  if (!(access & KEY_SET_VALUE)) return WinError::AccessDenied;
  std::string entry = registry_store::findEntry(dir, utf8, true, error);
  if (error != WinError::Success) return error;
  // An existing value keeps its entry's file name, and so the case it was created with; only a new
  // value gets a freshly encoded name.
  if (entry.empty()) entry = registry_names::valueFileName(utf8);
  error = registry_store::replaceFile(dir, entry, formatValueFile(type, static_cast<const uint8_t*>(data), size));
  // Runs after every write, whether or not it succeeded, and its outcome is not returned; the
  // caller gets the error from `replaceFile`.
  registry_store::removeDeadWritersFiles(dir);
  return error;
}

uint32_t PosixRegistry::closeKey(Key key) {
  // Roots are never in `keys_`, so closing one always succeeds.
  if (isPredefined(key)) return WinError::Success;
  const std::lock_guard<std::mutex> guard(mutex_);
  // Erasing destroys the stored fd. An unknown handle, or one closed twice, gives `InvalidHandle`.
  return keys_.erase(key) == 1 ? WinError::Success : WinError::InvalidHandle;
}

uint32_t PosixRegistry::queryValueEx(Key key, const std::u16string& name, Value& value) {
  std::string utf8;
  if (!registry_names::toUtf8Name(name, utf8)) return WinError::InvalidParameter;
  const std::lock_guard<std::mutex> guard(mutex_);
  UniqueFd owned;
  uint32_t access = 0;
  uint32_t error = WinError::Success;
  // With `create` clear, a missing root is not made; the error from opening it is returned.
  const int dir = directoryOf(key, false, owned, access, error);
  if (dir < 0) return error;
  if (!(access & KEY_QUERY_VALUE)) return WinError::AccessDenied;
  const std::string entry = registry_store::findEntry(dir, utf8, true, error);
  if (error != WinError::Success) return error;
  if (entry.empty()) return WinError::FileNotFound;
  std::string text;
  if (!registry_store::readFile(dir, entry, text, error)) return error;
  return parseValueFile(text, value) ? WinError::Success : WinError::InvalidData;
}

}  // namespace sys::posix
