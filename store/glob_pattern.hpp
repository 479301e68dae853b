#pragma once
// Glob patterns over "/"-path keys: "*" one segment (or one or more non-"/"
// characters inside a segment), "**" any depth, "?", "[...]" classes and
// "{a,b}" alternatives. A pattern compiles once to an anchored RE2 expression
// plus the literal prefix every matching key starts with, which lets scans read
// only the part of the key space that can match.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace re2 {
class RE2;
}

namespace tolvu::store {

class GlobPattern {
 public:
  // Empty key is "/", a key without a leading "/" gets one.
  bool Match(std::string_view key) const;
  const std::string& GetPrefix() const { return prefix_; }
  const std::string& raw() const { return raw_; }
  const std::vector<std::string>& segments() const { return segments_; }
  // The anchored expression text ("^/proxies/[^/]+$").
  const std::string& regex_text() const { return regex_text_; }

 private:
  friend Result<GlobPattern> CompileGlob(std::string_view pattern);
  std::string raw_;
  std::vector<std::string> segments_;
  std::string prefix_;
  std::string regex_text_;
  std::shared_ptr<const re2::RE2> regex_;
};

// Errors: "pattern cannot be empty", "invalid ** in segment", "unclosed bracket
// in pattern", "unclosed brace in pattern", "failed to compile pattern regex: ...".
Result<GlobPattern> CompileGlob(std::string_view pattern);

}  // namespace tolvu::store
