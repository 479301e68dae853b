/*
 * ASCII text helpers that work byte by byte, independent of the locale. The case-insensitive
 * functions all rest on the single-character AsciiLower, while Trim and Split copy no text and
 * return views.
 */
#include "foundation/strings.hpp"

namespace tolvu {

std::string_view Trim(std::string_view s) noexcept {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiLowerInPlace(std::string& s) noexcept {
  for (char& c : s) c = AsciiLower(c);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) noexcept {
  // The size check comes first because substr would cut a short `s` without complaint.
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

namespace {

// Apart from the rest, so that the common path needs no frame of its own.
[[gnu::noinline]] void AssignGrown(std::string& s, std::string_view v) { s.assign(v); }

}  // namespace

void AssignLonger(std::string& s, std::string_view v) {
  // Longer than the room, `v` cannot lie inside `s`.
  if (v.size() > s.capacity()) [[unlikely]] {
    AssignGrown(s, v);
    return;
  }
  // The room suffices, so the buffer stays where it is, and the new bytes are not zero-filled
  // first as resize would do.
  s.resize_and_overwrite(v.size(), [v](char* p, size_t) {
    MoveBytes(p, v.data(), v.size());
    return v.size();
  });
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // After a trailing separator `start` equals the size, where substr still gives an empty
      // view: "a," yields "a" and "".
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace tolvu
