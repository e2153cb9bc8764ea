// A set of parts as the provider opens it: the input's first byte says how
// many parts (1 to 8) and how they are named (numbered NAME.001 or lettered
// NAME.aa), the next ones where each part ends; the rest is the image's
// bytes, cut there. Any format may lie in the parts.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzImage.h"
#include "FuzzWorkDirectory.h"

namespace {

std::string partName(size_t index, bool lettered) {
  if (lettered) return {'.', static_cast<char>('a' + index / 26), static_cast<char>('a' + index % 26)};
  char digits[8];
  std::snprintf(digits, sizeof(digits), ".%03zu", index + 1);
  return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto layout = input.ConsumeIntegral<uint8_t>();
  const size_t parts = 1 + (layout & 7);
  const bool lettered = (layout & 8) != 0;
  std::vector<size_t> sizes;
  for (size_t i = 0; i + 1 < parts; ++i) sizes.push_back(input.ConsumeIntegralInRange<size_t>(0, 4096));
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();

  const std::filesystem::path directory = fuzzWorkDirectory() + "/parts";
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  std::filesystem::create_directory(directory, ignored);
  const std::string base = (directory / "image").string();
  size_t at = 0;
  for (size_t i = 0; i < parts; ++i) {
    const size_t length = i + 1 < parts ? std::min(sizes[i], bytes.size() - at) : bytes.size() - at;
    if (!writeFuzzFile(base + partName(i, lettered), bytes.data() + at, length)) return 0;
    at += length;
  }
  openAndReadImage(base + partName(0, lettered));
  return 0;
}
