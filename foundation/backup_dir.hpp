#pragma once

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

// Replaces $NAME and ${NAME} with the environment variable's value (empty when
// unset). Only the environment is read: nothing is run, no other shell syntax.
std::string ExpandEnv(std::string_view s);

// Name (not path) of the subdirectory of `dir` with the newest modification
// time; `dir` may hold $NAME/${NAME}. Plain files are ignored; equal times are
// decided by the greater name.
Result<std::string> FindLatestBackupDir(std::string_view dir);

}  // namespace tolvu
