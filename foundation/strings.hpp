#pragma once
// Small ASCII string helpers the whole code base shares: trimming, lower-case,
// case-insensitive comparison and splitting. Plain functions; the views they
// return point into their argument, which must outlive them. No threads.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tolvu {

// True for the C locale's white space: space, \t, \n, \v, \f, \r.
constexpr bool IsAsciiSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
std::string_view Trim(std::string_view s) noexcept;

// ASCII letters A-Z turned to a-z; every other byte (UTF-8 included) kept.
char AsciiLower(char c) noexcept;
std::string AsciiLower(std::string_view s);
void AsciiLowerInPlace(std::string& s) noexcept;

// Equal ignoring ASCII case (only A-Z and a-z are folded).
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) noexcept;

// `n` bytes from `from` to `to`, which may overlap. Most texts of a message
// are a few bytes: moved as two pieces that overlap, both read before either
// is stored, without a call (forced: in a long function the compiler would
// make it one).
[[gnu::always_inline]] inline void MoveBytes(char* to, const char* from, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0 && n < 4) {
    char first = from[0], mid = from[n / 2], last = from[n - 1];
    to[0] = first;
    to[n / 2] = mid;
    to[n - 1] = last;
  } else if (n > 16) {
    std::memmove(to, from, n);
  }
}

// AssignInPlace for a `v` longer than `s`.
void AssignLonger(std::string& s, std::string_view v);

// `s` made equal to `v` in the room it has (grown when too small): for the
// short strings a message's fields are, several times cheaper than assign's
// general replace. `v` may point into `s`. A `v` no longer than `s` (a
// reused field given the same value again, the common case) is moved here,
// without a call: the library's resize is one the compiler does not inline.
[[gnu::always_inline]] inline void AssignInPlace(std::string& s, std::string_view v) {
  if (v.size() > s.size()) {
    AssignLonger(s, v);
    return;
  }
  MoveBytes(s.data(), v.data(), v.size());
  s.erase(v.size());
}

// The parts between each `sep`, empty ones included: "a,,b" -> {"a", "", "b"},
// "" -> {""}.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace tolvu
