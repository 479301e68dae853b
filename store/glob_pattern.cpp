/*
 * Turns a glob into an anchored RE2 expression and a literal key prefix. CompileGlob puts a
 * leading slash on the pattern if it lacks one and splits it at the slashes; BuildRegexBody then
 * translates the segments and ComputePrefix collects the literal ones before the first wildcard.
 * An error in any segment ends the compilation, and Match only reads the finished result.
 */
#include "store/glob_pattern.hpp"

#include <re2/re2.h>

#include "foundation/strings.hpp"

namespace tolvu::store {
namespace {

constexpr std::string_view kAnyDepth = "**";

// Has to cover each character that SegmentToRegex treats as a wildcard: one left out would land in
// the prefix as literal text, and scans by prefix would miss matching keys.
bool IsWildcardSegment(std::string_view s) {
  return s == kAnyDepth || s.find_first_of("*?[{") != std::string_view::npos;
}

Result<std::string> SegmentToRegex(std::string_view seg) {
  if (seg == "*") return std::string("[^/]+");
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    char c = seg[i];
    switch (c) {
      case '*':
        if (i + 1 < seg.size() && seg[i + 1] == '*') return Fail("invalid ** in segment");
        out += "[^/]+";
        break;
      case '?':
        out += "[^/]";
        break;
      case '[': {
        auto close = seg.find(']', i);
        if (close == std::string_view::npos) return Fail("unclosed bracket in pattern");
        out.append(seg.substr(i, close - i + 1));
        i = close;
        break;
      }
      case '{': {
        auto close = seg.find('}', i);
        if (close == std::string_view::npos) return Fail("unclosed brace in pattern");
        std::string_view inner = seg.substr(i + 1, close - i - 1);
        out += '(';
        size_t start = 0;
        bool first = true;
        while (true) {
          auto comma = inner.find(',', start);
          std::string_view alt =
              inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
          if (!first) out += '|';
          first = false;
          // Alternatives are trimmed and quoted, so "{a, b.c}" becomes "(a|b\.c)".
          out += RE2::QuoteMeta(Trim(alt));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
        out += ')';
        i = close;
        break;
      }
      case '$':
      case '(':
      case ')':
      case '+':
      case '.':
      case '^':
      case '|':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> BuildRegexBody(const std::vector<std::string>& segments) {
  std::string body;
  bool first = true;
  for (const auto& seg : segments) {
    // Drops the empty segment before the leading slash and those from doubled or trailing slashes,
    // so "/a//b/" compiles like "/a/b".
    if (seg.empty()) continue;
    if (seg == kAnyDepth) {
      body += first ? ".*" : "(/.*)?";
    } else {
      auto part = SegmentToRegex(seg);
      if (!part) return std::unexpected(part.error());
      if (!first) body += '/';
      body += *part;
    }
    first = false;
  }
  return body;
}

std::string ComputePrefix(const std::vector<std::string>& segments) {
  std::vector<std::string_view> literal;
  bool wildcard_follows = false;
  // Starts at 1 because segments[0] is the empty text before the leading slash.
  for (size_t i = 1; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    if (seg.empty()) continue;
    if (IsWildcardSegment(seg)) {
      wildcard_follows = seg != kAnyDepth;
      break;
    }
    literal.push_back(seg);
  }
  if (literal.empty()) return "/";
  std::string prefix;
  for (auto s : literal) {
    prefix += '/';
    prefix += s;
  }
  if (wildcard_follows) prefix += '/';
  return prefix;
}

}  // namespace

Result<GlobPattern> CompileGlob(std::string_view pattern) {
  if (pattern.empty()) return Fail("pattern cannot be empty");
  GlobPattern g;
  g.raw_ = pattern.front() == '/' ? std::string(pattern) : "/" + std::string(pattern);
  size_t start = 0;
  while (true) {
    auto slash = g.raw_.find('/', start);
    g.segments_.emplace_back(g.raw_.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto body = BuildRegexBody(g.segments_);
  if (!body) return std::unexpected(body.error());
  g.regex_text_ = "^/" + *body + "$";
  RE2::Options opts;
  // The error goes back in the result, so RE2 need not log it as well.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(g.regex_text_, opts);
  if (!re->ok()) return Failf("failed to compile pattern regex: {}", re->error());
  g.regex_ = std::move(re);
  g.prefix_ = ComputePrefix(g.segments_);
  return g;
}

bool GlobPattern::Match(std::string_view key) const {
  // A default-constructed pattern has no expression and matches nothing.
  if (!regex_) return false;
  if (key.empty()) return RE2::FullMatch("/", *regex_);
  if (key.front() != '/') {
    std::string k = "/" + std::string(key);
    return RE2::FullMatch(k, *regex_);
  }
  return RE2::FullMatch(key, *regex_);
}

}  // namespace tolvu::store
