#pragma once
// Path patterns of proxy rules: a literal path, "regex:" followed by an RE2
// expression (or /expression/flags, the flags ignored), or "path-to-regex:"
// followed by a route pattern (":name", ":name+", ":name*", "*", "**").
// Compiled once; the validator of stored rules uses the same compiler, so a
// pattern that would not compile is refused when the record is stored.
//
// Ownership: a matcher owns its compiled expression. Threads: a compiled
// matcher is read-only and may be used from any number of threads.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu::models {

inline constexpr size_t kMaxPathPatternBytes = 1024;

class PathMatcher {
 public:
  virtual ~PathMatcher() = default;
  virtual bool Match(std::string_view path) const = 0;
};

// Fails with "path pattern too long (N bytes, max 1024)" or the expression
// compiler's message.
Result<std::shared_ptr<const PathMatcher>> CompilePathPattern(std::string_view pattern);

// The anchored expression text for a route pattern (without its prefix).
std::string PathToRegexText(std::string_view pattern);

}  // namespace tolvu::models
