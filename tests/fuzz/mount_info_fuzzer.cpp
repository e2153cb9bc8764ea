// A line of /proc/self/mountinfo, whose fields anyone who mounts a FUSE file
// system chooses in part (its source, its type's suffix, its mount point).
#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/posix/MountInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  sys::posix::parseMountInfoLine(line);
  sys::posix::unescapeMountField(line);
  return 0;
}
