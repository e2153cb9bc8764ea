#include "sys/posix/ThreadIdentity.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

#include "common/WinError.h"
#include "sys/posix/ErrnoMapping.h"

namespace sys::posix {

namespace {

constexpr gid_t kNoId = static_cast<gid_t>(-1);  // "leave unchanged" to the kernel, never an id

// The identity calls that act on the calling thread only: glibc's wrappers
// change every thread of the process. On 32-bit x86 the plain calls take
// 16-bit ids.
#ifdef SYS_setfsuid32
constexpr long kSetfsuid = SYS_setfsuid32;
constexpr long kSetfsgid = SYS_setfsgid32;
constexpr long kSetgroups = SYS_setgroups32;
constexpr long kGetgroups = SYS_getgroups32;
#else
constexpr long kSetfsuid = SYS_setfsuid;
constexpr long kSetfsgid = SYS_setfsgid;
constexpr long kSetgroups = SYS_setgroups;
constexpr long kGetgroups = SYS_getgroups;
#endif

std::vector<gid_t> threadGroups() {
  const long count = syscall(kGetgroups, 0, nullptr);
  std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
  const long read = groups.empty() ? 0 : syscall(kGetgroups, groups.size(), groups.data());
  groups.resize(read > 0 ? static_cast<size_t>(read) : 0);
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Makes the calling thread open files as `identity`. Groups are set only when
// they differ, so that an unprivileged process can still act as itself.
// PRIVILEGE_NOT_HELD when the groups may not be set, ACCESS_DENIED when the
// kernel did not take the uid or gid.
uint32_t setThreadIdentity(const Identity& identity) {
  std::vector<gid_t> groups = identity.groups;
  std::sort(groups.begin(), groups.end());
  if (threadGroups() != groups && syscall(kSetgroups, groups.size(), groups.data()) != 0) {
    return errno == EPERM ? WinError::PrivilegeNotHeld : winErrorFromErrno(errno);
  }
  // Both calls answer with the value before the change and cannot fail
  // otherwise, so each is made twice: the second answer is what took effect.
  syscall(kSetfsgid, identity.gid);
  syscall(kSetfsuid, identity.uid);
  const bool gidTaken = static_cast<gid_t>(syscall(kSetfsgid, identity.gid)) == identity.gid;
  const bool uidTaken = static_cast<uid_t>(syscall(kSetfsuid, identity.uid)) == identity.uid;
  return gidTaken && uidTaken ? WinError::Success : WinError::AccessDenied;
}

// A thread's capability sets, as capget and capset take them.
struct CapabilitySets {
  __user_cap_data_struct words[_LINUX_CAPABILITY_U32S_3] = {};
};

// What changing the file identity to another user's takes (both in the first word).
constexpr uint32_t kIdentityCapabilities = (1u << CAP_SETUID) | (1u << CAP_SETGID);

// The capabilities the calling thread had before it began to act as a client;
// none while it acts as itself. Linux keeps capabilities per thread.
thread_local std::optional<CapabilitySets> capabilitiesOfSelf;

uint32_t readCapabilities(CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, static_cast<int>(gettid())};
  return syscall(SYS_capget, &header, sets.words) == 0 ? WinError::Success : winErrorFromErrno(errno);
}

uint32_t writeCapabilities(const CapabilitySets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, static_cast<int>(gettid())};
  return syscall(SYS_capset, &header, sets.words) == 0 ? WinError::Success : winErrorFromErrno(errno);
}

// `sets` with nothing in effect but those of `kept` that were.
CapabilitySets effectiveOnly(CapabilitySets sets, uint32_t kept) {
  sets.words[0].effective &= kept;
  for (size_t i = 1; i < std::size(sets.words); ++i) sets.words[i].effective = 0;
  return sets;
}

// Gives the calling thread `identity`, then the capabilities `after`. The
// change runs with only those of the thread's own capabilities that it takes.
uint32_t switchIdentity(const Identity& identity, const CapabilitySets& own, const CapabilitySets& after) {
  // May fail where capabilities cannot be changed; whether the thread had
  // enough shows in the ids the kernel takes.
  writeCapabilities(effectiveOnly(own, kIdentityCapabilities));
  const uint32_t error = setThreadIdentity(identity);
  return error != WinError::Success ? error : writeCapabilities(after);
}

}  // namespace

namespace thread_identity {

std::vector<gid_t> groups() { return threadGroups(); }

uint32_t actAs(const Identity& identity) {
  if (!capabilitiesOfSelf) {
    CapabilitySets own;
    if (const uint32_t error = readCapabilities(own)) return error;
    capabilitiesOfSelf = own;
  }
  return switchIdentity(identity, *capabilitiesOfSelf, effectiveOnly(*capabilitiesOfSelf, 0));
}

uint32_t actAsSelf(const Identity& self) {
  if (!capabilitiesOfSelf) return setThreadIdentity(self);
  const uint32_t error = switchIdentity(self, *capabilitiesOfSelf, *capabilitiesOfSelf);
  if (error != WinError::Success) {
    writeCapabilities(effectiveOnly(*capabilitiesOfSelf, 0));  // it may still act as the client
    return error;
  }
  capabilitiesOfSelf.reset();
  return WinError::Success;
}

}  // namespace thread_identity

// The process's own ids take no capability (for root, the kernel puts the
// file capabilities the thread is permitted back in effect meanwhile).
ScopedOwnFileIdentity::ScopedOwnFileIdentity()
    : uid_(static_cast<uid_t>(syscall(kSetfsuid, kNoId))), gid_(static_cast<gid_t>(syscall(kSetfsgid, kNoId))) {
  syscall(kSetfsgid, getegid());
  syscall(kSetfsuid, geteuid());
}

ScopedOwnFileIdentity::~ScopedOwnFileIdentity() {
  // A thread acting as a client has no capabilities in effect, and the
  // client's ids take some: they are in effect for the change only.
  if (capabilitiesOfSelf) writeCapabilities(effectiveOnly(*capabilitiesOfSelf, kIdentityCapabilities));
  syscall(kSetfsgid, gid_);
  syscall(kSetfsuid, uid_);
  if (capabilitiesOfSelf) writeCapabilities(effectiveOnly(*capabilitiesOfSelf, 0));
}

}  // namespace sys::posix
