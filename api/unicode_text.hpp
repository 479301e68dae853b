#pragma once
// Code-point level text helpers (UTF-8): case mapping and white space, so
// non-ASCII text is never cut inside a character.

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvu::api {

// Decodes one code point at pos and advances; an invalid byte decodes as
// itself (value > 0x10FFFF marks it) so it can be copied back unchanged.
char32_t NextCodePoint(std::string_view s, size_t& pos, std::string_view* raw = nullptr);
void AppendCodePoint(std::string& out, char32_t cp);

char32_t ToLowerCodePoint(char32_t cp);
char32_t ToUpperCodePoint(char32_t cp);
bool IsUpperCodePoint(char32_t cp);
bool IsSpaceCodePoint(char32_t cp);

std::string Utf8Lower(std::string_view s);
std::string Utf8Upper(std::string_view s);

}  // namespace tolvu::api
