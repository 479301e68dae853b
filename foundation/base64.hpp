#pragma once
// Base64 of RFC 4648: standard ("+/", "=" fill) and URL-safe ("-_"), padded or raw.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

std::string Base64StdEncode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);     // padded
std::string Base64RawUrlEncode(std::string_view bytes);  // no padding
Result<std::string> Base64StdDecode(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);     // padded
Result<std::string> Base64RawUrlDecode(std::string_view text);  // no padding

}  // namespace tolvu
