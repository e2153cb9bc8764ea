/*
 * Checks how CVirtualDisk mounts an image, unmounts it and enumerates mounts, against platform
 * fakes that each test scripts before it calls the object. The fixture builds one fake driver, a
 * client process, a notification service handle and a recording sink advised on the object under
 * test. It then reads the results back from the captured log, the records sent to the fake driver,
 * the token calls, the port names and the sink journal. Most mount outcomes come from the
 * MountCase table, where each row scripts the platform and lists what the mount must return and
 * leave behind. Separate tests cover progress callbacks, ownership of a mount, unmounting with
 * nothing mounted, and mounts that overlap on several threads.
 */
#include "com/CVirtualDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "com/HResult.h"
#include "com/RecordingSink.h"
#include "common/Event.h"
#include "common/LittleEndian.h"
#include "common/NtStatus.h"
#include "common/Thread.h"
#include "common/WideString.h"
#include "device/DriverRecords.h"
#include "disk/VirtualImageManager.h"
#include "fakes/FakeDeviceNotifications.h"
#include "fakes/FakeDevices.h"
#include "fakes/FakeDiskImage.h"
#include "fakes/FakePorts.h"
#include "fakes/FakeRegistry.h"
#include "fakes/FakeSecurity.h"
#include "fakes/FakeTokens.h"
#include "fakes/MountingFakes.h"
#include "lpc/LpcThread.h"
#include "security/PrivilegeManager.h"
#include "support/CapturedLog.h"
#include "sys/ScopedFake.h"
#include "volume/VolumeDeviceNotificator.h"

namespace records = driver_records;

namespace {

using Lines = std::vector<std::string>;
using Strings = std::vector<std::string>;

// Device path under which the fake driver is registered; the fixture hands it to MountingPlatform.
const std::u16string kDriverPath = u"\\\\?\\root#vkvd#0000#{aaa4747f-f023-430c-80c1-6dbda4ec699d}";
// Default image path for mount(); the tests expect this same text in the connect record and in the
// path the image init received.
const char16_t* const kImagePath = u"C:\\images\\vol.vkb";
// Registry key whose MountedVolumeID and MountedDrives values an unmount is expected to clear.
const std::u16string kRecordKey = u"Software\\Velkara Software\\Velkara Backup";
// Process the fake tokens report as the caller. Cases that name kOtherPid give it this process's
// user when it must count as the client's.
constexpr uint32_t kClientPid = 4242;
// The process that the "/pid 1234" options name.
constexpr uint32_t kOtherPid = 1234;
// Handle the fixture gives VolumeDeviceNotificator; a test checks that the registration carries
// it.
constexpr sys::DeviceNotifications::ServiceHandle kService = 0x5E;
// Upper bound on every wait, so a stuck thread fails the test instead of hanging it; joins of
// mounting threads allow three times as long.
constexpr std::chrono::seconds kBound{10};

// The mount service object's own lines.
const std::string kAsClient = "CVirtualDisk::mount impersonate to COM client for access to image via network";
const std::string kAsProcess = "CVirtualDisk::mount impersonate to process for access to image via network";
// In every case that gets this far, it directly follows the identity line.
const std::string kRestart = "CVirtualDisk::mount restart impersonated LPC";
const std::string kOpen = "CVirtualDisk::mount start openImage ";
// Logged before kOpen, so the image opens only after the calling thread has dropped the client's
// identity.
const std::string kRevert = "CVirtualDisk::mount drop impersonation otherwise DeviceNotificator would not work";

// The sub-command is the record's first four bytes, read little-endian; sentRecords compares it
// with the records::CMD_* values.
uint32_t subCommandOf(const std::vector<uint8_t>& record) {
  return static_cast<uint32_t>(readLittleEndian(record.data(), 4));
}

// Reads kTagUnits UTF-16 units starting at byte offset kRecordTag of a driver record.
std::u16string tagOf(const std::vector<uint8_t>& record) {
  return readUtf16LittleEndian(record.data() + records::kRecordTag, records::kTagUnits);
}

// Every platform facility a mount touches, scripted by the test.
struct Fakes : MountingPlatform {
  // Passes the driver path and client process so that every fake answers as one driver and caller
  // 4242.
  Fakes() : MountingPlatform(kDriverPath, kClientPid) {}

  // Opens the image as an earlier mount would have.
  void openImageBefore() {
    // size is filled by openImage; sectorSize goes in as 512. A failing ASSERT here returns only
    // from this helper, and gtest still records the failure.
    uint64_t size = 0;
    uint32_t sectorSize = 512;
    // Goes through VirtualImageManager, so isImageOpen reports the image open afterwards, just as
    // after a mount.
    ASSERT_EQ(VirtualImageManager::openImage(u"earlier.vkb", nullptr, size, sectorSize, nullptr), 0);
  }
  // One active disk in the fake driver: tag "first_tag", 1 << 20 = 1048576 bytes, 512-byte
  // sectors. diskHeld then sees activeCount 1.
  void holdADisk() { FakeDevices::activate(driver(), u"first_tag", u"earlier.vkb", 1 << 20, 512); }
};

// One driver with no disk, a client (process 4242) whose user may read the
// image, a port that can be created, and a sink on the object under test.
class CVirtualDiskTest : public ::testing::Test {
 protected:
  CVirtualDiskTest() {
    // Every expected impersonation string depends on this numbering: the port thread becomes
    // thread 2 and the image opener thread 3.
    fakes_.tokens.currentThreadId();  // the test's own thread is thread 1
    // Set before any mount so that registrations carry kService. The destructor drops the
    // notificator and zeroes the handle, because this static state outlives each test.
    VolumeDeviceNotificator::setServiceHandle(kService);
    uint32_t cookie = 0;
    // Only disk_ gets sink_ here; events fired at other objects reach journal_ only if a test
    // advises sink_ on them too.
    disk_.events().Advise(sink_, &cookie);
  }
  ~CVirtualDiskTest() override {
    VolumeDeviceNotificator::drop();
    VolumeDeviceNotificator::setServiceHandle(0);
  }

  // Passes just the path and options; every other mount argument is null or 0.
  int32_t mount(const char16_t* path = kImagePath, const char16_t* options = nullptr) {
    return disk_.mount(path, nullptr, 0, nullptr, nullptr, nullptr, options);
  }

  // Everything logged so far; the log is closed at the first call.
  std::string logText() {
    // The lines are fetched once and cached, so anything logged after the first call is not seen;
    // tests read the log only after their last action.
    if (!logText_) logText_ = log_.lines();
    return *logText_;
  }
  // Matches text that ends a line, so a line that merely begins with the text does not count.
  bool logged(const std::string& line) { return logText().find(line + "\n") != std::string::npos; }
  // The lines the mount service object wrote, in order.
  Lines ownLines() {
    Lines lines;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      // Lines of other classes, such as MountParams or VolumeDeviceNotificator, are left out, so
      // the comparisons cover the object's own steps only.
      if (line.starts_with("CVirtualDisk::") || line.starts_with("TEST CVirtualDisk::")) lines.push_back(line);
    }
    return lines;
  }

  // Records the fake devices were sent, in send order, filtered by sub-command.
  std::vector<std::vector<uint8_t>> sentRecords(uint32_t subCommand) {
    std::vector<std::vector<uint8_t>> found;
    for (const auto& record : fakes_.devices.sentRecords) {
      if (subCommandOf(record) == subCommand) found.push_back(record);
    }
    return found;
  }
  // Exactly one active disk in the fake driver.
  bool diskHeld() { return fakes_.driver().activeCount == 1; }
  Strings impersonations() {
    Strings found;
    for (const std::string& call : fakes_.tokens.calls()) {
      // Only impersonations are kept, in call order; reverts and other token calls are dropped.
      if (call.starts_with("impersonate ")) found.push_back(call);
    }
    return found;
  }
  std::vector<SinkCall> events(const std::string& name) {
    std::vector<SinkCall> found;
    // The journal is shared by every sink made with it, so events from any object that sink_ is
    // advised on land here.
    for (const SinkCall& call : journal_->calls()) {
      if (call.event == name) found.push_back(call);
    }
    return found;
  }

  // Declared first so that capture starts before the fakes and disk_ are constructed; members are
  // built in declaration order and destroyed in reverse, so disk_ goes first.
  CapturedLog log_;
  std::optional<std::string> logText_;
  Fakes fakes_;
  // Started directly by the unmount test, to show that the unmount stops it.
  LpcThread port_;
  std::shared_ptr<EventJournal> journal_ = std::make_shared<EventJournal>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>("sink", journal_);
  // Constructed after the fakes it relies on and destroyed before them.
  CVirtualDisk disk_;
};

// One mount: how the platform answers, and what the mount answers and leaves.
// The defaults are those of a mount refused while it takes its identity:
// parameters logged, tokens asked, nothing else done.
struct MountCase {
  const char* name;
  std::function<void(Fakes&)> script = {};  // none: the platform as the fixture sets it
  const char16_t* path = kImagePath;
  const char16_t* options = nullptr;
  // Defaults describe a refusal while the identity is taken; mounted() fills in the full success.
  int32_t result = 0;
  Lines lines = {};  // the object's lines after "CVirtualDisk::mount =PATH"
  bool paramsLogged = true;
  bool identityTaken = true;    // the tokens were asked at all
  Strings impersonations = {};  // "impersonate TOKEN thread N"; the port thread is thread 2
  size_t portsCreated = 0;      // by restarts of the port thread
  // Whether the image's init count grew during the mount. imageOpenAfter instead asks
  // VirtualImageManager afterwards, which also covers an image opened before the mount.
  bool imageOpenedByMount = false;
  bool imageOpenAfter = false;
  bool diskAfter = false;
  int mountFlag = -1;  // of the disk created; -1 when none was made
  int listens = 0;     // registrations for volume arrivals made
  // listens counts registration calls; this says whether one registration is still held.
  // CreateDevFails registers once and keeps none.
  bool registeredAfter = false;
};

// The mount thread, the port thread, and then the thread that opens the
// image act as the client's token (2) or as that of the process the client
// named (4).
const Strings kAsClientsToken{"impersonate 2 thread 1", "impersonate 2 thread 2", "impersonate 2 thread 3"};
const Strings kAsProcessToken{"impersonate 4 thread 1", "impersonate 4 thread 2", "impersonate 4 thread 3"};
// For a port thread that fails to start, so the image opener, thread 3, never acts as anyone.
const Strings kAsClientsTokenUntilTheOpening{"impersonate 2 thread 1", "impersonate 2 thread 2"};
const std::string kNotTheClients = "CVirtualDisk::mount refused: process 1234 is not the client's";

// A mount that gets its disk, acting as the user `identityLine` announces.
MountCase mounted(const char* name, std::function<void(Fakes&)> script, const char16_t* options,
                  const std::string& identityLine, Strings impersonations) {
  return {.name = name,
          .script = std::move(script),
          .options = options,
          .lines = {identityLine, kRestart, kRevert, kOpen},
          .impersonations = std::move(impersonations),
          .portsCreated = 1,
          .imageOpenedByMount = true,
          .imageOpenAfter = true,
          .diskAfter = true,
          .mountFlag = 0,
          .listens = 1,
          .registeredAfter = true};
}

const MountCase kMountCases[] = {
    mounted("MountedAsTheClient", {}, nullptr, kAsClient, kAsClientsToken),
    [] {
      // The image init answers 10; the mount still gets its disk but returns -14 and sends mount
      // flag 1.
      MountCase c = mounted(
          "OpenedWithACondition", [](Fakes& f) { f.image.initCode = 10; }, nullptr, kAsClient, kAsClientsToken);
      c.result = -14;
      c.mountFlag = 1;
      return c;
    }(),
    {.name = "DriverQueryFails",
     .script =
         [](Fakes& f) {
           // With no device classes the driver cannot be queried; the refusal comes before the
           // parameters are logged or any token is asked.
           f.openImageBefore();
           f.devices.classes.clear();
         },
     .result = -9,
     .paramsLogged = false,
     .identityTaken = false},
    {.name = "ADiskExists",
     .script =
         [](Fakes& f) {
           // A disk already held gives -9 before anything else happens; the earlier image and disk
           // are both still there afterwards.
           f.openImageBefore();
           f.holdADisk();
         },
     .result = -9,
     .paramsLogged = false,
     .identityTaken = false,
     .imageOpenAfter = true,
     .diskAfter = true},
    {.name = "ImageNotReadable",
     .script = [](Fakes& f) { f.security.openError = 2; },
     .result = -15,
     .lines = {kAsClient, kRestart, kRevert},
     .impersonations = kAsClientsToken,
     .portsCreated = 1},
    {.name = "NetworkImageNotReadable",
     .script = [](Fakes& f) { f.security.openError = 2; },
     .options = u"/network",
     .result = -18,
     .lines = {kAsClient, kRestart, kRevert},
     .impersonations = kAsClientsToken,
     .portsCreated = 1},
    {.name = "OpenImageFails",
     .script = [](Fakes& f) { f.image.initCode = 1; },
     .result = -2,
     .lines = {kAsClient, kRestart, kRevert, kOpen, "CVirtualDisk::mount openImage failed"},
     .impersonations = kAsClientsToken,
     .portsCreated = 1,
     .imageOpenedByMount = true},
    {.name = "CreateDevFails",
     .script = [](Fakes& f) { f.driver().connectError = 5; },
     .result = -9,
     .lines = {kAsClient, kRestart, kRevert, kOpen, "CVirtualDisk::mount createDev failed"},
     .impersonations = kAsClientsToken,
     .portsCreated = 1,
     .imageOpenedByMount = true,
     .listens = 1},
    {.name = "EmptyImagePath",
     .path = u"",
     .result = -15,
     .lines = {"CVirtualDisk::mount no image file"},
     .identityTaken = false},
    {.name = "EmptyNetworkImagePath",
     .path = u"",
     .options = u"/network",
     .result = -18,
     .lines = {"CVirtualDisk::mount no image file"},
     .identityTaken = false},
    {.name = "NoImagePath",
     .path = nullptr,
     .result = -15,
     .lines = {"CVirtualDisk::mount no image file"},
     .identityTaken = false},
    // A client that cannot be named gets no mount with the service's own rights.
    {.name = "ClientUnknown",
     .script = [](Fakes& f) { f.tokens.rpcStatus = 1725; },
     .result = -15,
     .lines = {kAsClient, "CVirtualDisk::mount refused: no identity of the client"}},
    {.name = "ClientUnknownNamingAProcess",
     .script =
         [](Fakes& f) {
           // Naming a process of the client's user does not help when the client itself cannot be
           // identified.
           f.tokens.rpcStatus = 1725;
           f.tokens.processUsers.emplace(kOtherPid, FakeTokens::userOf(kClientPid));
         },
     .options = u"/pid 1234",
     .result = -15,
     .lines = {kAsProcess, "CVirtualDisk::mount refused: no identity of the client"}},
    {.name = "ClientCannotBeActedAs",
     .script = [](Fakes& f) { f.tokens.impersonateError = 5; },
     .result = -15,
     .lines = {kAsClient, "CVirtualDisk::mount refused: cannot act as the client"},
     .impersonations = {"impersonate 2 thread 1"}},
    {.name = "PortThreadDoesNotStart",
     .script = [](Fakes& f) { f.ports.createStatus = NtStatus::ObjectNameCollision; },
     .result = -15,
     .lines = {kAsClient, kRestart, "CVirtualDisk::mount refused: the port thread cannot act as the client"},
     .impersonations = kAsClientsTokenUntilTheOpening,
     .portsCreated = 1},
    mounted(
        "PidOfTheClientsUser",
        [](Fakes& f) { f.tokens.processUsers.emplace(kOtherPid, FakeTokens::userOf(kClientPid)); }, u"/pid 1234",
        kAsProcess, kAsProcessToken),
    {.name = "PidOfAnotherUser", .options = u"/pid 1234", .result = -15, .lines = {kAsProcess, kNotTheClients}},
    {.name = "PidOfAnotherUserForANetworkImage",
     .options = u"/pid 1234 /network",
     .result = -18,
     .lines = {kAsProcess, kNotTheClients}},
    mounted(
        "PidOfAnotherUserNamedByAnAdministrator", [](Fakes& f) { f.tokens.administrators.insert(kClientPid); },
        u"/pid 1234", kAsProcess, kAsProcessToken),
    {.name = "PidOfAnEndedProcess",
     .script = [](Fakes& f) { f.tokens.endedProcesses.insert(kOtherPid); },
     .options = u"/pid 1234",
     .result = -15,
     .lines = {kAsProcess, "CVirtualDisk::mount refused: no identity of process 1234"}},
    mounted("PidZeroMeansTheClient", {}, u"/pid 0", kAsClient, kAsClientsToken),
    mounted("PidNotANumberMeansTheClient", {}, u"/pid abc", kAsClient, kAsClientsToken),
};

// Lets gtest print a case by its name in failure messages instead of its bytes.
void PrintTo(const MountCase& c, std::ostream* out) { *out << c.name; }

class MountTest : public CVirtualDiskTest, public ::testing::WithParamInterface<MountCase> {};

TEST_P(MountTest, ResultAndWhatItLeaves) {
  const MountCase& c = GetParam();
  // Runs before initsBefore is taken, so an init done by openImageBefore is not counted as the
  // mount's.
  if (c.script) c.script(fakes_);
  const size_t initsBefore = fakes_.image.count("init");

  EXPECT_EQ(mount(c.path, c.options), c.result);

  // The first own line always echoes the path, or "(null)" when none is given.
  Lines expectedLines{"CVirtualDisk::mount =" + wide::toUtf8(c.path ? c.path : u"(null)")};
  expectedLines.insert(expectedLines.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(ownLines(), expectedLines);
  // Either form of the parameters line counts as logged.
  EXPECT_EQ(
      logged("MountParams::MountParams isNetworkImage=false") || logged("MountParams::MountParams isNetworkImage=true"),
      c.paramsLogged);
  // Any token call at all means the mount began taking its identity.
  EXPECT_EQ(!fakes_.tokens.calls().empty(), c.identityTaken);
  EXPECT_EQ(impersonations(), c.impersonations);
  // Checked in every case, success or refusal, so no path leaves a thread impersonating.
  EXPECT_EQ(fakes_.tokens.actingAs(1), 0u) << "the calling thread acts as itself again";
  EXPECT_EQ(fakes_.tokens.actingAs(3), 0u) << "so does the thread that opened the image";
  EXPECT_EQ(fakes_.ports.createdNames.size(), c.portsCreated);
  EXPECT_EQ(fakes_.image.count("init") > initsBefore, c.imageOpenedByMount);
  EXPECT_EQ(VirtualImageManager::isImageOpen(), c.imageOpenAfter);
  EXPECT_EQ(diskHeld(), c.diskAfter);
  const auto connects = sentRecords(records::CMD_CONNECT_DEVICE);
  if (c.mountFlag < 0) {
    // With no disk expected, no connect record may be sent, unless the driver was scripted to
    // reject it as in CreateDevFails.
    EXPECT_TRUE(connects.empty() || fakes_.driver().connectError != 0);
  } else {
    ASSERT_EQ(connects.size(), 1u);
    // The flag byte sits at offset kRecordMountFlag of the one connect record.
    EXPECT_EQ(connects[0][records::kRecordMountFlag], c.mountFlag);
  }
  EXPECT_EQ(fakes_.notifications.registerCalls, c.listens);
  EXPECT_EQ(fakes_.notifications.registrations.size(), c.registeredAfter ? 1u : 0u);
}

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, MountTest, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase>& each) { return each.param.name; });

// The disk is made for the image as the client named it, with the fixed tag,
// and the size and sector size the image was opened with.
TEST_F(CVirtualDiskTest, TheDiskIsCreatedForTheImageWithTheFixedTag) {
  // Differs from the 512 default, so the check below shows that the sector size comes from the
  // image.
  fakes_.image.reportedBlockSize = 4096;
  ASSERT_EQ(mount(), 0);
  const auto connects = sentRecords(records::CMD_CONNECT_DEVICE);
  ASSERT_EQ(connects.size(), 1u);
  const std::vector<uint8_t>& record = connects[0];
  EXPECT_EQ(tagOf(record), u"first_tag");
  EXPECT_EQ(readUtf16LittleEndian(record.data() + records::kRecordPath, records::kPathUnits), kImagePath);
  // The volume is bigger than the image data alone.
  EXPECT_GT(readLittleEndian(record.data() + records::kRecordVolumeSize, 8), fakes_.image.data.size())
      << "the image and the partition-table areas around it";
  EXPECT_EQ(readLittleEndian(record.data() + records::kRecordSectorSize, 4), 4096u);
  EXPECT_EQ(fakes_.image.initImagePath, kImagePath);
  // Looked at through the first registration; the mount leaves exactly one.
  EXPECT_EQ(fakes_.notifications.registrations.begin()->second.service, kService);
}

// Progress reaches the object's sinks while the image opens; a report that
// comes after the mount returned is refused and reaches no sink.
TEST_F(CVirtualDiskTest, ProgressReachesTheSinksOnlyWhileTheMountRuns) {
  ASSERT_EQ(mount(), 0);
  // The fake records what the progress callback returned while the open ran; the same callback
  // returns 0 once the mount is over.
  EXPECT_EQ(fakes_.image.answerWhileOpening, std::optional<uint8_t>(1));
  const auto progress = events("onImageIndexProgress");
  ASSERT_EQ(progress.size(), 1u);
  // The fake image reports part 2, with 250 of 1000 sectors done.
  EXPECT_EQ(progress[0].imagePartNumber, 2);
  EXPECT_EQ(progress[0].totalSectors, 1000.0);
  EXPECT_EQ(progress[0].sectorsProcessed, 250.0);

  // The callback and user pointer last given to the image factory; calling them after the mount
  // plays a late report.
  const ImageProgressCallback late = ScopedFakeImageFactory::lastCallback();
  ASSERT_NE(late, nullptr);
  // Refused with 0, and the journal still holds only the one event from the mount.
  EXPECT_EQ(late(2, 1000, 500, ScopedFakeImageFactory::lastUser()), 0);
  EXPECT_EQ(events("onImageIndexProgress").size(), 1u);
}

TEST_F(CVirtualDiskTest, AReleasedObjectGetsNoLateProgress) {
  auto journal = std::make_shared<EventJournal>();
  auto object = std::make_unique<CVirtualDisk>();
  uint32_t cookie = 0;
  // A separate journal, so only this object's events are counted.
  object->events().Advise(std::make_shared<RecordingSink>("released", journal), &cookie);
  ASSERT_EQ(object->mount(kImagePath, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
  object.reset();
  // The user pointer still refers to the released object; the call must answer 0 and fire nothing.
  EXPECT_EQ(ScopedFakeImageFactory::lastCallback()(3, 10, 10, ScopedFakeImageFactory::lastUser()), 0);
  EXPECT_EQ(journal->calls().size(), 1u) << "only the report during the mount";
}

// Any object sees and unmounts the disk, whatever tags the clients give.
TEST_F(CVirtualDiskTest, EnumerationAndUnmountSeeTheMountedDisk) {
  ASSERT_EQ(mount(), 0);
  // No sinks are advised on this object, so its enumeration fires nothing into journal_.
  CVirtualDisk other;
  // Starts at 99 so that an untouched count shows up.
  uint32_t count = 99;
  EXPECT_EQ(other.enumMounted(&count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(events("onEnumMounted").empty()) << "fired at the called object's sinks only";

  EXPECT_EQ(disk_.enumMounted(&count), 0);
  auto enumerated = events("onEnumMounted");
  ASSERT_EQ(enumerated.size(), 1u);
  EXPECT_EQ(enumerated[0].mountTag, u"first_tag");
  EXPECT_EQ(enumerated[0].imagePath, kImagePath);

  // An empty tag still removes the disk tagged "first_tag".
  EXPECT_EQ(other.umount(u""), 0);
  const auto removals = sentRecords(records::CMD_DISCONNECT_DEVICE);
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(tagOf(removals[0]), u"first_tag");
  EXPECT_FALSE(diskHeld());
  EXPECT_TRUE(fakes_.image.released);
  EXPECT_FALSE(VirtualImageManager::isImageOpen());
  EXPECT_TRUE(fakes_.notifications.registrations.empty());

  EXPECT_EQ(disk_.enumMounted(&count), 0);
  EXPECT_EQ(count, 0u);
  enumerated = events("onEnumMounted");
  ASSERT_EQ(enumerated.size(), 2u);
  // With nothing mounted, enumeration still fires one event, with an empty tag and path.
  EXPECT_EQ(enumerated[1].mountTag, u"");
  EXPECT_EQ(enumerated[1].imagePath, u"");
  // enumMounted and umount log with a "TEST " prefix, and umount echoes its tag after "=".
  EXPECT_EQ(ownLines(), (Lines{"CVirtualDisk::mount =C:\\images\\vol.vkb", kAsClient, kRestart, kRevert, kOpen,
                               "TEST CVirtualDisk::enumMounted", "TEST CVirtualDisk::enumMounted",
                               "TEST CVirtualDisk::umount =", "TEST CVirtualDisk::enumMounted"}));
}

// The mount is its client's user's: another user may neither unmount it nor
// learn its image, and is told so; the owner and an administrator may.
TEST_F(CVirtualDiskTest, AnotherUserMayNotUnmountOrNameTheMount) {
  const uint32_t owner = fakes_.tokens.clientPid;
  ASSERT_EQ(mount(), 0);
  CVirtualDisk other;
  uint32_t cookie = 0;
  ASSERT_EQ(other.events().Advise(sink_, &cookie), 0);
  // 5242, a process the fake tokens treat as belonging to another user.
  const uint32_t stranger = owner + 1000;  // a process of another user
  fakes_.tokens.clientPid = stranger;
  // Starts as Unmounted, so Refused shows that umount wrote the outcome.
  CVirtualDisk::UmountOutcome outcome = CVirtualDisk::UmountOutcome::Unmounted;
  EXPECT_EQ(other.umount(u"", &outcome), CVirtualDisk::kAnotherUsersMount);
  EXPECT_EQ(outcome, CVirtualDisk::UmountOutcome::Refused);
  EXPECT_TRUE(diskHeld());
  EXPECT_TRUE(VirtualImageManager::isImageOpen());
  EXPECT_TRUE(sentRecords(records::CMD_DISCONNECT_DEVICE).empty());
  uint32_t count = 0;
  // The stranger's enumeration still counts the disk and fires an event, with the tag but no image
  // path.
  EXPECT_EQ(other.enumMounted(&count), 0);
  EXPECT_EQ(count, 1u) << "that a disk is mounted is no secret";
  fakes_.tokens.clientPid = owner;
  // The owner's enumeration fires the second event, which names the image.
  EXPECT_EQ(other.enumMounted(&count), 0);
  auto enumerated = events("onEnumMounted");
  ASSERT_EQ(enumerated.size(), 2u);
  EXPECT_EQ(enumerated[0].mountTag, u"first_tag");
  EXPECT_EQ(enumerated[0].imagePath, u"") << "named to another user";
  EXPECT_EQ(enumerated[1].imagePath, kImagePath);

  fakes_.tokens.clientPid = stranger;
  // An administrator's process may unmount another user's mount.
  fakes_.tokens.administrators.insert(stranger);
  EXPECT_EQ(other.umount(u"", &outcome), 0);
  EXPECT_EQ(outcome, CVirtualDisk::UmountOutcome::Unmounted);
  EXPECT_FALSE(diskHeld());
  EXPECT_TRUE(logged("CVirtualDisk::umount refused: the mount is another user's"));
}

// Every step of an unmount runs though the driver has no disk to remove.
TEST_F(CVirtualDiskTest, UmountWithNothingMountedStillUndoesEverything) {
  // Opens an image, starts the port thread and turns both privileges on, so the unmount has each
  // of them to undo.
  fakes_.openImageBefore();
  ASSERT_TRUE(port_.start(nullptr));
  ASSERT_TRUE(PrivilegeManager::setServicePrivileges());
  ASSERT_EQ(fakes_.security.privilegeCalls, (Strings{"SeBackupPrivilege on", "SeRestorePrivilege on"}));

  // Returns 0 even though the driver had no disk and the removal failed.
  EXPECT_EQ(disk_.umount(u"first_tag"), 0);

  EXPECT_EQ(ownLines(), (Lines{"TEST CVirtualDisk::umount =first_tag", "CVirtualDisk::umount removeDev failed"}));
  EXPECT_TRUE(logged("VolumeDeviceNotificator::drop"));
  EXPECT_TRUE(fakes_.image.released);
  EXPECT_FALSE(VirtualImageManager::isImageOpen());
  // The unmount writes both values back with all-zero data.
  EXPECT_EQ(fakes_.registry.value(kRecordKey, u"MountedVolumeID"), (FakeRegistry::Value{1, {0, 0}}));
  EXPECT_EQ(fakes_.registry.value(kRecordKey, u"MountedDrives"), (FakeRegistry::Value{7, {0, 0, 0, 0}}));
  // The privileges are turned off in the order they were turned on.
  EXPECT_EQ(fakes_.security.privilegeCalls, (Strings{"SeBackupPrivilege on", "SeRestorePrivilege on",
                                                     "SeBackupPrivilege off", "SeRestorePrivilege off"}));
  // A second start makes a new port, which shows the unmount stopped the first.
  ASSERT_TRUE(port_.start(nullptr));
  EXPECT_EQ(fakes_.ports.createdNames.size(), 2u) << "the port thread was stopped, so a start makes a new one";
}

struct EnumCase {
  const char* name;
  std::function<void(Fakes&, RecordingSink&)> script;
  // Passes nullptr instead of the count's address.
  bool nullOut;
  int32_t result;
  uint32_t count;  // 99: left untouched
  // (tag, image path) of each onEnumMounted event, in order.
  std::vector<std::pair<std::u16string, std::u16string>> fired;
};

// A null count or a failing sink still returns 0 and fires the event. A failed driver query
// returns 1, leaves the count and fires nothing.
const EnumCase kEnumCases[] = {
    {"NothingMounted", [](Fakes&, RecordingSink&) {}, false, 0, 0, {{u"", u""}}},
    {"ADiskMounted", [](Fakes& f, RecordingSink&) { f.holdADisk(); }, false, 0, 1, {{u"first_tag", u"earlier.vkb"}}},
    {"NullOutArgument", [](Fakes&, RecordingSink&) {}, true, 0, 99, {{u"", u""}}},
    {"DriverQueryFails", [](Fakes& f, RecordingSink&) { f.devices.classes.clear(); }, false, 1, 99, {}},
    {"FailingSink", [](Fakes&, RecordingSink& sink) { sink.result = HResult::Fail; }, false, 0, 0, {{u"", u""}}},
};

void PrintTo(const EnumCase& c, std::ostream* out) { *out << c.name; }

class EnumMountedTest : public CVirtualDiskTest, public ::testing::WithParamInterface<EnumCase> {};

TEST_P(EnumMountedTest, ResultCountAndEvent) {
  const EnumCase& c = GetParam();
  // Gets the fixture's sink so that a case can make it fail.
  c.script(fakes_, *sink_);
  uint32_t count = 99;
  EXPECT_EQ(disk_.enumMounted(c.nullOut ? nullptr : &count), c.result);
  EXPECT_EQ(count, c.count);
  std::vector<std::pair<std::u16string, std::u16string>> fired;
  for (const SinkCall& call : events("onEnumMounted")) fired.emplace_back(call.mountTag, call.imagePath);
  EXPECT_EQ(fired, c.fired);
  // One own line in every case, whatever the outcome.
  EXPECT_EQ(ownLines(), Lines{"TEST CVirtualDisk::enumMounted"});
}

INSTANTIATE_TEST_SUITE_P(Cases, EnumMountedTest, ::testing::ValuesIn(kEnumCases),
                         [](const ::testing::TestParamInfo<EnumCase>& each) { return each.param.name; });

// Two clients mounting at the same moment: one gets the disk, the other -9,
// and no image is left open without a disk.
TEST_F(CVirtualDiskTest, TwoMountsAtTheSameMomentGetOneDisk) {
  // Manual reset, so one set releases both waiting threads together.
  Event go(Event::Reset::Manual);
  // 99 marks a mount that never returned.
  std::atomic<int32_t> results[2] = {99, 99};
  Thread clients[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i].start([&, i] {
      // Each thread mounts through its own object, as separate clients would.
      CVirtualDisk own;
      go.wait(kBound);
      results[i] = own.mount(kImagePath, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    }));
  }
  go.set();
  for (Thread& client : clients) ASSERT_TRUE(client.waitFor(kBound * 3));
  std::vector<int32_t> sorted{results[0], results[1]};
  // Sorted because which thread wins is not fixed.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int32_t>{-9, 0}));
  EXPECT_EQ(sentRecords(records::CMD_CONNECT_DEVICE).size(), 1u);
  EXPECT_TRUE(diskHeld());
  // The refused mount never reached the image open.
  EXPECT_EQ(fakes_.image.count("init"), 1u) << "the refused mount opened nothing";
  EXPECT_TRUE(VirtualImageManager::isImageOpen());
}

// While a mount runs, another mount is turned away at once; enumeration goes on.
TEST_F(CVirtualDiskTest, AMountInProgressTurnsAwayOverlappingMounts) {
  // The fake image's open waits inside init until proceed is set, and signals entered when it
  // begins.
  fakes_.image.proceed = std::make_shared<Event>(Event::Reset::Manual);
  std::atomic<int32_t> first{99};
  Thread mounting;
  ASSERT_TRUE(mounting.start([&] {
    CVirtualDisk own;
    first = own.mount(kImagePath, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  }));
  ASSERT_TRUE(fakes_.image.entered.wait(kBound));

  // Turned away at once with -9 while the first mount is still inside its open.
  EXPECT_EQ(mount(), -9);
  uint32_t count = 99;
  // Enumeration is not blocked, and sees no disk because none has been created yet.
  EXPECT_EQ(disk_.enumMounted(&count), 0);
  EXPECT_EQ(count, 0u);

  // Lets the first mount finish its open and create the disk.
  fakes_.image.proceed->set();
  ASSERT_TRUE(mounting.waitFor(kBound * 3));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(diskHeld());
  EXPECT_TRUE(VirtualImageManager::isImageOpen());
  EXPECT_TRUE(sentRecords(records::CMD_DISCONNECT_DEVICE).empty());
  EXPECT_TRUE(logged("CVirtualDisk::mount another mount or unmount is in progress"));
}

// An image whose provider does not let go (a read that does not return)
// does not hold up the unmount: it lets the image go and does the rest, and
// the image is released when the read returns.
TEST_F(CVirtualDiskTest, AnImageThatAReadHoldsIsLetGoByTheUnmount) {
  fakes_.openImageBefore();
  auto inRead = std::make_shared<Event>(Event::Reset::Manual);
  auto release = std::make_shared<Event>(Event::Reset::Manual);
  // The read signals that it has started, then holds the image until release is set or kBound runs
  // out.
  fakes_.image.duringRead = [inRead, release] {
    inRead->set();
    release->wait(kBound);
  };
  Thread reader;
  ASSERT_TRUE(reader.start([] {
    std::vector<uint8_t> buffer(1 << 20);
    VirtualImageManager::read(buffer.data(), 0, static_cast<uint32_t>(buffer.size()));
  }));
  ASSERT_TRUE(inRead->wait(kBound));
  // Shortens the wait for the image lock to 10 ms and returns the old wait so it can be put back.
  const auto previousWait = VirtualImageManager::swapImageLockWait(std::chrono::milliseconds(10));

  // Succeeds although the read still holds the image.
  EXPECT_EQ(disk_.umount(u"first_tag"), 0);
  EXPECT_FALSE(VirtualImageManager::isImageOpen());
  EXPECT_FALSE(fakes_.image.released) << "the read still uses it";
  EXPECT_EQ(fakes_.registry.value(kRecordKey, u"MountedVolumeID"), (FakeRegistry::Value{1, {0, 0}}))
      << "the steps after the close ran";

  // Put back before the read is released, so later tests wait as usual.
  VirtualImageManager::swapImageLockWait(previousWait);
  release->set();
  ASSERT_TRUE(reader.waitFor(kBound));
  // Released only once the read returns.
  EXPECT_TRUE(fakes_.image.released);
  EXPECT_TRUE(logged("VirtualImageManager::closeImage image lock busy: the image is let go, to be released when "
                     "its call returns"));
}

// A mount refused at the access check leaves nothing that stops the next one.
TEST_F(CVirtualDiskTest, AMountAfterARefusedOneProceeds) {
  // The access check fails, so the first mount returns -15 after starting its port thread.
  fakes_.security.openError = 2;
  ASSERT_EQ(mount(), -15);
  fakes_.security.openError = 0;
  EXPECT_EQ(mount(), 0);
  // One port per mount, so the refused mount left no port thread that blocks the next restart.
  EXPECT_EQ(fakes_.ports.createdNames.size(), 2u) << "the port thread restarted by each";
  EXPECT_TRUE(diskHeld());
}

}  // namespace
