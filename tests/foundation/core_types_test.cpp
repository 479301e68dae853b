// Time, JSON writer, base64, duration text and the subprocess runner.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "foundation/base64.hpp"
#include "foundation/duration.hpp"
#include "foundation/json.hpp"
#include "foundation/subprocess.hpp"
#include "foundation/time.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using test::ScopedTz;

TEST(Time, ZeroTimeWritesYearOneInUtc) {
  ScopedTz tz("Europe/Berlin");
  Time t;
  EXPECT_TRUE(t.IsZero());
  EXPECT_EQ(t.ToRfc3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, Rfc3339WithFractionAndLocalOffset) {
  ScopedTz tz("America/New_York");
  Time t = Time::FromUnix(1700000000, 120000000);
  EXPECT_EQ(t.ToRfc3339Nano(), "2023-11-14T17:13:20.12-05:00");
  EXPECT_EQ(t.ToRfc3339(), "2023-11-14T17:13:20-05:00");
  EXPECT_EQ(t.ToRfc3339NanoUtc(), "2023-11-14T22:13:20.12Z");
  auto back = Time::ParseRfc3339(t.ToRfc3339Nano());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(Time, UtcZoneWritesZ) {
  ScopedTz tz("UTC");
  EXPECT_EQ(Time::FromUnix(0, 1).ToRfc3339Nano(), "1970-01-01T00:00:00.000000001Z");
}

TEST(Time, ParseRejectsMalformed) {
  for (const char* bad : {"", "2023-11-14", "2023-11-14T17:13:20", "2023-02-30T00:00:00Z", "2023-11-14T25:00:00Z",
                          "2023-11-14T17:13:20.Z", "2023-11-14T17:13:20+0500", "2023-11-14T17:13:20Zjunk"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad)) << bad;
  }
  auto t = Time::ParseRfc3339("2024-02-29T23:59:59.999999999+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 1709247599);
  EXPECT_EQ(t->Nanosecond(), 999999999);
}

TEST(Time, ArithmeticAndOrder) {
  Time a = Time::FromUnix(100, 900000000);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  EXPECT_TRUE(a.Before(b));
  EXPECT_EQ(Time::FromUnixMilli(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixMilli(-1).Nanosecond(), 999000000);
}

TEST(Time, StrftimeInUtcAndInTheLocalZone) {
  ScopedTz tz("America/New_York");
  Time t = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z
  EXPECT_EQ(t.FormatUtc("%Y-%m-%d %H:%M:%S"), "2023-11-14 22:13:20");
  EXPECT_EQ(t.FormatLocal("%Y-%m-%d %H:%M:%S %Z"), "2023-11-14 17:13:20 EST");
}

TEST(Json, EscapesHtmlCharactersAndInvalidUtf8) {
  Json j = Json::object();
  j["s"] = std::string("<a href=\"x\">&</a>\n\x01") + "\xff" + "ok\xe2\x80\xa8";
  EXPECT_EQ(JsonWrite(j), R"({"s":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\n\u0001\ufffdok\u2028"})");
}

// Long plain runs are skipped a word at a time: a byte that needs a look of
// its own is still found at every offset of the word.
TEST(Json, EveryByteIsEscapedWhereverItSitsInALongString) {
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    JsonAppendString(alone, std::string(1, static_cast<char>(b)));
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain.substr(0, at) + static_cast<char>(b) + plain.substr(at);
      std::string out;
      JsonAppendString(out, in);
      ASSERT_EQ(out, "\"" + plain.substr(0, at) + inner + plain.substr(at) + "\"") << "byte " << b << " at " << at;
    }
  }
  std::string out;
  JsonAppendString(out, "0123456789abcdef\x01<");
  EXPECT_EQ(out, "\"0123456789abcdef\\u0001\\u003c\"");
}

TEST(Json, KeepsDeclaredOrderAndSortsPlainMaps) {
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  EXPECT_EQ(JsonWrite(rec), R"({"zeta":1,"alpha":2})");
  nlohmann::json map = {{"zeta", 1}, {"alpha", 2}};
  EXPECT_EQ(JsonWrite(map), R"({"alpha":2,"zeta":1})");
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.0, "1"},     {0.1, "0.1"},           {1.5, "1.5"},   {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {-2.5, "-2.5"}, {0.0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(JsonFormatFloat(c.v), c.want) << c.v;
}

TEST(Json, IndentedLayout) {
  Json j = Json::object();
  j["a"] = Json::array({1, 2});
  j["b"] = Json::object();
  j["c"] = Json::array();
  EXPECT_EQ(JsonWrite(j, 2), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Json, ParseErrorIsAValue) {
  EXPECT_FALSE(JsonParse("{bad"));
  auto ok = JsonParse(R"({"b":1,"a":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(JsonWrite(*ok), R"({"b":1,"a":2})");
}

TEST(Base64, RoundTripsAndRefusesBadInput) {
  struct Case {
    std::string plain, std;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64StdEncode(c.plain), c.std);
    auto d = Base64StdDecode(c.std);
    ASSERT_TRUE(d) << c.std;
    EXPECT_EQ(*d, c.plain);
  }
  EXPECT_EQ(Base64RawUrlEncode("\xfb\xff"), "-_8");
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zh==", "abc"}) EXPECT_FALSE(Base64StdDecode(bad)) << bad;
  EXPECT_FALSE(Base64RawUrlDecode("a"));
}

TEST(Duration, TextForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{Duration(0), "0s"},
               {std::chrono::milliseconds(1500), "1.5s"},
               {std::chrono::seconds(123), "2m3s"},
               {std::chrono::hours(1), "1h0m0s"},
               {std::chrono::microseconds(1500), "1.5ms"},
               {std::chrono::nanoseconds(1500), "1.5\xC2\xB5s"},
               {std::chrono::nanoseconds(12), "12ns"},
               {std::chrono::milliseconds(-1500), "-1.5s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.d);
  }
  EXPECT_EQ(*ParseDuration("1h30m"), std::chrono::minutes(90));
  for (const char* bad : {"", "1", "1x", "h", ".s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(Subprocess, CapturesOutputStatusAndInput) {
  auto r = RunCommand({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = std::string("hello")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  auto checked = RunCommandChecked({"sh", "-c", "echo boom >&2; exit 2"});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "exit status 2: boom");
}

// Input larger than a pipe holds, to a child that exits without reading it:
// the write fails inside RunCommand and the caller lives on to see the status.
TEST(Subprocess, ChildThatLeavesItsInputUnreadDoesNotKillTheCaller) {
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    auto r = RunCommand({"sh", "-c", "exit 3"}, {.stdin_data = big, .timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->timed_out);
  }
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE is left pending";
}

TEST(Subprocess, ArgumentsAreNeverInterpretedByAShell) {
  auto r = RunCommand({"printf", "%s", "$(echo injected); rm -rf /nonexistent"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(echo injected); rm -rf /nonexistent");
}

TEST(Subprocess, TimeLimitKillsAndMissingProgramFails) {
  auto r = RunCommand({"sleep", "10"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->Success());
  EXPECT_FALSE(RunCommand({"tolvu-no-such-program-xyz"}));

  // A child that closes its output streams early is still held to the limit.
  auto start = std::chrono::steady_clock::now();
  auto quiet = RunCommand({"sh", "-c", "exec >&- 2>&-; sleep 10"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
  EXPECT_EQ(quiet->term_signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tolvu
