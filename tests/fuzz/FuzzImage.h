#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/WideString.h"
#include "disk/VirtualDiskImage.h"

// Writes `size` bytes to a file at `path` of this process's; false when they
// could not all be written.
inline bool writeFuzzFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return whole;
}

// Opens the image at `path` through the provider as the service does, then
// reads its start, middle and end, writes a sector and reads it back. Returns
// the provider's init code.
inline int32_t openAndReadImage(const std::string& path) {
  struct Release {
    void operator()(IVirtualDiskImage* image) const { image->release(); }
  };
  std::unique_ptr<IVirtualDiskImage, Release> image(CreateInstanceVirtualDiskImage(nullptr, nullptr));
  if (!image) return -1;
  const int32_t code = image->init(wide::fromUtf8(path).c_str(), nullptr, false, nullptr, nullptr, nullptr);
  if (code != 0) return code;
  uint64_t dataSize = 0;
  uint32_t blockSize = 512;
  if (!image->getDataSize(&dataSize, &blockSize)) return code;
  std::vector<uint8_t> buffer(64 * 1024);
  for (const uint64_t offset : {uint64_t{0}, dataSize / 2, dataSize > 4096 ? dataSize - 4096 : 0}) {
    image->read(buffer.data(), offset, static_cast<uint32_t>(buffer.size()));
  }
  image->write(buffer.data(), 0, 512);
  image->read(buffer.data(), 0, 512);
  return code;
}
