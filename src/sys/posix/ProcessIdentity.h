#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Sid.h"
#include "sys/posix/UniqueFd.h"

namespace sys::posix {

// The file-access identity a thread acts as: the Linux side of a token.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Reads the real uid, the real gid and the supplementary groups from the text
// of /proc/PID/status. False, with `identity` unchanged, unless each of the
// "Uid:", "Gid:" and "Groups:" lines appears once and is well formed.
bool parseProcessStatus(std::string_view text, Identity& identity);

// The /proc directory of process `pid`, which keeps naming that process
// even when its pid is reused; invalid when there is no such process.
UniqueFd openProcessDirectory(uint32_t pid);
// The text of /proc/PID/status of the process whose /proc directory is open
// as `processDirectory`; an ended process is an invalid parameter, as on
// Windows. A Win32 error.
uint32_t readStatusAt(int processDirectory, std::string& status);

// The identity of process `pid` as its /proc entry tells it, read once,
// through one opening of that entry; none when there is no such process or
// its entry cannot be read.
std::optional<Identity> readProcessIdentity(uint32_t pid);

// How a Linux user is named as a token's user: the service's own account is
// LocalSystem (S-1-5-18), as file DACLs show it, any other uid S-1-22-1-UID.
// The user a client's connection reports (its peer uid) is named the same way.
Sid userSid(uid_t uid);

}  // namespace sys::posix
