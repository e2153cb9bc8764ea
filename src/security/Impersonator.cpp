/*
 * Holds one process's access token, taken from a process id (the COM client's or any other), and
 * lets threads impersonate that token's user and later revert. The token and the list of
 * impersonating thread ids are guarded by one process-wide lock taken with a timeout, so a wedged
 * holder makes an operation fail with a log line instead of blocking it. A thread must impersonate
 * before its reset has anything to undo; a reset from a thread not in the list succeeds without
 * doing anything. Queries about the user or administrator membership give false or empty when no
 * token is held.
 */
#include "security/Impersonator.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/Lock.h"
#include "log/DebugLog.h"
#include "sys/Platform.h"

namespace {

// A holder that has not let go by then is wedged; the operation that waited
// fails with a log line rather than wait on.
constexpr std::chrono::milliseconds kLockTimeout{10000};

// Guards the token and thread list of every Impersonator. Created on first use
// and never destroyed, so that it outlives every Impersonator and every thread
// that still uses one while the process exits.
Lock& impersonationLock() {
  // A heap object reached through a function-local static: created once, thread-safely, on the
  // first call, and never deleted, so no exit-time destructor runs while another thread still
  // locks it.
  static Lock* const lock = new Lock;
  return *lock;
}

}  // namespace

Impersonator::~Impersonator() {
  // Reverts only the destructing thread, and only if it is in the list; other threads that still
  // impersonate are not touched.
  resetImpersonation();
  if (token_ != 0) sys::platform().tokens().closeHandle(token_);
  debugLog(u"Impersonator::~Impersonator deleted\n");
}

bool Impersonator::logonAsProcess(uint32_t pid) {
  // Zero is also what comClientPid returns on failure, so a failed client lookup ends here.
  if (pid == 0) {
    debugLog(u"Impersonator::logonAsProcess err pid=0\n");
    return false;
  }
  sys::Tokens& tokens = sys::platform().tokens();
  sys::Tokens::Handle process = 0;
  if (const uint32_t error = tokens.openProcess(pid, process)) {
    debugLog(u"Impersonator::logonAsProcess OpenProcess err=0x%X\n", error);
    return false;
  }
  sys::Tokens::Handle token = 0;
  const uint32_t error = tokens.openProcessToken(process, token);
  // The process handle serves only to open its token and is closed whatever the outcome.
  tokens.closeHandle(process);
  if (error != 0) {
    debugLog(u"Impersonator::logonAsProcess OpenProcessToken err=0x%X\n", error);
    return false;
  }
  // The lock is taken only once both handles are opened, so those system calls run outside it.
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::logonAsProcess lock timeout\n");
    tokens.closeHandle(token);
    return false;
  }
  // Installs the new token and leaves the previous one, if any, in `token`; a second logon
  // replaces the first user instead of failing.
  std::swap(token_, token);
  if (token != 0) tokens.closeHandle(token);  // the one of an earlier logon
  return true;
}

bool Impersonator::logonAsComClient() {
  const uint32_t pid = comClientPid();
  debugLog(u"Impersonator::logonAsComClient client_pid=%u\n", pid);
  const bool loggedOn = logonAsProcess(pid);
  if (loggedOn) debugLog(u"Impersonator::logonAsComClient OK\n");
  return loggedOn;
}

bool Impersonator::isLoggedOnAs(const Sid& user) {
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::isLoggedOnAs lock timeout\n");
    return false;
  }
  if (token_ == 0) {
    debugLog(u"Impersonator::isLoggedOnAs no logged user\n");
    return false;
  }
  bool same = false;
  // An error, a lock timeout and a missing token all read as false, the same answer as a different
  // user.
  if (const uint32_t error = sys::platform().tokens().isTokenUser(token_, user, same)) {
    debugLog(u"Impersonator::isLoggedOnAs GetTokenInformation err=0x%X\n", error);
    return false;
  }
  return same;
}

std::optional<Sid> Impersonator::loggedOnUser() {
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::loggedOnUser lock timeout\n");
    return std::nullopt;
  }
  if (token_ == 0) {
    debugLog(u"Impersonator::loggedOnUser no logged user\n");
    return std::nullopt;
  }
  std::optional<Sid> user;
  // On an error the line is logged, but whatever tokenUser left in `user` is still returned,
  // std::nullopt unless it was set.
  if (const uint32_t error = sys::platform().tokens().tokenUser(token_, user)) {
    debugLog(u"Impersonator::loggedOnUser GetTokenInformation err=0x%X\n", error);
  }
  return user;
}

bool Impersonator::isAdministrator() {
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::isAdministrator lock timeout\n");
    return false;
  }
  if (token_ == 0) {
    debugLog(u"Impersonator::isAdministrator no logged user\n");
    return false;
  }
  bool administrator = false;
  // An error is logged and `administrator` is returned as the call left it, false unless it was
  // set.
  if (const uint32_t error = sys::platform().tokens().isTokenAdministrator(token_, administrator)) {
    debugLog(u"Impersonator::isAdministrator CheckTokenMembership err=0x%X\n", error);
  }
  return administrator;
}

bool Impersonator::impersonateToUser() {
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::impersonateToUser lock timeout\n");
    return false;
  }
  if (token_ == 0) {
    debugLog(u"Impersonator::impersonateToUser no logged user\n");
    return false;
  }
  sys::Tokens& tokens = sys::platform().tokens();
  if (const uint32_t error = tokens.impersonateLoggedOnUser(token_)) {
    debugLog(u"Impersonator::impersonateToUser ImpersonateLoggedOnUser err=0x%X\n", error);
    return false;
  }
  // Recorded only after impersonation succeeded, so resetImpersonation reverts just the threads
  // that began impersonating; one thread can be listed more than once.
  threads_.push_back(tokens.currentThreadId());
  return true;
}

bool Impersonator::resetImpersonation() {
  const ScopedLock lock(impersonationLock(), kLockTimeout);
  if (!lock.locked()) {
    debugLog(u"Impersonator::resetImpersonation lock timeout\n");
    return false;
  }
  sys::Tokens& tokens = sys::platform().tokens();
  // std::erase drops every entry for this thread, so one reset undoes any number of impersonations
  // on it; a thread that is not listed gets true without revertToSelf being called.
  if (std::erase(threads_, tokens.currentThreadId()) == 0) {
    debugLog(u"Impersonator::resetImpersonation thread not impersonated\n");
    return true;
  }
  if (const uint32_t error = tokens.revertToSelf()) {
    debugLog(u"Impersonator::resetImpersonation RevertToSelf err=0x%X\n", error);
    return false;
  }
  debugLog(u"Impersonator::resetImpersonation OK\n");
  return true;
}

uint32_t Impersonator::comClientPid() {
  uint32_t pid = 0;
  // Any nonzero RPC status yields pid 0, which logonAsProcess rejects.
  if (const int32_t status = sys::platform().tokens().localClientPid(pid)) {
    debugLog(u"Impersonator::getComClientPid I_RpcBindingInqLocalClientPID err rpc_status=0x%X\n", status);
    return 0;
  }
  return pid;
}
