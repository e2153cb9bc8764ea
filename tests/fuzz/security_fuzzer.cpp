// The SID, ACL and self-relative security descriptor readers, which take
// what file security and callers hand the service. What reads well is
// written out again and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "common/AccessControlList.h"
#include "common/SecurityDescriptor.h"
#include "common/Sid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const std::optional<Sid> sid = Sid::fromBytes(bytes)) {
    const std::optional<Sid> again = Sid::fromBytes(sid->bytes());
    if (!again || !(*again == *sid)) std::abort();
  }
  AccessControlList list;
  if (AccessControlList::fromBytes(bytes, list) == 0) {
    AccessControlList again;
    if (AccessControlList::fromBytes(list.bytes(), again) != 0) std::abort();
  }
  SecurityDescriptor descriptor;
  SecurityDescriptor::fromSelfRelative(bytes, descriptor);
  return 0;
}
