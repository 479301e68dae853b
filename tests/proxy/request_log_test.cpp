/*
 * Checks the proxy's access log from a single entry to the file on disk. The formatting tests
 * compare finished lines with fixed text, with the analyzer's parser, or with ReferenceLine, a
 * plain second version of the layout. The file test covers rotation by size, and the queue tests
 * follow entries through Enable, Offer and then Flush or Stop, reading the file and the counters
 * afterwards. Example supplies the entry that most cases start from and then change.
 */
#include "proxy/request_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "api/rotating_log_writer.hpp"
#include "tests/support/test_support.hpp"
#include "waf/analyzer.hpp"

namespace tolvu::proxy {
namespace {

// Splits at CR LF and leaves the line ends out. Text that ends with CR LF gives no empty last
// line, so "a\r\nb\r\n" is two lines, while a tail without a line end still counts as one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    if (e == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, e - pos));
    pos = e + 2;
  }
  return out;
}

// The forwarded-for and referer fields stay empty, so they print as "-" unless a test fills them.
// The fixed time makes whole lines comparable.
ProxyLogEntry Example() {
  ProxyLogEntry e;
  e.timestamp = Time::FromUnix(1798359302);  // 27 Dec 2026 08:15:02 UTC
  e.proxyId = "10.0.0.5";
  e.host = "10.0.0.5";
  e.method = "GET";
  e.path = "/index.html?a=1";
  e.protocol = "HTTP/2.0";
  e.status = 200;
  e.remoteIp = "203.0.113.7";
  e.userAgent = "curl/8.5.0";
  e.bytesDown = 5120;
  return e;
}

TEST(AccessLogLine, LayoutOfPlainAndEmptyEntries) {
  // Lines carry local time, so the expected text holds only with the zone pinned.
  test::ScopedTz utc("UTC");
  EXPECT_EQ(FormatAccessLogLine(Example()),
            "10.0.0.5 203.0.113.7 - - [27/Dec/2026:08:15:02 +0000] \"GET /index.html?a=1 HTTP/2.0\" 200 5120 \"-\" "
            "\"curl/8.5.0\" 10.0.0.5\r\n");

  ProxyLogEntry empty;
  empty.timestamp = Time::FromUnix(1798359302);
  // A method of nothing but white space turns the whole request into "- - -".
  empty.method = " ";
  empty.status = 404;
  EXPECT_EQ(FormatAccessLogLine(empty), "- - - - [27/Dec/2026:08:15:02 +0000] \"- - -\" 404 - \"-\" \"-\" -\r\n");

  ProxyLogEntry no_proto = Example();
  no_proto.protocol.clear();
  // A size of zero is written as "-", and an empty protocol as HTTP/1.1.
  no_proto.bytesDown = 0;
  EXPECT_NE(FormatAccessLogLine(no_proto).find("\"GET /index.html?a=1 HTTP/1.1\" 200 - "), std::string::npos);

  // The same instant read five and a half hours further east: 08:15:02 becomes 13:45:02, with the
  // offset to match.
  test::ScopedTz east("Asia/Kolkata");
  EXPECT_NE(FormatAccessLogLine(Example()).find("[27/Dec/2026:13:45:02 +0530]"), std::string::npos);
}

// Whatever a client puts in the path, Host, user agent, referer or
// X-Forwarded-For, the line keeps its eleven fields and its one line end,
// and the analyzer reads back exactly what was sent.
TEST(AccessLogLine, ClientTextCannotAddOrShiftFields) {
  struct Case {
    const char* name;
    std::string host, xff, method, path, agent, referer;
  };
  const std::vector<Case> cases = {
      {"space and quote in path", "a.test", "", "GET", "/a b\"c", "ua", ""},
      {"CR LF in path", "a.test", "", "GET", "/x\r\n9.9.9.9 - - [x] \"GET / HTTP/1.1\" 200", "ua", ""},
      {"control and DEL bytes", "a.test", "", "GET", std::string("/\x01\x1f\x7f", 4), "u\ta", ""},
      {"backslash escapes stay literal", "a.test", "", "GET", "/\\x41\\\\", "\\x22", ""},
      {"quote in agent", "a.test", "", "GET", "/", "evil\" 1.2.3.4 \"x", "r\"ef"},
      {"brackets in host", "[::1]:8080", "", "GET", "/", "ua", ""},
      {"list in forwarded-for", "a.test", "198.51.100.1, 10.0.0.1", "GET", "/", "ua", ""},
      {"space in method", "a.test", "", "GE T", "/", "ua", ""},
      {"non-ASCII kept", "a.test", "", "GET", "/caf\xc3\xa9", "Mozilla/5.0 (X11; Linux x86_64)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyLogEntry e = Example();
    e.host = c.host;
    e.forwardedFor = c.xff;
    e.method = c.method;
    e.path = c.path;
    e.userAgent = c.agent;
    e.referer = c.referer;
    e.proxyId = "a.test";
    std::string line = FormatAccessLogLine(e);
    ASSERT_TRUE(line.ends_with("\r\n"));
    std::string body = line.substr(0, line.size() - 2);
    EXPECT_EQ(body.find('\r'), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    // The loop variable is unsigned because a byte such as 0xc3 would be negative as a signed char
    // and fail the lower bound, although non-ASCII bytes are allowed.
    for (unsigned char ch : body) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);

    auto fields = waf::SplitLogFields(body);
    // This has to stop the test on failure, since fields are indexed below. The eleven are host,
    // client, forwarded-for, a fixed "-", time, request, status, size, referer, agent and proxy
    // id.
    ASSERT_EQ(fields.size(), 11u) << line;
    // Fields come out of the splitter still escaped: "[::1]:8080" stands in the line as
    // "\x5b::1\x5d:8080" and matches only after unescaping.
    EXPECT_EQ(waf::UnescapeLogField(fields[0]), c.host);
    EXPECT_EQ(LogLineProxyId(line), "a.test");
    EXPECT_TRUE(LogLineHasProxyId(line, "a.test"));

    auto rec = waf::ParseAccessLogLine(line);
    ASSERT_TRUE(rec) << line;
    EXPECT_EQ(rec->client.ToString(), "203.0.113.7");
    EXPECT_EQ(rec->status, 200);
    EXPECT_EQ(rec->method, c.method);
    EXPECT_EQ(rec->target, c.path);
    EXPECT_EQ(rec->user_agent, c.agent);
    // An empty value is written as "-" and would not read back as empty.
    if (!c.xff.empty()) {
      EXPECT_EQ(waf::UnescapeLogField(fields[2]), c.xff);
    }
  }
}

// Every byte value, alone and inside plain runs, in both modes: "\\" for a
// backslash, "\xHH" for controls, DEL and '"' (and ' ', '[', ']' when bare),
// everything else as it is.
TEST(AccessLogLine, EscapesEveryByteExactly) {
  // Bare fields are those that a space ends, so a space or bracket inside them has to be escaped;
  // between quotes these may stay. Doubling the backslash keeps a client's literal "\x41" apart
  // from an escape written by the formatter. As an example, '"' is 0x22: the high half gives '2',
  // the low half '2', so "\x22".
  auto expected = [](unsigned char c, bool bare) -> std::string {
    constexpr char kHex[] = "0123456789abcdef";
    if (c == '\\') return "\\\\";
    if (c < 0x20 || c == 0x7f || c == '"' || (bare && (c == ' ' || c == '[' || c == ']')))
      return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    return std::string(1, static_cast<char>(c));
  };
  for (bool bare : {false, true}) {
    std::string all, want_all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<unsigned char>(b);
      std::string in = std::string("ab") + static_cast<char>(c) + "cd";
      // Text already in the buffer shows that the function appends and does not overwrite.
      std::string out = "kept";
      AppendLogEscaped(out, in, bare);
      ASSERT_EQ(out, "keptab" + expected(c, bare) + "cd") << b << " bare " << bare;
      // Plain runs are taken sixteen bytes at a time, their last bytes as
      // sixteen overlapping those before, shorter ones as two overlapping
      // words or halves: the byte is found at every offset of fields of
      // every length around those.
      const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
      // These lengths leave out the inserted byte. The letters string is exactly 40 long, and
      // substr would silently shorten a greater length, so make the string longer before adding
      // one.
      for (size_t len : {0, 1, 2, 3, 4, 6, 7, 8, 10, 14, 15, 16, 23, 24, 31, 32, 40}) {
        const std::string plain = letters.substr(0, len);
        // The bound includes the size itself, which puts the byte after the last letter.
        for (size_t at = 0; at <= plain.size(); ++at) {
          std::string long_out;
          AppendLogEscaped(long_out, plain.substr(0, at) + static_cast<char>(c) + plain.substr(at), bare);
          ASSERT_EQ(long_out, plain.substr(0, at) + expected(c, bare) + plain.substr(at))
              << b << " at " << at << " of " << len << " bare " << bare;
        }
      }
      // Collects the 256 values into one string, so that neighbouring escapes and an embedded zero
      // byte are tested in a single call.
      all.push_back(static_cast<char>(c));
      want_all += expected(c, bare);
    }
    std::string out;
    AppendLogEscaped(out, all, bare);
    EXPECT_EQ(out, want_all) << "bare " << bare;
  }
}

// The line as its layout reads, built the slow way, to hold the formatter
// to byte-for-byte the same output whatever the fields hold.
std::string ReferenceLine(const ProxyLogEntry& e) {
  auto escaped = [](std::string_view v, bool bare) {
    if (v.empty()) return std::string("-");
    std::string out;
    for (unsigned char c : v) {
      if (c == '\\')
        out += "\\\\";
      else if (c < 0x20 || c == 0x7f || c == '"' || (bare && (c == ' ' || c == '[' || c == ']')))
        out += fmt::format("\\x{:02x}", c);
      else
        out += static_cast<char>(c);
    }
    return out;
  };
  // An empty method counts as blank too, since all_of is true for an empty range. The cast matters
  // because isspace is undefined for negative values.
  bool blank = std::all_of(e.method.begin(), e.method.end(),
                           [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
  std::string request = blank ? "- - -"
                              : escaped(e.method, true) + " " + escaped(e.path, true) + " " +
                                    escaped(e.protocol.empty() ? "HTTP/1.1" : e.protocol, true);
  // Referer and agent stand between quotes and are escaped with bare false; the other text fields
  // use true, even the three inside the quoted request, because spaces separate them.
  return fmt::format("{} {} {} - [{}] \"{}\" {} {} \"{}\" \"{}\" {}\r\n", escaped(e.host, true),
                     escaped(e.remoteIp, true), escaped(e.forwardedFor, true),
                     e.timestamp.FormatLocal("%d/%b/%Y:%H:%M:%S %z"), request, e.status,
                     e.bytesDown == 0 ? std::string("-") : std::to_string(e.bytesDown), escaped(e.referer, false),
                     escaped(e.userAgent, false), escaped(e.proxyId, true));
}

TEST(AccessLogLine, SameBytesAsTheLayoutForHostileFields) {
  test::ScopedTz utc("UTC");
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::string long_plain(5000, 'a');
  std::string long_escapes;
  // Six bytes a round, and all six need escaping in a bare field: 6000 bytes grow to 22000 there.
  // Between quotes the brackets and the space stay, which gives 13000. Output room guessed from
  // the input size would be far too small.
  for (int i = 0; i < 1000; ++i) long_escapes += "\x01\\\"[] ";
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the shared
    // strings are passed as arguments.
    void (*edit)(ProxyLogEntry&, const std::string&, const std::string&, const std::string&);
  };
  const std::vector<Case> cases = {
      {"plain", [](ProxyLogEntry&, const std::string&, const std::string&, const std::string&) {}},
      {"every byte in every field",
       [](ProxyLogEntry& e, const std::string& all, const std::string&, const std::string&) {
         for (std::string* f : {&e.host, &e.remoteIp, &e.forwardedFor, &e.method, &e.path, &e.protocol, &e.referer,
                                &e.userAgent, &e.proxyId})
           *f = all;
       }},
      {"only escapes, long",
       [](ProxyLogEntry& e, const std::string&, const std::string&, const std::string& esc) {
         e.path = esc;
         e.userAgent = esc;
         e.referer = esc;
         e.host = esc;
       }},
      {"long plain runs with a byte to escape at the end",
       [](ProxyLogEntry& e, const std::string&, const std::string& plain, const std::string&) {
         e.path = plain + " ";
         e.userAgent = plain + "\"";
         e.forwardedFor = "\\" + plain;
       }},
      {"all empty, blank method",
       [](ProxyLogEntry& e, const std::string&, const std::string&, const std::string&) {
         // Resetting the entry clears the timestamp as well, so it is set again to keep the
         // expected time fixed.
         e = ProxyLogEntry{};
         e.timestamp = Time::FromUnix(1798359302);
         e.method = "\t \r\n";
       }},
      {"fifteen, sixteen and seventeen bytes around an escape",
       [](ProxyLogEntry& e, const std::string&, const std::string&, const std::string&) {
         // The counts include the byte to escape: host is 14 letters and a bracket, 15 in all. In
         // the agent the DEL comes right after 16 plain bytes, and in the referer 16 plain bytes
         // follow the control byte.
         e.host = "abcdefghijklmn]";
         e.path = "/abcdefghijklmn[o";
         e.userAgent = "abcdefghijklmnop\x7f";
         // The literal is split because a hex escape takes as many hex digits as follow, and
         // "abcdef" would be read as part of it.
         e.referer =
             "\x1f"
             "abcdefghijklmnop";
       }},
      {"numbers at their ends",
       [](ProxyLogEntry& e, const std::string&, const std::string&, const std::string&) {
         // The smallest int is written as a subtraction because 2147483648 does not fit an int. It
         // has no positive counterpart, so a formatter that simply negates the status would
         // overflow. The size beside it has 20 digits, the most a 64-bit value can need.
         e.status = -2147483647 - 1;
         e.bytesDown = UINT64_MAX;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyLogEntry e = Example();
    e.forwardedFor = "198.51.100.1";
    e.referer = "https://a.test/";
    c.edit(e, every_byte, long_plain, long_escapes);
    EXPECT_EQ(FormatAccessLogLine(e), ReferenceLine(e));
    // Appended after text already there, and after a line with room to spare.
    std::string out = "before\n";
    // One memo serves both appends, so the second line's time has to come out right after the
    // first has used it.
    LogTimeMemo memo;
    AppendAccessLogLine(out, e, memo);
    AppendAccessLogLine(out, Example(), memo);
    EXPECT_EQ(out, "before\n" + ReferenceLine(e) + ReferenceLine(Example()));
  }
}

// Statuses and sizes around the widths written digit by digit, and fields of
// one to three bytes, plain or not, against the layout built the slow way.
TEST(AccessLogLine, NumbersAndShortFieldsAsTheLayout) {
  test::ScopedTz utc("UTC");
  const int64_t numbers[] = {0,     1,     9,  10,  99,   100,  101,  404,   999,   1000,   1001,       4416, 9999,
                             10000, 10001, -1, -99, -100, -404, -999, -1000, -9999, -10000, 2147483647, 65536};
  for (int64_t n : numbers) {
    ProxyLogEntry e = Example();
    e.status = static_cast<int>(n);
    // Sizes cannot be negative, so a negative status is paired with a large size instead: -99
    // gives 99 * 1000003 = 99000297, and -10000 goes past 32 bits.
    e.bytesDown = n < 0 ? static_cast<uint64_t>(-n) * 1000003 : static_cast<uint64_t>(n);
    EXPECT_EQ(FormatAccessLogLine(e), ReferenceLine(e)) << n;
  }
  for (uint64_t size : {uint64_t{9999999999}, uint64_t{1} << 32, UINT64_MAX - 1}) {
    ProxyLogEntry e = Example();
    e.bytesDown = size;
    EXPECT_EQ(FormatAccessLogLine(e), ReferenceLine(e)) << size;
  }
  // DEL is written in octal because "\x7fb" would take the b as another hex digit. A literal "-"
  // comes out just like an empty field.
  const std::vector<std::string> shorts = {"G", "/",  "GE", "GET",  "[",      "]",    "\\",   "\"",
                                           " ", "a ", " a", "\x01", "a\177b", "\xff", "ab\"", "-"};
  for (const std::string& v : shorts) {
    // Pointers to members put the same value into one field at a time while the rest keep
    // Example's text. A lone space gives "- - -" as the method but "\x20" as the path.
    for (std::string ProxyLogEntry::*field :
         {&ProxyLogEntry::host, &ProxyLogEntry::remoteIp, &ProxyLogEntry::method, &ProxyLogEntry::path,
          &ProxyLogEntry::protocol, &ProxyLogEntry::referer, &ProxyLogEntry::userAgent, &ProxyLogEntry::proxyId}) {
      ProxyLogEntry e = Example();
      e.*field = v;
      EXPECT_EQ(FormatAccessLogLine(e), ReferenceLine(e)) << v;
    }
  }
  // A method that only starts with white space still has its request line.
  for (const char* method : {" GET", "\tX", "\r\n ", "  "}) {
    ProxyLogEntry e = Example();
    e.method = method;
    // " GET" becomes "\x20GET" and keeps its path and protocol. The last two methods are white
    // space throughout and give "- - -".
    EXPECT_EQ(FormatAccessLogLine(e), ReferenceLine(e)) << method;
  }
}

// The id is the last field once trailing spaces and the line end are dropped, and "-" reads as
// empty. Matching takes the whole field and respects case, so shop.test2 and Shop.test do not
// match shop.test.
TEST(AccessLogLine, ProxyIdOfALine) {
  EXPECT_EQ(LogLineProxyId("a b c shop.test \r\n"), "shop.test");
  EXPECT_EQ(LogLineProxyId("a b -"), "");
  EXPECT_EQ(LogLineProxyId(""), "");
  EXPECT_EQ(LogLineProxyId("   "), "");
  EXPECT_TRUE(LogLineHasProxyId("x y shop.test\r\n", "shop.test"));
  EXPECT_FALSE(LogLineHasProxyId("x y shop.test2", "shop.test"));
  EXPECT_FALSE(LogLineHasProxyId("x y Shop.test", "shop.test"));
  // A line without fields has no id, so even an empty id does not match it.
  EXPECT_FALSE(LogLineHasProxyId("", ""));
}

// The line that would cross the limit opens a fresh file; the old one moves
// to ".1" (an older ".1" is gone); a missing file never rotates first.
TEST(AccessLogFile, RotatesBetweenWholeLines) {
  test::TempDir dir;
  const std::string path = dir.File("logs/proxy.log");
  ASSERT_TRUE(test::WriteFile(path, std::string(988, 'o') + "\r\n"));
  ASSERT_TRUE(test::WriteFile(path + ".1", "older\r\n"));
  // The file holds 990 bytes and the limit is 1000. The first new line takes 98 + 2 = 100 bytes
  // and would reach 1090, so it opens a fresh file, where the second fits as well.
  auto w = api::RotatingLogWriter::Open(path, 1000, 1);
  ASSERT_TRUE(w);
  // The second line brings its own "\n", which must end up as a single CR LF and not as an extra
  // empty line.
  std::vector<std::string> lines = {std::string(98, 'a'), std::string(98, 'b') + "\n"};
  size_t n = 0;
  ASSERT_TRUE((*w)->WriteLines(lines, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(test::ReadFile(path + ".1"), std::string(988, 'o') + "\r\n");
  EXPECT_EQ(test::ReadFile(path), std::string(98, 'a') + "\r\n" + std::string(98, 'b') + "\r\n");

  test::TempDir fresh;
  // The line needs 52 bytes against a limit of 10, but there is no earlier content to move away.
  auto w2 = api::RotatingLogWriter::Open(fresh.File("proxy.log"), 10, 1);
  ASSERT_TRUE(w2);
  ASSERT_TRUE((*w2)->WriteLines(std::vector<std::string>{std::string(50, 'x')}, &n));
  struct stat st {};
  EXPECT_NE(::stat(fresh.File("proxy.log.1").c_str(), &st), 0);  // an over-long line goes whole into the empty file
  EXPECT_EQ(test::ReadFile(fresh.File("proxy.log")), std::string(50, 'x') + "\r\n");
}

TEST(RequestLogQueue, FullQueueDropsAndCountsWithoutWaiting) {
  test::TempDir dir;
  RequestLog log;
  log.Enable(dir.File("proxy.log"), 0, std::chrono::hours(1));
  // Neither Start nor Flush has been called yet, so the queue can only fill up. The last 25
  // entries find no room, which means that the newest are lost and the oldest kept.
  for (size_t i = 0; i < kRequestLogQueue + 25; ++i) {
    ProxyLogEntry e = Example();
    e.path = "/n" + std::to_string(i);
    log.Offer(std::move(e));
  }
  EXPECT_EQ(log.Stats().dropped, 25u);
  log.Flush();
  auto lines = Lines(test::ReadFile(dir.File("proxy.log")));
  // Stops the test here on a wrong count, because front and back are undefined on an empty vector.
  ASSERT_EQ(lines.size(), kRequestLogQueue);
  EXPECT_NE(lines.front().find("\"GET /n0 "), std::string::npos);
  EXPECT_NE(lines.back().find("\"GET /n" + std::to_string(kRequestLogQueue - 1) + " "), std::string::npos);
  EXPECT_EQ(log.Stats().written, kRequestLogQueue);
  // Room again once written.
  log.Offer(Example());
  // The counter runs on and is not reset by Flush: still 25 means that this entry was taken.
  EXPECT_EQ(log.Stats().dropped, 25u);
}

// Every thread fills a batch of its own: entries of all threads reach the
// file, a full batch drops only its own thread's entries, and an entry that
// takes the place of an earlier one keeps none of its fields.
TEST(RequestLogQueue, ThreadsFillTheirOwnBatches) {
  test::TempDir dir;
  RequestLog log;
  log.Enable(dir.File("proxy.log"), 0, std::chrono::hours(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while threads may still be
    // starting.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 100; ++i) {
        ProxyLogEntry e = Example();
        e.path = fmt::format("/t{}/{}", t, i);
        log.Offer(std::move(e));
      }
    });
  }
  // These threads have ended before the flush, so entries must outlive the thread that offered
  // them.
  for (auto& th : threads) th.join();
  // One thread alone offers three more than a batch holds. The 400 entries from before take none
  // of its room, so exactly three are dropped.
  std::thread full([&log] {
    for (size_t i = 0; i < kRequestLogQueue + 3; ++i) log.Offer(Example());
  });
  full.join();
  EXPECT_EQ(log.Stats().dropped, 3u);
  ProxyLogEntry mine = Example();
  mine.path = "/still-room-here";
  // This thread has offered nothing yet and still has its whole batch, although another thread's
  // is full.
  log.Offer(mine);
  log.Flush();
  auto lines = Lines(test::ReadFile(dir.File("proxy.log")));
  EXPECT_EQ(lines.size(), 400 + kRequestLogQueue + 1);
  for (int t = 0; t < 4; ++t) {
    size_t last = 0;  // one thread's entries keep their order
    for (int i = 0; i < 100; ++i) {
      // The space at the end matters: without it "/t1/1" would also match "/t1/10".
      std::string want = fmt::format("\"GET /t{}/{} ", t, i);
      auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(want) != l.npos; });
      ASSERT_NE(it, lines.end()) << want;
      size_t at = static_cast<size_t>(it - lines.begin());
      if (i > 0) {
        EXPECT_GT(at, last);
      }
      last = at;
    }
  }
  EXPECT_EQ(log.Stats().written, 400 + kRequestLogQueue + 1);

  // The places just written are filled again by the same thread.
  ProxyLogEntry with_all = Example();
  with_all.referer = "https://ref.test/";
  with_all.forwardedFor = "198.51.100.9";
  log.Offer(with_all);
  log.Flush();
  // Has neither referer nor forwarded-for, so anything left over from the entry before it would
  // show up in the last line.
  ProxyLogEntry bare = Example();
  log.Offer(bare);
  log.Flush();
  lines = Lines(test::ReadFile(dir.File("proxy.log")));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("\"https://ref.test/\""), std::string::npos);
  LogTimeMemo memo;
  std::string want;
  AppendAccessLogLine(want, bare, memo);
  // Lines cut the line end off, so it is put back before the comparison.
  EXPECT_EQ(lines.back() + "\r\n", want);
}

TEST(RequestLogQueue, WriterThreadWritesOnStopAndCountsFailures) {
  test::TempDir dir;
  {
    RequestLog log;
    log.Enable(dir.File("proxy.log"), 0, std::chrono::hours(1));
    log.Start();
    for (int i = 0; i < 3; ++i) log.Offer(Example());
    // The file is read right after this call, so Stop must return only once the waiting entries
    // are written.
    log.Stop();
    EXPECT_EQ(Lines(test::ReadFile(dir.File("proxy.log"))).size(), 3u);
  }
  // A directory where the file should be: the batch is lost, counted, and
  // the log keeps taking entries.
  ASSERT_EQ(::mkdir(dir.File("blocked").c_str(), 0755), 0);
  RequestLog bad;
  bad.Enable(dir.File("blocked"), 0, std::chrono::hours(1));
  bad.Offer(Example());
  bad.Offer(Example());
  bad.Flush();
  // Failures are counted by entry, not by batch: one flush loses two entries.
  EXPECT_EQ(bad.Stats().failed, 2u);
  EXPECT_EQ(bad.Stats().written, 0u);
  bad.Offer(Example());
  // Shows that an entry offered after a failed write is still accepted and not counted as dropped.
  EXPECT_EQ(bad.Stats().dropped, 0u);

  RequestLog off;  // never enabled: nothing queued, nothing written
  off.Offer(Example());
  off.Flush();
  EXPECT_EQ(off.Stats().written + off.Stats().dropped, 0u);
}

}  // namespace
}  // namespace tolvu::proxy
