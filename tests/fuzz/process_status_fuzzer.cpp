// /proc/PID/status as the service reads a caller's identity from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/posix/ProcessIdentity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sys::posix::Identity identity;
  identity.uid = 12345;
  const sys::posix::Identity before = identity;
  if (!sys::posix::parseProcessStatus(std::string_view(reinterpret_cast<const char*>(data), size), identity) &&
      !(identity == before)) {
    std::abort();  // a status that does not parse changes nothing
  }
  return 0;
}
