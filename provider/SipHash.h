#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vsimgpvd {

// SipHash-2-4: a keyed pseudorandom function of a message, 64 bits of it.
// Without the key nobody can tell what a message maps to.
using SipKey = std::array<uint8_t, 16>;
uint64_t sipHash24(const SipKey& key, std::string_view message);

}  // namespace vsimgpvd
