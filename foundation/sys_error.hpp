#pragma once
// Errors from failed system calls, worded the way the system prints them:
// "open /x: no such file or directory" (the errno text in lower case).

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// The errno text with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// Error "<what>: <errno text>", carrying the errno as its code.
Error SysError(std::string_view what, int err);

}  // namespace tolvu
