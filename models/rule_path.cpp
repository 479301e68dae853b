/*
 * Turns a rule's path pattern into a matcher object. CompilePathPattern picks the form by prefix:
 * "regex:" is compiled as given, "path-to-regex:" is first translated by PathToRegexText, and
 * anything else is compared literally.
 */
#include "models/rule_path.hpp"

#include <re2/re2.h>

namespace tolvu::models {
namespace {

class LiteralMatcher final : public PathMatcher {
 public:
  explicit LiteralMatcher(std::string literal) : literal_(std::move(literal)) {}
  bool Match(std::string_view path) const override {
    // CompilePathPattern strips one trailing slash from the pattern too, so "/a" and "/a/" match
    // each other. The size test keeps "/" whole.
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path == literal_;
  }

 private:
  std::string literal_;
};

class RegexMatcher final : public PathMatcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  // A partial match: the expression may hit anywhere in the path unless it carries its own
  // anchors, as PathToRegexText output does.
  bool Match(std::string_view path) const override { return RE2::PartialMatch(path, *re_); }

 private:
  std::unique_ptr<RE2> re_;
};

Result<std::shared_ptr<const PathMatcher>> CompileRegex(const std::string& expr) {
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, opt);
  // A bad expression is reported to the caller as an error; RE2's own logging is off.
  if (!re->ok()) return Fail(re->error());
  return std::shared_ptr<const PathMatcher>(std::make_shared<RegexMatcher>(std::move(re)));
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// Translates "/u/:id" to "^\/u\/([^/]+)$". A name followed by "+" or "*" may span slashes, as may
// a bare "*" or "**".
std::string PathToRegexText(std::string_view p) {
  std::string out = "^";
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == ':') {
      size_t j = i + 1;
      while (j < p.size() && IsNameChar(p[j])) ++j;
      if (j < p.size() && p[j] == '+') {
        out += "(.+)";
        ++j;
      } else if (j < p.size() && p[j] == '*') {
        out += "(.*)";
        ++j;
      } else {
        out += "([^/]+)";
      }
      i = j;
    } else if (c == '*') {
      out += ".*";
      i += (i + 1 < p.size() && p[i + 1] == '*') ? 2 : 1;
    } else {
      out += RE2::QuoteMeta(std::string_view(&p[i], 1));
      ++i;
    }
  }
  return out + "$";
}

Result<std::shared_ptr<const PathMatcher>> CompilePathPattern(std::string_view pattern) {
  if (pattern.size() > kMaxPathPatternBytes)
    return Failf("path pattern too long ({} bytes, max {})", pattern.size(), kMaxPathPatternBytes);
  if (pattern.starts_with("regex:")) {
    std::string_view rest = pattern.substr(6);
    if (rest.starts_with("/")) {
      // Removes the slash delimiters and whatever follows the last one: "/^a$/i" becomes "^a$". A
      // lone "/" stays.
      size_t last = rest.rfind('/');
      if (last > 0) rest = rest.substr(1, last - 1);
    }
    return CompileRegex(std::string(rest));
  }
  if (pattern.starts_with("path-to-regex:")) return CompileRegex(PathToRegexText(pattern.substr(14)));
  std::string literal(pattern);
  if (literal.size() > 1 && literal.back() == '/') literal.pop_back();
  return std::shared_ptr<const PathMatcher>(std::make_shared<LiteralMatcher>(std::move(literal)));
}

}  // namespace tolvu::models
