// An image file as the provider opens it: its format told by its magic (raw,
// gzip, zstd, xz), a compressed one decoded and indexed, then read. The
// decompressed size is bounded, so that a small bomb costs little.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/WideString.h"
#include "disk/VirtualDiskImage.h"

namespace {

struct ReleaseImage {
  void operator()(IVirtualDiskImage* image) const { image->release(); }
};

std::string& madeDirectory() {
  static std::string directory;
  return directory;
}

// A directory of this process's for the image, the index store and spill
// files; removed when the process exits.
const std::string& workDirectory() {
  static const std::string directory = [] {
    char name[] = "/tmp/vkbvd-image-fuzzer.XXXXXX";
    if (!mkdtemp(name)) std::abort();
    const std::string made = name;
    madeDirectory() = made;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(madeDirectory(), ignored);
    });
    setenv("VSIMGPVD_INDEX_DIR", (made + "/index").c_str(), 1);
    setenv("VSIMGPVD_INDEX_STORE_MAX", "67108864", 1);
    setenv("VSIMGPVD_MAX_DATA", "67108864", 1);
    setenv("TMPDIR", made.c_str(), 1);
    return made;
  }();
  return directory;
}

bool writeImage(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = workDirectory() + "/image.img";
  if (!writeImage(path, data, size)) return 0;
  std::unique_ptr<IVirtualDiskImage, ReleaseImage> image(CreateInstanceVirtualDiskImage(nullptr, nullptr));
  if (!image || image->init(wide::fromUtf8(path).c_str(), nullptr, false, nullptr, nullptr, nullptr) != 0) return 0;
  uint64_t dataSize = 0;
  uint32_t blockSize = 512;
  if (!image->getDataSize(&dataSize, &blockSize)) return 0;
  std::vector<uint8_t> buffer(64 * 1024);
  for (const uint64_t offset : {uint64_t{0}, dataSize / 2, dataSize > 4096 ? dataSize - 4096 : 0}) {
    image->read(buffer.data(), offset, static_cast<uint32_t>(buffer.size()));
  }
  image->write(buffer.data(), 0, 512);
  image->read(buffer.data(), 0, 512);
  return 0;
}
