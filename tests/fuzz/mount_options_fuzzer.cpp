// The mount call's free-form options ("/pid 1234 /network ..."), as any
// caller of Mount sends them, read into the mount's parameters.
#include <cstddef>
#include <cstdint>
#include <string>

#include "com/MountParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string options;
  for (size_t i = 0; i + 1 < size; i += 2) options += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  const MountParams params(u"/images/backup.img", nullptr, 0, nullptr, nullptr, nullptr, options.c_str());
  params.getPid();
  params.isNetworkImage();
  return 0;
}
