/*
 * Runs RuleFeed against a local HTTPS server and checks the log, the stored version and the
 * engine's ruleset after each fetch. The fixture creates certificates, a server that answers with
 * body_, an empty database and an engine already running the seed. A test sets the document with
 * Serve and then triggers a fetch, which on success goes through the store into the engine. The
 * test thread and the server's handler share body_ under mu_.
 */
#include "waf/rule_feed.hpp"

#include <gtest/gtest.h>

#include "foundation/local_certificates.hpp"
#include "store/database.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/support/test_support.hpp"
#include "waf/rule_store.hpp"
#include "waf/waf_engine.hpp"

namespace tolvu::waf {
namespace {

using cli::test::SeenRequest;
using cli::test::TlsTestServer;
using mesh::test::CountOccurrences;
using mesh::test::LogCapture;

// Both arguments are pasted in unescaped: version must be plain text that fits in a JSON string,
// rules a comma-separated list of objects without the brackets.
std::string Doc(const std::string& version, const std::string& rules) {
  return R"({"version":")" + version + R"(","rules":[)" + rules + "]}";
}
const std::string kRule =
    R"({"ruleId":"feed-admin","category":"scanner","target":"path","allOf":["/secret-admin"],"severity":"high","inline":true})";

class RuleFeedTest : public ::testing::Test {
 protected:
  // The reload comes last because it needs db_. The database holds no rules yet, so it puts the
  // seed in force, which OnlyVerifiedHttps later expects to find unchanged.
  void SetUp() override {
    auto c = GenerateLocalCertificates(dir_.File("feed.crt"), dir_.File("feed.key"), dir_.File("ca.pem"), "");
    ASSERT_TRUE(c.has_value());
    server_ = std::make_unique<TlsTestServer>("", c->cert_pem, c->key_pem, [this](const SeenRequest& r) {
      std::lock_guard l(mu_);
      if (r.target != "/rules.json") return TlsTestServer::Answer(404, "text/plain", "no");
      return TlsTestServer::Answer(200, "application/json", body_);
    });
    auto db = store::OpenDatabase(dir_.File("db"), false, "test");
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ReloadRuleset(store_, engine_);
  }
  // With system_roots off, the generated CA is the one root the feed can verify the server
  // against.
  RuleFeedOptions Options(const std::string& path = "/rules.json") {
    RuleFeedOptions o;
    o.url = "https://localhost:" + std::to_string(server_->port()) + path;
    o.ca_file = dir_.File("ca.pem");
    o.system_roots = false;
    o.timeout = std::chrono::seconds(10);
    return o;
  }
  void Serve(std::string body) {
    std::lock_guard l(mu_);
    body_ = std::move(body);
  }
  // The capture starts before the feed exists so that no line is missed. Each call builds a new
  // RuleFeed, so a later call can recognise a known version only from what the store or engine
  // kept.
  std::string FetchOnce(RuleFeedOptions o) {
    LogCapture cap("debug");
    RuleFeed feed(store_, engine_, std::move(o));
    feed.TriggerNow();
    return cap.Take();
  }

  test::TempDir dir_;
  std::mutex mu_;
  std::string body_;
  // Declared after mu_ and body_, so it is destroyed before them and its handler cannot use them
  // once they are gone.
  std::unique_ptr<TlsTestServer> server_;
  std::shared_ptr<store::Database> db_;
  RuleStore store_{[this] { return db_; }};
  WafEngine engine_{WafSettings{}};
};

TEST_F(RuleFeedTest, AdoptsOncePerVersion) {
  Serve(Doc("v1", kRule));
  std::string out = FetchOnce(Options());
  EXPECT_NE(out.find("waf: adopted ruleset version v1 with 1 rules"), std::string::npos) << out;
  EXPECT_EQ(store_.StoredVersion(), "v1");
  // The engine's version names the source of the rules, the database, while the feed's own version
  // is kept in the store.
  EXPECT_EQ(engine_.ruleset()->version(), "db");
  // A rule without "enabled" is enabled, and it is inline.
  EXPECT_EQ(engine_.ruleset()->InlineCount(), 1u);
  EXPECT_NE(engine_.ruleset()->MatchInline("h", "/secret-admin", "", ""), nullptr);

  out = FetchOnce(Options());
  EXPECT_NE(out.find("waf: rule feed unchanged (version v1)"), std::string::npos) << out;
  EXPECT_EQ(out.find("adopted"), std::string::npos);

  // An empty version is adopted every time.
  Serve(Doc("", kRule));
  EXPECT_NE(FetchOnce(Options()).find("waf: adopted ruleset version  with 1 rules"), std::string::npos);
  EXPECT_NE(FetchOnce(Options()).find("waf: adopted ruleset version  with 1 rules"), std::string::npos);
}

TEST_F(RuleFeedTest, RefusedDocumentsLeaveTheRulesetInForce) {
  // Compared by pointer below, so even a reload that built an identical ruleset would fail the
  // test.
  auto before = engine_.ruleset();
  const std::string url = Options("/missing").url;
  struct Case {
    std::string path;
    std::string body;
    std::string warn;
  } cases[] = {
      {"/missing", "", "waf: rule feed returned status 404 from " + url},
      {"/rules.json", "{\"version\": \"v2\", \"rules\": [", "waf: failed to parse rule feed: malformed ruleset: "},
      {"/rules.json", Doc("v3", R"({"ruleId":"bad","target":"body","allOf":["x"],"severity":"high"})"),
       "waf: failed to parse rule feed: ruleset contains no valid rules"},
      {"/rules.json", Doc("v4", kRule) + std::string(kMaxFeedBytes, ' '),
       "waf: failed to read rule feed: the document exceeds 10485760 bytes"},
  };
  // The last body is a valid document followed by 10485760 spaces. JSON allows trailing
  // whitespace, so size is the one reason to refuse it.
  for (const auto& c : cases) {
    Serve(c.body);
    LogCapture cap("warn");
    RuleFeed feed(store_, engine_, Options(c.path));
    feed.TriggerNow();
    std::string out = cap.Take();
    EXPECT_NE(out.find(c.warn), std::string::npos) << c.path << ": " << out;
    EXPECT_EQ(engine_.ruleset(), before);
    EXPECT_EQ(store_.StoredVersion(), "");
  }
}

TEST_F(RuleFeedTest, OnlyVerifiedHttps) {
  Serve(Doc("v1", kRule));
  auto untrusted = Options();
  untrusted.ca_file = "";  // the server's CA is not trusted
  std::string out = FetchOnce(untrusted);
  EXPECT_NE(out.find("waf: failed to fetch rules from " + untrusted.url + ": "), std::string::npos) << out;
  auto plain = Options();
  plain.url = "http://localhost:" + std::to_string(server_->port()) + "/rules.json";
  out = FetchOnce(plain);
  EXPECT_NE(out.find("waf: failed to fetch rules from " + plain.url), std::string::npos) << out;
  EXPECT_EQ(store_.StoredVersion(), "");
  EXPECT_EQ(engine_.ruleset()->version(), "seed-1");
}

TEST_F(RuleFeedTest, TaskFetchesAtStart) {
  Serve(Doc("v9", kRule));
  RuleFeed feed(store_, engine_, Options());
  feed.Start();
  // Waits at most 200 x 50 ms = 10 s. Nothing calls TriggerNow here, so v9 can come only from the
  // task's own fetch.
  for (int i = 0; i < 200 && store_.StoredVersion() != "v9"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feed.Stop();
  EXPECT_EQ(store_.StoredVersion(), "v9");
  feed.Stop();  // a second stop does nothing
}

}  // namespace
}  // namespace tolvu::waf
