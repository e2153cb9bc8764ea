/*
 * Opens a text file for writing only, creating it readable and writable by the owner alone, and
 * wraps the descriptor in a DescriptorTextFile. Failures come back as Windows error codes in
 * `error`.
 */
#include "sys/posix/PosixFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/WideString.h"
#include "common/WinError.h"
#include "sys/posix/DescriptorTextFile.h"
#include "sys/posix/ErrnoMapping.h"

namespace sys::posix {
std::unique_ptr<TextFile> PosixFileSystem::openTextFile(const std::u16string& path, OpenMode mode, uint32_t& error) {
  const std::string native = wide::toUtf8(path);
  // An embedded NUL would cut the path short at open, so such a name is refused.
  if (native.empty() || native.find('\0') != std::string::npos) {
    error = WinError::InvalidName;
    return nullptr;
  }
  const bool truncate = mode == OpenMode::Truncate;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND);
  // The mode given here applies only when the file is created.
  const int fd = open(native.c_str(), flags, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    error = winErrorFromErrno(errno);
    return nullptr;
  }
  if (truncate) fchmod(fd, S_IRUSR | S_IWUSR);  // an existing file keeps its mode otherwise
  error = WinError::Success;
  return std::make_unique<DescriptorTextFile>(fd);
}

}  // namespace sys::posix
