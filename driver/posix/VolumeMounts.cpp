/*
 * Finds the file systems on a disk's partitions with libblkid and mounts each in a user's
 * directory of the mount directory, by the kernel's new mount API or by a userspace driver run as
 * the disk's user. `mount` probes every partition, gets names for the volumes it found from
 * `VolumeNames`, then calls `mountVolume` for each. `mountVolume` asks `chooseDriver` how the
 * volume is mounted, makes a mount point and records each success in `mounted_`. `unmount` and
 * `userspaceMounts` work only from `mounted_`, so a volume that failed to mount is never unmounted
 * or reported.
 */
#include "VolumeMounts.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "VolumeNames.h"
#include "sys/posix/MountInfo.h"

using sys::posix::UniqueFd;

namespace {

// Lets `Probe` free the libblkid probe on every return of `probe`, the early logging ones
// included.
struct ProbeDeleter {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, ProbeDeleter>;

// An empty string when the lookup fails or gives null, so a volume without a label gets "" as its
// label.
std::string probeValue(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  return blkid_probe_lookup_value(probe, name, &value, nullptr) == 0 && value ? value : "";
}

// What the kernel said about a file system context that failed; empty when
// it said nothing.
std::string kernelMessage(int context) {
  // A single read of at most 256 bytes, so a longer message is cut short and any later one is left
  // unread.
  char message[256];
  const ssize_t size = read(context, message, sizeof(message));
  return size > 0 ? std::string(message, static_cast<size_t>(size)) : std::string();
}

// Both ways of mounting use this one set; with `noexec` false it is NOSUID|NODEV.
unsigned mountAttributes(bool noexec) {
  return MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | (noexec ? MOUNT_ATTR_NOEXEC : 0u);
}

// Mounts `device`, holding a file system of `type`, on the directory `point`
// with the kernel's driver, read-write, nosuid and nodev (and noexec when
// `noexec`); 0 or an errno, with what the kernel said in `message`.
int mountOn(int point, const std::string& device, const std::string& type, bool noexec, std::string& message) {
  // The point is used through its descriptor via empty paths, so no path is looked up again. A
  // type the kernel does not know fails here, with no message.
  const UniqueFd context(fsopen(type.c_str(), FSOPEN_CLOEXEC));
  if (!context.valid()) return errno;
  if (fsconfig(context.get(), FSCONFIG_SET_STRING, "source", device.c_str(), 0) != 0 ||
      fsconfig(context.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    const int error = errno;
    // errno is saved first, since the read may change it.
    message = kernelMessage(context.get());
    return error;
  }
  // The attributes are given as the mount is made, so it never exists without nosuid and nodev.
  const UniqueFd mount(fsmount(context.get(), FSMOUNT_CLOEXEC, mountAttributes(noexec)));
  if (!mount.valid() ||
      move_mount(mount.get(), "", point, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
    return errno;
  }
  return 0;
}

// The types of file system the kernel has a driver for, as it lists them.
std::set<std::string> kernelFileSystems() {
  // A line is "TYPE" or "nodev TYPE": with two words the second is the type, with one the first
  // ("nodev\ttmpfs" gives tmpfs, "\text4" gives ext4). A blank line adds nothing; an unreadable
  // file gives an empty set.
  std::set<std::string> types;
  std::ifstream list("/proc/filesystems");
  for (std::string line; std::getline(list, line);) {
    std::istringstream words(line);
    std::string word, type;
    words >> word;
    if (words >> type) {
      types.insert(type);  // "nodev TYPE"
    } else if (!word.empty()) {
      types.insert(word);
    }
  }
  return types;
}

// Whether something is mounted on `path`, with `source` as its source.
bool mountedAt(const std::string& path, const std::string& source) {
  // Point and source must both match exactly, because a driver may exit with 0 without mounting
  // anything.
  std::ifstream mountInfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountInfo, line);) {
    const std::optional<sys::posix::MountInfoEntry> entry = sys::posix::parseMountInfoLine(line);
    if (entry && entry->point == path && entry->source == source) return true;
  }
  return false;
}

}  // namespace

// A partition without a usable file system drops out here, so `names[i]` belongs to `volumes[i]`.
// The result is returned even when nothing mounts, since it owns the user's directory.
std::unique_ptr<VolumeMounts> VolumeMounts::mount(std::unique_ptr<MountDirectory> directory,
                                                  const LoopPartitions& partitions, UserspaceDriver::User owner,
                                                  std::shared_ptr<DriverLog> log) {
  std::vector<Volume> volumes;
  for (const int number : partitions.numbers()) {
    if (std::optional<Volume> volume = probe(number, partitions.nodePath(number), *log)) volumes.push_back(*volume);
  }
  std::vector<VolumeNames::Volume> labels;
  for (const Volume& volume : volumes) labels.push_back({volume.partition, volume.label});
  const std::vector<std::string> names = VolumeNames::of(labels);
  std::unique_ptr<VolumeMounts> mounts(new VolumeMounts(std::move(directory), owner, std::move(log)));
  for (size_t i = 0; i < volumes.size(); ++i) mounts->mountVolume(volumes[i], names[i]);
  return mounts;
}

// The kernel's types are read once, so a driver module loaded later is not seen by this object.
VolumeMounts::VolumeMounts(std::unique_ptr<MountDirectory> directory, UserspaceDriver::User owner,
                           std::shared_ptr<DriverLog> log)
    : directory_(std::move(directory)), owner_(owner), kernelTypes_(kernelFileSystems()), log_(std::move(log)) {}

// Built from the recorded name, so a volume mounted at its fallback name is reported there.
std::vector<UserspaceDriver::Mount> VolumeMounts::userspaceMounts() const {
  std::vector<UserspaceDriver::Mount> mounts;
  for (const Mounted& volume : mounted_) {
    if (volume.userspace) mounts.push_back({volume.device, directory_->pathOf(volume.name)});
  }
  return mounts;
}

// `blkid_do_safeprobe` gives 0 when it found something, 1 for nothing and -2 for conflicting
// signatures. Only USAGE "filesystem" is kept: a swap area gives 0 but is skipped. errno may be 0
// when the probe cannot be made; EIO is reported then.
std::optional<VolumeMounts::Volume> VolumeMounts::probe(int partition, const std::string& device, DriverLog& log) {
  Probe probing(blkid_new_probe_from_filename(device.c_str()));
  if (!probing) {
    log.line("cannot probe %s for a file system: %s; not mounted", device.c_str(), std::strerror(errno ? errno : EIO));
    return std::nullopt;
  }
  blkid_probe_enable_superblocks(probing.get(), 1);
  blkid_probe_set_superblocks_flags(probing.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_USAGE);
  const int found = blkid_do_safeprobe(probing.get());
  const std::string type = probeValue(probing.get(), "TYPE");
  if (found == 0 && probeValue(probing.get(), "USAGE") == "filesystem") {
    return Volume{partition, device, type, probeValue(probing.get(), "LABEL")};
  }
  if (found == 0) {
    log.line("%s holds %s, which is no file system; not mounted", device.c_str(), type.c_str());
  } else if (found == 1) {
    log.line("%s holds no file system that libblkid knows; not mounted", device.c_str());
  } else if (found == -2) {
    log.line("%s holds the signatures of more than one file system; not mounted", device.c_str());
  } else {
    log.line("cannot probe %s for a file system; not mounted", device.c_str());
  }
  return std::nullopt;
}

// For root the kernel's driver wins whenever it lists the type, and the userspace one serves only
// types it lacks. With neither, `mountOn` is tried and fails. For other users the type must be
// listed in the directory, and a userspace driver is used whenever one exists.
bool VolumeMounts::chooseDriver(const Volume& volume, const UserspaceDriver*& driver) const {
  driver = UserspaceDriver::forType(volume.type);
  if (owner_.uid == 0) {
    // Root's volumes go to the kernel's driver wherever it has one.
    if (!driver || kernelTypes_.contains(volume.type)) driver = nullptr;
    return true;
  }
  const char* device = volume.device.c_str();
  if (!directory_->mounts(volume.type)) {
    log_->line(
        "%s holds %s, which is not among the file systems mounted for users other than root "
        "(--user-fs-types); not mounted",
        device, volume.type.c_str());
    return false;
  }
  // Without a userspace driver a non-root volume reaches the kernel only for types in the kernel
  // list.
  if (driver || directory_->mountsByKernel(volume.type)) return true;
  log_->line(
      "%s holds %s, which has no userspace driver; the kernel's driver parses it for users other than root "
      "only when it is listed in --user-kernel-fs-types; not mounted",
      device, volume.type.c_str());
  return false;
}

void VolumeMounts::mountVolume(const Volume& volume, const std::string& name) {
  const UserspaceDriver* driver = nullptr;
  if (!chooseDriver(volume, driver)) return;
  const char* device = volume.device.c_str();
  // When the name is taken, the partition's fallback name is tried once; there is no second try
  // when the name already is the fallback.
  const std::string fallback = VolumeNames::fallback(volume.partition);
  std::string chosen = name;
  int error = 0;
  UniqueFd point = directory_->makeMountPoint(chosen, error);
  if (!point.valid() && error == EEXIST && chosen != fallback) {
    chosen = fallback;
    log_->line("%s exists already: mounting %s at %s instead", directory_->pathOf(name).c_str(), device,
               directory_->pathOf(chosen).c_str());
    point = directory_->makeMountPoint(chosen, error);
  }
  const std::string path = directory_->pathOf(chosen);
  if (!point.valid()) {
    log_->line("cannot make the mount point %s for %s: %s; not mounted", path.c_str(), device,
               error == EEXIST ? "something else has that name" : std::strerror(error));
    return;
  }
  std::string message;
  // The kernel mount takes the point's descriptor; the driver gets the path, and `mountThrough`
  // uses the descriptor only to change its owner.
  error = driver ? mountThrough(*driver, point.get(), volume, path, message)
                 : mountOn(point.get(), volume.device, volume.type, noexec(), message);
  point.reset();
  if (error != 0) {
    log_->line("cannot mount %s (%s) at %s%s%s: %s%s%s; not mounted", device, volume.type.c_str(), path.c_str(),
               driver ? " through " : "", driver ? driver->program() : "", std::strerror(error),
               message.empty() ? "" : ": ", message.c_str());
    // The empty mount point goes so that its name is free again; a failure to remove it is
    // ignored.
    directory_->removeMountPoint(chosen);
    return;
  }
  // Only successes are recorded, so `unmount` touches only what was mounted here.
  mounted_.push_back({volume.device, chosen, driver != nullptr});
  const std::string by = driver ? std::string(" by ") + driver->program() + " as user " + std::to_string(owner_.uid)
                                : std::string(" by the kernel's driver");
  log_->line("mounted %s (%s, label \"%s\") read-write, nosuid, nodev%s at %s%s", device, volume.type.c_str(),
             volume.label.c_str(), noexec() ? ", noexec" : "", path.c_str(), by.c_str());
}

// The driver runs as the disk's user, who needs the partition and the mount point.
int VolumeMounts::mountThrough(const UserspaceDriver& driver, int point, const Volume& volume, const std::string& path,
                               std::string& message) const {
  // The point goes to the owner's uid and gid, the device only to the uid (-1 leaves its group).
  // AT_SYMLINK_NOFOLLOW keeps a link at the device path from being followed. Root's volumes skip
  // this.
  if (owner_.uid != 0 &&
      (fchown(point, owner_.uid, owner_.gid) != 0 ||
       fchownat(AT_FDCWD, volume.device.c_str(), owner_.uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0)) {
    return errno;
  }
  if (const int error = driver.mount(volume.device, path, owner_, message)) return error;
  // The exit status alone is not trusted: the mount table must show the device on this path.
  if (!mountedAt(path, volume.device)) {
    if (message.empty()) message = std::string(driver.program()) + " mounted nothing";
    return EIO;
  }
  // Whatever the driver made of its options, the mount's attributes are vkvd's.
  mount_attr attributes{};
  attributes.attr_set = mountAttributes(noexec());
  // If the attributes cannot be set, the mount is detached at once, so the volume stays mounted
  // only with them set.
  if (mount_setattr(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, &attributes, sizeof(attributes)) != 0) {
    const int error = errno;
    message = "cannot make it nosuid, nodev" + std::string(noexec() ? ", noexec" : "");
    umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    return error;
  }
  return 0;
}

// Goes in the reverse order of mounting. A busy mount is detached lazily and makes the result
// true. `mounted_` is cleared whatever happened, so a failed unmount is not retried later, and the
// user's directory stays while anything is left in it.
bool VolumeMounts::unmount() {
  bool detachedLazily = false;
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
    const std::string point = directory_->pathOf(it->name);
    if (umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) {
      log_->line("unmounted %s from %s", it->device.c_str(), point.c_str());
    } else if (errno == EBUSY && umount2(point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
      detachedLazily = true;
      log_->line("%s is in use: detached it lazily; %s stays in use until its last user leaves", point.c_str(),
                 it->device.c_str());
    } else {
      log_->line("cannot unmount %s: %s", point.c_str(), std::strerror(errno));
    }
    if (const int error = directory_->removeMountPoint(it->name)) {
      log_->line("cannot remove the mount point %s: %s", point.c_str(), std::strerror(error));
    }
  }
  mounted_.clear();
  directory_->removeIfEmpty();
  return detachedLazily;
}
