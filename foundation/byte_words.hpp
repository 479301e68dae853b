#pragma once
// Eight bytes at a time, for scans that skip long runs of ordinary text. Each
// test is nonzero when some byte of the word matches; it may also flag a
// neighbour of a match, so use it only to decide whether to look byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tolvu {

inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kByteHighs = 0x8080808080808080ULL;

// Some byte is below n (n at most 0x80).
constexpr uint64_t WordHasByteBelow(uint64_t v, unsigned char n) { return (v - n * kByteOnes) & ~v & kByteHighs; }

// Some byte equals c.
constexpr uint64_t WordHasByte(uint64_t v, unsigned char c) { return WordHasByteBelow(v ^ (c * kByteOnes), 1); }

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

}  // namespace tolvu
