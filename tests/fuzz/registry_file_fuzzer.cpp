// The registry store's files as the service reads them back: a value file's
// text, and directory entries as key and value names. A value that parses is
// written out again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sys/posix/RegistryNames.h"
#include "sys/posix/RegistryValueFile.h"

using namespace sys::posix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RegistryValue value;
  if (parseValueFile(text, value)) {
    RegistryValue again;
    if (!parseValueFile(formatValueFile(value.type, value.data.data(), static_cast<uint32_t>(value.data.size())),
                        again) ||
        again.type != value.type || again.data != value.data) {
      std::abort();
    }
  }
  std::string name;
  bool isValue = false;
  registry_names::nameOfEntry(text, name, isValue);
  std::u16string path;
  for (size_t i = 0; i + 1 < size; i += 2) path += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  std::vector<std::string> parts;
  uint32_t error = 0;
  if (registry_names::splitPath(path, parts, error)) {
    for (const std::string& part : parts) {
      if (part.empty() || registry_names::keyFileName(part).size() > registry_names::kMaxFileName) std::abort();
    }
  }
  return 0;
}
