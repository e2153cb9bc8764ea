// An image file as the provider opens it: its format told by its magic (raw,
// gzip, zstd, xz), a compressed one decoded and indexed, then read. The
// decompressed size is bounded, so that a small bomb costs little.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzImage.h"
#include "FuzzWorkDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzWorkDirectory() + "/image.img";
  if (writeFuzzFile(path, data, size)) openAndReadImage(path);
  return 0;
}
