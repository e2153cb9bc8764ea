// A kernel uevent as volume detection reads it from the netlink socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sys/posix/UeventMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto message = sys::posix::UeventMessage::parse(reinterpret_cast<const char*>(data), size);
  if (message.kind == sys::posix::UeventMessage::Kind::PartitionEvent) {
    if (!message.interfacePath.starts_with("/sys/")) std::abort();
    sys::posix::volumeInterfaceRecord(message.interfacePath);
  }
  return 0;
}
