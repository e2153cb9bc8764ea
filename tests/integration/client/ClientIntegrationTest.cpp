// vkbvd, the command-line client, against the real system as root: a private
// system bus, vkvd mounting volumes in a directory of the test's, the mount
// service, and the client's commands run as a user runs them, checked by
// what they print, their exit codes and what is left on the machine.
#include "ClientFixture.h"

namespace {

TEST_F(ClientIntegrationTest, MountListRefuseAndUnmount) {
  const std::string image = image_.string();
  const ClientResult missing = client({"mount", (dir_.path() / "missing.img").string()});
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_EQ(missing.err,
            "Cannot mount " + (dir_.path() / "missing.img").string() + ": the image file does not exist.\n");

  const ClientResult mounted = client({"mount", image});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();
  std::smatch device;
  ASSERT_TRUE(std::regex_search(mounted.out, device, std::regex("device: /dev/(loop[0-9]+)p1\n"))) << mounted.out;
  const std::string disk = device[1];
  EXPECT_EQ(mounted.out, "Mounted " + image + ".\ndevice: /dev/" + disk + "p1\nmount point: " + mountPoint() + "/\n");
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n");

  const ClientResult listed = client({"list"});
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.out, "first_tag: " + image + "\ndevice: /dev/" + disk + "p1\nmount point: " + mountPoint() + "/\n");

  const ClientResult second = client({"mount", image});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(second.err, "Cannot mount " + image + ": a disk is mounted already (of " + image +
                            "); unmount it first with 'vkbvd umount'.\n");
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n") << "the mounted disk is untouched";

  const ClientResult unmounted = client({"umount"});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err << logs();
  EXPECT_EQ(unmounted.out, "Unmounted " + image + ": /dev/" + disk + "p1 (mounted at " + mountPoint() +
                               ") and its disk /dev/" + disk + " are gone.\n");
  EXPECT_FALSE(fs::exists("/sys/class/block/" + disk + "p1"));
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
}

// A compressed image in parts, as a backup written through gzip and split
// is: mounted with its progress shown from the first part's start to the
// last one's end, and its files read back.
TEST_F(ClientIntegrationTest, AGzipImageInPartsIsMountedWithItsProgressAndReadBack) {
  const std::string prefix = (dir_.path() / "volume.img.gz.").string();
  ASSERT_TRUE(run("gzip -c " + image_.string() + " | split -b 20000 -d -a 3 --numeric-suffixes=1 - " + prefix));
  size_t parts = 0;
  while (fs::exists(prefix + std::string(parts < 9 ? "00" : "0") + std::to_string(parts + 1))) ++parts;
  ASSERT_GE(parts, 2u);

  const ClientResult mounted = client({"mount", prefix + "001"});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();
  const std::string shown = mounted.out + mounted.err;
  EXPECT_NE(shown.find("Indexing the image, part 1: 0%\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Indexing the image, part " + std::to_string(parts) + ": 100%\n"), std::string::npos) << shown;
  EXPECT_EQ(readText(mountPoint() + "/hello.txt"), "hello from the backup\n");
  EXPECT_EQ(client({"umount"}).exitCode, 0);
}

// A compressed image mounted by a user other than root: its index is kept
// in the store as that user's own file, and the next mount uses it (a new
// pass would have replaced it with another file).
TEST_F(ClientIntegrationTest, AnotherUsersCompressedImageKeepsItsIndexAsThatUsersOwn) {
  fs::permissions(dir_.path(),
                  fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::add);
  const std::string prefix = (dir_.path() / "volume.img.gz.").string();
  ASSERT_TRUE(run("gzip -c " + image_.string() + " | split -b 20000 - " + prefix));
  const passwd* user = getpwnam(kOtherUser);
  ASSERT_NE(user, nullptr);

  std::vector<ino_t> indexFiles;
  for (int mount = 0; mount < 2; ++mount) {
    SCOPED_TRACE(mount == 0 ? "first mount" : "second mount");
    const ClientResult mounted = clientAsOtherUser({"mount", prefix + "aa"});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();
    EXPECT_TRUE(run("setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid=" + std::to_string(user->pw_gid) +
                    " --clear-groups grep -q 'hello from the backup' " + mountPoint(user->pw_uid) + "/hello.txt"));
    EXPECT_EQ(client({"umount"}).exitCode, 0);

    std::vector<fs::path> stored;
    std::vector<fs::path> ledgers;
    for (const auto& entry : fs::directory_iterator(indexStore_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("ledger-")) {
        ledgers.push_back(entry.path());
      } else if (name != "key") {
        stored.push_back(entry.path());
      }
    }
    ASSERT_EQ(ledgers.size(), 1u);
    struct stat ledger {};
    ASSERT_EQ(stat(ledgers[0].c_str(), &ledger), 0);
    EXPECT_EQ(ledger.st_uid, user->pw_uid) << "the user's ledger is the user's own";
    struct stat key {};
    ASSERT_EQ(stat((indexStore_ / "key").c_str(), &key), 0) << "the service read the store's key as it started";
    EXPECT_EQ(key.st_uid, 0u);
    EXPECT_EQ(key.st_mode & 07777, 0600u);
    ASSERT_EQ(stored.size(), 1u);
    struct stat status {};
    ASSERT_EQ(stat(stored[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, user->pw_uid);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_TRUE(std::regex_match(stored[0].filename().string(), std::regex("[0-9a-f]{16}")))
        << "named by the store's key: " << stored[0];
    indexFiles.push_back(status.st_ino);
  }
  EXPECT_EQ(indexFiles[1], indexFiles[0]);
}

// A mounted volume is open to the user who mounted it alone: it lies in that
// user's own directory of mode 0700, which nobody else enters, and its
// userspace driver, run as that user, keeps root out too (a file system the
// user controls could stall root's programs; root enters as the user).
// Nothing on it runs as a program: its programs are the image owner's.
TEST_F(ClientIntegrationTest, AVolumeIsOpenToTheUserWhoMountedItAlone) {
  fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(image_, fs::perms::others_read, fs::perm_options::add);
  const passwd* user = getpwnam(kOtherUser);
  ASSERT_NE(user, nullptr);
  const ClientResult mounted = clientAsOtherUser({"mount", image_.string()});
  ASSERT_EQ(mounted.exitCode, 0) << mounted.out << mounted.err << logs();
  const std::string point = mountPoint(user->pw_uid);
  EXPECT_NE(mounted.out.find("mount point: " + point + "/\n"), std::string::npos) << mounted.out;
  struct stat status {};
  ASSERT_EQ(stat((volumes_ / std::to_string(user->pw_uid)).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, user->pw_uid);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const std::string options = runOutput("findmnt -n -o OPTIONS --mountpoint " + point);
  EXPECT_NE(options.find("noexec"), std::string::npos) << options;
  EXPECT_NE(options.find("nosuid"), std::string::npos) << options;
  // Served by fuse2fs as the member: the kernel's ext4 driver never parses what the member wrote.
  EXPECT_EQ(runOutput("findmnt -n -o FSTYPE --mountpoint " + point), "fuse.ext4\n");
  EXPECT_EQ(runOutput("ps -o user= -C fuse2fs | sort -u"), std::string(kOtherUser) + "\n");

  const std::string read = " cat " + point + "/hello.txt >/dev/null 2>&1";
  EXPECT_TRUE(run("setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid=" + std::to_string(user->pw_gid) +
                  " --clear-groups" + read));
  EXPECT_FALSE(run("setpriv --reuid=65534 --regid=65534 --clear-groups" + read)) << "another user read the volume";
  EXPECT_FALSE(run(read)) << "root read the volume of the user's driver";
}

// The service acts as the user who calls it: an image that user may not
// read is refused, with its sentence. What root mounts, the user sees listed
// with its device and mount point (the record is every user's to read), but
// not its image; and the user may not unmount it.
TEST_F(ClientIntegrationTest, AnotherUserIsRefusedAnImageItMayNotReadAndRootsMount) {
  fs::permissions(image_, fs::perms::owner_read | fs::perms::owner_write);  // root's alone
  const ClientResult refused = clientAsOtherUser({"mount", image_.string()});
  EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err << logs();
  EXPECT_EQ(refused.err,
            "Cannot mount " + image_.string() + ": the image file cannot be read with the caller's rights.\n");
  EXPECT_FALSE(anythingOfTheDiskLeft());

  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  const ClientResult listed = clientAsOtherUser({"list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_TRUE(std::regex_match(listed.out, std::regex("first_tag: \\(another user's image\\)"
                                                      "\ndevice: /dev/loop[0-9]+p1\nmount point: " +
                                                      mountPoint() + "/\n")))
      << listed.out << listed.err;
  const ClientResult unmounted = clientAsOtherUser({"umount"});
  EXPECT_EQ(unmounted.exitCode, 4) << unmounted.out << unmounted.err;
  EXPECT_EQ(unmounted.err,
            "Nothing was unmounted: the mounted disk is another user's; only that user or root may unmount it.\n");
  EXPECT_NE(readText(serviceLog()).find("CVirtualDisk::umount refused: the mount is another user's\n"),
            std::string::npos);
  const ClientResult stillListed = client({"list"});
  EXPECT_EQ(stillListed.out.rfind("first_tag: " + image_.string() + "\n", 0), 0u) << stillListed.out;
  EXPECT_EQ(readText(fs::path(mountPoint()) / "hello.txt"), "hello from the backup\n");
}

// A process still uses the volume: vkvd detaches it lazily, and the client
// says so instead of reporting success; once the process lets go, it is gone.
TEST_F(ClientIntegrationTest, UnmountOfVolumeInUseSaysItWasDetachedLazily) {
  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  int held = open((mountPoint() + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  const ClientResult unmounted = client({"umount"});
  close(held);
  EXPECT_EQ(unmounted.exitCode, 6) << unmounted.out << unmounted.err << logs();
  EXPECT_NE(unmounted.err.find("was detached lazily and is still in use by a process"), std::string::npos)
      << unmounted.err;
  EXPECT_FALSE(anythingMountedInVolumes());
  const ClientResult after = client({"umount"});
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
}

// Interrupted at some point of its mount, the client either reported the
// mount (exit 0, and it is there) or leaves nothing mounted (exit 130):
// never a mount the user believes failed.
TEST_F(ClientIntegrationTest, InterruptedMountLeavesNothingItDoesNotReport) {
  const std::unique_ptr<Child> mounting = startClient({"mount", image_.string()});
  for (auto waited = 0ms; mounting->running() && waited < kStartWait; waited += kPollInterval) {
    if (readText(serviceLog()).find("CVirtualDisk::mount =") != std::string::npos) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  mounting->signal(SIGINT);
  const ClientResult interrupted = finish(*mounting);
  const ClientResult listed = client({"list"});
  if (interrupted.exitCode == 0) {
    EXPECT_NE(listed.out.find("first_tag: " + image_.string()), std::string::npos) << listed.out;
    EXPECT_EQ(client({"umount"}).exitCode, 0);
  } else {
    EXPECT_EQ(interrupted.exitCode, 130) << interrupted.out << interrupted.err << logs();
    EXPECT_NE(interrupted.err.find("Interrupted"), std::string::npos) << interrupted.err;
    EXPECT_EQ(listed.out, "nothing mounted\n") << interrupted.err;
    EXPECT_FALSE(anythingMountedInVolumes());
  }
}

// An unmount while a mount indexes a large image cancels the mount: the
// mount's client is told it was cancelled, the unmount's what it did, and
// nothing of the mount is left.
TEST_F(ClientIntegrationTest, AnUnmountDuringAnIndexPassCancelsTheMountAndBothSaySo) {
  const fs::path image = makeLongIndexedImage();
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount start openImage", *mounting)) << logs();
  const ClientResult unmounted = client({"umount"});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err << logs();
  EXPECT_EQ(unmounted.out, "Cancelled the mount in progress; nothing is mounted.\n") << unmounted.err;
  const ClientResult mounted = finish(*mounting, "mount");
  EXPECT_EQ(mounted.exitCode, 8) << mounted.out << mounted.err;
  EXPECT_NE(mounted.err.find("the mount was cancelled"), std::string::npos) << mounted.err;
  EXPECT_NE(readText(serviceLog()).find("CVirtualDisk::mount cancelled\n"), std::string::npos) << logs();
  expectNothingOfTheMount();
}

// The client believes the service's signals only: progress that another
// connection sends it, on its object's path and with the service's member,
// is not shown.
TEST_F(ClientIntegrationTest, ProgressSentByAnotherConnectionIsNotShown) {
  const fs::path image = makeLongIndexedImage();
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount start openImage", *mounting)) << logs();
  const std::string busctl = "busctl --address=" + bus_->address();
  std::smatch name;
  const std::string connections = runOutput(busctl + " list --unique --no-legend");
  ASSERT_TRUE(std::regex_search(connections, name, std::regex("(:1\\.\\d+) +" + std::to_string(mounting->pid()) + " ")))
      << connections;
  for (int object = 1; object <= 8; ++object) {
    EXPECT_TRUE(run(busctl + " emit --destination=" + name[1].str() + " /com/velkara/MountService/VirtualDisk/" +
                    std::to_string(object) +
                    " com.velkara.MountService.ConnectionPoint OnImageIndexProgress iddv 666 100 50 s ''"));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client({"umount"}).exitCode, 0) << logs();
  const ClientResult mounted = finish(*mounting, "mount");
  EXPECT_EQ(mounted.exitCode, 8) << mounted.out << mounted.err;
  EXPECT_NE(mounted.err.find("part 1"), std::string::npos) << mounted.err;
  EXPECT_EQ(mounted.err.find("part 666"), std::string::npos) << mounted.err;
}

// Ctrl-C during the index pass cancels the mount at the service; nothing is
// left and nothing was stored for the image.
TEST_F(ClientIntegrationTest, CtrlCDuringAnIndexPassCancelsTheMount) {
  const fs::path image = makeLongIndexedImage();
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount start openImage", *mounting)) << logs();
  mounting->signal(SIGINT);
  const ClientResult interrupted = finish(*mounting, "mount");
  EXPECT_EQ(interrupted.exitCode, 130) << interrupted.out << interrupted.err << logs();
  EXPECT_NE(interrupted.err.find("Interrupted; the mount was cancelled and nothing is mounted."), std::string::npos)
      << interrupted.err;
  EXPECT_NE(readText(serviceLog()).find("CVirtualDisk::cancelMount the mount in progress is cancelled\n"),
            std::string::npos)
      << logs();
  expectNothingOfTheMount();
  EXPECT_EQ(storeEntries(), std::vector<std::string>{"key"}) << "a cancelled index is not stored";
}

// The service's stop during the index pass cancels the mount first, then
// stops in its order: no disk is asked for, and the mount's client is told.
TEST_F(ClientIntegrationTest, StoppingTheServiceDuringAnIndexPassCancelsTheMountFirst) {
  const fs::path image = makeLongIndexedImage();
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount start openImage", *mounting)) << logs();
  EXPECT_EQ(service_->stop(), 0) << logs();
  service_.reset();
  const ClientResult mounted = finish(*mounting, "mount");
  EXPECT_EQ(mounted.exitCode, 8) << mounted.out << mounted.err << logs();
  const std::string log = readText(serviceLog());
  const size_t cancelled = log.find("CVirtualDisk::mount cancelled\n");
  const size_t stopped = log.find("ServiceMain: OnStop OK\n");
  ASSERT_NE(cancelled, std::string::npos) << logs();
  ASSERT_NE(stopped, std::string::npos) << logs();
  EXPECT_LT(cancelled, stopped);
  EXPECT_EQ(log.find("CreateDevWorker::createDev"), std::string::npos) << logs();
  EXPECT_FALSE(anythingOfTheDiskLeft());
}

// A client that leaves the bus during its mount takes its object with it,
// and the object its mount: the index pass stops, nothing is mounted or
// stored, and the service goes on serving.
TEST_F(ClientIntegrationTest, AClientThatLeavesDuringItsMountHasItCancelled) {
  const fs::path image = makeLongIndexedImage();
  const std::unique_ptr<Child> mounting = startClient({"mount", image.string()}, "mount");
  ASSERT_TRUE(waitForServiceLog("CVirtualDisk::mount start openImage", *mounting)) << logs();
  mounting->signal(SIGKILL);
  finish(*mounting, "mount");
  bool cancelled = false;
  for (auto waited = 0ms; !cancelled && waited < kClientWait; waited += kPollInterval) {
    cancelled = readText(serviceLog()).find("CVirtualDisk::mount cancelled\n") != std::string::npos;
    if (!cancelled) std::this_thread::sleep_for(kPollInterval);
  }
  EXPECT_TRUE(cancelled) << logs();
  EXPECT_NE(readText(serviceLog()).find("CVirtualDisk::cancelOwnMount the object's client is gone"), std::string::npos)
      << logs();
  EXPECT_EQ(kill(service_->pid(), 0), 0) << "the service runs" << logs();
  expectNothingOfTheMount();
  EXPECT_EQ(storeEntries(), std::vector<std::string>{"key"}) << "a cancelled index is not stored";
}

// The service dies under a process that reads the mounted volume: the
// reads fail within a bound instead of hanging, and a new service unmounts
// what the old one left.
TEST_F(ClientIntegrationTest, AKilledServiceFailsTheVolumesReadsAndARestartedOneUnmountsIt) {
  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  const fs::path data = fs::path(mountPoint()) / "data.bin";
  std::ofstream(data, std::ios::binary) << std::string(8 << 20, 'd');
  ASSERT_TRUE(run("sync -f " + data.string()));
  DirectIo reader(data);
  ASSERT_TRUE(reader.firstPassDone(kStartWait)) << logs();

  ASSERT_EQ(kill(service_->pid(), SIGKILL), 0);
  EXPECT_EQ(reader.wait(kReadFailureBound), EIO) << "the reader neither failed nor ended\n" << logs();
  EXPECT_EQ(threadsInUninterruptibleSleep(vkvd_->pid()), std::vector<std::string>{});

  service_.reset();  // reaps the killed one
  service_ = std::make_unique<ServiceProcess>(ServiceProcess::Setup{bus_->address(), runtime_, dir_.path() / "state",
                                                                    dir_.path() / "restarted.log", serviceErrors()});
  ASSERT_TRUE(waitForService()) << logs();
  const ClientResult unmounted = client({"umount"});
  EXPECT_EQ(unmounted.exitCode, 0) << unmounted.out << unmounted.err << logs();
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_FALSE(anythingOfTheDiskLeft());
  EXPECT_EQ(client({"list"}).out, "nothing mounted\n");
}

// vkvd stopped while the volume is mounted takes its disk with it, and the
// service lets go of the image once the disk is gone.
TEST_F(ClientIntegrationTest, VkvdStoppedWhileMountedLeavesNothingBehind) {
  ASSERT_EQ(client({"mount", image_.string()}).exitCode, 0) << logs();
  EXPECT_EQ(vkvd_->stop(), 0) << logs();
  EXPECT_FALSE(anythingMountedInVolumes());
  EXPECT_FALSE(anythingOfTheDiskLeft());
  bool closed = false;
  for (auto waited = 0ms; !closed && waited < kStartWait; waited += 100ms) {
    closed = readText(serviceLog())
                 .find(
                     "TimerTask::processIsDevExistsTask driver is not responding\n"
                     "VirtualImageManager::closeImage \n") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(closed) << logs();
}

}  // namespace
