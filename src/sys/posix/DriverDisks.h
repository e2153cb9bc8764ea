#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sys/posix/BlockPartitions.h"

// What vkvd publishes of its disks: a loop device whose backing file lies in
// the runtime directory is vkvd's, and its identity file says when the
// disk's volumes are mounted and where a userspace driver serves one.
namespace sys::posix::driver_disks {

// Whether the loop device at sysfs directory `loopDisk` holds a disk file of
// vkvd. An identity file of a loop device that now holds some other file was
// left behind and does not describe it.
bool holdsDriverDisk(const std::filesystem::path& loopDisk);
// The loop device ("loopN") of vkvd's disk that `partition` is of; empty
// when it is of no such disk.
std::string driverDiskOf(const block_partitions::Partition& partition);
// vkvd mounts the volumes of its disk only after their partitions appear; a
// volume of its disk that has just arrived is asked for its mount points once
// vkvd says they are made, so that it is not taken for one without any.
// The wait is bounded: the mount points as they are then are the answer.
// `diskName` is driverDiskOf's answer; nothing when it is empty.
void waitForDriverMounts(const std::string& diskName);
// Where vkvd's identity file of `diskName` (driverDiskOf's answer) says
// that a userspace driver serves `partition`.
std::vector<std::string> userspaceMountPoints(const block_partitions::Partition& partition,
                                              const std::string& diskName);

// What an identity file's text says: whether the disk's volumes are
// mounted, and where a userspace driver serves partition `partitionName`.
bool volumesSettledIn(std::string_view identityText);
std::vector<std::string> userspaceMountPointsIn(std::string_view identityText, const std::string& partitionName);

}  // namespace sys::posix::driver_disks
