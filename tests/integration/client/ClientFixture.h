#pragma once

// The system that vkbvd's tests run against, as root: a private system bus,
// vkvd mounting volumes in a directory of the test's, the mount service, and
// the client's commands run as a user runs them, with what they print, their
// exit codes and what is left on the machine.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "ServiceProcess.h"
#include "VkvdProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartWait = 30s;
constexpr auto kStopWait = 30s;
constexpr auto kClientWait = 300s;
constexpr auto kPollInterval = 20ms;
// A user other than root whom the test's bus lets call the service, as a
// member of its group: one every Debian system has.
constexpr char kOtherUser[] = "daemon";
// How soon reads of a volume fail once the service that serves them is gone.
constexpr auto kReadFailureBound = 60s;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// What a command wrote to its standard output.
inline std::string runOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
    pclose(pipe);
  }
  return text;
}

// A program in a process of its own, its output in `out` and `err` (the
// same file unless given apart); ended with SIGTERM (then SIGKILL when it
// does not end in time).
class Child {
 public:
  Child(std::vector<std::string> arguments, const fs::path& out, fs::path err = {}) {
    if (err.empty()) err = out;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int output = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (in < 0 || output < 0 || errors < 0 || dup2(in, 0) < 0 || dup2(output, 1) < 0 || dup2(errors, 2) < 0) {
        _exit(126);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() { stop(SIGTERM); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends `signal` while it runs.
  void signal(int number) {
    if (running()) kill(pid_, number);
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = 0;
    return pid_ > 0;
  }
  // Waits at most `limit` for the end; the exit code, 128 + N for signal N,
  // or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    for (auto waited = 0ms; running() && waited < limit; waited += kPollInterval) {
      std::this_thread::sleep_for(kPollInterval);
    }
    if (running()) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void stop(int number) {
    if (!running()) return;
    kill(pid_, number);
    if (wait(kStopWait) == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A process that reads (or writes) a file with O_DIRECT, so that every
// transfer reaches the disk, pass after pass over the file's size; it writes
// a byte to its pipe after the first whole pass and exits with the errno of
// the first transfer that fails (0 when none fails within kRun).
class DirectIo {
 public:
  enum class Mode { Read, Write };
  static constexpr auto kRun = 120s;
  static constexpr size_t kChunk = 1 << 20;

  explicit DirectIo(const fs::path& file, Mode mode = Mode::Read) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ends[0]);
      transferUntilFailure(file, mode, ends[1]);
    }
    close(ends[1]);
    ready_ = ends[0];
  }
  ~DirectIo() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) close(ready_);
  }
  DirectIo(const DirectIo&) = delete;
  DirectIo& operator=(const DirectIo&) = delete;

  pid_t pid() const { return pid_; }
  bool firstPassDone(std::chrono::milliseconds limit) {
    pollfd ready{ready_, POLLIN, 0};
    char byte = 0;
    return poll(&ready, 1, static_cast<int>(limit.count())) == 1 && read(ready_, &byte, 1) == 1;
  }
  // Its exit code once it ends within `limit`; -1 when it did not.
  int wait(std::chrono::milliseconds limit) {
    int status = 0;
    for (auto waited = 0ms; waited < limit; waited += kPollInterval) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    return -1;
  }

 private:
  [[noreturn]] static void transferUntilFailure(const fs::path& file, Mode mode, int ready) {
    const bool writing = mode == Mode::Write;
    const int fd = open(file.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_DIRECT);
    struct stat status {};
    void* buffer = nullptr;
    if (fd < 0 || fstat(fd, &status) != 0 || posix_memalign(&buffer, 4096, kChunk) != 0) _exit(fd < 0 ? errno : ENOMEM);
    std::memset(buffer, 'w', kChunk);
    const auto end = std::chrono::steady_clock::now() + kRun;
    for (bool first = true; std::chrono::steady_clock::now() < end; first = false) {
      for (off_t at = 0; at < status.st_size; at += kChunk) {
        const ssize_t done = writing ? pwrite(fd, buffer, kChunk, at) : pread(fd, buffer, kChunk, at);
        if (done < 0) _exit(errno);
        if (done == 0) break;
      }
      if (first && write(ready, "r", 1) != 1) _exit(EPIPE);
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int ready_ = -1;
};

// The threads of process `pid` that are in uninterruptible sleep.
inline std::vector<std::string> threadsInUninterruptibleSleep(pid_t pid) {
  std::vector<std::string> stuck;
  std::error_code error;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error)) {
    const std::string stat = readText(it->path() / "stat");
    const size_t state = stat.rfind(") ");
    if (state != std::string::npos && stat.compare(state + 2, 1, "D") == 0) stuck.push_back(stat);
  }
  return stuck;
}

struct ClientResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class ClientIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control")) {
      GTEST_SKIP() << "a real disk needs root, /dev/fuse and loop devices";
    }
    if (!run("command -v dbus-daemon >/dev/null && command -v mkfs.ext4 >/dev/null")) {
      GTEST_SKIP() << "needs dbus-daemon and mkfs.ext4";
    }
    runtime_ = dir_.path() / "run";
    volumes_ = dir_.path() / "volumes";
    setenv("VKBVD_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("VKBVD_STATE_DIR", (dir_.path() / "state").c_str(), 1);
    // The provider's index store, as the packages make it at boot.
    indexStore_ = dir_.path() / "index";
    ASSERT_EQ(mkdir(indexStore_.c_str(), 0), 0);
    ASSERT_EQ(chmod(indexStore_.c_str(), 01733), 0);
    setenv("VSIMGPVD_INDEX_DIR", indexStore_.c_str(), 1);
    makeImage();
    bus_ = std::make_unique<PrivateBus>(dir_.path(), kOtherUser);
    ASSERT_FALSE(bus_->address().empty()) << readText(dir_.path() / "bus.log");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    vkvd_ = std::make_unique<VkvdProcess>(runtime_, dir_.path() / "vkvd.log", -1, volumes_);
    ASSERT_FALSE(vkvd_->waitForInterface().empty()) << readText(dir_.path() / "vkvd.log");
    service_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Setup{bus_->address(), runtime_, dir_.path() / "state", serviceLog(), serviceErrors()});
    ASSERT_TRUE(waitForService()) << logs();
  }

  void TearDown() override {
    if (service_) client({"umount"});
    service_.reset();
    vkvd_.reset();
    bus_.reset();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("VKBVD_STATE_DIR");
    unsetenv("VKBVD_RUNTIME_DIR");
    unsetenv("VSIMGPVD_INDEX_DIR");
  }

  // An ext4 volume labelled BACKUP with a file, as the image.
  void makeImage() {
    const fs::path files = dir_.path() / "files";
    fs::create_directories(files);
    std::ofstream(files / "hello.txt") << "hello from the backup\n";
    image_ = dir_.path() / "volume.img";
    ASSERT_TRUE(run("truncate -s 32M " + image_.string() + " && mkfs.ext4 -q -F -L BACKUP -d " + files.string() + " " +
                    image_.string()));
    image_ = fs::weakly_canonical(image_);
  }

  // The service has its name once a client reaches it.
  bool waitForService() {
    for (auto waited = 0ms; waited < kStartWait; waited += 100ms) {
      if (client({"list"}).exitCode == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path serviceLog() const { return dir_.path() / "service.log"; }
  fs::path serviceErrors() const { return dir_.path() / "service.err"; }
  std::string logs() const {
    return "\n--- service\n" + readText(serviceLog()) + readText(serviceErrors()) + "\n--- vkvd\n" +
           readText(dir_.path() / "vkvd.log");
  }

  // Starts vkbvd with `arguments`; its output goes to files of the test
  // named after `name`, so that clients at the same time keep theirs apart.
  std::unique_ptr<Child> startClient(const std::vector<std::string>& arguments, const std::string& name = "client") {
    std::vector<std::string> command{VKBVD_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    fs::remove(dir_.path() / (name + ".out"));
    fs::remove(dir_.path() / (name + ".err"));
    return std::make_unique<Child>(command, dir_.path() / (name + ".out"), dir_.path() / (name + ".err"));
  }
  ClientResult finish(Child& client, const std::string& name = "client") {
    ClientResult result;
    result.exitCode = client.wait(kClientWait);
    result.out = readText(dir_.path() / (name + ".out"));
    result.err = readText(dir_.path() / (name + ".err"));
    return result;
  }
  // A gzip image whose index pass takes seconds: 2 GiB of numbers in eight
  // members. Not a file system: a mount of it is meant to be cancelled.
  fs::path makeLongIndexedImage() {
    const std::string member = (dir_.path() / "member.gz").string();
    const fs::path image = dir_.path() / "long.img.gz";
    EXPECT_TRUE(run("seq 1 70000000 | head -c 256M | gzip -1 > " + member + " && for i in 1 2 3 4 5 6 7 8; do cat " +
                    member + "; done > " + image.string() + " && rm " + member));
    return fs::weakly_canonical(image);
  }
  // Waits until the service's log holds `text`, while `client` runs.
  bool waitForServiceLog(const std::string& text, Child& client) {
    for (auto waited = 0ms; client.running() && waited < kClientWait; waited += kPollInterval) {
      if (readText(serviceLog()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }
  // Nothing of a mount is there: the driver holds no disk, nothing of it
  // is mounted or attached, and the service asked the driver for none.
  void expectNothingOfTheMount() {
    EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
    EXPECT_FALSE(anythingMountedInVolumes());
    EXPECT_FALSE(anythingOfTheDiskLeft());
    EXPECT_EQ(readText(serviceLog()).find("CreateDevWorker::createDev"), std::string::npos) << logs();
  }
  ClientResult client(const std::vector<std::string>& arguments) { return finish(*startClient(arguments)); }
  // vkbvd run by kOtherUser.
  ClientResult clientAsOtherUser(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/setpriv", "--reuid", kOtherUser, "--regid", kOtherUser, "--init-groups"};
    command.push_back(VKBVD_PROGRAM);
    command.insert(command.end(), arguments.begin(), arguments.end());
    fs::remove(dir_.path() / "client.out");
    fs::remove(dir_.path() / "client.err");
    Child child(command, dir_.path() / "client.out", dir_.path() / "client.err");
    return finish(child);
  }

  // The names in the index store, sorted.
  std::vector<std::string> storeEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(indexStore_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Where vkvd mounts the volume of a disk mounted by user `owner`.
  std::string mountPoint(uid_t owner = 0) const { return (volumes_ / std::to_string(owner) / "BACKUP").string(); }
  bool anythingMountedInVolumes() const {
    return readText("/proc/self/mountinfo").find(volumes_.string() + "/") != std::string::npos;
  }
  // vkvd's file system, a loop device on its disk file, or its identity.
  bool anythingOfTheDiskLeft() const {
    const bool mounted = readText("/proc/self/mountinfo").find(runtime_.string() + "/") != std::string::npos;
    const bool attached = run("losetup --list --noheadings --output BACK-FILE | grep -q '^" + runtime_.string() + "/'");
    std::error_code error;
    const bool identity = !fs::is_empty(runtime_ / "identity", error) && !error;
    return mounted || attached || identity;
  }

  TempDir dir_;
  fs::path runtime_;
  fs::path volumes_;
  fs::path indexStore_;
  fs::path image_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<VkvdProcess> vkvd_;
  std::unique_ptr<ServiceProcess> service_;
};
