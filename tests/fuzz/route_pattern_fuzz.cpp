// Route patterns: any pattern compiles to an expression or to nothing, and a
// path it matches starts with the literal prefix the router checks first.
// Input: "<pattern>\n<path>".
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/router.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view("/") : in.substr(nl + 1);
  auto compiled = tolvu::api::CompileRoutePattern(pattern);
  if (!compiled.regex || !compiled.regex->ok()) return 0;
  if (re2::RE2::FullMatch(path, *compiled.regex) && !path.starts_with(compiled.literal_prefix)) __builtin_trap();
  if (compiled.exact && re2::RE2::FullMatch(pattern, *compiled.regex) == false && pattern.starts_with('/'))
    __builtin_trap();  // an all-literal pattern matches itself
  return 0;
}
