#include "sys/posix/ProcessIdentity.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "common/WinError.h"
#include "sys/posix/ErrnoMapping.h"

namespace sys::posix {

namespace {

constexpr size_t kMaxStatusSize = 1 << 20;       // far above the status of a process with the most groups
constexpr gid_t kNoId = static_cast<gid_t>(-1);  // "leave unchanged" to the kernel, never an id
constexpr uint64_t kUnixAuthority = 22;
constexpr uint32_t kUnixUserRid = 1;

// The whitespace-separated decimal ids of `text`; false when one is not an id.
bool parseIds(std::string_view text, std::vector<gid_t>& ids) {
  size_t pos = text.find_first_not_of(" \t");
  while (pos != std::string_view::npos) {
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    gid_t id = 0;
    const auto [last, error] = std::from_chars(text.data() + pos, text.data() + end, id);
    if (error != std::errc() || last != text.data() + end || id == kNoId || ids.size() == NGROUPS_MAX) return false;
    ids.push_back(id);
    pos = text.find_first_not_of(" \t", end);
  }
  return true;
}

// Takes the ids of `line` when it starts with `key`; false when it is
// malformed or repeats a key already taken.
bool takeLine(std::string_view line, std::string_view key, std::optional<std::vector<gid_t>>& ids) {
  if (!line.starts_with(key)) return true;
  if (ids) return false;
  ids.emplace();
  return parseIds(line.substr(key.size()), *ids);
}

}  // namespace

bool parseProcessStatus(std::string_view text, Identity& identity) {
  std::optional<std::vector<gid_t>> uids;
  std::optional<std::vector<gid_t>> gids;
  std::optional<std::vector<gid_t>> groups;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!takeLine(line, "Uid:", uids) || !takeLine(line, "Gid:", gids) || !takeLine(line, "Groups:", groups)) {
      return false;
    }
  }
  // Real, effective, saved and file-system ids, in that order.
  if (!uids || uids->size() != 4 || !gids || gids->size() != 4 || !groups) return false;
  identity = Identity{uids->front(), gids->front(), std::move(*groups)};
  return true;
}

UniqueFd openProcessDirectory(uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

uint32_t readStatusAt(int processDirectory, std::string& status) {
  const UniqueFd file(openat(processDirectory, "status", O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return errno == ESRCH ? WinError::InvalidParameter : winErrorFromErrno(errno);  // ESRCH: ended
  char chunk[4096];
  while (status.size() <= kMaxStatusSize) {
    const ssize_t got = read(file.get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ESRCH ? WinError::InvalidParameter : winErrorFromErrno(errno);
    if (got == 0) return WinError::Success;
    status.append(chunk, static_cast<size_t>(got));
  }
  return WinError::InvalidData;
}

std::optional<Identity> readProcessIdentity(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const UniqueFd directory = openProcessDirectory(pid);
  std::string status;
  Identity identity;
  if (!directory.valid() || readStatusAt(directory.get(), status) != WinError::Success ||
      !parseProcessStatus(status, identity)) {
    return std::nullopt;
  }
  return identity;
}

Sid userSid(uid_t uid) { return uid == geteuid() ? Sid::localSystem() : Sid(kUnixAuthority, {kUnixUserRid, uid}); }

}  // namespace sys::posix
