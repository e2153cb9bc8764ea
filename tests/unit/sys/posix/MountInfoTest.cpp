// Reading /proc/self/mountinfo lines: optional fields skipped, octal escapes
// decoded, FUSE's mounts known by type and source.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sys/posix/MountInfo.h"

using sys::posix::MountInfoEntry;
using sys::posix::parseMountInfoLine;

// The second case has two optional fields before the "-", which parsing skips; the mount options
// after the source are not kept. The third has \040 escapes, decoded to spaces in both the root
// and the mount point.
TEST(MountInfo, ALineGivesItsDeviceRootPointTypeAndSource) {
  struct Case {
    const char* name;
    const char* line;
    MountInfoEntry expected;
  };
  const Case cases[] = {
      {"no optional fields",
       "36 35 7:1 / /run/v/0/DATA rw,nosuid,nodev - ext4 /dev/loop0p1 rw",
       {"7:1", "/", "/run/v/0/DATA", "ext4", "/dev/loop0p1"}},
      {"optional fields",
       "36 35 0:41 / /mnt rw shared:1 master:2 - fuse.ext4 /dev/loop0p1 rw,user_id=1000",
       {"0:41", "/", "/mnt", "fuse.ext4", "/dev/loop0p1"}},
      {"escaped blanks",
       "36 35 7:1 /sub\\040dir /run/v/0/MY\\040DISK rw - vfat /dev/loop0p2 rw",
       {"7:1", "/sub dir", "/run/v/0/MY DISK", "vfat", "/dev/loop0p2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is a valid line, so an empty result fails the case before its fields are read.
    const std::optional<MountInfoEntry> entry = parseMountInfoLine(c.line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->deviceNumber, c.expected.deviceNumber);
    EXPECT_EQ(entry->root, c.expected.root);
    EXPECT_EQ(entry->point, c.expected.point);
    EXPECT_EQ(entry->type, c.expected.type);
    EXPECT_EQ(entry->source, c.expected.source);
  }
}

TEST(MountInfo, ALineWithoutItsSeparatorOrFieldsIsNone) {
  // The cases are an empty line, a line with no "-" separator, a separator with nothing after it,
  // and a line that stops after the device number; each gives no entry.
  for (const char* line : {"", "36 35 7:1 / /mnt rw ext4 /dev/loop0p1 rw", "36 35 7:1 / /mnt rw -", "36 35 7:1"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseMountInfoLine(line).has_value());
  }
}
