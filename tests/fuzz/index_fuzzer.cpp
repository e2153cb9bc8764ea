// The provider's stored index as the next opening of the same image reads
// it. The target makes a gzip image once, opens it so that its index is
// stored, and keeps that index; each input is a list of patches to it (and
// where to cut it), after which the checksums are made right again, so that
// the checks behind them are what the input meets. The image is then opened
// and read through the patched index (or indexed anew when it is refused).
#include <dirent.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/LittleEndian.h"
#include "FuzzImage.h"
#include "FuzzWorkDirectory.h"

namespace {

constexpr size_t kHeaderSize = 4096;
constexpr size_t kBodyCrc = 80;
constexpr size_t kHeaderCrc = 84;
constexpr size_t kBodyEnd = 72;

// 3 MiB of data that compress to several access points, gzipped.
std::vector<uint8_t> gzipImage() {
  std::vector<uint8_t> plain(3u << 20);
  uint32_t state = 1;
  for (size_t i = 0; i < plain.size(); ++i) {
    state = state * 1103515245 + 12345;
    plain[i] = static_cast<uint8_t>(i % 4096 < 1024 ? state >> 24 : i / 4096);
  }
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<uint8_t> packed(deflateBound(&stream, plain.size()));
  stream.next_in = plain.data();
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = packed.data();
  stream.avail_out = static_cast<uInt>(packed.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// The one index file in the store (the key and the ledger aside).
std::string storedIndexPath() {
  const std::string store = fuzzWorkDirectory() + "/index";
  std::string found;
  if (DIR* directory = opendir(store.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      const std::string name = entry->d_name;
      if (name.size() == 16 && name.find('.') == std::string::npos) found = store + "/" + name;
    }
    closedir(directory);
  }
  return found;
}

struct Fixture {
  std::string imagePath;
  std::string indexPath;
  std::vector<uint8_t> index;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    Fixture f;
    f.imagePath = fuzzWorkDirectory() + "/image.gz";
    const std::vector<uint8_t> image = gzipImage();
    if (!writeFuzzFile(f.imagePath, image.data(), image.size()) || openAndReadImage(f.imagePath) != 0) std::abort();
    f.indexPath = storedIndexPath();
    std::ifstream file(f.indexPath, std::ios::binary);
    f.index.assign(std::istreambuf_iterator<char>(file), {});
    if (f.index.size() <= kHeaderSize) std::abort();
    return f;
  }();
  return made;
}

void putCrc(std::vector<uint8_t>& bytes, size_t at, size_t from, size_t to) {
  writeLittleEndian(bytes.data() + at, 4, crc32(0, bytes.data() + from, static_cast<uInt>(to - from)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  FuzzedDataProvider input(data, size);
  std::vector<uint8_t> index = f.index;
  const auto cut = input.ConsumeIntegral<uint8_t>();
  if (cut != 0) index.resize(index.size() * cut / 256);
  while (input.remaining_bytes() > 4 && !index.empty()) {
    const size_t at = input.ConsumeIntegral<uint32_t>() % index.size();
    const std::vector<uint8_t> patch = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 16));
    for (size_t i = 0; i < patch.size() && at + i < index.size(); ++i) index[at + i] = patch[i];
  }
  if (index.size() >= kHeaderSize) {
    const uint64_t bodyEnd = readLittleEndian(index.data() + kBodyEnd, 8);
    if (bodyEnd > kHeaderSize && bodyEnd <= index.size()) putCrc(index, kBodyCrc, kHeaderSize, bodyEnd);
    putCrc(index, kHeaderCrc, 0, kHeaderCrc);
  }
  if (writeFuzzFile(f.indexPath, index.data(), index.size())) openAndReadImage(f.imagePath);
  return 0;
}
