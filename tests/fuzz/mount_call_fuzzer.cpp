// The arguments of a Mount call as the service takes them off the bus: the
// six strings (UTF-8 of any kind the bus lets through, including none) and
// the encryption flag, made into the call's UTF-16 arguments and then into
// the mount's parameters. Empty strings become null arguments, except the
// password while the flag is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "com/MountParams.h"
#include "com/posix/MountArguments.h"
#include "common/WideString.h"

namespace {

void expectArgument(const char16_t* argument, const std::string& given) {
  if ((argument == nullptr) != given.empty()) std::abort();
  if (argument && wide::fromUtf8(given) != argument) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool encryption = input.ConsumeBool();
  std::string strings[6];
  for (std::string& text : strings) {
    text = input.ConsumeRandomLengthString(1024);
    std::erase(text, '\0');  // a bus string holds none
  }
  const auto& [image, base, password, debugLog, tempFile, options] = strings;
  const MountArguments arguments(image, base, encryption, password, debugLog, tempFile, options);
  expectArgument(arguments.imageFilePath(), image);
  expectArgument(arguments.additionalOpts(), options);
  if (encryption && !arguments.imageMasterPassword()) std::abort();
  const MountParams params(arguments.imageFilePath(), arguments.baseImageFilePath(), arguments.usingImageEncryption(),
                           arguments.imageMasterPassword(), arguments.debugLogPath(), arguments.tempFile(),
                           arguments.additionalOpts());
  params.getPid();
  params.isNetworkImage();
  return 0;
}
