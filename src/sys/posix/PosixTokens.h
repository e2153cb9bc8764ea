#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sys/Tokens.h"
#include "sys/posix/ProcessIdentity.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

// Tokens of Linux processes. A process handle holds the process's /proc
// directory open, so that it keeps naming that process even when its pid is
// reused; a token handle holds the identity read from it (ProcessIdentity.h).
// The process of the client whose call the thread serves is opened as the
// identity taken when the call arrived (see ScopedCallContext), without
// looking at /proc again. Impersonation switches the calling thread's file
// identity alone (ThreadIdentity.h).
class PosixTokens final : public Tokens {
 public:
  PosixTokens();

  uint32_t openProcess(uint32_t pid, Handle& process) override;
  uint32_t openProcessToken(Handle process, Handle& token) override;
  // Compares the token's real uid, the one the thread acts as when it
  // impersonates the token.
  uint32_t isTokenUser(Handle token, const Sid& user, bool& same) override;
  // The user named by the token's real uid.
  uint32_t tokenUser(Handle token, std::optional<Sid>& user) override;
  // Root, by the token's real uid.
  uint32_t isTokenAdministrator(Handle token, bool& administrator) override;
  void closeHandle(Handle handle) override;
  uint32_t impersonateLoggedOnUser(Handle token) override;
  uint32_t revertToSelf() override;
  uint32_t currentThreadId() override;
  // The client pid of the call this thread serves (see ScopedCallContext).
  int32_t localClientPid(uint32_t& pid) override;
  Call currentCall() override;
  std::shared_ptr<void> serveCall(const Call& call) override;

 private:
  // The calling client's process, as the identity its call brought.
  struct CallerProcess {
    Identity identity;
  };
  // What a handle stands for: a process's /proc directory, a token, or the caller's process.
  using Object = std::variant<UniqueFd, Identity, CallerProcess>;

  Handle add(Object object);
  // The identity a token handle holds.
  uint32_t findIdentity(Handle token, Identity& identity);
  Identity ownIdentity() const;
  // The text of the process's /proc/PID/status.
  uint32_t readStatus(Handle process, std::string& status);
  // The identity of a caller's process handle; none for any other handle.
  std::optional<Identity> callerOf(Handle process);

  // The process's own groups, as they were before any thread impersonated.
  const std::vector<gid_t> ownGroups_;
  std::mutex mutex_;  // guards the table
  std::map<Handle, Object> objects_;
  Handle next_ = 1;
};

}  // namespace sys::posix
