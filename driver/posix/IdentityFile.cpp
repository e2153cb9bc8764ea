/*
 * Publishes a per-device text file of key=value lines in the runtime directory's identity
 * subdirectory, and keeps it up to date until it is removed. publish opens the subdirectory,
 * making it if needed, writes the file and keeps the directory's descriptor. markVolumesSettled
 * rewrites the file through that descriptor, and the destructor unlinks it there. Every write goes
 * to a ".new" file that is then renamed over the name, so a reader sees either the old contents or
 * the new ones in full. removeLeftovers clears the directory's regular files at startup.
 */
#include "IdentityFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/posix/DeviceProtocol.h"

using sys::posix::PrivateDirectory;
using sys::posix::UniqueFd;

namespace {

constexpr const char* kDirectory = sys::posix::device_protocol::kIdentityDirectory;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};

// O_NOFOLLOW refuses a symbolic link at the name. A short write that leaves errno at 0 is reported
// as EIO.
int writeWhole(int directory, const std::string& name, const std::string& text) {
  UniqueFd fd(openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno;
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return errno ? errno : EIO;
  return 0;
}

// Writes `text` as file `name` in `directory`, so that a reader finds the
// old file or the new one whole; an errno.
int replaceWhole(int directory, const std::string& name, const std::string& text) {
  // The partial file sits in the same directory, so the rename replaces the name in one step. On
  // failure the partial file is unlinked.
  const std::string partial = name + ".new";
  int error = writeWhole(directory, partial, text);
  if (error == 0 && renameat(directory, partial.c_str(), directory, name.c_str()) != 0) error = errno;
  if (error != 0) unlinkat(directory, partial.c_str(), 0);
  return error;
}

std::string identityText() {
  return std::string("vendor=") + IdentityFile::kVendor + "\nproduct=" + IdentityFile::kProduct +
         "\nrevision=" + IdentityFile::kRevision + "\nserial=" + IdentityFile::kSerial + "\n";
}

}  // namespace

// When the directory cannot be opened, `error` comes from openSubdirectory; otherwise it comes
// from the write.
std::unique_ptr<IdentityFile> IdentityFile::publish(const RuntimeDirectory& runtime, const std::string& deviceName,
                                                    std::shared_ptr<DriverLog> log, int& error) {
  UniqueFd directory = runtime.openSubdirectory(kDirectory, PrivateDirectory::Missing::Make, error);
  if (directory.valid()) error = replaceWhole(directory.get(), deviceName, identityText());
  if (error != 0) {
    log->line("cannot publish the identity file %s/%s: %s", kDirectory, deviceName.c_str(), std::strerror(error));
    return nullptr;
  }
  return std::unique_ptr<IdentityFile>(new IdentityFile(std::move(directory), deviceName, std::move(log)));
}

// Rewrites the whole file: the identity lines, then one "key=device point" line per mount, then
// the settled line last, so a reader that sees the settled line has every mount line already.
void IdentityFile::markVolumesSettled(const std::vector<UserspaceDriver::Mount>& userspaceMounts) {
  namespace protocol = sys::posix::device_protocol;
  std::string text = identityText();
  for (const UserspaceDriver::Mount& mount : userspaceMounts) {
    text += std::string(protocol::kUserspaceVolumeKey) + "=" + mount.device + " " + mount.point + "\n";
  }
  text += std::string(protocol::kVolumesSettledLine) + "\n";
  const int error = replaceWhole(directory_.get(), name_, text);
  if (error != 0) {
    log_->line("cannot mark the volumes settled in %s/%s: %s", kDirectory, name_.c_str(), std::strerror(error));
  }
}

IdentityFile::~IdentityFile() {
  if (unlinkat(directory_.get(), name_.c_str(), 0) != 0) {
    log_->line("cannot remove the identity file %s/%s: %s", kDirectory, name_.c_str(), std::strerror(errno));
  }
}

// ENOENT means no earlier run made the directory, and it passes silently.
void IdentityFile::removeLeftovers(const RuntimeDirectory& runtime, DriverLog& log) {
  int error = 0;
  const UniqueFd directory = runtime.openSubdirectory(kDirectory, PrivateDirectory::Missing::Fail, error);
  if (!directory.valid()) {
    if (error != ENOENT) log.line("cannot clear the identity files in %s: %s", kDirectory, std::strerror(error));
    return;
  }
  // The listing takes a descriptor of its own.
  const int listed = openat(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // fdopendir takes ownership of `listed` only on success, so a failure closes it here.
  const std::unique_ptr<DIR, DirectoryCloser> listing(listed >= 0 ? fdopendir(listed) : nullptr);
  if (!listing) {
    if (listed >= 0) close(listed);
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    // Only entries reported as regular files are removed: ".", ".." and subdirectories stay.
    if (entry->d_type == DT_REG && unlinkat(directory.get(), entry->d_name, 0) == 0) {
      log.line("removed %s/%s, left behind by an earlier run", kDirectory, entry->d_name);
    }
  }
}
