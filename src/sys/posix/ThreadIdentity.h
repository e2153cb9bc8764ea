#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "sys/posix/ProcessIdentity.h"

namespace sys::posix {

// Switches the file-access identity of the calling thread alone: its
// file-system uid and gid and its groups, which lets a privileged process
// (CAP_SETUID, CAP_SETGID) open files as another user on one thread while its
// other threads go on as themselves. While the thread acts as someone else
// none of its capabilities is in effect (the kernel would clear only the file
// ones, and others such as CAP_SYS_PTRACE reach files through /proc/PID/cwd);
// going back gives it exactly the capabilities it had before. Errors are
// Win32 errors: PRIVILEGE_NOT_HELD when the groups may not be set,
// ACCESS_DENIED when the kernel did not take the uid or gid.
namespace thread_identity {

// The calling thread's supplementary groups, sorted as the kernel keeps them.
std::vector<gid_t> groups();
// Makes the calling thread open files as `identity`, with no capability in
// effect. On failure the thread may be half switched: the caller goes back.
uint32_t actAs(const Identity& identity);
// Makes the calling thread open files as `self` again, with the
// capabilities it had before it first acted as someone else.
uint32_t actAsSelf(const Identity& self);

}  // namespace thread_identity

// Makes the calling thread open files as the process itself while it lives,
// whichever client it acts as: for what the service keeps for itself, such as
// the port's socket. Afterwards the thread acts as before, as a client with no
// capabilities in effect if it was one. Its groups stay as they are.
class ScopedOwnFileIdentity {
 public:
  ScopedOwnFileIdentity();
  ~ScopedOwnFileIdentity();
  ScopedOwnFileIdentity(const ScopedOwnFileIdentity&) = delete;
  ScopedOwnFileIdentity& operator=(const ScopedOwnFileIdentity&) = delete;

 private:
  uid_t uid_;
  gid_t gid_;
};

}  // namespace sys::posix
