#pragma once
// Eight bytes at a time, for scans that skip long runs of ordinary text. Each
// test is nonzero when some byte of the word matches; it may also flag a
// neighbour of a match, so use it only to decide whether to look byte by byte.

#include <bit>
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

// Sixteen bytes tested at once: the compiler's vectors, which the target's
// vector unit runs as a few instructions for all sixteen. A test's answer
// has every bit of a byte that matches set, none of one that does not.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Marks16 = signed char __attribute__((vector_size(16)));

inline Bytes16 Load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

inline bool AnyMarked(Marks16 marks) {
  uint64_t half[2];
  std::memcpy(half, &marks, 16);
  return (half[0] | half[1]) != 0;
}

// The place of the first marked byte; 16 when none is.
inline size_t FirstMarked(Marks16 marks) {
  uint64_t half[2];
  std::memcpy(half, &marks, 16);
  if (half[0] != 0) return static_cast<size_t>(std::countr_zero(half[0]) / 8);
  if (half[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(half[1]) / 8);
  return 16;
}

// Whether `s` holds any of the bytes `kBytes`: sixteen at a time, the last
// sixteen overlapping those before; a text of four to sixteen as two pieces
// that overlap, in one vector; a shorter one byte by byte.
template <unsigned char... kBytes>
inline bool HasAnyByteOf(std::string_view s) {
  auto marked = [](Bytes16 v) { return AnyMarked(((v == kBytes) | ...)); };
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 16) {
    for (size_t i = 0; n - i > 16; i += 16)
      if (marked(Load16(p + i))) return true;
    return marked(Load16(p + n - 16));
  }
  uint64_t half[2];
  if (n >= 8) {
    std::memcpy(&half[0], p, 8);
    std::memcpy(&half[1], p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    half[0] = half[1] = head | static_cast<uint64_t>(tail) << 32;
  } else {
    for (size_t i = 0; i < n; ++i)
      if (((static_cast<unsigned char>(p[i]) == kBytes) || ...)) return true;
    return false;
  }
  Bytes16 v;
  std::memcpy(&v, half, 16);
  return marked(v);
}

// Equal texts, for the short ones (names, hosts, addresses) compared per
// request: up to sixteen bytes in two overlapping word reads each, no call
// (forced: left to itself the compiler makes it one, and a compare with a
// constant loses its folding).
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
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
