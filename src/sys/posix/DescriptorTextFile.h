#pragma once

#include <unistd.h>

#include <string_view>

#include "sys/FileSystem.h"
#include "sys/posix/WriteAll.h"

namespace sys::posix {

// A text file written through a descriptor it owns; line ends are already
// '\n' here, so text is written as it stands. Header-only, so that the image
// provider, which links no platform library, writes its log the same way.
class DescriptorTextFile final : public TextFile {
 public:
  explicit DescriptorTextFile(int fd) : fd_(fd) {}
  ~DescriptorTextFile() override { close(fd_); }
  DescriptorTextFile(const DescriptorTextFile&) = delete;
  DescriptorTextFile& operator=(const DescriptorTextFile&) = delete;

  bool write(std::string_view text) override { return writeAll(fd_, text); }

 private:
  int fd_;
};

}  // namespace sys::posix
