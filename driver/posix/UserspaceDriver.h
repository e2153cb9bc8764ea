#pragma once

#include <sys/types.h>

#include <string>

#include "sys/posix/DeviceProtocol.h"

// A file system driver that runs as a program in user space (FUSE), so that
// what it parses can harm only that program: the one Debian packages for
// each type of file system that has one. vkvd mounts a volume of a user
// other than root through it, run as that user; and anyone's volume whose
// type the kernel has no driver for.
class UserspaceDriver {
 public:
  // The user a driver runs as.
  using User = sys::posix::device_protocol::Requester;
  // A volume a driver serves.
  struct Mount {
    std::string device;  // "/dev/loopNpK"
    std::string point;
  };
  // How long a driver may take to mount its volume.
  static constexpr int kMountTimeoutSeconds = 30;

  // The driver of file systems of `type` ("ext4", "vfat"); null when there
  // is none.
  static const UserspaceDriver* forType(const std::string& type);

  // Runs the driver as `user` to mount `device` on the directory `point`,
  // with the device as the mount's source, and waits (bounded) for the
  // program to finish mounting: the driver itself stays, serving the volume
  // until it is unmounted. 0 or an errno, with what the program printed in
  // `message`. Whether the volume was mounted is the caller's to check: some
  // drivers report success when they could not mount. The device and the
  // directory must be open to the user.
  int mount(const std::string& device, const std::string& point, User user, std::string& message) const;

  const char* program() const { return program_; }

 private:
  const char* type_;
  const char* program_;       // its path
  const char* firstOptions_;  // given before the device; null when none
  bool namesSource_;          // whether it gives its mount the device as the source on its own

  constexpr UserspaceDriver(const char* type, const char* program, const char* firstOptions, bool namesSource)
      : type_(type), program_(program), firstOptions_(firstOptions), namesSource_(namesSource) {}

  static const UserspaceDriver kDrivers[];
};
