/*
 * Table-driven checks of CompileGlob: which keys a pattern matches, which prefix it reports, what
 * regex text it is turned into and which message a refusal carries. Each test walks its own table
 * and puts the pattern in the failure output, so a new case is one more row. The tests share no
 * state.
 */
#include "store/glob_pattern.hpp"

#include <gtest/gtest.h>

namespace tolvu::store {
namespace {

struct GlobCase {
  const char* pattern;
  std::vector<const char*> match;
  std::vector<const char*> no_match;
  const char* prefix;  // nullptr: not checked
};

TEST(GlobPatternTest, MatchesAndPrefixes) {
  const std::vector<GlobCase> cases = {
      {"proxies/*", {"/proxies/a", "proxies/a"}, {"/proxies", "/proxies/", "/proxies/a/b"}, "/proxies/"},
      {"/a*b", {"/axb", "/axyb"}, {"/ab", "/a/b"}, "/"},
      {"/a?c", {"/abc"}, {"/ac", "/a/c", "/abbc"}, "/"},
      {"/a/**", {"/a", "/a/b", "/a/b/c"}, {"/ab", "/b/a"}, "/a"},
      {"/**/x", {"/a/x", "/a/b/x"}, {"/x", "/a/y"}, "/"},
      {"/a/**/b", {"/a/b", "/a/x/y/b"}, {"/a/bb", "/b"}, "/a"},
      {"/{x, y}/z", {"/x/z", "/y/z"}, {"/ x/z", "/xy/z", "/z/z"}, "/"},
      {"/[ab]c", {"/ac", "/bc"}, {"/cc", "/abc"}, "/"},
      {"/[^a]c", {"/bc"}, {"/ac"}, "/"},
      {"/a(b)", {"/a(b)"}, {"/ab"}, "/a(b)"},
      {"/a.b", {"/a.b"}, {"/axb"}, "/a.b"},
      {"/a+b|c$", {"/a+b|c$"}, {"/aab", "/c"}, nullptr},
      {"/", {"/", ""}, {"/a"}, "/"},
      {"/a/", {"/a"}, {"/a/b"}, "/a"},
      {"/a//b", {"/a/b"}, {"/a//b", "/ab"}, "/a/b"},
      {"/a/b", {"/a/b"}, {"/a/b/c", "/a"}, "/a/b"},
      {"/**", {"/", "/a", "/a/b/c"}, {}, "/"},
      {"/serverlets/*/instances/*", {"/serverlets/s1/instances/i1"}, {"/serverlets/s1/instances"}, "/serverlets/"},
      {"/a/b/x*", {"/a/b/xy"}, {"/a/b/x"}, "/a/b/"},
      {"/{a.b,c}", {"/a.b", "/c"}, {"/axb"}, "/"},
      {"/x]y}", {"/x]y}"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto g = CompileGlob(c.pattern);
    // A pattern that does not compile ends the whole test here, as there is nothing to match with;
    // wrong matches below let the remaining rows run.
    ASSERT_TRUE(g.has_value()) << g.error().message();
    for (auto k : c.match) EXPECT_TRUE(g->Match(k)) << "should match " << k;
    for (auto k : c.no_match) EXPECT_FALSE(g->Match(k)) << "should not match " << k;
    if (c.prefix) {
      EXPECT_EQ(g->GetPrefix(), c.prefix);
    }
  }
}

TEST(GlobPatternTest, RegexText) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/proxies/*", "^/proxies/[^/]+$"},
      {"/serverlets/*/instances/*", "^/serverlets/[^/]+/instances/[^/]+$"},
      {"/**", "^/.*$"},
      {"/a/**", "^/a(/.*)?$"},
      {"/**/x", "^/.*/x$"},
      {"/", "^/$"},
  };
  for (auto [p, re] : cases) {
    auto g = CompileGlob(p);
    ASSERT_TRUE(g.has_value()) << p;
    EXPECT_EQ(g->regex_text(), re) << p;
  }
}

TEST(GlobPatternTest, Errors) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"", "pattern cannot be empty"},        {"/a**", "invalid ** in segment"},
      {"/**b", "invalid ** in segment"},      {"/[ab", "unclosed bracket in pattern"},
      {"/{a,b", "unclosed brace in pattern"},
  };
  for (auto [p, msg] : cases) {
    auto g = CompileGlob(p);
    ASSERT_FALSE(g.has_value()) << p;
    EXPECT_EQ(g.error().message(), msg) << p;
  }
  // The brackets are closed, so this one fails at the later regex step; just the start of its
  // message is compared.
  auto bad = CompileGlob("/[z-a]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to compile pattern regex: ")) << bad.error().message();
}

}  // namespace
}  // namespace tolvu::store
