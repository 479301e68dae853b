/*
 * Decodes UTF-8 one code point at a time and maps case or tests for white space on the result.
 * Utf8Lower and Utf8Upper run the whole text through MapText, which decodes, maps and encodes
 * again, while bytes that are not valid UTF-8 are copied through untouched. ASCII is handled by
 * plain arithmetic; other letters go to the C library with a UTF-8 locale that is created once and
 * shared.
 */
#include "api/unicode_text.hpp"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace tolvu::api {
namespace {

// Lies above 0x10FFFF, so a marked byte can never equal a real code point: a stray 0xA0 byte
// decodes as 0x800000A0 and is not taken for a no-break space.
constexpr char32_t kInvalidMark = 0x80000000u;

// Null when the system has neither locale; the callers then leave non-ASCII letters as they are.
// Passing this handle to the "_l" functions keeps the results independent of the process-wide
// locale.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

template <typename F>
std::string MapText(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    std::string_view raw;
    char32_t cp = NextCodePoint(s, pos, &raw);
    if (cp & kInvalidMark)
      out.append(raw);
    else
      AppendCodePoint(out, f(cp));
  }
  return out;
}

}  // namespace

// The caller must make sure that pos is below s.size(). A broken sequence consumes just its first
// byte, so decoding resumes at the next byte and a valid character there is not lost.
char32_t NextCodePoint(std::string_view s, size_t& pos, std::string_view* raw) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  size_t start = pos;
  auto invalid = [&] {
    pos = start + 1;
    if (raw) *raw = s.substr(start, 1);
    return kInvalidMark | b0;
  };
  size_t n;
  char32_t cp;
  if (b0 < 0x80) {
    ++pos;
    if (raw) *raw = s.substr(start, 1);
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return invalid();
  }
  if (start + n > s.size()) return invalid();
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[start + i]);
    if ((b & 0xC0) != 0x80) return invalid();
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Smallest value that needs n bytes, indexed by n. It refuses overlong forms: C0 80 decodes to
  // 0, below the 0x80 that two bytes require. Surrogates are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  pos = start + n;
  if (raw) *raw = s.substr(start, n);
  return cp;
}

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t ToLowerCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), l)) : cp;
}

char32_t ToUpperCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  locale_t l = Utf8Locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), l)) : cp;
}

bool IsUpperCodePoint(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  locale_t l = Utf8Locale();
  return l && iswupper_l(static_cast<wint_t>(cp), l);
}

bool IsSpaceCodePoint(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string Utf8Lower(std::string_view s) { return MapText(s, ToLowerCodePoint); }
std::string Utf8Upper(std::string_view s) { return MapText(s, ToUpperCodePoint); }

}  // namespace tolvu::api
