// A storage inquiry's answer as volume detection reads its strings, and the
// lists of strings that volume and registry calls answer with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/MultiString.h"
#include "common/StorageDeviceDescriptor.h"
#include "common/WideString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Descriptor = StorageDeviceDescriptor;
  const auto length = static_cast<uint32_t>(size);
  for (const size_t at : {Descriptor::kVendorIdOffsetAt, Descriptor::kProductIdOffsetAt,
                          Descriptor::kProductRevisionOffsetAt, Descriptor::kSerialNumberOffsetAt}) {
    if (Descriptor::stringAt(data, length, at, 260).size() > 260) std::abort();
  }
  const std::vector<std::u16string> strings = multi_string::split(wide::fromUtf16Le(data, size));
  if (multi_string::split(multi_string::join(strings)) != strings) std::abort();
  return 0;
}
