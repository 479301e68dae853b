/*
 * Tests the steps behind a log listing: reading the page and filter from the query, reading the
 * time of a log line, and reading a log spread over rotated files. QueryCtx turns a request target
 * into the context the parsers take, while the LogFiles fixture writes a small rotated log for the
 * two readers, which hand each line to a handler. The last test joins the steps. Tests with
 * zone-less times set ScopedTz first, because such times are read in the local zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "api/api_context.hpp"
#include "api/list_query.hpp"
#include "api/log_files.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::api {
namespace {

using test::ScopedTz;

// The target is taken as raw text, so tests must percent-encode it themselves. in and w are
// declared before ctx so that they outlive it, as the context is built on their addresses.
struct QueryCtx {
  test::MemoryRequest in;
  test::MemoryResponseWriter w;
  ApiContextHandle ctx;
  explicit QueryCtx(std::string target) : in("GET", std::move(target)) {
    ctx = AcquireApiContext(std::move(*AcquireRequest(&in.in)), AcquireResponse(&w), nullptr);
  }
};

TEST(ParsePagination, DefaultsAndErrors) {
  // An empty error means that the query must parse; in rows with an error the two numbers are not
  // looked at. An empty parameter gives the default, but an explicit limit=0 stays 0. With both
  // values bad the offset is reported, and a limit beyond the int64_t range is an error, not a
  // clamped value.
  struct Case {
    std::string query;
    int64_t offset, limit;
    std::string error;
  } cases[] = {
      {"", 0, 1000, ""},
      {"?offset=5&limit=10", 5, 10, ""},
      {"?limit=0", 0, 0, ""},
      {"?offset=&limit=", 0, 1000, ""},
      {"?offset=%2B3", 3, 1000, ""},
      {"?offset=+3", 0, 0, "invalid offset"},  // "+" in a query is a blank
      {"?offset=-1", 0, 0, "invalid offset"},
      {"?limit=abc", 0, 0, "invalid limit"},
      {"?offset=x&limit=y", 0, 0, "invalid offset"},
      {"?limit=1.5", 0, 0, "invalid limit"},
      {"?limit=99999999999999999999", 0, 0, "invalid limit"},
  };
  for (const auto& c : cases) {
    QueryCtx q("/v2/x" + c.query);
    auto p = ParsePagination(*q.ctx);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << c.query;
      EXPECT_EQ(p->offset, c.offset) << c.query;
      EXPECT_EQ(p->limit, c.limit) << c.query;
    } else {
      ASSERT_FALSE(p) << c.query;
      EXPECT_EQ(p.error().message(), c.error) << c.query;
    }
  }
}

TEST(ListQueryParameters, PagingFirst) {
  // The order is part of the contract: offset and limit come first, and without paging the list
  // starts at search.
  auto with = ListQueryParameters(true);
  ASSERT_EQ(with.size(), 5u);
  EXPECT_EQ(with[0].name, "offset");
  EXPECT_EQ(with[1].name, "limit");
  EXPECT_EQ(with[1].schema, nlohmann::json::parse(R"({"type": "integer", "minimum": 0})"));
  EXPECT_EQ(with[3].schema, nlohmann::json::parse(R"({"type": "string", "format": "date-time"})"));
  auto without = ListQueryParameters(false);
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0].name, "search");
  for (const auto& p : with) {
    EXPECT_EQ(p.in, "query");
    EXPECT_FALSE(p.required);
    EXPECT_FALSE(p.description.empty());
  }
}

TEST(ParseLogFilter, Errors) {
  {
    // A date without a time is refused, and the message repeats the text that was given.
    QueryCtx q("/x?startAt=2024-01-01");
    auto f = ParseLogFilter(*q.ctx);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "invalid startAt: expected ISO 8601 / RFC3339 timestamp: 2024-01-01");
  }
  {
    QueryCtx q("/x?endAt=soon");
    EXPECT_EQ(ParseLogFilter(*q.ctx).error().message(), "invalid endAt: expected ISO 8601 / RFC3339 timestamp: soon");
  }
  {
    // The end lies one second before the start, the smallest step whole seconds allow.
    QueryCtx q("/x?startAt=2024-01-02T00:00:00Z&endAt=2024-01-01T23:59:59Z");
    EXPECT_EQ(ParseLogFilter(*q.ctx).error().message(), "endAt must be the same as or after startAt");
  }
  {
    // %2B is needed because a bare "+" would arrive as a blank. Midnight at +01:00 is 23:00 UTC of
    // the day before, so both bounds name one instant, although they are written with different
    // dates.
    QueryCtx q("/x?startAt=2024-01-02T00:00:00%2B01:00&endAt=2024-01-01T23:00:00Z&search=%20Err");
    auto f = ParseLogFilter(*q.ctx);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->search, " Err");  // not trimmed
    EXPECT_EQ(f->start, f->end);   // the same instant is accepted
  }
}

TEST(LogFilter, MatchesTextAndTime) {
  ScopedTz tz("Europe/Helsinki");
  auto start = *ParseIsoTimestamp("2024-06-01T12:00:00Z");
  auto end = *ParseIsoTimestamp("2024-06-01T13:00:00Z");
  // The two flags say which bounds apply; the times alone do not. The window is 12:00 to 13:00
  // UTC, both ends included, and the lower-case search text also finds "ERROR".
  LogFilter both{"error", start, end, true, true};
  // Common log time with its own zone.
  EXPECT_TRUE(both.Matches("1.2.3.4 - - [01/Jun/2024:14:00:00 +0200] \"GET / HTTP/1.1\" 500 ERROR"));
  EXPECT_TRUE(both.Matches("[01/Jun/2024:12:00:00 +0000] error at the start bound"));
  EXPECT_TRUE(both.Matches("[01/Jun/2024:13:00:00 +0000] error at the end bound"));
  EXPECT_FALSE(both.Matches("[01/Jun/2024:13:00:01 +0000] error just after"));
  // The time fits, but the text does not: both conditions must hold.
  EXPECT_FALSE(both.Matches("[01/Jun/2024:12:30:00 +0000] all fine"));
  // Once a bound is set, a line whose time cannot be read is left out, even if its text matches.
  EXPECT_FALSE(both.Matches("error without any time"));
  // Zone-less times are the logger's local time (Helsinki is UTC+3 in June).
  EXPECT_TRUE(both.Matches("[2024-06-01 15:30:00] ERROR: local"));
  // 12:30 in Helsinki is 09:30 UTC, before the window.
  EXPECT_FALSE(both.Matches("[2024-06-01 12:30:00] ERROR: would match only as UTC"));
  // 16:00 local is 13:00 UTC, exactly the end bound.
  EXPECT_TRUE(both.Matches("[2024-06-01T16:00:00] error T form"));

  // Without bounds a line needs no time. The text also checks that case is ignored beyond ASCII,
  // as Ü has to match ü.
  LogFilter text_only{"Ünïcode", {}, {}, false, false};
  EXPECT_TRUE(text_only.Matches("some ÜNÏCODE text"));
  EXPECT_FALSE(text_only.Matches("other text"));
  // A default filter has no search text and no bounds, and so lets every line through.
  LogFilter none;
  EXPECT_TRUE(none.Matches("anything"));
  EXPECT_TRUE(none.MatchesTime(Time::Now()));
}

TEST(LogTimestamps, Layouts) {
  ScopedTz tz("America/New_York");
  auto clf = ParseLogTimestamp("02/Jan/2006:15:04:05 -0700");
  ASSERT_TRUE(clf);
  // 15:04:05 at -0700 is 22:04:05 UTC. The local zone set above plays no part, since the text has
  // its own offset.
  EXPECT_EQ(clf->ToRfc3339NanoUtc(), "2006-01-02T22:04:05Z");
  auto local = ParseLogTimestamp("2006-01-02 15:04:05");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ToRfc3339NanoUtc(), "2006-01-02T20:04:05Z");  // EST is UTC-5
  EXPECT_EQ(ParseLogTimestamp("yesterday").error().message(), "unsupported time format: yesterday");
  EXPECT_FALSE(ParseLogTimestamp("02/Foo/2006:15:04:05 -0700"));
  // The time has to stand inside the brackets, and they must be closed. In the third case the
  // brackets hold "INFO", and the time after them is not searched for.
  EXPECT_FALSE(ExtractLogLineTime("no brackets"));
  EXPECT_FALSE(ExtractLogLineTime("[unclosed 2006-01-02 15:04:05"));
  EXPECT_FALSE(ExtractLogLineTime("[INFO] 2006-01-02 15:04:05"));
  auto nano = ParseIsoTimestamp("2024-01-01T00:00:00.123456789+01:00");
  ASSERT_TRUE(nano);
  EXPECT_EQ(nano->Nanosecond(), 123456789);
}

// Writes one log of six lines over three files, the highest number being the oldest, together with
// files of similar names that must be ignored. Lines runs either reader over it and collects what
// the handler gets.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("app.log");
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.2"), "line 1\nline 2\n"));
    // CRLF endings here, LF in the others: the handler has to get the lines without either.
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.1"), "line 3\r\nline 4\r\n"));
    ASSERT_TRUE(test::WriteFile(path, "line 5\nline 6"));  // last line without an end
    // Not part of the log.
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.0"), "zero\n"));
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.x"), "x\n"));
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.1.gz"), "gz\n"));
    ASSERT_TRUE(test::WriteFile(dir.File("other.log.1"), "other\n"));
    // Makes app.log.7 a directory, so a fitting name alone must not be enough to be listed.
    ASSERT_TRUE(test::WriteFile(dir.File("app.log.7/inner"), "dir\n"));
  }
  // Offset and limit count from the oldest line for the forward reader and from the newest for the
  // filtered one. Both hand the lines over from old to new. Despite its name, the second reader
  // applies no filter here, as the handler keeps everything.
  std::vector<std::string> Lines(bool filtered, int64_t offset, int64_t limit) {
    std::vector<std::string> out;
    auto h = [&](std::string_view l) -> Status {
      out.emplace_back(l);
      return Ok();
    };
    auto s = filtered ? ReadLogFileFiltered(path, offset, limit, h) : ReadLogFileLines(path, offset, limit, h);
    EXPECT_TRUE(s) << s.error().message();
    return out;
  }
  test::TempDir dir;
  std::string path;
};

TEST_F(LogFiles, RotatedOrder) {
  auto files = ListRotatedLogFiles(path);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{dir.File("app.log.2"), dir.File("app.log.1"), path}));
}

TEST_F(LogFiles, ForwardAndTailWindows) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines(false, 1, 2), (V{"line 2", "line 3"}));
  EXPECT_EQ(Lines(true, 1, 2), (V{"line 4", "line 5"}));
  EXPECT_EQ(Lines(false, 0, 0), (V{"line 1", "line 2", "line 3", "line 4", "line 5", "line 6"}));
  // Negative values act like 0, which for this small log means all six lines.
  EXPECT_EQ(Lines(false, -3, -1).size(), 6u);
  EXPECT_EQ(Lines(false, 5, 10), (V{"line 6"}));
  EXPECT_EQ(Lines(true, 0, 0).size(), 6u);
  EXPECT_EQ(Lines(true, 6, 10), V{});
  // Skipping the newest four leaves two lines, so the limit of 10 is simply not reached.
  EXPECT_EQ(Lines(true, 4, 10), (V{"line 1", "line 2"}));
  EXPECT_EQ(Lines(true, 1'000'000'000'000, 5), V{});  // a huge offset allocates nothing up front
}

TEST_F(LogFiles, FilteredTailTakesWindowFirst) {
  std::vector<std::string> out;
  LogFilter f{"4", {}, {}, false, false};
  // The reader counts lines before the handler sees them. A line the handler drops still uses up
  // its place, and no older line moves up to fill it.
  ASSERT_TRUE(ReadLogFileFiltered(path, 0, 2, [&](std::string_view l) -> Status {
    if (f.Matches(l)) out.emplace_back(l);
    return Ok();
  }));
  EXPECT_TRUE(out.empty());  // "line 4" is outside the newest two lines
}

TEST_F(LogFiles, HandlerErrorStops) {
  int calls = 0;
  auto s = ReadLogFileLines(path, 0, 0, [&](std::string_view) -> Status {
    // A failing handler ends the reading at once and its error comes back unchanged; the count of
    // 2 proves that no further line was handed over.
    if (++calls == 2) return Fail("stop here");
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "stop here");
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto t = ReadLogFileFiltered(path, 0, 0,
                               [&](std::string_view) -> Status { return ++calls == 3 ? Fail("tail stop") : Ok(); });
  EXPECT_EQ(t.error().message(), "tail stop");
}

TEST(LogFilesEdge, MissingDirectoryAndEmptyPath) {
  test::TempDir dir;
  std::string path = dir.File("nope/app.log");
  int calls = 0;
  auto count = [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  };
  // A log that does not exist yet counts as an empty one and is no error, even when its directory
  // is absent. An empty path, below, is refused.
  EXPECT_TRUE(ReadLogFileLines(path, 0, 0, count));
  EXPECT_TRUE(ReadLogFileFiltered(path, 0, 0, count));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadLogFileLines("", 0, 0, count).error().message(), "log path is empty");
}

TEST(LogFilesEdge, LimitZeroTailGivesAtMostThousand) {
  test::TempDir dir;
  std::string text;
  for (int i = 1; i <= 1500; ++i) text += "l" + std::to_string(i) + "\n";
  ASSERT_TRUE(test::WriteFile(dir.File("big.log"), text));
  std::vector<std::string> out;
  // For the filtered reader a limit of 0 means the newest 1000 lines: of 1500 lines the first 500
  // are passed over, leaving l501 to l1500.
  ASSERT_TRUE(ReadLogFileFiltered(dir.File("big.log"), 0, 0, [&](std::string_view l) -> Status {
    out.emplace_back(l);
    return Ok();
  }));
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out.front(), "l501");
  EXPECT_EQ(out.back(), "l1500");
}

TEST(LogFilesEdge, OverlongLineIsAnError) {
  test::TempDir dir;
  // The middle line is one byte over the maximum. The line before it is still delivered, the one
  // after it is not, and so the handler runs once.
  ASSERT_TRUE(test::WriteFile(dir.File("long.log"), "short\n" + std::string(kMaxLogLineBytes + 1, 'x') + "\nafter\n"));
  int calls = 0;
  auto s = ReadLogFileLines(dir.File("long.log"), 0, 0, [&](std::string_view) -> Status {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(s.error().message().find("line longer than"), std::string::npos);
  // Exactly the maximum is fine.
  ASSERT_TRUE(test::WriteFile(dir.File("max.log"), std::string(kMaxLogLineBytes, 'y') + "\n"));
  EXPECT_TRUE(ReadLogFileFiltered(dir.File("max.log"), 0, 0, [](std::string_view l) -> Status {
    // The size is checked in the handler so that a line cut short would fail the test.
    return l.size() == kMaxLogLineBytes ? Ok() : Fail("wrong size");
  }));
}

// The readers and the filter together, as a log endpoint uses them: the
// window is taken by the reader, the filter runs in the handler, and the
// zone-less logger times are read in the local zone (India: UTC+5:30, no DST).
TEST(LogFilesEdge, ReadersWithFilterOverRotatedFilesInLocalZone) {
  ScopedTz tz("Asia/Kolkata");
  test::TempDir dir;
  std::string path = dir.File("app.log");
  // The eight lines of the three files put one entry just before the window, one on each bound and
  // one just after it. There is also one without the search word and one without a time.
  ASSERT_TRUE(test::WriteFile(dir.File("app.log.2"),
                              "[2024-06-01 11:59:59] ERROR: before the start\r\n"
                              "[2024-06-01 12:00:00] ERROR: at the start\r\n"));
  ASSERT_TRUE(test::WriteFile(dir.File("app.log.1"),
                              "[2024-06-01 12:10:00] INFO: all fine\r\n"
                              "[2024-06-01 12:20:00] ERROR: disk full\r\n"
                              "192.0.2.7 - - [01/Jun/2024:07:00:00 +0000] \"GET /error HTTP/1.1\" 500 12\r\n"));
  ASSERT_TRUE(test::WriteFile(path,
                              "[2024-06-01 13:00:00] ERROR: at the end\r\n"
                              "[2024-06-01 13:00:01] ERROR: after the end\r\n"
                              "ERROR without a time\r\n"));

  // 12:00 and 13:00 in India, given once in UTC and once with the offset.
  QueryCtx q("/v2/logs?search=eRRoR&startAt=2024-06-01T06:30:00Z&endAt=2024-06-01T13:00:00%2B05:30");
  auto filter = ParseLogFilter(*q.ctx);
  ASSERT_TRUE(filter) << filter.error().message();
  auto page = ParsePagination(*q.ctx);
  ASSERT_TRUE(page);

  // The filter sits in the handler, so offset and limit count raw lines, and a page can hold fewer
  // matches than its limit.
  auto run = [&](bool tail, int64_t offset, int64_t limit) {
    std::vector<std::string> out;
    auto keep = [&](std::string_view line) -> Status {
      if (filter->Matches(line)) out.emplace_back(line);
      return Ok();
    };
    auto s = tail ? ReadLogFileFiltered(path, offset, limit, keep) : ReadLogFileLines(path, offset, limit, keep);
    EXPECT_TRUE(s) << s.error().message();
    return out;
  };
  using V = std::vector<std::string>;
  // Its time carries its own offset: 07:00 UTC is 12:30 in India, inside the window. The search
  // word is found in the request path, as the whole line is searched.
  const std::string clf = "192.0.2.7 - - [01/Jun/2024:07:00:00 +0000] \"GET /error HTTP/1.1\" 500 12";
  EXPECT_EQ(run(false, page->offset, page->limit),
            (V{"[2024-06-01 12:00:00] ERROR: at the start", "[2024-06-01 12:20:00] ERROR: disk full", clf,
               "[2024-06-01 13:00:00] ERROR: at the end"}));
  // Lines 2 to 5 of the whole log, then filtered.
  EXPECT_EQ(run(false, 1, 4),
            (V{"[2024-06-01 12:00:00] ERROR: at the start", "[2024-06-01 12:20:00] ERROR: disk full", clf}));
  // The newest four lines without the newest one, then filtered.
  EXPECT_EQ(run(true, 1, 3), (V{clf, "[2024-06-01 13:00:00] ERROR: at the end"}));
  // The newest two lines are the one after the end and the one without a time, so the page is
  // empty although older lines would match.
  EXPECT_EQ(run(true, 0, 2), V{});

  // Read as UTC the same zone-less lines would all fall outside the window.
  {
    // The filter parsed earlier is used again, and its bounds are fixed instants. Only the reading
    // of zone-less lines changes: the earliest, 11:59:59, now lies hours after the end at 07:30
    // UTC.
    ScopedTz utc("UTC");
    EXPECT_EQ(run(false, 0, 0), V{clf});
  }
}

}  // namespace
}  // namespace tolvu::api
