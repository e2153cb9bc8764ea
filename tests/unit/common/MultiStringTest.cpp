/*
 * Checks the zero-separated list of UTF-16 strings: join writes each string with its zero and
 * closes the list with one more, split reads strings back until an empty one or the end of the
 * units, and the two undo each other. It also checks the reader that turns little-endian bytes
 * into code units.
 */
#include "common/MultiString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/WideString.h"

namespace {

using Strings = std::vector<std::u16string>;

}  // namespace

TEST(MultiString, JoinsEachStringWithItsZeroAndOneMore) {
  // An empty list still gets the closing zero, so the result is one unit long rather than empty.
  EXPECT_EQ(multi_string::join({}), std::u16string(1, u'\0'));
  EXPECT_EQ(multi_string::join({u"E:\\"}), std::u16string(u"E:\\\0\0", 5));
  EXPECT_EQ(multi_string::join({u"A", u"BC"}), std::u16string(u"A\0BC\0\0", 6));
}

TEST(MultiString, SplitsUpToTheEmptyStringOrTheEnd) {
  struct Case {
    std::u16string units;
    Strings expected;
  };
  // Two zeros with nothing before them read as an empty first string, so that list ends at once.
  const Case cases[] = {
      {std::u16string(), {}},
      {std::u16string(2, u'\0'), {}},
      {std::u16string(u"A\0BC\0\0", 6), {u"A", u"BC"}},
      {std::u16string(u"A\0\0B\0\0", 6), {u"A"}},    // nothing after the empty string counts
      {std::u16string(u"A\0BC", 4), {u"A", u"BC"}},  // cut short: the last string runs to the end
  };
  for (const Case& c : cases) EXPECT_EQ(multi_string::split(c.units), c.expected) << wide::toUtf8(c.units);
}

TEST(MultiString, SplitUndoesJoin) {
  const Strings lists[] = {{}, {u"/mnt/backup/"}, {u"E:\\", u"C:\\Mounts\\Backup\\", u"\u00e9t\u00e9"}};
  for (const Strings& list : lists) EXPECT_EQ(multi_string::split(multi_string::join(list)), list);
}

TEST(WideString, Utf16LeBytesAreReadAsCodeUnits) {
  const uint8_t bytes[] = {'A', 0, 0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 'x'};
  EXPECT_EQ(wide::fromUtf16Le(bytes, sizeof(bytes)), u"A\u00e9\U0001F600") << "an odd last byte is left out";
  EXPECT_EQ(wide::fromUtf16Le(bytes, 0), u"");
}
