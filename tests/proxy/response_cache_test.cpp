// Lifetimes, what may be stored, dates, fills that end well or badly, and
// purges over every key form, on a real Cache in a temp dir.
#include "proxy/response_cache.hpp"

#include <gtest/gtest.h>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

using std::chrono::seconds;

// Checks the response cache from plain header decisions up to entries really kept. The first tests
// feed header lists and strings to the lifetime, storability, key and date functions and need no
// cache. FillTest then gives each test a cache of its own, sends pieces through a CacheFill and
// reads back two records: metadata through LookupCached, and the body under "pbody:" plus the
// whole metadata key. A fill runs Start, Append, Finish, and only an ending with true may leave
// anything behind.
http::Header H(std::initializer_list<std::pair<const char*, const char*>> kv) {
  http::Header h;
  for (auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// A usable s-maxage wins over max-age: 60 with s-maxage=600 gives 600, while the negative -5 is
// passed over and max-age=20 counts. A private or no-store on the same line forces 0 even after a
// max-age. A value that is not a number, or no header at all, also gives 0.
TEST(ResponseCache, LifetimeFromCacheControl) {
  struct Case {
    std::vector<const char*> values;
    int64_t want;
  } cases[] = {
      {{"max-age=60, s-maxage=600"}, 600},
      {{"max-age=0"}, 0},
      {{"public, max-age=60, private"}, 0},
      {{"Max-Age=60"}, 0},  // directive names are case-sensitive
      {{"max-age=60"}, 60},
      {{"max-age=30, max-age=90"}, 90},
      {{"max-age=abc"}, 0},
      {{"s-maxage=-5, max-age=20"}, 20},
      {{"no-cache=\"Set-Cookie\", max-age=20"}, 20},  // no-cache with an argument is not no-cache
      {{"max-age=20, no-store"}, 0},
      {{}, 0},
      {{"max-age=20", "no-store"}, 20},  // only the first line counts for the lifetime
  };
  for (const auto& c : cases) {
    http::Header h;
    // Add keeps earlier values, so a case with two strings sends two header lines, not one joined
    // line.
    for (auto v : c.values) h.Add("Cache-Control", v);
    EXPECT_EQ(CacheTtlFromHeaders(h), seconds(c.want)) << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

// Unlike the bare lifetime, this check heeds later Cache-Control lines too: max-age=60 followed by
// a line with Private gives 0. Vary passes when it names just Accept-Encoding, which the cache key
// already carries; adding Cookie gives 0. With Authorization on the request, max-age=60 alone
// gives 0, and public or s-maxage brings back the 60.
TEST(ResponseCache, WhatMayBeStored) {
  http::Header plain_request;
  // The table stores pointers to these request headers, so they must outlive the loop.
  http::Header authorized = H({{"Authorization", "Bearer x"}});
  struct Case {
    const char* name;
    int status;
    http::Header answer;
    const http::Header* request;
    int64_t want;
  } cases[] = {
      {"plain", 200, H({{"Cache-Control", "max-age=60"}}), &plain_request, 60},
      {"404 too", 404, H({{"Cache-Control", "max-age=30"}}), &plain_request, 30},
      {"set-cookie", 200, H({{"Cache-Control", "max-age=60"}, {"Set-Cookie", "a=1"}}), &plain_request, 0},
      {"private on a second line", 200, H({{"Cache-Control", "max-age=60"}, {"Cache-Control", "Private"}}),
       &plain_request, 0},
      {"no-store on a second line", 200, H({{"Cache-Control", "max-age=60"}, {"Cache-Control", "no-store"}}),
       &plain_request, 0},
      {"vary accept-encoding", 200, H({{"Cache-Control", "max-age=60"}, {"Vary", "accept-encoding"}}), &plain_request,
       60},
      {"vary cookie", 200, H({{"Cache-Control", "max-age=60"}, {"Vary", "Accept-Encoding, Cookie"}}), &plain_request,
       0},
      {"vary star", 200, H({{"Cache-Control", "max-age=60"}, {"Vary", "*"}}), &plain_request, 0},
      {"partial", 206, H({{"Cache-Control", "max-age=60"}}), &plain_request, 0},
      {"authorized, not shared", 200, H({{"Cache-Control", "max-age=60"}}), &authorized, 0},
      {"authorized, public", 200, H({{"Cache-Control", "public, max-age=60"}}), &authorized, 60},
      {"authorized, s-maxage", 200, H({{"Cache-Control", "s-maxage=60"}}), &authorized, 60},
  };
  for (const auto& c : cases) EXPECT_EQ(StorableLifetime(c.status, c.answer, *c.request), seconds(c.want)) << c.name;
  // The request is judged apart from the answer: a Range header rules out even a GET.
  EXPECT_TRUE(IsCacheableRequest("GET", plain_request));
  EXPECT_FALSE(IsCacheableRequest("HEAD", plain_request));
  EXPECT_FALSE(IsCacheableRequest("POST", plain_request));
  EXPECT_FALSE(IsCacheableRequest("GET", H({{"Range", "bytes=0-1"}})));
}

// The path stands in the key twice, first bare and then with its query, so all queries of one path
// share a beginning that a purge can match. For the root both parts are "/", hence the "//".
TEST(ResponseCache, KeyAndDates) {
  EXPECT_EQ(ResponseCacheKey("a.test:8080", "/p", "/p?x=1", "br"), "pcache:a.test:8080/p/p?x=1|encoding=br");
  EXPECT_EQ(ResponseCacheKey("a.test", "/", "/", ""), "pcache:a.test//|encoding=");
  // The three forms of one instant.
  for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(ParseHttpDate(d), std::optional<int64_t>(784111777)) << d;
  EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
  // A valid date followed by other text is refused, so the parser must account for the whole
  // string.
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

class FillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterResponseCacheTypes();
    cache_ = store::NewCache(4, 64 << 20, dir_.File("cache"));
  }
  // Stops the cache while its directory still exists.
  void TearDown() override { cache_->Stop(); }
  // Fills `key` with `pieces`, ending regularly or not.
  bool Fill(const std::string& key, const std::vector<std::string>& pieces, bool complete) {
    CacheFill fill(*cache_, key, seconds(60));
    // The Content-Length of 5 fits none of the bodies used here, so keeping it would describe them
    // wrongly; the last three headers must not reach the stored metadata.
    fill.Start(200, H({{"Content-Type", "text/plain"},
                       {"Etag", "\"v1\""},
                       {"Transfer-Encoding", "chunked"},
                       {"Content-Length", "5"},
                       {"Molvex-Cache", "MISS"}}));
    for (const auto& p : pieces) fill.Append(p);
    fill.Finish(complete);
    return fill.stored();
  }
  std::string Body(const std::string& key) {
    if (auto v = cache_->Get("pbody:" + key); v && v->AsBytes()) return *v->AsBytes();
    auto r = cache_->StreamingGet("pbody:" + key);
    if (!r) return "<none>";
    auto all = store::ReadAll(*r);
    return all ? *all : "<error>";
  }
  // Declared before cache_, so it is destroyed after it.
  test::TempDir dir_;
  std::unique_ptr<store::Cache> cache_;
};

TEST_F(FillTest, WholeBodiesStoredSmallAndLargeIncompleteOnesNever) {
  std::string big(300000, 'x');
  // Marks every 997th byte. As 70000 is no multiple of 997, the marks fall at different offsets in
  // each piece, and swapped or lost pieces change the result.
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> big_pieces;
  // 300000 bytes make four pieces of 70000 and a last one of 20000, which substr cuts short by
  // itself.
  for (size_t i = 0; i < big.size(); i += 70000) big_pieces.push_back(big.substr(i, 70000));
  std::vector<std::string> small = {"hello ", "world"};

  struct Case {
    std::string key;
    std::vector<std::string> pieces;
    bool complete;
  } cases[] = {
      {"pcache:s//|encoding=", small, true},
      {"pcache:b//|encoding=", big_pieces, true},
      {"pcache:s-cut//|encoding=", small, false},
      {"pcache:b-cut//|encoding=", big_pieces, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Fill(c.key, c.pieces, c.complete), c.complete);
    auto meta = LookupCached(*cache_, c.key);
    if (!c.complete) {
      EXPECT_EQ(meta, nullptr);
      // The body is checked as well as the metadata, since a leftover body would not show in
      // LookupCached.
      EXPECT_EQ(Body(c.key), "<none>");
      continue;
    }
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->status, 200);
    EXPECT_EQ(meta->headers.count("Etag"), 1u);
    for (const char* gone : {"Transfer-Encoding", "Content-Length", "Molvex-Cache"})
      EXPECT_EQ(meta->headers.count(gone), 0u) << gone;
    std::string want;
    for (const auto& p : c.pieces) want += p;
    EXPECT_EQ(Body(c.key), want);
  }
  // A fill dropped without an ending stores nothing either.
  {
    // The block ends the fill's life without Finish, before the lookups below run.
    CacheFill fill(*cache_, "pcache:dropped//|encoding=", seconds(60));
    fill.Start(200, {});
    for (const auto& p : big_pieces) fill.Append(p);
  }
  EXPECT_EQ(LookupCached(*cache_, "pcache:dropped//|encoding="), nullptr);
  EXPECT_EQ(Body("pcache:dropped//|encoding="), "<none>");
}

TEST_F(FillTest, PurgeCoversEveryKeyFormOfHostAndPath) {
  const char* keys[] = {
      "pcache:a.test/p/p|encoding=",          "pcache:a.test/p/p|encoding=gzip", "pcache:a.test/p/p?x=1|encoding=br",
      "pcache:a.test:8080/p/p|encoding=zstd", "pcache:a.test/p/q/p/q|encoding=",  // a longer path stays
      "pcache:a.test/pp/pp|encoding=",        "pcache:a.testing/p/p|encoding=",   // another host stays
      "pcache:b.test/p/p|encoding=",
  };
  // A failed fill would upset the counts below, so the test stops here.
  for (const char* k : keys) ASSERT_TRUE(Fill(k, {"body"}, true)) << k;
  EXPECT_EQ(PurgeResponseCache(*cache_, "a.test", "/p"), 8u);  // four entries, meta and body each
  // Relies on the table's order: indexes 0 to 3 are host a.test, with or without port, and path
  // /p; the rest must survive.
  for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(LookupCached(*cache_, keys[i]) != nullptr, i >= 4) << keys[i];
  // A host alone: every host that begins with the name.
  EXPECT_EQ(PurgeResponseCache(*cache_, "a.test", ""), 6u);
  EXPECT_NE(LookupCached(*cache_, "pcache:b.test/p/p|encoding="), nullptr);
  // With host and path both empty everything goes; just b.test is left, so 2 records.
  EXPECT_EQ(PurgeResponseCache(*cache_, "", ""), 2u);
  EXPECT_EQ(LookupCached(*cache_, "pcache:b.test/p/p|encoding="), nullptr);
}

}  // namespace
}  // namespace tolvu::proxy
