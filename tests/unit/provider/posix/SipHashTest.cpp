// The keyed hash that names the index store's files, against the reference
// vectors of SipHash-2-4 (key 00 01 .. 0f, messages 00 01 .. of each length).
#include <gtest/gtest.h>

#include <string>

#include "provider/SipHash.h"

using vsimgpvd::sipHash24;
using vsimgpvd::SipKey;

TEST(SipHash, TheReferenceVectorsHold) {
  SipKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const auto message = [](size_t length) {
    std::string bytes;
    for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(i);
    return bytes;
  };
  EXPECT_EQ(sipHash24(key, message(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(key, message(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(sipHash24(key, message(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, AnotherKeyGivesAnotherValue) {
  SipKey key{};
  SipKey other{};
  other[15] = 1;
  EXPECT_NE(sipHash24(key, "index/1000/0"), sipHash24(other, "index/1000/0"));
}
