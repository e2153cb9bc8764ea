/*
 * Opens a text file for the file-system interface on Windows and returns it as a HandleTextFile,
 * which writes '\n' as CR LF. Truncate mode creates or empties the file for writing, and a file it
 * creates gets the restricted DACL; any other mode opens or creates the file for appending only,
 * with default security.
 */
#include "sys/win32/Win32FileSystem.h"

#include <windows.h>
// windows.h first
#include <sddl.h>

#include "common/WideString.h"
#include "common/WinError.h"
#include "sys/win32/HandleTextFile.h"

namespace sys::win32 {
namespace {

// A new file's DACL: full access for its owner and for LocalSystem only.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;SY)", SDDL_REVISION_1, &descriptor_,
                                                         nullptr);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnlySecurity() { LocalFree(descriptor_); }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // Null when the descriptor could not be built, so CreateFileW then uses default security rather
  // than failing.
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

std::unique_ptr<TextFile> Win32FileSystem::openTextFile(const std::u16string& path, OpenMode mode, uint32_t& error) {
  // A zero inside the path would end it early at the Win32 call, so such a path is refused.
  if (path.empty() || path.find(u'\0') != std::u16string::npos) {
    error = WinError::InvalidName;
    return nullptr;
  }
  const bool truncate = mode == OpenMode::Truncate;
  OwnerOnlySecurity security;
  HANDLE file = CreateFileW(wide::toWchar(path).c_str(), truncate ? GENERIC_WRITE : FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, truncate ? security.attributes() : nullptr,
                            truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return nullptr;
  }
  error = WinError::Success;
  return std::make_unique<HandleTextFile>(file);
}

}  // namespace sys::win32
