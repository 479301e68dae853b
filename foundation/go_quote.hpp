#pragma once
// Quoting of texts in messages ("%q"): double quotes, backslash escapes for
// quotes, backslashes and control characters, \xNN for invalid UTF-8 bytes,
// \u/\U for non-printable code points; printable UTF-8 is kept as it is.

#include <string>
#include <string_view>

namespace tolvu {

std::string GoQuote(std::string_view s);

}  // namespace tolvu
