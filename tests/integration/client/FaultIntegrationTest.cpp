// The faults a mounted disk meets, injected for real: the image changed or
// taken away under the mount, its overlay's or index's file system full,
// the daemons stopped or killed at awkward moments, the port taken, many
// clients at once. Each test checks what the user sees, that no process is
// left in uninterruptible sleep, that the service goes on serving, and that
// nothing is left once `vkbvd umount` ran.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include "ClientFixture.h"
#include "FusePassthrough.h"
#include "lpc/LpcDiskMessage.h"
#include "sys/posix/PortProtocol.h"
#include "sys/posix/UniqueFd.h"

namespace {

constexpr size_t kDataMiB = 8;

class FaultIntegrationTest : public ClientIntegrationTest {
 protected:
  void TearDown() override {
    ClientIntegrationTest::TearDown();
    for (const fs::path& point : tmpfsMounts_) umount2(point.c_str(), MNT_DETACH);
  }

  // An ext4 volume with kDataMiB MiB of random data in data.bin, as an image
  // at `image`.
  void makeDataImage(const fs::path& image) {
    const fs::path files = dir_.path() / "data-files";
    fs::create_directories(files);
    ASSERT_TRUE(run("head -c " + std::to_string(kDataMiB << 20) + " /dev/urandom > " + (files / "data.bin").string()));
    ASSERT_TRUE(run("truncate -s 48M " + image.string() + " && mkfs.ext4 -q -F -L BACKUP -d " + files.string() +
                    " " + image.string()));
    dataSum_ = sha256(files / "data.bin");
  }
  static std::string sha256(const fs::path& file) { return runOutput("sha256sum < " + file.string()); }
  // data.bin as the mounted volume gives it, read past the page cache.
  std::string mountedDataSum() const {
    return runOutput("dd if=" + mountPoint() + "/data.bin iflag=direct bs=1M status=none | sha256sum");
  }
  // A tmpfs of `size` at `point`, unmounted when the test ends.
  void mountTmpfs(const fs::path& point, const std::string& size, const std::string& mode = "0755") {
    fs::create_directories(point);
    ASSERT_EQ(mount("tmpfs", point.c_str(), "tmpfs", 0, ("size=" + size + ",mode=" + mode).c_str()), 0)
        << std::strerror(errno);
    tmpfsMounts_.push_back(point);
  }
  void restartService() {
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(ServiceProcess::Setup{
        bus_->address(), runtime_, dir_.path() / "state", serviceLog(), serviceErrors()});
    ASSERT_TRUE(waitForService()) << logs();
  }
  void restartVkvd() {
    vkvd_.reset();
    vkvd_ = std::make_unique<VkvdProcess>(runtime_, dir_.path() / "vkvd.log", -1, volumes_);
    ASSERT_FALSE(vkvd_->waitForInterface().empty()) << logs();
  }
  void expectNoProcessStuck() {
    for (const pid_t pid : {vkvd_ ? vkvd_->pid() : 0, service_ ? service_->pid() : 0}) {
      if (pid > 0) {
        EXPECT_EQ(threadsInUninterruptibleSleep(pid), std::vector<std::string>{}) << logs();
      }
    }
  }
  // The unmount succeeds and leaves nothing: no volume, no disk, no record.
  void expectUnmountLeavesNothing() {
    const ClientResult unmounted = client({"umount"});
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.out << unmounted.err << logs();
    EXPECT_FALSE(anythingMountedInVolumes());
    EXPECT_FALSE(anythingOfTheDiskLeft());
    EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
  }
  bool waitForFile(const fs::path& log, const std::string& text, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += kPollInterval) {
      if (readText(log).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }

  std::string dataSum_;
  std::vector<fs::path> tmpfsMounts_;
};

// Parts are held by their descriptors from the opening on: a part removed
// while mounted changes nothing that is read.
TEST_F(FaultIntegrationTest, APartOfASetRemovedWhileMountedChangesNothingRead) {
  const fs::path whole = dir_.path() / "data.img";
  makeDataImage(whole);
  const std::string prefix = (dir_.path() / "set.img.").string();
  ASSERT_TRUE(run("split -b 16M -d -a 3 --numeric-suffixes=1 " + whole.string() + " " + prefix));
  ASSERT_EQ(client({"mount", prefix + "001"}).exitCode, 0) << logs();
  ASSERT_TRUE(fs::remove(prefix + "002"));
  EXPECT_EQ(mountedDataSum(), dataSum_);
  expectNoProcessStuck();
  expectUnmountLeavesNothing();
}

// The image file cut short under the mount: what lies past its new end
// fails to read (an I/O error within the bound, never other data), nothing
// hangs, and the service goes on serving; removed, it stays the same file to
// the service, which holds its descriptor, and the same reads fail the same
// way. The service never writes to it.
TEST_F(FaultIntegrationTest, TheImageTruncatedThenRemovedWhileMountedFailsItsReadsWithinABound) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  ASSERT_EQ(client({"mount", image.string()}).exitCode, 0) << logs();
  ASSERT_EQ(mountedDataSum(), dataSum_);
  const std::string head = runOutput("head -c 1M " + image.string() + " | sha256sum");

  ASSERT_TRUE(run("truncate -s 1M " + image.string()));
  DirectIo reader(fs::path(mountPoint()) / "data.bin");
  EXPECT_EQ(reader.wait(kReadFailureBound), EIO) << logs();
  expectNoProcessStuck();
  EXPECT_EQ(client({"list"}).exitCode, 0);
  EXPECT_EQ(sha256(image), head) << "what is left of the image is as it was";

  ASSERT_TRUE(fs::remove(image));
  DirectIo afterRemoval(fs::path(mountPoint()) / "data.bin");
  EXPECT_EQ(afterRemoval.wait(kReadFailureBound), EIO) << logs();
  expectNoProcessStuck();
  expectUnmountLeavesNothing();
}

// The overlay's file on a file system that fills up while the volume is
// written: the writes fail within the bound, nothing hangs, the service
// goes on serving, and the image is as it was.
TEST_F(FaultIntegrationTest, AnOverlayWhoseFileSystemFillsUpFailsTheWritesWithinABound) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  const std::string before = sha256(image);
  mountTmpfs(dir_.path() / "small", "2M");
  const ClientResult mounted = client({"mount", image.string(), "--temp", (dir_.path() / "small" / "overlay").string()});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();

  DirectIo writer(fs::path(mountPoint()) / "data.bin", DirectIo::Mode::Write);
  EXPECT_EQ(writer.wait(kReadFailureBound), EIO) << logs();
  expectNoProcessStuck();
  EXPECT_EQ(client({"list"}).exitCode, 0);
  expectUnmountLeavesNothing();
  EXPECT_EQ(sha256(image), before);
}

// The index store's file system full while a compressed image's index is
// written: the index is built again where temporary files go, the mount
// goes on without a stored index, and nothing of the pass is left in the
// store.
TEST_F(FaultIntegrationTest, AFullIndexStoreLeavesTheMountWithoutAStoredIndex) {
  mountTmpfs(indexStore_, "64k", "1733");
  restartService();  // the service reads the store's key as it starts
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  ASSERT_TRUE(run("gzip -1 -k " + image.string()));
  const ClientResult mounted = client({"mount", image.string() + ".gz"});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();
  EXPECT_EQ(mountedDataSum(), dataSum_);
  expectNoProcessStuck();
  expectUnmountLeavesNothing();
  for (const std::string& name : storeEntries()) {
    EXPECT_TRUE(name == "key" || name.starts_with("ledger-")) << name << ": no index is stored";
  }
}

// SIGTERM while a disk is mounted: the service stops in its order and
// closes the image; vkvd keeps the disk, whose reads now fail within the
// bound; a service started again unmounts it.
TEST_F(FaultIntegrationTest, AServiceStoppedWhileMountedLeavesTheDiskToARestartedOne) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  const std::string before = sha256(image);
  ASSERT_EQ(client({"mount", image.string()}).exitCode, 0) << logs();
  DirectIo reader(fs::path(mountPoint()) / "data.bin");
  ASSERT_TRUE(reader.firstPassDone(kStartWait)) << logs();

  EXPECT_EQ(service_->stop(), 0) << logs();
  EXPECT_NE(readText(serviceLog()).find("ServiceMain: OnStop OK\n"), std::string::npos) << logs();
  EXPECT_EQ(reader.wait(kReadFailureBound), EIO) << logs();
  expectNoProcessStuck();

  restartService();
  expectUnmountLeavesNothing();
  EXPECT_EQ(sha256(image), before);
}

// SIGKILL while the volume is written: the writes fail within the bound,
// the image is as it was, and a service started again unmounts the disk.
TEST_F(FaultIntegrationTest, AServiceKilledDuringAWriteFailsTheWritesAndTheImageIsAsItWas) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  const std::string before = sha256(image);
  ASSERT_EQ(client({"mount", image.string()}).exitCode, 0) << logs();
  DirectIo writer(fs::path(mountPoint()) / "data.bin", DirectIo::Mode::Write);
  ASSERT_TRUE(writer.firstPassDone(kStartWait)) << logs();

  ASSERT_EQ(kill(service_->pid(), SIGKILL), 0);
  EXPECT_EQ(writer.wait(kReadFailureBound), EIO) << logs();
  expectNoProcessStuck();
  restartService();
  expectUnmountLeavesNothing();
  EXPECT_EQ(sha256(image), before);
}

// vkvd killed while it makes the disk: the mount fails with its sentence
// (or, when the disk was made first, the disk goes with vkvd); vkvd started
// again reclaims what the killed one left, and the next mount works.
TEST_F(FaultIntegrationTest, VkvdKilledDuringAConnectLeavesNothingOnceStartedAgain) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForFile(dir_.path() / "vkvd.log", "connect \"", kStartWait)) << logs();
  ASSERT_TRUE(vkvd_->crash());
  const ClientResult mounted = finish(*mounting, "mount");
  if (mounted.exitCode != 0) {
    EXPECT_NE(mounted.err.find("Cannot mount " + image.string() + ": "), std::string::npos) << mounted.err << logs();
  }
  expectNoProcessStuck();

  restartVkvd();
  client({"umount"});
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_FALSE(anythingOfTheDiskLeft());
  ASSERT_EQ(client({"mount", image.string()}).exitCode, 0) << logs();
  EXPECT_EQ(mountedDataSum(), dataSum_);
  expectUnmountLeavesNothing();
}

// vkvd killed while it removes the disk: the unmount either finished first
// or says what it left, and vkvd started again reclaims the rest.
TEST_F(FaultIntegrationTest, VkvdKilledDuringADisconnectLeavesNothingOnceStartedAgain) {
  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  const std::unique_ptr<Child> unmounting = startClient({"umount"}, "umount");
  ASSERT_TRUE(waitForFile(serviceLog(), "TEST CVirtualDisk::umount =", kStartWait)) << logs();
  ASSERT_TRUE(vkvd_->crash());
  const ClientResult unmounted = finish(*unmounting, "umount");
  // Done before vkvd went, or cut short with what it left named.
  if (unmounted.exitCode != 0) {
    EXPECT_EQ(unmounted.exitCode, 6) << unmounted.out << unmounted.err << logs();
    EXPECT_NE(unmounted.err.find("The unmount left part of the disk behind:"), std::string::npos) << unmounted.err;
  }
  expectNoProcessStuck();

  restartVkvd();
  client({"umount"});
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_FALSE(anythingOfTheDiskLeft());
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
}

// Another program holds the sector port's name: the port thread cannot
// start, the service says so and goes on serving; a mount is refused with
// its sentence and leaves nothing.
TEST_F(FaultIntegrationTest, APortThreadThatCannotStartLeavesTheServiceServing) {
  service_.reset();
  const std::string path = sys::posix::port_protocol::socketPath(LpcDiskMessage::kPortName);
  const sys::posix::UniqueFd holder(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  ASSERT_EQ(listen(holder.get(), 1), 0);
  restartService();
  EXPECT_NE(readText(serviceLog()).find("ServiceMain: error LpcThread not started\nServiceMain: started OK\n"),
            std::string::npos)
      << logs();
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
  const ClientResult mounted = client({"mount", image_.string()});
  EXPECT_NE(mounted.exitCode, 0) << mounted.out;
  EXPECT_NE(mounted.err.find("Cannot mount " + image_.string() + ": "), std::string::npos) << mounted.err << logs();
  expectNoProcessStuck();
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_FALSE(anythingOfTheDiskLeft());
}

// Twenty clients mount at once: one mount is made, every other client is
// told why not, and the service serves on.
TEST_F(FaultIntegrationTest, TwentyClientsMountingAtOnceGetOneMountAndTheirAnswers) {
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(startClient({"mount", image_.string()}, "client" + std::to_string(i)));
  int mountedCount = 0;
  std::set<int> refusals;
  for (int i = 0; i < 20; ++i) {
    const ClientResult result = finish(*clients[i], "client" + std::to_string(i));
    if (result.exitCode == 0) {
      ++mountedCount;
      continue;
    }
    refusals.insert(result.exitCode);
    EXPECT_NE(result.err.find("Cannot mount " + image_.string() + ": "), std::string::npos) << result.err;
  }
  EXPECT_EQ(mountedCount, 1) << logs();
  EXPECT_FALSE(refusals.contains(-1)) << "every client ended";
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n");
  expectNoProcessStuck();
  expectUnmountLeavesNothing();
}

// How long the list and another client's mount may take while a read of
// the mounted image hangs: they do not wait on it at all.
constexpr auto kUnheldCallBound = 10s;

// The image on a file system that stops answering while mounted: a reader
// of the volume waits on it, but nobody else does: the list and another
// client's mount answer at once, and the watchdog's passes go on. The stuck mount is given up by an unmount
// (within its bound: the driver's and the image lock's waits), after which
// another image mounts and reads while the stuck read still hangs. Once the
// file system answers again, nothing is left.
TEST_F(FaultIntegrationTest, AnImageWhoseFileSystemStopsAnsweringHoldsUpNobodyElse) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  FusePassthrough stalling(image.string(), (dir_.path() / "stalling").string());
  ASSERT_FALSE(stalling.filePath().empty());
  ASSERT_EQ(client({"mount", stalling.filePath()}).exitCode, 0) << logs();

  stalling.stall(true);
  const size_t logBeforeStall = readText(serviceLog()).size();
  DirectIo reader(fs::path(mountPoint()) / "data.bin");
  EXPECT_FALSE(reader.firstPassDone(1s)) << "the read waits on the file system";
  auto started = std::chrono::steady_clock::now();
  const ClientResult listed = client({"list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("first_tag: " + stalling.filePath()), std::string::npos) << listed.out;
  const ClientResult second = client({"mount", image_.string()});
  EXPECT_EQ(second.exitCode, 3) << second.out << second.err;
  EXPECT_NE(second.err.find("a disk is mounted already"), std::string::npos) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kUnheldCallBound);

  const ClientResult unmounted = client({"umount"});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.out << unmounted.err << logs();
  EXPECT_NE(readText(serviceLog()).find("VirtualImageManager::closeImage image lock busy: the image is let go"),
            std::string::npos)
      << logs();
  EXPECT_EQ(reader.wait(kReadFailureBound), EIO) << "the hung read fails once the disk is gone";
  EXPECT_NE(readText(serviceLog()).find("TimerTask::run time=", logBeforeStall), std::string::npos)
      << "the watchdog's passes went on" << logs();
  expectNoProcessStuck();

  started = std::chrono::steady_clock::now();
  const ClientResult other = client({"mount", image_.string()});
  EXPECT_EQ(other.exitCode, 0) << other.out << other.err << logs();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kUnheldCallBound);
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n");
  expectUnmountLeavesNothing();
  stalling.stall(false);
}

// The image on a file system that stops answering during the mount: the
// list answers at once, an unmount cancels the stuck mount within its bound
// and both clients say so, and another image mounts while the stuck read
// still hangs.
TEST_F(FaultIntegrationTest, AMountOfAnImageWhoseFileSystemStopsAnsweringIsGivenUp) {
  const fs::path image = dir_.path() / "data.img";
  makeDataImage(image);
  FusePassthrough stalling(image.string(), (dir_.path() / "stalling").string());
  ASSERT_FALSE(stalling.filePath().empty());
  stalling.stall(true);
  const std::unique_ptr<Child> mounting = startClient({"mount", stalling.filePath()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount =" + stalling.filePath(), *mounting)) << logs();
  std::this_thread::sleep_for(2s);  // into the reads that hang

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
  const ClientResult unmounted = client({"umount"});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err << logs();
  EXPECT_EQ(unmounted.out, "Cancelled the mount in progress; nothing is mounted.\n");
  const ClientResult mounted = finish(*mounting, "mount");
  EXPECT_EQ(mounted.exitCode, 8) << mounted.out << mounted.err;
  EXPECT_NE(mounted.err.find("the mount was cancelled"), std::string::npos) << mounted.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kUnheldCallBound);
  expectNoProcessStuck();

  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n");
  expectUnmountLeavesNothing();
  stalling.stall(false);
}

}  // namespace
