#include "http/transport.hpp"

#include <gtest/gtest.h>

namespace tolvu::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"mOLVEX-sERVER", "Molvex-Server"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_request_id", "X_request_id"},  // "_" is a token byte but no word break
      {"-leading", "-Leading"},
      {"a--b", "A--B"},
      {"x-1abc", "X-1abc"},
      {"", ""},
      // Not a token: left exactly as given.
      {"bad header", "bad header"},
      {"with:colon", "with:colon"},
      {"\xc3\xbcmlaut", "\xc3\xbcmlaut"},
      {"tab\tname", "tab\tname"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Header, OperationsIgnoreTheSpelling) {
  Header h;
  h.Add("x-trace", "1");
  h.Add("X-TRACE", "2");
  h.Set("content-type", "text/plain");
  ASSERT_NE(h.Values("X-Trace"), nullptr);
  EXPECT_EQ(*h.Values("x-trace"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("X-Trace"), "1");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Values("missing"), nullptr);

  h.Set("X-Trace", "3");
  EXPECT_EQ(*h.Values("x-trace"), std::vector<std::string>{"3"});
  h.Del("x-TRACE");
  EXPECT_FALSE(h.Has("X-Trace"));
  h.Add("a-first", "");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-First", "Content-Type"}));
  // A present header with an empty value is still present.
  EXPECT_TRUE(h.Has("A-First"));
  EXPECT_EQ(h.Get("A-First"), "");

  // Any spelling, in any order, reaches one entry; names that are not tokens stay as written.
  Header o;
  o.Add("Zeta", "z");
  o.Add("alpha", "a");
  o.Add("Alpha", "b");
  o.Set("MIDDLE", "m");
  o.Add("middle", "n");
  o.Add("bad name", "x");
  o.Add("Bad Name", "y");
  o.Set("zeta", "z2");
  names.clear();
  for (const auto& [name, values] : o) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bad Name", "Middle", "Zeta", "bad name"}));
  EXPECT_EQ(*o.Values("ALPHA"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*o.Values("Middle"), (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(*o.Values("ZETA"), std::vector<std::string>{"z2"});
  EXPECT_EQ(o.Get("bad name"), "x");
  EXPECT_EQ(o.Get("Bad Name"), "y");
}

TEST(StringBodyReader, ReadsInPiecesAndCloses) {
  StringBodyReader r("hello world");
  char buf[4];
  std::string got;
  while (true) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");

  StringBodyReader closed("abc");
  closed.Close();
  auto n = closed.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tolvu::http
