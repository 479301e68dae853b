/*
 * The entry's text helpers are called directly here, with no server or connection, and held
 * against tables of input and expected output. They cover host names, header limits, the choice of
 * client address, redirect locations and request targets. The tests share no state and can run in
 * any order. Where two helpers must agree, as SplitTarget with TargetPath and TargetQuery, one is
 * checked against the other instead of against fixed text.
 */
#include "proxy/entry_checks.hpp"

#include <gtest/gtest.h>

namespace tolvu::proxy {
namespace {

// Only the case of letters changes: a port and the brackets of an IPv6 address stay in the result.
TEST(NormalizeHost, AcceptsNamesAndAddressesLowerCased) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"a.b:8080", "a.b:8080"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:DB8::1]", "[2001:db8::1]"},
      {"under_score.test", "under_score.test"},
      {"AZ.za.Mixed-Case09.TEST:81", "az.za.mixed-case09.test:81"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeHost(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(NormalizeHost, RefusesEverythingElse) {
  // The string with a zero byte is built with its length, since a plain literal would end at that
  // byte and test only "a". Port 99999 is all digits but above 65535.
  for (std::string bad :
       std::vector<std::string>{"", "a b", "a\tb", std::string("a\0b", 3), "a\x01", "a/b", "a:", "a:99999", "a:8o",
                                "[::1", "[nothost]", "[::1]x", ":80", "a@b", "a%2f", "a:1:2", "*.a.b"}) {
    EXPECT_FALSE(NormalizeHost(bad)) << bad;
  }
}

// The two functions differ on text with several colons and no closed brackets. StripPort returns
// it whole, while AddressWithoutPort cuts at the last colon, so "::1" becomes ":" and "a:b:c"
// becomes "a:b". The latter therefore suits only addresses that carry a port or brackets.
TEST(StripPort, Forms) {
  struct Case {
    std::string in, host, address;  // StripPort's, AddressWithoutPort's
  } cases[] = {
      {"a.b:80", "a.b", "a.b"},
      {"a.b", "a.b", "a.b"},
      {"[::1]:80", "::1", "::1"},
      {"[::1]", "::1", "::1"},
      {"::1", "::1", ":"},
      {"127.0.0.1:54321", "127.0.0.1", "127.0.0.1"},
      {"a.b:", "a.b", "a.b"},
      {":80", "", ""},
      {":", "", ""},
      {"", "", ""},
      {"a:b:c", "a:b:c", "a:b"},
      {"[::1", "[::1", "[:"},
      {"x.test:8080:", "x.test:8080:", "x.test:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripPort(c.in), c.host) << c.in;
    EXPECT_EQ(AddressWithoutPort(c.in), c.address) << c.in;
  }
}

TEST(CheckHeaderLimits, CountValueAndTotal) {
  http::Header ok;
  // Exactly 500 fields still pass; the copy below adds one more to cross the limit.
  for (int i = 0; i < 500; ++i) ok.Add("X-H" + std::to_string(i), "v");
  EXPECT_TRUE(CheckHeaderLimits(ok, kEntryHeaderTotal));

  http::Header many = ok;
  many.Add("X-One-More", "v");
  auto st = CheckHeaderLimits(many, kEntryHeaderTotal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "header count exceeds 500 limit");

  // Several values of one name count one by one.
  http::Header repeated;
  for (int i = 0; i < 501; ++i) repeated.Add("X-Same", "v");
  EXPECT_FALSE(CheckHeaderLimits(repeated, kEntryHeaderTotal));

  http::Header big;
  // The name counts towards the limit along with the value: "X-Big" is 5 bytes, so 32763 more make
  // 32768, which is still allowed. One byte more is refused.
  big.Add("X-Big", std::string(32768 - 5, 'a'));
  EXPECT_TRUE(CheckHeaderLimits(big, kEntryHeaderTotal));
  // Set replaces the earlier value, so a single long field remains under test.
  big.Set("X-Big", std::string(32768 - 4, 'a'));
  st = CheckHeaderLimits(big, kEntryHeaderTotal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "header \"X-Big\" exceeds 32768 byte limit");

  // Each field is below the limit for one field, but the values alone add up to 70000 bytes, above
  // 65536. The same header passes with 131072, as the total is the caller's to choose.
  http::Header total;
  total.Add("X-A", std::string(30000, 'a'));
  total.Add("X-B", std::string(30000, 'b'));
  total.Add("X-C", std::string(10000, 'c'));
  st = CheckHeaderLimits(total, kEntryHeaderTotal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "total header size exceeds 65536 byte limit");
  EXPECT_TRUE(CheckHeaderLimits(total, 131072));
}

TEST(DecideClientAddress, Table) {
  // The remote address carries a port, the two results do not. An empty xff stands for a request
  // without the header.
  struct Case {
    std::string remote, xff, connection, client;
  } cases[] = {
      // A public peer is the client whatever the header says.
      {"198.51.100.4:1000", "127.0.0.1", "198.51.100.4", "198.51.100.4"},
      // A proxy on a private address: the first untrusted hop from the right.
      {"10.0.0.2:1000", "203.0.113.7, 10.0.0.1", "10.0.0.2", "203.0.113.7"},
      {"10.0.0.2:1000", "198.51.100.1, 203.0.113.7, 192.168.1.1", "10.0.0.2", "203.0.113.7"},
      // All trusted: the left-most entry.
      {"127.0.0.1:1000", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:1000", "10.1.1.1, 172.16.0.9", "127.0.0.1", "10.1.1.1"},
      // No header: the connection's own address.
      {"10.0.0.2:1000", "", "10.0.0.2", "10.0.0.2"},
      {"[::1]:5555", "", "::1", "::1"},
      {"[fd00::5]:1", "2001:db8::9", "fd00::5", "2001:db8::9"},
      // Mapped addresses are unmapped once, on the peer and in the header.
      {"[::ffff:10.0.0.3]:99", "::ffff:203.0.113.8", "10.0.0.3", "203.0.113.8"},
      {"[::ffff:198.51.100.1]:99", "", "198.51.100.1", "198.51.100.1"},
      // 172.32/12 is not private.
      {"172.32.0.1:1", "203.0.113.1", "172.32.0.1", "172.32.0.1"},
      // Blanks around entries and empty entries are passed over.
      {"10.0.0.2:1", " , 203.0.113.7 ,, ", "10.0.0.2", "203.0.113.7"},
      {"10.0.0.2:1", ",,", "10.0.0.2", "10.0.0.2"},
      {"10.0.0.2:1", "\t10.0.0.9 , ", "10.0.0.2", "10.0.0.9"},
      {"10.0.0.2:1", "10.0.0.5, 203.0.113.9, 10.0.0.1", "10.0.0.2", "203.0.113.9"},
      // An entry that is no address is not a trusted hop.
      {"10.0.0.2:1", "unknown, 10.0.0.1", "10.0.0.2", "unknown"},
  };
  for (const auto& c : cases) {
    auto a = DecideClientAddress(c.remote, c.xff);
    EXPECT_EQ(a.connection, c.connection) << c.remote << " / " << c.xff;
    EXPECT_EQ(a.client, c.client) << c.remote << " / " << c.xff;
  }
}

TEST(EntryTexts, AltSvcLocationAndTokens) {
  EXPECT_EQ(AltSvcValue(443), "h2=\":443\"; ma=86400; persist=1, h3=\":443\"; ma=86400; persist=1");
  // The port of the Host is dropped, and the HTTPS port is written only when it is not 443.
  EXPECT_EQ(HttpsLocation("h:8080", 443, "/a?b=1"), "https://h/a?b=1");
  EXPECT_EQ(HttpsLocation("h:8080", 8443, "/a?b=1"), "https://h:8443/a?b=1");
  EXPECT_EQ(HttpsLocation("[::1]:80", 8443, "/"), "https://[::1]:8443/");
  // A target in absolute form loses its scheme and host first, or the location would hold them
  // twice.
  EXPECT_EQ(HttpsLocation("h", 443, "http://h/x?y"), "https://h/x?y");
  EXPECT_TRUE(IsValidAcmeToken("abc_DEF-123"));
  // Dots, slashes and percent signs are refused, so a token cannot carry a path, plain or encoded.
  for (std::string bad : {"", "a.b", "../x", "a/b", "a%20"}) EXPECT_FALSE(IsValidAcmeToken(bad)) << bad;
  EXPECT_EQ(TargetPath("/a/b?c=1"), "/a/b");
  EXPECT_EQ(TargetQuery("/a/b?c=1"), "c=1");
  // One look for the '?' gives what the two looks give, in every form of target.
  const std::string acme(kAcmePrefix);
  const std::vector<std::string> targets = {"",
                                            "/",
                                            "/a/b",
                                            "/a/b?c=1",
                                            "/?",
                                            "/a?b?c",
                                            "?x",
                                            "*",
                                            "http://h",
                                            "http://h/x?y=1",
                                            "http://h?x",
                                            "https://h:8443/p/q?r",
                                            "h/x?y",
                                            acme,
                                            acme + "tok?x=1",
                                            acme.substr(0, 27),
                                            "http://h" + acme + "tok",
                                            "http://h/x?" + acme,
                                            "/x" + acme,
                                            "//" + acme.substr(1)};
  // The prefix must open the path itself: in the query, or after "/x" or a doubled slash, it does
  // not make an ACME target.
  for (const std::string& t : targets) {
    TargetParts p = SplitTarget(t);
    EXPECT_EQ(p.path, TargetPath(t)) << t;
    EXPECT_EQ(p.query, TargetQuery(t)) << t;
    EXPECT_EQ(IsAcmeTarget(t), TargetPath(t).starts_with(kAcmePrefix)) << t;
  }
  EXPECT_TRUE(IsAcmeTarget(acme + "tok?x=1"));
  EXPECT_TRUE(IsAcmeTarget("http://h" + acme + "tok"));
  EXPECT_FALSE(IsAcmeTarget("http://h/x?" + acme));
  // A complete escape is decoded, while the cut-off "%2" at the end stays as it is instead of
  // failing.
  EXPECT_EQ(DecodePath("/a%20b%2"), "/a b%2");
  // An empty message means that the status does not stop the site from being served.
  EXPECT_EQ(InactiveMessage("active", "h"), "");
  EXPECT_NE(InactiveMessage("inactive_for_legal_reasons", "h").find("website h has been"), std::string::npos);
}

}  // namespace
}  // namespace tolvu::proxy
