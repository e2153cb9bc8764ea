#include <windows.h>

#include "common/WideString.h"
#include "provider/LogFile.h"
#include "sys/win32/HandleTextFile.h"

namespace vsimgpvd {

// Only a file on a disk: a pipe or device named as the log could block every
// write. The server may learn the caller's identity, never act as it.
std::unique_ptr<sys::TextFile> openLogFile(const std::u16string& path) {
  HANDLE file =
      CreateFileW(wide::toWchar(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  auto text = std::make_unique<sys::win32::HandleTextFile>(file);
  if (GetFileType(file) != FILE_TYPE_DISK) return nullptr;
  return text;
}

}  // namespace vsimgpvd
