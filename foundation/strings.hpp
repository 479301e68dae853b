#pragma once
// Small ASCII string helpers the whole code base shares: trimming, lower-case,
// case-insensitive comparison and splitting. Plain functions; the views they
// return point into their argument, which must outlive them. No threads.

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

// `s` made equal to `v` in the room it has (grown when too small): for the
// short strings a message's fields are, several times cheaper than assign's
// general replace. `v` may point into `s`.
inline void AssignInPlace(std::string& s, std::string_view v) {
  // The size from `v`, not the callback's: when the string grows, GCC 12's
  // library hands the callback the new capacity instead.
  s.resize_and_overwrite(v.size(), [v](char* p, size_t) {
    std::memmove(p, v.data(), v.size());
    return v.size();
  });
}

// The parts between each `sep`, empty ones included: "a,,b" -> {"a", "", "b"},
// "" -> {""}.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace tolvu
