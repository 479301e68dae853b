#pragma once
// Identifiers and random tokens.

#include <array>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// Random (version 4) UUID text from the cryptographic random source, e.g.
// "3f2b8c1e-9d4a-4f6b-8e2c-1a2b3c4d5e6f". Ends the process when no random
// bytes can be had.
std::string NewId();

// Time-ordered (version 7) UUID text: 48-bit Unix milliseconds first, so ids
// made at least a millisecond apart sort as texts in creation order.
std::string NewTimeOrderedId();

// The text of an id held in place, for paths that only copy it on.
struct IdText {
  std::array<char, 36> chars;
  std::string_view view() const { return {chars.data(), chars.size()}; }
};
// Sixteen bytes as UUID text: two lower-case hex digits each, in order,
// dashes after the 4th, 6th, 8th and 10th byte.
IdText UuidChars(const std::array<unsigned char, 16>& b);
// NewTimeOrderedId without an allocation. The 12 bits after the version are
// the fraction of the millisecond (finer ordering), the rest one draw of a
// per-thread generator: speed and uniqueness, not secrecy.
IdText NewTimeOrderedIdText();

// `length` random bytes in standard base64 ("=" fill): 64 bytes give 88 characters.
Result<std::string> GenerateRandomToken(int length = 64);

}  // namespace tolvu
