#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "provider/ImageFile.h"
#include "provider/SipHash.h"
#include "provider/posix/PosixImageFile.h"
#include "provider/posix/StoreLedger.h"

namespace vsimgpvd {
namespace {

#ifdef SYS_setfsuid32
constexpr long kSetfsuid = SYS_setfsuid32;
#else
constexpr long kSetfsuid = SYS_setfsuid;
#endif

// Where the store lies: $VSIMGPVD_INDEX_DIR when set, else the system's.
std::string storePath() {
  const char* configured = std::getenv("VSIMGPVD_INDEX_DIR");
  return configured && *configured ? configured : "/var/cache/vkbvd/index";
}

// The user files are made for: the file-system user of this thread.
uid_t fileUser() { return static_cast<uid_t>(syscall(kSetfsuid, -1)); }

// The name of a file that only root, with the store's key, can tell.
std::string keyedName(const SipKey& key, const std::string& message) {
  char name[17];
  std::snprintf(name, sizeof(name), "%016llx", static_cast<unsigned long long>(sipHash24(key, message)));
  return name;
}

// The calling user's ledger of its files in the store.
std::string ledgerName(const SipKey& key) { return "ledger-" + keyedName(key, "ledger/" + std::to_string(fileUser())); }

// The names a file `name` of the calling user may have, each the user's
// alone: the first, or, when something else has taken that (another user
// may make anything in the store), one of a few others.
constexpr int kNamesPerFile = 4;
std::string candidateName(const SipKey& key, const std::string& name, int candidate) {
  return keyedName(key, name + "/" + std::to_string(fileUser()) + "/" + std::to_string(candidate));
}

// The calling user's own file `fd`, and its alone: not another's, not open
// to others, no other name (a hard link may be changed through that name).
bool isUsersOwn(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == fileUser() &&
         (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_nlink == 1;
}

// Every user may add files, none may list them, and only its owner may
// remove or rename a file (the sticky bit).
constexpr mode_t kStoreMode = S_ISVTX | S_IRWXU | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH;

// Whether a directory may hold what root makes in it: root's, and changed
// by nobody else (unless sticky, as /tmp).
bool onlyRootChanges(int directory) {
  struct stat status {};
  return fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
         ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Makes the directory `name` in `directory`, its mode set through its own
// descriptor (whatever the umask), unless another user could change
// `directory`: nothing is made below such a directory, nor through a link
// put in the way.
void makeDirectoryIn(int directory, const std::string& name, mode_t mode) {
  if (!onlyRootChanges(directory) || mkdirat(directory, name.c_str(), S_IRWXU) != 0) return;
  const int made = openat(directory, name.c_str(), kDirectoryFlags);
  if (made < 0) return;
  fchmod(made, mode);
  close(made);
}

// Makes the store at `path`, and its parent when that is missing (a
// directory of root's that all may enter).
void makeStore(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  int parentFd = open(parent.c_str(), kDirectoryFlags);
  if (parentFd < 0 && errno == ENOENT) {
    const int grandparent = open(parent.parent_path().c_str(), kDirectoryFlags);
    if (grandparent < 0) return;
    makeDirectoryIn(grandparent, parent.filename(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH);
    parentFd = openat(grandparent, parent.filename().c_str(), kDirectoryFlags);
    close(grandparent);
  }
  if (parentFd < 0) return;
  makeDirectoryIn(parentFd, path.filename(), kStoreMode);
  close(parentFd);
}

// Owns the store directory's descriptor, held only when the directory can
// be trusted: a directory itself (not a link), the calling user's or
// root's, and sticky when others may write in it. Made when missing and
// the caller may (root, before any user has come).
class StoreDirectory {
 public:
  enum class Missing { Make, Leave };
  explicit StoreDirectory(Missing missing = Missing::Make) {
    const std::string path = storePath();
    fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT && fileUser() == 0 && missing == Missing::Make) {
      makeStore(path);
      fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat status {};
    if (fd_ >= 0 && (fstat(fd_, &status) != 0 || !trusted(status))) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~StoreDirectory() {
    if (fd_ >= 0) close(fd_);
  }
  StoreDirectory(const StoreDirectory&) = delete;
  StoreDirectory& operator=(const StoreDirectory&) = delete;

  int fd() const { return fd_; }

 private:
  static bool trusted(const struct stat& status) {
    if (!S_ISDIR(status.st_mode)) return false;
    if (status.st_uid != 0 && status.st_uid != fileUser()) return false;
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (status.st_mode & S_ISVTX) != 0;
  }

  int fd_ = -1;
};

// The store's key: root's file "key" in it, which names every file there,
// so that nobody can tell the name of another user's file, to take that
// name first or to learn whether the file is there. Only root reads it: the
// service loads the provider as root, which reads it then, before any call
// acts as a user, and keeps it.
constexpr const char* kKeyName = "key";

// Takes whatever has `name` in `store` out of the way: removed, or, when it
// cannot be (a directory with something in it), moved to a name of its own.
void clearName(int store, const char* name) {
  if (unlinkat(store, name, 0) == 0 || errno == ENOENT || unlinkat(store, name, AT_REMOVEDIR) == 0) return;
  uint64_t unique = 0;
  if (getrandom(&unique, sizeof(unique), 0) != sizeof(unique)) return;
  char aside[40];
  std::snprintf(aside, sizeof(aside), "%s.taken.%016llx", name, static_cast<unsigned long long>(unique));
  renameat(store, name, store, aside);
}

// The key in `store`, made anew when missing or not root's alone (anyone
// may make a file of that name in the store); none unless the calling
// thread acts as root.
std::optional<SipKey> readOrMakeKey(int store) {
  if (fileUser() != 0) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SipKey key{};
    int fd = openat(store, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat status {};
      const bool held = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == 0 &&
                        (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 && status.st_nlink == 1 &&
                        read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
      close(fd);
      if (held) return key;
    }
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) return std::nullopt;
    clearName(store, kKeyName);
    fd = openat(store, kKeyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) continue;
    const bool written = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    close(fd);
    if (written) return key;
  }
  return std::nullopt;
}

// The key of the store at the path it has now, read once per path.
std::optional<SipKey> storeKey(const StoreDirectory& store) {
  struct Loaded {
    std::mutex mutex;
    std::string path;
    std::optional<SipKey> key;
  };
  static Loaded* const loaded = new Loaded;  // never freed: calls may run while the process exits
  const std::lock_guard lock(loaded->mutex);
  const std::string path = storePath();
  if (!loaded->key || loaded->path != path) {
    loaded->key = readOrMakeKey(store.fd());
    loaded->path = path;
  }
  return loaded->key;
}

// Reads the key as the process starts, as root, where the store exists.
__attribute__((constructor)) void loadStoreKey() {
  const StoreDirectory store(StoreDirectory::Missing::Leave);
  if (store.fd() >= 0) storeKey(store);
}

}  // namespace

std::unique_ptr<ImageFile> openStoredIndex(const std::string& name) {
  const StoreDirectory store;
  const std::optional<SipKey> key = store.fd() >= 0 ? storeKey(store) : std::nullopt;
  if (!key) return nullptr;
  for (int candidate = 0; candidate < kNamesPerFile; ++candidate) {
    const std::string fileName = candidateName(*key, name, candidate);
    const int fd = openat(store.fd(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    auto file = std::make_unique<PosixImageFile>(PosixImageFile::Adopted{}, fd);
    if (!isUsersOwn(fd)) continue;
    StoreLedger(store.fd(), ledgerName(*key), fileUser()).noteUse(fileName);
    return file;
  }
  return nullptr;
}

std::unique_ptr<ImageFile> createIndexFile() {
  const StoreDirectory store;
  if (store.fd() >= 0) {
    const int fd = openat(store.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      fchmod(fd, S_IRUSR | S_IWUSR);
      return std::make_unique<PosixImageFile>(PosixImageFile::Adopted{}, fd);
    }
  }
  return createUnnamedTempFile();
}

// Linked under a passing name first, then renamed over the old file, so
// that a reader finds the old file or the new one whole; under the next of
// its names when something that is not the user's has taken one. Recorded
// in the user's ledger, which keeps the user's files within its bound; a
// file larger than that is not kept.
bool publishIndexFile(ImageFile& file, const std::string& name) {
  auto* posixFile = dynamic_cast<PosixImageFile*>(&file);
  const StoreDirectory store;
  struct stat status {};
  if (!posixFile || store.fd() < 0 || fstat(posixFile->fd(), &status) != 0 ||
      static_cast<uint64_t>(status.st_size) > StoreLedger::limit()) {
    return false;
  }
  const std::optional<SipKey> key = storeKey(store);
  if (!key) return false;
  StoreLedger ledger(store.fd(), ledgerName(*key), fileUser());
  if (!ledger.usable()) return false;
  uint64_t unique = 0;
  if (getrandom(&unique, sizeof(unique), 0) != sizeof(unique)) return false;
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), ".new.%016llx", static_cast<unsigned long long>(unique));
  const std::string passingName = candidateName(*key, name, 0) + suffix;
  const std::string self = "/proc/self/fd/" + std::to_string(posixFile->fd());
  if (linkat(AT_FDCWD, self.c_str(), store.fd(), passingName.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  for (int candidate = 0; candidate < kNamesPerFile; ++candidate) {
    const std::string fileName = candidateName(*key, name, candidate);
    if (renameat(store.fd(), passingName.c_str(), store.fd(), fileName.c_str()) == 0) {
      ledger.add(fileName, static_cast<uint64_t>(status.st_size));
      return true;
    }
  }
  unlinkat(store.fd(), passingName.c_str(), 0);
  return false;
}

}  // namespace vsimgpvd
