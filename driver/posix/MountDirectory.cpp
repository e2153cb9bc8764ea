/*
 * Keeps the mount directory open by descriptor, together with per-user subdirectories named by
 * uid, where volume mount points are made and removed. open checks the path through
 * PrivateDirectory and holds a duplicate of its descriptor. userDirectory gives a child
 * MountDirectory for one user, which points back to this object, so the parent must outlive it.
 * makeMountPoint and removeMountPoint work relative to the held descriptor, and removeIfEmpty has
 * a user's directory remove itself through its parent.
 */
#include "MountDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/posix/PrivateDirectory.h"

using sys::posix::PrivateDirectory;
using sys::posix::UniqueFd;

namespace {

constexpr mode_t kMode = 0755;
constexpr mode_t kUserMode = 0700;

}  // namespace

// Splits on commas and skips empty items: "ext4,,vfat," gives {ext4, vfat}. When find returns
// npos, min stops at the end, and begin then passes the size, which ends the loop.
std::set<std::string> MountDirectory::typesOf(const std::string& list) {
  std::set<std::string> types;
  size_t begin = 0;
  while (begin <= list.size()) {
    const size_t end = std::min(list.find(',', begin), list.size());
    if (end > begin) types.insert(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return types;
}

std::unique_ptr<MountDirectory> MountDirectory::open(const std::string& path, UserTypes userTypes, DriverLog& log) {
  // Only the directory itself is made: one whose parent is missing is most
  // likely a mistyped path.
  const bool made = mkdir(path.c_str(), kMode) == 0;
  // Missing::Fail is used because the mkdir above has already made what it can.
  PrivateDirectory directory(path, PrivateDirectory::Readers::Everyone, PrivateDirectory::Missing::Fail);
  if (!directory.valid()) {
    log.line("the mount directory %s is refused: %s", path.c_str(), directory.refusal().c_str());
    return nullptr;
  }
  // Whatever the umask took away.
  if (made) fchmod(directory.fd(), kMode);
  // A duplicate with close-on-exec, so the descriptor outlives the PrivateDirectory.
  UniqueFd fd(fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) {
    log.line("the mount directory %s cannot be held open: %s", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<MountDirectory>(new MountDirectory(directory.path(), std::move(fd), std::move(userTypes)));
}

std::unique_ptr<MountDirectory> MountDirectory::userDirectory(uid_t uid, DriverLog& log) const {
  const std::string name = std::to_string(uid);
  const std::string path = pathOf(name);
  // Only root may change the mount directory: whatever has the name, root made it.
  if (mkdirat(fd_.get(), name.c_str(), kUserMode) != 0 && errno != EEXIST) {
    log.line("cannot make the user's directory %s: %s; its volumes are not mounted", path.c_str(),
             std::strerror(errno));
    return nullptr;
  }
  UniqueFd fd(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const gid_t rootGroup = 0;
  // Owner and mode are set even when the directory already existed: the user gets 0700, and the
  // group stays root.
  if (!fd.valid() || fchown(fd.get(), uid, rootGroup) != 0 || fchmod(fd.get(), kUserMode) != 0) {
    log.line("cannot make %s the user's own directory: %s; its volumes are not mounted", path.c_str(),
             std::strerror(errno));
    return nullptr;
  }
  // Root's directory gets no type list (nullopt); every other user gets this directory's
  // userTypes_.
  std::optional<UserTypes> allowed = uid == 0 ? std::nullopt : userTypes_;
  return std::unique_ptr<MountDirectory>(new MountDirectory(path, std::move(fd), std::move(allowed), this, name));
}

// An existing name fails with EEXIST, so a mount point is never reused. If the new directory
// cannot be opened, it is removed again.
UniqueFd MountDirectory::makeMountPoint(const std::string& name, int& error) const {
  if (mkdirat(fd_.get(), name.c_str(), kMode) != 0) {
    error = errno;
    return {};
  }
  UniqueFd point(openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!point.valid()) {
    error = errno;
    unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
  }
  return point;
}

// Returns 0 or an errno. A directory that is not empty is not removed.
int MountDirectory::removeMountPoint(const std::string& name) const {
  return unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

void MountDirectory::removeIfEmpty() const {
  // Only user directories have a parent. The removal fails while mount points remain, and its
  // result is ignored.
  if (parent_) parent_->removeMountPoint(name_);
}
