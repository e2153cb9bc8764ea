#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DriverLog.h"
#include "LoopPartitions.h"
#include "MountDirectory.h"
#include "UserspaceDriver.h"

// The volumes of a disk, mounted: each partition that holds a file system
// libblkid knows is mounted read-write, nosuid and nodev, in a directory of
// its own in the disk's user's directory of the mount directory, named as
// VolumeNames names it. Root's volumes are mounted by the kernel's driver of
// their type, or by a userspace driver when the kernel has none. Another
// user's volumes hold what that user wrote and may change under the mount:
// they are mounted noexec, by a userspace driver run as that user, so that
// no crafted file system reaches the kernel; a type without one only when
// the administrator lets the kernel parse it (--user-kernel-fs-types). A name that
// anything in the mount directory has already is neither followed nor
// mounted over: the volume goes to its fallback name instead, or stays
// unmounted when that is taken too. A volume that cannot be mounted is
// logged and left out; the disk serves all the same. Destroying the object
// unmounts the volumes. Not thread-safe.
class VolumeMounts {
 public:
  // Mounts the volumes of `partitions` in `directory`, the directory of
  // `owner`, the user the disk is for.
  static std::unique_ptr<VolumeMounts> mount(std::unique_ptr<MountDirectory> directory,
                                             const LoopPartitions& partitions, UserspaceDriver::User owner,
                                             std::shared_ptr<DriverLog> log);
  ~VolumeMounts() { unmount(); }
  VolumeMounts(const VolumeMounts&) = delete;
  VolumeMounts& operator=(const VolumeMounts&) = delete;

  // Unmounts each volume and removes its directory, and the user's directory
  // when that is left empty. One in use is detached
  // lazily: it is gone from the mount directory at once, and its file
  // system, which holds its partition, goes once its last user leaves.
  // Whether any was detached lazily.
  bool unmount();

  // The volumes a userspace driver serves: their mounts carry no device number.
  std::vector<UserspaceDriver::Mount> userspaceMounts() const;

 private:
  // A partition that holds a file system.
  struct Volume {
    int partition;
    std::string device;  // "/dev/loopNpK"
    std::string type;
    std::string label;
  };
  struct Mounted {
    std::string device;  // "/dev/loopNpK"
    std::string name;    // of its directory
    bool userspace;      // served by a userspace driver
  };

  VolumeMounts(std::unique_ptr<MountDirectory> directory, UserspaceDriver::User owner, std::shared_ptr<DriverLog> log);
  // Partition `partition` on `device` as libblkid finds it; none, with the
  // reason logged, when it holds no signature, signatures of several, or
  // something that is no file system (swap, a RAID member).
  static std::optional<Volume> probe(int partition, const std::string& device, DriverLog& log);
  // Whether `volume` is mounted, and by which driver: a userspace one, or
  // the kernel's when null. Why not is logged.
  bool chooseDriver(const Volume& volume, const UserspaceDriver*& driver) const;
  void mountVolume(const Volume& volume, const std::string& name);
  int mountThrough(const UserspaceDriver& driver, int point, const Volume& volume, const std::string& path,
                   std::string& message) const;
  // A user other than root runs nothing from the volumes: their programs are the image's.
  bool noexec() const { return owner_.uid != 0; }

  const std::unique_ptr<MountDirectory> directory_;
  const UserspaceDriver::User owner_;
  const std::set<std::string> kernelTypes_;  // those the kernel has a driver for
  std::shared_ptr<DriverLog> log_;
  std::vector<Mounted> mounted_;
};
