#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/WideString.h"
#include "provider/LogFile.h"
#include "provider/posix/NamedFile.h"
#include "sys/posix/DescriptorTextFile.h"

namespace vsimgpvd {

std::unique_ptr<sys::TextFile> openLogFile(const std::u16string& path) {
  const int fd = openNamedFile(AT_FDCWD, wide::toUtf8(path).c_str(),
                               O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<sys::posix::DescriptorTextFile>(fd);
  // A log is only ever a regular file: not a device, terminal, FIFO or socket.
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  return file;
}

}  // namespace vsimgpvd
