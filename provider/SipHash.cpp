/*
 * Computes the keyed 64-bit SipHash-2-4 of a message. State is seeded from the key's two
 * little-endian halves, and each whole 8-byte block is absorbed with two rounds. The tail forms
 * one last block, and four finishing rounds fold the four words into the result.
 */
#include "provider/SipHash.h"

#include <bit>

namespace vsimgpvd {
namespace {

uint64_t littleEndian64(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

uint64_t sipHash24(const SipKey& key, std::string_view message) {
  const uint64_t k0 = littleEndian64(key.data(), 8);
  const uint64_t k1 = littleEndian64(key.data() + 8, 8);
  State state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
              k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const size_t whole = message.size() - message.size() % 8;
  for (size_t at = 0; at < whole; at += 8) state.absorb(littleEndian64(bytes + at, 8));
  // Bytes past the last whole block fill the low end of the final word, and the length's low 8
  // bits fill the top byte. For example, 13 bytes give a 5-byte tail with 13 in the top byte, and
  // an empty message absorbs only a zero word.
  state.absorb(littleEndian64(bytes + whole, message.size() - whole) | static_cast<uint64_t>(message.size()) << 56);
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace vsimgpvd
