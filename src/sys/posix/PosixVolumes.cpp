/*
 * Presents the partitions of the machine as volumes. The find functions hand out one volume GUID
 * path per present partition, taken from a list captured at the first call and kept in
 * `searches_`. `queryDosDevice` and `getVolumePathNamesForVolumeName` map a volume to its /dev
 * node and its mount points. `open` checks a partition's block device and stores its fd in
 * `opened_`. `control` answers one storage query from that fd through sysfs. Both tables are
 * guarded by `mutex_` and take their handles from `next_`.
 */
#include "sys/posix/PosixVolumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/LittleEndian.h"
#include "common/MultiString.h"
#include "common/StorageDeviceDescriptor.h"
#include "common/WideString.h"
#include "common/WinError.h"
#include "sys/posix/BlockPartitions.h"
#include "sys/posix/DiskDescriptor.h"
#include "sys/posix/DriverDisks.h"
#include "sys/posix/ErrnoMapping.h"
#include "sys/posix/MountInfo.h"

namespace sys::posix {

namespace fs = std::filesystem;
using namespace block_partitions;
using driver_disks::driverDiskOf;

namespace {

// Reads 4 little-endian bytes at offset `at`; the caller must have checked that they lie inside
// the buffer.
uint32_t get32(const void* bytes, size_t at) {
  return static_cast<uint32_t>(readLittleEndian(static_cast<const uint8_t*>(bytes) + at, 4));
}

// The places where the root of `partition` is mounted, each with a trailing
// '/', in mount order: where its block device is mounted, and where vkvd
// says a userspace driver serves it, a mount without a device number whose
// source anyone's FUSE mount could claim.
std::vector<std::u16string> mountPoints(const Partition& partition, const std::string& diskName) {
  // Fetched once, before mountinfo is read, and compared with each mount point as written there.
  const std::vector<std::string> served = driver_disks::userspaceMountPoints(partition, diskName);
  const std::string node = "/dev/" + partition.name;
  std::vector<std::u16string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    const std::optional<MountInfoEntry> entry = parseMountInfoLine(line);
    // Only mounts of a filesystem's root count, so a bind mount of a subdirectory is not a mount
    // point of the volume.
    if (!entry || entry->root != "/") continue;
    std::string point = entry->point;
    DeviceNumber mounted;
    const bool ofDevice = parseDeviceNumber(entry->deviceNumber, mounted) && mounted == partition.number;
    // A FUSE mount counts only when its source is this partition's node and the driver also lists
    // the point, so the source alone is not enough.
    const bool servedByDriver = entry->type.starts_with("fuse") && entry->source == node &&
                                std::find(served.begin(), served.end(), point) != served.end();
    if (!ofDevice && !servedByDriver) continue;
    // For example, "/mnt/data" becomes "/mnt/data/", while "/" stays "/".
    if (point.empty() || point.back() != '/') point += '/';
    points.push_back(wide::fromUtf8(point));
  }
  return points;
}

// Sets the error and returns false, so callers can write `return fail(...)`.
bool fail(uint32_t& error, uint32_t code) {
  error = code;
  return false;
}

// A volume GUID path into a caller's buffer of `length` characters.
bool copyVolumeName(const std::u16string& volumeName, char16_t* name, uint32_t length, uint32_t& error) {
  // The buffer needs room for the terminator: a name of n characters needs a length of at least
  // n+1.
  if (!name || length <= volumeName.size()) return fail(error, WinError::FilenameExceedsRange);
  std::copy(volumeName.begin(), volumeName.end(), name);
  name[volumeName.size()] = u'\0';
  return true;
}

}  // namespace

Volumes::FindHandle PosixVolumes::findFirstVolume(char16_t* name, uint32_t length, uint32_t& error) {
  Search search;
  // The list is captured once, so partitions that appear or go later do not change this search.
  for (const Partition& partition : presentPartitions()) {
    search.names.push_back(std::u16string(kPathPrefix) + volumeName(partition.number) + u"\\");
  }
  // With no partitions, no search is stored and no handle is spent.
  if (search.names.empty()) {
    error = WinError::NoMoreFiles;
    return kInvalidFind;
  }
  // When the first name does not fit, the search is dropped and no handle is returned.
  if (!copyVolumeName(search.names.front(), name, length, error)) return kInvalidFind;
  // The first name has already been returned, so the next call starts at index 1.
  search.next = 1;
  std::lock_guard<std::mutex> guard(mutex_);
  const FindHandle handle = next_++;
  searches_[handle] = std::move(search);
  return handle;
}

bool PosixVolumes::findNextVolume(FindHandle search, char16_t* name, uint32_t length, uint32_t& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = searches_.find(search);
  if (found == searches_.end()) return fail(error, WinError::InvalidHandle);
  Search& state = found->second;
  // At the end the handle stays valid until `findVolumeClose`.
  if (state.next >= state.names.size()) return fail(error, WinError::NoMoreFiles);
  // A name that does not fit leaves `next` unchanged, so a retry with a larger buffer returns the
  // same name.
  if (!copyVolumeName(state.names[state.next], name, length, error)) return false;
  ++state.next;
  return true;
}

void PosixVolumes::findVolumeClose(FindHandle search) {
  std::lock_guard<std::mutex> guard(mutex_);
  searches_.erase(search);
}

uint32_t PosixVolumes::queryDosDevice(const std::u16string& deviceName, char16_t* targets, uint32_t length,
                                      uint32_t& error) {
  Partition partition;
  if (!findPartition(deviceName, partition)) {
    error = WinError::FileNotFound;
    return 0;
  }
  const std::u16string result = multi_string::join({wide::fromUtf8("/dev/" + partition.name)});
  // Unlike `copyVolumeName`, an exact fit is accepted. The return value counts the characters
  // copied, and 0 means failure.
  if (!targets || length < result.size()) {
    error = WinError::InsufficientBuffer;
    return 0;
  }
  std::copy(result.begin(), result.end(), targets);
  return static_cast<uint32_t>(result.size());
}

bool PosixVolumes::getVolumePathNamesForVolumeName(const std::u16string& volumeName, char16_t* names, uint32_t length,
                                                   uint32_t& returnLength, uint32_t& error) {
  returnLength = 0;
  const std::u16string_view path(volumeName);
  // The name must be a volume GUID path ending in a backslash, as the find functions produce.
  if (!path.starts_with(kPathPrefix) || !path.ends_with(u"\\")) return fail(error, WinError::InvalidName);
  Partition partition;
  if (!findPartitionByPath(path, u"\\", partition)) return fail(error, WinError::FileNotFound);
  const std::string driverDisk = driverDiskOf(partition);
  // The driver's mounts are awaited first, so that mounts it serves already show in mountinfo.
  driver_disks::waitForDriverMounts(driverDisk);
  const std::u16string result = multi_string::join(mountPoints(partition, driverDisk));
  // Set even when the buffer is short, so the caller learns the size it needs.
  returnLength = static_cast<uint32_t>(result.size());
  if (!names || length < result.size()) return fail(error, WinError::MoreData);
  std::copy(result.begin(), result.end(), names);
  return true;
}

Volumes::Handle PosixVolumes::open(const std::u16string& path, uint32_t& error) {
  Partition partition;
  // Here the path carries no trailing backslash.
  if (!findPartitionByPath(path, u"", partition)) {
    error = WinError::FileNotFound;
    return kInvalidHandle;
  }
  // Shared, so that `control` can keep using the fd after `close` has erased it from the table.
  auto fd = std::make_shared<UniqueFd>(::open(("/dev/" + partition.name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd->valid()) {
    error = winErrorFromErrno(errno);
    return kInvalidHandle;
  }
  // The node must be the partition itself, not some other file of its name.
  struct stat status {};
  // Fails when the node is not a block device or its device number differs from the partition's,
  // for example when the node was replaced after the partition was looked up.
  if (fstat(fd->get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
      DeviceNumber{major(status.st_rdev), minor(status.st_rdev)} != partition.number) {
    error = WinError::FileNotFound;
    return kInvalidHandle;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  const Handle handle = next_++;
  opened_[handle] = std::move(fd);
  return handle;
}

bool PosixVolumes::control(Handle volume, uint32_t controlCode, const void* input, uint32_t inputSize, void* output,
                           uint32_t outputSize, uint32_t& bytesReturned, uint32_t& error) {
  // Zeroed before any check, so every failure reports no bytes.
  bytesReturned = 0;
  const std::shared_ptr<UniqueFd> fd = findOpened(volume);
  if (!fd) return fail(error, WinError::InvalidHandle);
  if (controlCode != IOCTL_STORAGE_QUERY_PROPERTY) return fail(error, WinError::InvalidFunction);
  if (!input || inputSize < StorageDeviceDescriptor::kQueryHeaderSize) return fail(error, WinError::InvalidParameter);
  // The property id sits at offset 0 and the query type at offset 4; only the standard
  // device-property query is answered.
  if (get32(input, 0) != StorageDeviceDescriptor::kStorageDeviceProperty ||
      get32(input, 4) != StorageDeviceDescriptor::kPropertyStandardQuery) {
    return fail(error, WinError::NotSupported);
  }
  if (!output || outputSize < StorageDeviceDescriptor::kHeaderSize) return fail(error, WinError::InsufficientBuffer);

  struct stat status {};
  if (fstat(fd->get(), &status) != 0) return fail(error, winErrorFromErrno(errno));
  std::error_code gone;
  // Resolves the /sys/dev/block/MAJOR:MINOR link to the device's sysfs directory. A directory with
  // a "partition" file is a partition, and its parent is the whole disk that is described.
  const fs::path device = fs::canonical(
      "/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev)), gone);
  // The device no longer has a sysfs entry.
  if (gone) return fail(error, WinError::GenFailure);
  std::error_code ignored;
  const fs::path disk = fs::exists(device / "partition", ignored) ? device.parent_path() : device;
  StorageDeviceDescriptor identity;
  const uint32_t result = describeDisk(disk, identity);
  if (result != WinError::Success) return fail(error, result);

  // As Windows does, a descriptor larger than the output is cut to it; its
  // Size tells the whole.
  const std::vector<uint8_t> descriptor = identity.bytes();
  // For example, a 120-byte descriptor with 64 bytes of output copies 64 bytes and reports 64 as
  // returned.
  bytesReturned = std::min(outputSize, static_cast<uint32_t>(descriptor.size()));
  std::memcpy(output, descriptor.data(), bytesReturned);
  error = WinError::Success;
  return true;
}

void PosixVolumes::close(Handle volume) {
  std::lock_guard<std::mutex> guard(mutex_);
  opened_.erase(volume);
}

std::shared_ptr<UniqueFd> PosixVolumes::findOpened(Handle volume) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = opened_.find(volume);
  // An unknown handle yields null, which `control` reports as `InvalidHandle`.
  return found == opened_.end() ? nullptr : found->second;
}

}  // namespace sys::posix
