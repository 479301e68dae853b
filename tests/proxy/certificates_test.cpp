/*
 * Runs CertificateCache against an in-memory record map, so a test decides what the store holds
 * and can count the reads a lookup causes. Select takes a server name, and its answer is compared
 * by the common name of a self-signed certificate, which makes a stored record recognisable. Tests
 * that depend on time pass the cache a clock lambda over a local variable and move it by hand. A
 * changed record is expected to show after Forget or once a remembered miss has run out, so the
 * order of Put, Select and Forget is part of what is checked.
 */
#include "proxy/certificates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/proxy/test_certs.hpp"

namespace tolvu::proxy {
namespace {

// The injected clock counts in nanoseconds, so waiting 4 * kSec adds 4000000000 to now.
constexpr int64_t kSec = 1000000000;

// Stored records by key, and every key read.
struct FakeCerts {
  std::map<std::string, StoredCert> records;
  // Grows by one for a key that is not found as well, so comparing its size before and after a
  // call shows whether the cache went to the store.
  std::vector<std::string> reads;
  // Makes a fresh certificate and key and replaces what the key held, so a second Put under the
  // same key acts as a renewal.
  void Put(const std::string& key, const std::string& cn, std::string state = "active") {
    auto pem = test::MakeSelfSigned(cn);
    records[key] = StoredCert{std::move(state), pem.cert, pem.key};
  }
  // The returned function holds a pointer to this object, so the store has to outlive the cache;
  // the tests declare it first. The reads list has no lock, which is why a test joins its thread
  // before going on.
  CertificateCache::Reader reader() {
    return [this](const std::string& key) -> std::optional<StoredCert> {
      reads.push_back(key);
      auto it = records.find(key);
      if (it == records.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The fallback answer: seeing the name "default" means no stored record was used.
std::shared_ptr<const http::TlsCertificate> Default() {
  auto pem = test::MakeSelfSigned("default");
  return *http::TlsCertificate::FromPem(pem.cert, pem.key);
}

std::string Cn(const std::shared_ptr<const http::TlsCertificate>& c) { return c ? c->CommonName() : "<none>"; }

// The order of choice is the exact name, then parents from nearest to farthest, then "/certs/.*",
// then the default. For a.b.c.d, "/certs/.b.c.d" wins over "/certs/.c.d". A parent record covers
// names below it but not the parent itself, so c.d passes "/certs/.c.d" by and reaches the
// catch-all or the default.
TEST(CertificateCache, SelectionTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;  // key, common name
    std::string name, want;
  } cases[] = {
      {{{"/certs/a.b.c", "exact"}}, "A.B.C", "exact"},
      {{{"/certs/.c.d", "wild-cd"}}, "a.b.c.d", "wild-cd"},
      {{{"/certs/.b.c.d", "near"}, {"/certs/.c.d", "far"}}, "a.b.c.d", "near"},
      {{{"/certs/.c.d", "wild-cd"}}, "c.d", "default"},
      {{{"/certs/.c.d", "wild-cd"}, {"/certs/.*", "catch-all"}}, "c.d", "catch-all"},
      {{{"/certs/.*", "catch-all"}}, "x.y", "catch-all"},
      {{}, "x.y", "default"},
      {{{"/certs/x.y", "exact"}}, "", "default"},
  };
  for (const auto& c : cases) {
    // A new store and cache per row, so nothing remembered from one row can answer the next.
    FakeCerts store;
    for (const auto& [key, cn] : c.stored) store.Put(key, cn);
    CertificateCache cache(store.reader(), Default());
    EXPECT_EQ(Cn(cache.Select(c.name)), c.want) << c.name;
  }
}

TEST(CertificateCache, UnusableRecordsCountAsAbsent) {
  FakeCerts store;
  store.Put("/certs/a.b", "pending", "pending");
  store.Put("/certs/.b", "wild");
  auto pem = test::MakeSelfSigned("other");
  auto wrong = test::MakeSelfSigned("wrong-key");
  store.records["/certs/c.b"] = StoredCert{"active", pem.cert, ""};
  // Both halves are valid PEM here, but the key belongs to another certificate, so parsing them
  // separately would not reveal the problem; the pair has to match.
  store.records["/certs/d.b"] = StoredCert{"active", pem.cert, wrong.key};
  store.records["/certs/e.b"] = StoredCert{"active", "not pem", pem.key};
  CertificateCache cache(store.reader(), Default());
  // All four names sit below ".b", so skipping the bad exact record leads to the wildcard and not
  // to the default.
  for (std::string name : {"a.b", "c.b", "d.b", "e.b"}) EXPECT_EQ(Cn(cache.Select(name)), "wild") << name;
}

TEST(CertificateCache, EmptyNameReadsNothingAndHitsStayInMemory) {
  FakeCerts store;
  store.Put("/certs/a.b", "exact");
  CertificateCache cache(store.reader(), Default());
  EXPECT_EQ(Cn(cache.Select("")), "default");
  EXPECT_TRUE(store.reads.empty());
  EXPECT_EQ(Cn(cache.Select("a.b")), "exact");
  size_t reads = store.reads.size();
  // Another spelling of the same name must hit the same entry, so case is folded before memory is
  // searched.
  EXPECT_EQ(Cn(cache.Select("A.b")), "exact");
  EXPECT_EQ(store.reads.size(), reads);
}

TEST(CertificateCache, MissesAreRememberedForFiveSeconds) {
  FakeCerts store;
  int64_t now = 1000 * kSec;
  CertificateCache cache(store.reader(), Default(), [&] { return now; });
  EXPECT_EQ(Cn(cache.Select("n.example")), "default");
  size_t reads = store.reads.size();
  EXPECT_EQ(reads, 3u);  // exact, the one parent, the catch-all
  store.Put("/certs/n.example", "late");
  // Four seconds in, the record exists in the store but the remembered miss still answers.
  now += 4 * kSec;
  EXPECT_EQ(Cn(cache.Select("n.example")), "default");
  EXPECT_EQ(store.reads.size(), reads);
  // Six seconds in all, past the limit of five: the next Select reads again without a Forget.
  now += 2 * kSec;
  EXPECT_EQ(Cn(cache.Select("n.example")), "late");
}

// Ready tells a handshake whether Select would read the database: it never
// reads itself, and it is true exactly when the next Select reads nothing.
TEST(CertificateCache, ReadyMeansSelectReadsNothing) {
  FakeCerts store;
  store.Put("/certs/a.b", "exact");
  int64_t now = 1000 * kSec;
  CertificateCache cache(store.reader(), Default(), [&] { return now; });
  EXPECT_TRUE(cache.Ready(""));
  EXPECT_FALSE(cache.Ready("a.b"));
  EXPECT_FALSE(cache.Ready("missing.b"));
  EXPECT_TRUE(store.reads.empty());

  // These two calls leave one hit and one miss in memory; both must then count as ready.
  EXPECT_EQ(Cn(cache.Select("a.b")), "exact");
  EXPECT_EQ(Cn(cache.Select("missing.b")), "default");
  size_t reads = store.reads.size();
  for (std::string name : {"a.b", "A.B", "missing.b"}) {
    EXPECT_TRUE(cache.Ready(name)) << name;
    (void)cache.Select(name);
    EXPECT_EQ(store.reads.size(), reads) << name;
  }
  // Another thread has no copy of its own yet, but the shared cache answers.
  std::thread([&] { EXPECT_TRUE(cache.Ready("a.b")); }).join();
  // A remembered miss expires; a Forget drops everything.
  now += 6 * kSec;
  EXPECT_FALSE(cache.Ready("missing.b"));
  EXPECT_TRUE(cache.Ready("a.b"));
  cache.Forget();
  EXPECT_FALSE(cache.Ready("a.b"));
  EXPECT_EQ(store.reads.size(), reads);
}

TEST(CertificateCache, ForgetServesRenewedAndDeletedRecords) {
  FakeCerts store;
  store.Put("/certs/r.example", "first");
  CertificateCache cache(store.reader(), Default());
  EXPECT_EQ(Cn(cache.Select("r.example")), "first");
  store.Put("/certs/r.example", "renewed");
  EXPECT_EQ(Cn(cache.Select("r.example")), "first");  // until told
  cache.Forget();
  EXPECT_EQ(Cn(cache.Select("r.example")), "renewed");
  store.records.erase("/certs/r.example");
  cache.Forget();
  EXPECT_EQ(Cn(cache.Select("r.example")), "default");
  // A miss remembered before a new record arrives is forgotten too.
  store.Put("/certs/r.example", "again");
  cache.Forget();
  EXPECT_EQ(Cn(cache.Select("r.example")), "again");
}

// Handshakes on other loops (threads), and a second cache on the same
// thread, each get their own answer; a Forget reaches every thread's copy.
TEST(CertificateCache, ThreadCopiesFollowTheirCacheAndForget) {
  FakeCerts one, two;
  one.Put("/certs/s.example", "one");
  two.Put("/certs/s.example", "two");
  CertificateCache a(one.reader(), Default());
  CertificateCache b(two.reader(), Default());
  // Alternating between the caches would expose a per-thread copy keyed by name alone: b would
  // then get the answer a had just left behind.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Cn(a.Select("s.example")), "one");
    EXPECT_EQ(Cn(b.Select("s.example")), "two");
  }
  std::string seen;
  // The join also orders the write to seen before the read below.
  std::thread([&] { seen = Cn(a.Select("s.example")) + Cn(a.Select("S.Example")); }).join();
  EXPECT_EQ(seen, "oneone");
  one.Put("/certs/s.example", "one-renewed");
  a.Forget();
  std::thread([&] { seen = Cn(a.Select("s.example")); }).join();
  EXPECT_EQ(seen, "one-renewed");
  // Unlike the new thread above, this one still had a copy of "one" from the loop, so this line
  // shows that Forget reaches copies already made.
  EXPECT_EQ(Cn(a.Select("s.example")), "one-renewed");
  EXPECT_EQ(Cn(b.Select("s.example")), "two");
}

}  // namespace
}  // namespace tolvu::proxy
