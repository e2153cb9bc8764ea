/*
 * Recognises the driver's loop disks by where their backing file lies, and reads the volume state
 * the driver writes into their identity files. driverDiskOf maps a partition to its whole disk's
 * name through the partition's canonical sysfs path, and an empty name means the disk is not the
 * driver's. waitForDriverMounts polls that disk's identity file until the settled line appears,
 * and userspaceMountPoints then reads the partition's mount-point lines from the same file. Given
 * an empty disk name, both return at once.
 */
#include "sys/posix/DriverDisks.h"

#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/WinError.h"
#include "sys/posix/DeviceProtocol.h"
#include "sys/posix/PortProtocol.h"

namespace sys::posix::driver_disks {

namespace fs = std::filesystem;
using block_partitions::kBlockClass;
using block_partitions::Partition;

namespace {

// How long the mount points of a volume of vkvd's disk may take to appear.
constexpr auto kVolumesSettleWait = std::chrono::seconds(15);
// At 20 ms over 15 s, the file is checked about 750 times at most.
constexpr auto kSettlePollInterval = std::chrono::milliseconds(20);

// Whether vkvd's identity file of disk `diskName` is there without the line
// saying that the disk's volumes are mounted.
bool driverVolumesUnsettled(const std::string& diskName) {
  // An identity file that is missing or unreadable counts as settled, so waiting ends at once.
  std::string text;
  return block_partitions::readSmallFile(device_protocol::identityFile(diskName), text) == WinError::Success &&
         !volumesSettledIn(text);
}

}  // namespace

bool holdsDriverDisk(const fs::path& loopDisk) {
  const std::optional<std::string> backingFile = block_partitions::attribute(loopDisk / "loop" / "backing_file");
  std::error_code error;
  const fs::path runtime = fs::weakly_canonical(port_protocol::runtimeDirectory(), error);
  // The trailing '/' keeps a sibling directory that merely shares the runtime path's prefix from
  // matching.
  return backingFile && !error && backingFile->starts_with(runtime.string() + "/");
}

std::string driverDiskOf(const Partition& partition) {
  std::error_code error;
  // The canonical sysfs path of a partition lies inside its disk's directory, so "loop3p1" yields
  // "loop3". On error the path is empty, and so is the name.
  const fs::path disk = fs::canonical(kBlockClass / partition.name, error).parent_path();
  const std::string diskName = disk.filename().string();
  if (error || !diskName.starts_with("loop") || !holdsDriverDisk(kBlockClass / diskName)) return {};
  return diskName;
}

// Returns on the settled line or at the deadline, without saying which.
void waitForDriverMounts(const std::string& diskName) {
  if (diskName.empty()) return;
  const auto deadline = std::chrono::steady_clock::now() + kVolumesSettleWait;
  while (driverVolumesUnsettled(diskName) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kSettlePollInterval);
  }
}

std::vector<std::string> userspaceMountPoints(const Partition& partition, const std::string& diskName) {
  std::string text;
  if (diskName.empty() ||
      block_partitions::readSmallFile(device_protocol::identityFile(diskName), text) != WinError::Success) {
    return {};
  }
  return userspaceMountPointsIn(text, partition.name);
}

bool volumesSettledIn(std::string_view identityText) {
  std::istringstream lines{std::string(identityText)};
  for (std::string line; std::getline(lines, line);) {
    // Only a whole-line match counts.
    if (line == device_protocol::kVolumesSettledLine) return true;
  }
  return false;
}

std::vector<std::string> userspaceMountPointsIn(std::string_view identityText, const std::string& partitionName) {
  std::vector<std::string> points;
  // For "loop3p1", the line "userspace-volume=/dev/loop3p1 /mnt/a b" gives "/mnt/a b". The
  // trailing space keeps "loop3p10" from matching.
  const std::string prefix = std::string(device_protocol::kUserspaceVolumeKey) + "=/dev/" + partitionName + " ";
  std::istringstream lines{std::string(identityText)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix) && line.size() > prefix.size()) points.push_back(line.substr(prefix.size()));
  }
  return points;
}

}  // namespace sys::posix::driver_disks
