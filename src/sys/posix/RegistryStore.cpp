/*
 * Keeps the registry store's files on disk so that a crash leaves each one whole.
 * openRootDirectory locates the store, optionally makes its directories, refuses one other users
 * could change and opens the root's directory; callers then descend with openSubdirectory and find
 * entries by name, case aside, with findEntry. replaceFile writes each change to a dot-named
 * temporary, flushes it and renames it into place, and removeDeadWritersFiles deletes temporaries
 * whose writer has exited. Failures come back as Win32 errors mapped from errno.
 */
#include "sys/posix/RegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/WinError.h"
#include "sys/posix/ErrnoMapping.h"
#include "sys/posix/PrivateDirectory.h"
#include "sys/posix/RegistryNames.h"
#include "sys/posix/WriteAll.h"

namespace sys::posix::registry_store {

namespace {

constexpr std::string_view kTempSuffix = ".tmp";
// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so a link put
// in place of a key directory is never entered.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
// Every user may read the store (as HKLM\Software on Windows); only its owner may change it.
constexpr mode_t kDirectoryMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;  // 0755
constexpr mode_t kFileMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;                 // 0644

std::string storeDirectory() {
  const char* configured = std::getenv("VKBVD_STATE_DIR");
  return std::string(configured && *configured ? configured : "/var/lib/vkbvd") + "/registry";
}

const char* rootName(Registry::Key root) {
  return root == Registry::HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : nullptr;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entries of directory `dir`; false with the error when it cannot be read.
bool listDirectory(int dir, std::vector<std::string>& entries, uint32_t& error) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a fresh one is
  // opened on "." and the caller's `dir` stays open.
  const int fd = openat(dir, ".", kDirectoryFlags);
  std::unique_ptr<DIR, DirCloser> stream(fd >= 0 ? fdopendir(fd) : nullptr);
  if (!stream) {
    error = winErrorFromErrno(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  while (const dirent* entry = readdir(stream.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name);
  }
  return true;
}

bool hasType(int dir, const std::string& entry, mode_t type) {
  struct stat status {};
  return fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && (status.st_mode & S_IFMT) == type;
}

// Makes each missing directory of `path`, the store's own included, so that
// every user can reach the store; those that exist keep their mode. A
// directory is changed through a descriptor that follows no link, so that
// one put in its place meanwhile is never changed instead.
void makeReadableDirectories(const std::string& path) {
  size_t end = 0;
  do {
    // Searching from end + 1 skips the leading '/': "/var/lib/vkbvd/registry" yields "/var",
    // "/var/lib", "/var/lib/vkbvd", then the whole path once find gives npos. A failed mkdir, as
    // for an existing directory, goes on to the next prefix.
    end = path.find('/', end + 1);
    const std::string directory = path.substr(0, end);
    if (mkdir(directory.c_str(), kDirectoryMode) != 0) continue;
    const UniqueFd made(open(directory.c_str(), kDirectoryFlags));
    if (made.valid()) fchmod(made.get(), kDirectoryMode);  // whatever the umask
  } while (end != std::string::npos);
}

// A writer's temporary file: ".<pid>.<number>.tmp", never a key or a value.
std::string tempName() {
  // The pid and a counter shared by all threads keep names distinct within the process; a leftover
  // name from an earlier process with the same pid is met by O_EXCL in replaceFile.
  static std::atomic<unsigned> counter{0};
  return "." + std::to_string(getpid()) + "." + std::to_string(counter++) + std::string(kTempSuffix);
}

// The writer process of a temporary file; 0 when the entry is none.
pid_t writerOf(std::string_view entry) {
  // ".1234.7.tmp" gives 1234, the digits between the first '.' and the next; any other character
  // there, or more than nine digits, gives 0.
  if (entry.size() < 2 || entry.front() != '.' || !entry.ends_with(kTempSuffix)) return 0;
  pid_t pid = 0;
  for (size_t i = 1; i < entry.size() && entry[i] != '.'; ++i) {
    if (entry[i] < '0' || entry[i] > '9' || pid > 99999999) return 0;
    pid = pid * 10 + (entry[i] - '0');
  }
  return pid;
}

}  // namespace

// Decodes every entry rather than building the file name, so a key made as "Foo" is found when
// asked for "FOO". When nothing matches, the result is empty and `error` is left as it was; only a
// listing failure sets it.
std::string findEntry(int dir, std::string_view name, bool value, uint32_t& error) {
  std::vector<std::string> entries;
  if (!listDirectory(dir, entries, error)) return {};
  for (const std::string& entry : entries) {
    std::string entryName;
    bool isValue = false;
    if (!registry_names::nameOfEntry(entry, entryName, isValue) || isValue != value ||
        !registry_names::sameName(entryName, name)) {
      continue;
    }
    if (hasType(dir, entry, value ? S_IFREG : S_IFDIR)) return entry;
  }
  return {};
}

UniqueFd reopenDirectory(int dir, uint32_t& error) {
  UniqueFd again(openat(dir, ".", kDirectoryFlags));
  if (!again.valid()) error = winErrorFromErrno(errno);
  return again;
}

UniqueFd openSubdirectory(int dir, const std::string& entry, bool create, uint32_t& error) {
  // `made` is true only when this call made the directory; on EEXIST the existing one is opened,
  // so two callers making the same key both succeed.
  const bool made = create && mkdirat(dir, entry.c_str(), kDirectoryMode) == 0;
  if (create && !made && errno != EEXIST) {
    error = winErrorFromErrno(errno);
    return UniqueFd();
  }
  UniqueFd sub(openat(dir, entry.c_str(), kDirectoryFlags));
  if (!sub.valid()) {
    error = winErrorFromErrno(errno);
    return sub;
  }
  if (made) {
    fchmod(sub.get(), kDirectoryMode);  // whatever the umask
    fsync(dir);
  }
  return sub;
}

UniqueFd openRootDirectory(Registry::Key root, bool create, uint32_t& error) {
  const char* name = rootName(root);
  if (!name) {
    error = WinError::InvalidHandle;
    return UniqueFd();
  }
  const std::string path = storeDirectory();
  // Failures while making the directories are ignored; whether the store can be used shows in the
  // check below.
  if (create) makeReadableDirectories(path);
  // A store that other users could change is not used.
  const PrivateDirectory store(path, PrivateDirectory::Readers::Everyone, PrivateDirectory::Missing::Fail);
  if (!store.valid()) {
    error = winErrorFromErrno(store.error());
    return UniqueFd();
  }
  return openSubdirectory(store.fd(), name, create, error);
}

void removeDeadWritersFiles(int dir) {
  std::vector<std::string> entries;
  uint32_t ignored = 0;
  if (!listDirectory(dir, entries, ignored)) return;
  for (const std::string& entry : entries) {
    const pid_t writer = writerOf(entry);
    // Signal 0 only tests for the process; only ESRCH counts as gone, so the files of a live
    // writer run by another user (EPERM) and this process's own are kept.
    if (writer > 0 && writer != getpid() && kill(writer, 0) != 0 && errno == ESRCH) unlinkat(dir, entry.c_str(), 0);
  }
}

uint32_t replaceFile(int dir, const std::string& entry, std::string_view content) {
  std::string temp;
  UniqueFd file;
  // Up to 100 names are tried; only EEXIST moves on, any other failure returns at once, and 100
  // collisions give FileExists.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = tempName();
    file = UniqueFd(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!file.valid() && errno != EEXIST) return winErrorFromErrno(errno);
  }
  if (!file.valid()) return WinError::FileExists;
  // The fsync before the rename puts the data on disk before the name points at it, so a crash
  // leaves the old file or the whole new one. errno is saved before unlinkat can change it.
  if (fchmod(file.get(), kFileMode) != 0 || !writeAll(file.get(), content) || fsync(file.get()) != 0 ||
      renameat(dir, temp.c_str(), dir, entry.c_str()) != 0) {
    const int failure = errno;
    unlinkat(dir, temp.c_str(), 0);
    return winErrorFromErrno(failure);
  }
  fsync(dir);
  return WinError::Success;
}

bool readFile(int dir, const std::string& entry, std::string& text, uint32_t& error) {
  // Appends to `text` rather than replacing it, reading to end of file and retrying reads a signal
  // interrupts; a link in place of the file fails to open.
  UniqueFd file(openat(dir, entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    error = winErrorFromErrno(errno);
    return false;
  }
  char buffer[65536];
  while (true) {
    const ssize_t got = read(file.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = winErrorFromErrno(errno);
      return false;
    }
    if (got == 0) return true;
    text.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace sys::posix::registry_store
