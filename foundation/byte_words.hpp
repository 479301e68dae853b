#pragma once
// Eight bytes at a time, for scans that skip long runs of ordinary text. Each
// test is nonzero when some byte of the word matches; it may also flag a
// neighbour of a match, so use it only to decide whether to look byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvu {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Some byte is below n (n at most 0x80).
constexpr uint64_t WordHasByteBelow(uint64_t v, unsigned char n) { return (v - n * kByteOnes) & ~v & kByteHighs; }

// Some byte equals c.
constexpr uint64_t WordHasByte(uint64_t v, unsigned char c) { return WordHasByteBelow(v ^ (c * kByteOnes), 1); }

// The high bit of each byte in [lo, hi] (hi below 0x80), bytes of 0x80 and
// up left out. Exact per byte, unlike the tests above: no carry crosses
// into the next byte.
constexpr uint64_t WordBytesIn(uint64_t v, unsigned char lo, unsigned char hi) {
  uint64_t low7 = v & ~kByteHighs;
  uint64_t at_least_lo = low7 + (0x80 - lo) * kByteOnes;
  uint64_t above_hi = low7 + (0x7f - hi) * kByteOnes;
  return at_least_lo & ~above_hi & ~v & kByteHighs;
}

// Some byte is 0x80 or more.
constexpr uint64_t WordHasHighByte(uint64_t v) { return v & kByteHighs; }

// The first offset from `at` whose word of eight fails `plain`, or the last
// offset with fewer than eight bytes left: the caller goes on byte by byte.
template <class Plain>
size_t SkipPlainWords(const unsigned char* bytes, size_t at, size_t size, Plain plain) {
  for (uint64_t word; at + 8 <= size; at += 8) {
    std::memcpy(&word, bytes + at, 8);
    if (!plain(word)) break;
  }
  return at;
}

// Equal texts, for the short ones (names, hosts, addresses) compared per
// request: up to sixteen bytes in two overlapping word reads each, no call.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8 && n <= 16) {
    uint64_t x0, y0, x1, y1;
    std::memcpy(&x0, x, 8);
    std::memcpy(&y0, y, 8);
    std::memcpy(&x1, x + n - 8, 8);
    std::memcpy(&y1, y + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, x, 4);
    std::memcpy(&y0, y, 4);
    std::memcpy(&x1, x + n - 4, 4);
    std::memcpy(&y1, y + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  return std::memcmp(x, y, n) == 0;
}

}  // namespace tolvu
