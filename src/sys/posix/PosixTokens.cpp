/*
 * Implements process and token handles over one table, `objects_`, whose entries are a /proc
 * directory fd, an identity, or the identity a client's call brought. `openProcess` yields a
 * process entry, and `openProcessToken` turns it into an identity entry that the query methods and
 * `impersonateLoggedOnUser` read. Each handle stays until `closeHandle`. `currentCall` and
 * `serveCall` carry the client pid and identity of a call from one thread to another, so tokens
 * opened there see the same client.
 */
#include "sys/posix/PosixTokens.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "common/WinError.h"
#include "sys/posix/ErrnoMapping.h"
#include "sys/posix/ScopedCallContext.h"
#include "sys/posix/ThreadIdentity.h"

namespace sys::posix {

// `revertToSelf` rebuilds the process identity from these groups and the effective uid and gid
// read at that moment.
PosixTokens::PosixTokens() : ownGroups_(thread_identity::groups()) {}

uint32_t PosixTokens::openProcess(uint32_t pid, Handle& process) {
  process = 0;
  // When the call context has an identity for this pid, that identity is recorded and /proc is not
  // read.
  if (std::optional<Identity> caller = ScopedCallContext::clientIdentity(pid)) {
    process = add(CallerProcess{std::move(*caller)});
    return WinError::Success;
  }
  UniqueFd directory = openProcessDirectory(pid);
  // No such process: what Windows answers for a bad pid.
  if (!directory.valid()) return errno == ENOENT ? WinError::InvalidParameter : winErrorFromErrno(errno);
  // Any other failure is mapped from errno.
  process = add(std::move(directory));
  return WinError::Success;
}

uint32_t PosixTokens::openProcessToken(Handle process, Handle& token) {
  token = 0;
  // A caller handle yields a copy of its identity. Otherwise the handle must hold a /proc
  // directory; a token handle or an unknown handle gives `InvalidHandle`.
  if (std::optional<Identity> caller = callerOf(process)) {
    token = add(std::move(*caller));
    return WinError::Success;
  }
  std::string status;
  if (const uint32_t error = readStatus(process, status)) return error;
  Identity identity;
  // Status text that lacks well-formed Uid, Gid or Groups lines is `InvalidData`.
  if (!parseProcessStatus(status, identity)) return WinError::InvalidData;
  token = add(std::move(identity));
  return WinError::Success;
}

uint32_t PosixTokens::isTokenUser(Handle token, const Sid& user, bool& same) {
  same = false;
  Identity identity;
  if (const uint32_t error = findIdentity(token, identity)) return error;
  // Compared through `userSid`, so the service's own uid matches the LocalSystem SID.
  same = userSid(identity.uid) == user;
  return WinError::Success;
}

uint32_t PosixTokens::tokenUser(Handle token, std::optional<Sid>& user) {
  user.reset();
  Identity identity;
  if (const uint32_t error = findIdentity(token, identity)) return error;
  user = userSid(identity.uid);
  return WinError::Success;
}

uint32_t PosixTokens::isTokenAdministrator(Handle token, bool& administrator) {
  administrator = false;
  Identity identity;
  if (const uint32_t error = findIdentity(token, identity)) return error;
  // Only uid 0 counts; the groups are not looked at.
  administrator = identity.uid == 0;
  return WinError::Success;
}

void PosixTokens::closeHandle(Handle handle) {
  const std::lock_guard lock(mutex_);
  // Any kind of handle is closed the same way; an unknown handle is ignored.
  objects_.erase(handle);
}

uint32_t PosixTokens::impersonateLoggedOnUser(Handle token) {
  Identity identity;
  if (const uint32_t error = findIdentity(token, identity)) return error;
  const uint32_t error = thread_identity::actAs(identity);
  // Never leave the thread half switched, nor acting as the client with capabilities.
  if (error != WinError::Success) revertToSelf();
  // The error of `actAs` is returned, not that of the revert.
  return error;
}

uint32_t PosixTokens::revertToSelf() { return thread_identity::actAsSelf(ownIdentity()); }

uint32_t PosixTokens::currentThreadId() { return static_cast<uint32_t>(gettid()); }

int32_t PosixTokens::localClientPid(uint32_t& pid) {
  pid = ScopedCallContext::currentClientPid();
  // A pid of 0 means the thread serves no call.
  return pid != 0 ? 0 : static_cast<int32_t>(WinError::RpcNoCallActive);
}

namespace {

// What a thread knows of the call it serves.
struct CarriedCall {
  // Never 0: `currentCall` makes no record without a client pid.
  uint32_t clientPid;
  // Empty when the context has no identity for the client.
  std::optional<Identity> client;
};

}  // namespace

Tokens::Call PosixTokens::currentCall() {
  const uint32_t pid = ScopedCallContext::currentClientPid();
  // With no call, `serveCall` later gets null and also returns null.
  if (pid == 0) return nullptr;
  return std::make_shared<const CarriedCall>(CarriedCall{pid, ScopedCallContext::currentClient()});
}

std::shared_ptr<void> PosixTokens::serveCall(const Call& call) {
  if (!call) return nullptr;
  // The call must come from `currentCall`, the only maker of a `CarriedCall`.
  const auto& carried = *static_cast<const CarriedCall*>(call.get());
  // The context lasts as long as the returned pointer.
  return std::make_shared<ScopedCallContext>(carried.clientPid, carried.client);
}

PosixTokens::Handle PosixTokens::add(Object object) {
  const std::lock_guard lock(mutex_);
  // Handles start at 1 and are never reused, so 0, which failures report, is never a live handle.
  const Handle handle = next_++;
  objects_.emplace(handle, std::move(object));
  return handle;
}

uint32_t PosixTokens::findIdentity(Handle token, Identity& identity) {
  const std::lock_guard lock(mutex_);
  const auto found = objects_.find(token);
  if (found == objects_.end() || !std::holds_alternative<Identity>(found->second)) return WinError::InvalidHandle;
  // Copied out under the lock, so the caller may use it after the handle is closed.
  identity = std::get<Identity>(found->second);
  return WinError::Success;
}

Identity PosixTokens::ownIdentity() const { return Identity{geteuid(), getegid(), ownGroups_}; }

uint32_t PosixTokens::readStatus(Handle process, std::string& status) {
  const std::lock_guard lock(mutex_);  // keeps the directory open while it is read
  const auto found = objects_.find(process);
  if (found == objects_.end() || !std::holds_alternative<UniqueFd>(found->second)) return WinError::InvalidHandle;
  // Only a /proc directory handle can be read; a caller handle is resolved earlier by `callerOf`.
  return readStatusAt(std::get<UniqueFd>(found->second).get(), status);
}

std::optional<Identity> PosixTokens::callerOf(Handle process) {
  const std::lock_guard lock(mutex_);
  const auto found = objects_.find(process);
  if (found == objects_.end() || !std::holds_alternative<CallerProcess>(found->second)) return std::nullopt;
  return std::get<CallerProcess>(found->second).identity;
}

}  // namespace sys::posix
