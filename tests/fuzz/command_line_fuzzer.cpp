// The option splitter, which takes a client's additional options and the
// service's start arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/CommandLineSplit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string line;
  for (size_t i = 0; i + 1 < size; i += 2) line += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  splitCommandLine(line);
  return 0;
}
