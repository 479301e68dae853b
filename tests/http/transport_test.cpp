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
