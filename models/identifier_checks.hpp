#pragma once
// Checks of identifiers and domains taken from request paths.

#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::models {

// One to 64 bytes, none of them white space (tab, line feed, form feed,
// carriage return, space), "/", a backslash or NUL.
Status ValidateId(std::string_view id);
// One to 255 ASCII letters, digits, ".", "-" or "*", without "..".
Status ValidateDomain(std::string_view domain);

}  // namespace tolvu::models
