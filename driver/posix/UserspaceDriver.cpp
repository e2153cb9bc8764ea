#include "UserspaceDriver.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "sys/posix/UniqueFd.h"

using sys::posix::UniqueFd;

const UserspaceDriver UserspaceDriver::kDrivers[] = {
    {"ext2", "/usr/bin/fuse2fs", nullptr, true},
    {"ext3", "/usr/bin/fuse2fs", nullptr, true},
    {"ext4", "/usr/bin/fuse2fs", nullptr, true},
    {"vfat", "/usr/bin/fusefat", "rw+", false},
    {"exfat", "/usr/sbin/mount.exfat-fuse", nullptr, true},
    {"ntfs", "/usr/bin/ntfs-3g", nullptr, true},
};

namespace {

// What a driver prints before it has mounted: kept to one line of the log.
constexpr size_t kMaxMessage = 2048;
// How long a driver killed for taking too long is waited for.
constexpr int kReapSeconds = 5;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The child's part, between fork and exec: only async-signal-safe calls.
[[noreturn]] void runAs(UserspaceDriver::User user, int output, char* const* arguments, char* const* environment) {
  const int nothing = open("/dev/null", O_RDONLY);
  if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
      dup2(output, STDERR_FILENO) < 0) {
    _exit(126);
  }
  // Nothing else of vkvd's reaches the driver.
  syscall(SYS_close_range, 3u, ~0u, 0u);
  if (user.uid != 0 && (setgroups(1, &user.gid) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
                        setresuid(user.uid, user.uid, user.uid) != 0)) {
    _exit(126);
  }
  execve(arguments[0], arguments, environment);
  _exit(127);
}

// Waits for `pid` to end, at most `seconds`; its exit status, or -1 when it
// did not end in time or cannot be waited for.
int waitWithin(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string readAvailable(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t size; text.size() < kMaxMessage && (size = read(fd, buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(size));
  }
  if (text.size() > kMaxMessage) text.resize(kMaxMessage);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

const UserspaceDriver* UserspaceDriver::forType(const std::string& type) {
  for (const UserspaceDriver& driver : kDrivers) {
    if (type == driver.type_) return &driver;
  }
  return nullptr;
}

int UserspaceDriver::mount(const std::string& device, const std::string& point, User user, std::string& message) const {
  std::string options = "nosuid,nodev";
  if (!namesSource_) options += ",fsname=" + device;
  std::vector<std::string> words{program_};
  if (firstOptions_) words.insert(words.end(), {"-o", firstOptions_});
  words.insert(words.end(), {device, point, "-o", options});
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {path.data(), nullptr};

  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
  UniqueFd reading(pipeEnds[0]);
  UniqueFd writing(pipeEnds[1]);
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) runAs(user, writing.get(), arguments.data(), environment);
  writing.reset();
  const int status = waitWithin(pid, kMountTimeoutSeconds);
  fcntl(reading.get(), F_SETFL, O_NONBLOCK);
  message = readAvailable(reading.get());
  if (status < 0) {
    // Stuck mounting: it mounts nothing more, and ends when the kernel lets it
    // (reaped here if that is soon).
    kill(pid, SIGKILL);
    waitWithin(pid, kReapSeconds);
    message = "it did not finish mounting within " + std::to_string(kMountTimeoutSeconds) + " s" +
              (message.empty() ? "" : ": " + message);
    return ETIMEDOUT;
  }
  if (status == 127 || status == 126) {
    message = std::string(program_) + (status == 127 ? " cannot be run" : " cannot be run as the user") +
              (message.empty() ? "" : ": " + message);
    return status == 127 ? ENOENT : EPERM;
  }
  if (status != 0) {
    message =
        std::string(program_) + " exited with " + std::to_string(status) + (message.empty() ? "" : ": " + message);
    return EIO;
  }
  return 0;
}
