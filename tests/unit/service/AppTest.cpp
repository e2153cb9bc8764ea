/*
 * Drives App::startup with start arguments parsed by OptionMap, with '-' marking an option, while
 * a fake module info and a fake registry stand in for the system ones for the fixture's lifetime.
 * The tests check that "-log" followed by a path opens the debug log and writes a version report,
 * that malformed or unusable arguments open no log, and that App::shutdown empties the
 * mounted-volume record and closes the log. Each test reads the log file back as raw bytes.
 */
#include "service/App.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/OptionMap.h"
#include "common/WideString.h"
#include "fakes/FakeModuleInfo.h"
#include "fakes/FakeRegistry.h"
#include "log/DebugLog.h"
#include "support/TempDir.h"
#include "sys/ScopedFake.h"

namespace {

// The line end the debug log writes, so expected text is built the way the log writes it.
const std::string kEnd = VK_TEXT_LINE_END;
// The registry key under which shutdown is expected to leave empty values.
const std::u16string kRecordKey = u"Software\\Velkara Software\\Velkara Backup";

class AppTest : public ::testing::Test {
 protected:
  AppTest() : moduleFake_(module_), registryFake_(registry_) { module_.setVersions(0x00010000, 0x00000001, 0, 2); }
  // The debug log is reached through free functions, not through the fixture, so a log a test
  // leaves open would outlive it unless closed here.
  void TearDown() override { closeDebugLog(); }

  // Starts the service with these start arguments.
  void startup(const std::vector<std::u16string>& arguments) { App::startup(OptionMap(arguments, u'-', 0)); }
  // The log path lies in the test's own temporary directory, so a file found there can only come
  // from this test.
  std::u16string logPath() const { return dir_.file(u"service.log"); }
  // Bytes are read unchanged, so line ends stay as the log wrote them and must be matched with
  // kEnd.
  std::string logText() const { return readFileBytes(std::filesystem::path(logPath())); }

  TempDir dir_;
  FakeModuleInfo module_;
  // Declared after module_, so the fake it installs already exists and is uninstalled before
  // module_ is destroyed.
  sys::ScopedFake<sys::ModuleInfo> moduleFake_;
  FakeRegistry registry_;
  sys::ScopedFake<sys::Registry> registryFake_;
};

}  // namespace

// The expected text opens with the empty line the log writes on opening, followed by a [VERSION
// INFO] block naming the fake module's path.
TEST_F(AppTest, TheLogOptionOpensTheLogWithTheVersionReport) {
  startup({u"-log", logPath()});
  ASSERT_TRUE(debugLogIsOpen());
  closeDebugLog();
  EXPECT_EQ(logText(), kEnd + "[VERSION INFO]" + kEnd + "\t exe_name=" + wide::toUtf8(module_.path) + kEnd +
                           "\t\t file_ver=1.0.0.1" + kEnd + "\t\t product_ver=0.0.0.2" + kEnd + "[VERSION INFO]" +
                           kEnd);
}

TEST_F(AppTest, StartArgumentsThatGiveTheLogNoPathOpenNone) {
  const std::u16string missingDirectory = dir_.file(u"missing/service.log");
  // Every case must leave the log closed and the file uncreated.
  const std::vector<std::vector<std::u16string>> cases = {
      {},
      {u"-log"},                    // no value
      {u"-log", u"-other"},         // the next word is an option
      {u"-log=" + logPath()},       // one word: an option of that whole name
      {u"-log", missingDirectory},  // cannot be opened
      {u"-Log", logPath()},         // options are case-sensitive
  };
  for (const std::vector<std::u16string>& arguments : cases) {
    // Labels each case by its first word, or "none" for the empty list.
    SCOPED_TRACE(arguments.empty() ? std::string("none") : wide::toUtf8(arguments.front()));
    startup(arguments);
    EXPECT_FALSE(debugLogIsOpen());
    // Checks that no file was created at all, not just that the log is closed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(logPath())));
  }
}

TEST_F(AppTest, ShutdownEmptiesTheRecordAndEndsTheLogWithItsLastLine) {
  startup({u"-log", logPath()});
  ASSERT_TRUE(debugLogIsOpen());
  App::shutdown();
  EXPECT_FALSE(debugLogIsOpen());

  const std::string text = logText();
  const std::string last = "App::shutdown OK" + kEnd;
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
  // The drop must be logged before the notificator thread reports that it has shut down.
  const size_t dropped = text.find("VolumeDeviceNotificator::drop" + kEnd);
  const size_t probesEnded = text.find("VolumeDeviceNotificatorThread::shutdown OK" + kEnd);
  EXPECT_NE(dropped, std::string::npos) << text;
  EXPECT_NE(probesEnded, std::string::npos) << text;
  EXPECT_LT(dropped, probesEnded) << text;
  // An emptied REG_SZ holds two zero bytes (one UTF-16 terminator); the emptied REG_MULTI_SZ holds
  // four (two terminators).
  EXPECT_EQ(registry_.value(kRecordKey, u"MountedVolumeID"), (FakeRegistry::Value{sys::Registry::REG_SZ, {0, 0}}));
  EXPECT_EQ(registry_.value(kRecordKey, u"MountedDeviceName"), (FakeRegistry::Value{sys::Registry::REG_SZ, {0, 0}}));
  EXPECT_EQ(registry_.value(kRecordKey, u"MountedDrives"),
            (FakeRegistry::Value{sys::Registry::REG_MULTI_SZ, {0, 0, 0, 0}}));
}
