#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace sys::posix {

// Writes all of `text` to `fd`, going on after short writes and interruptions;
// false with errno set when it cannot (ENOSPC when nothing more is taken).
// Header-only, so that the image provider, which links no platform library,
// writes its log the same way.
inline bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace sys::posix
