#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "sys/FileSystem.h"

namespace sys::win32 {

// A text file written through a handle it owns, each '\n' as CR LF, as the C
// run time's text mode does. Header-only, so that the image provider, which
// links no platform library, writes its log the same way.
class HandleTextFile final : public TextFile {
 public:
  explicit HandleTextFile(HANDLE file) : file_(file) {}
  ~HandleTextFile() override { CloseHandle(file_); }
  HandleTextFile(const HandleTextFile&) = delete;
  HandleTextFile& operator=(const HandleTextFile&) = delete;

  bool write(std::string_view text) override {
    std::string converted;
    converted.reserve(text.size() + 16);
    for (char c : text) {
      if (c == '\n') converted.push_back('\r');
      converted.push_back(c);
    }
    std::string_view rest = converted;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!WriteFile(file_, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) {
        return false;
      }
      rest.remove_prefix(written);
    }
    return true;
  }

 private:
  HANDLE file_;
};

}  // namespace sys::win32
