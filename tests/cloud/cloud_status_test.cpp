// One status report of the cloud plugin against a local control plane: what
// it keeps in config.json and how it follows the answered peers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "api/api_context.hpp"
#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/value_encryption.hpp"
#include "models/api_token.hpp"
#include "plugins/cloud/cloud_plugin.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::plugins::cloud {
namespace {

using cli::test::SeenRequest;
using cli::test::TlsTestServer;

// Records what the plugin asks of its host, so a test can tell the two reactions to a peer change
// apart: each peer list passed to JoinCluster is kept in order, and calls to ReloadCluster are
// only counted. Both calls always succeed here.
class FakeHost : public CloudHost {
 public:
  explicit FakeHost(ConfigData d) : config_(std::move(d)) {}
  Config& config() override { return config_; }
  bool HasCluster() override { return has_cluster; }
  Result<int> JoinCluster(const std::vector<std::string>& peers) override {
    joins.push_back(peers);
    return static_cast<int>(peers.size());
  }
  Status ReloadCluster() override {
    ++reloads;
    return Ok();
  }

  // Set it before the update runs; false plays a node whose clustering is off.
  bool has_cluster = true;
  std::vector<std::vector<std::string>> joins;
  int reloads = 0;

 private:
  Config config_;
};

// Holds an environment variable for the lifetime of the object. The destructor removes the
// variable and does not bring back an earlier value. Only the pointer to the name is stored, so
// the name must outlive the object, as a string literal does.
struct ScopedEnv {
  explicit ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

// Member order matters. dir comes first because the paths and certificates are made in it. server
// comes last, so it is destroyed first, while the answer, status and on_request its handler reads
// through `this` still exist. That captured pointer also means a Fixture must stay where it was
// built.
struct Fixture {
  test::TempDir dir;
  std::string config_path = dir.File("config/config.json");
  // Sends the plugin's saves into the temporary directory; the tests look for the file at this
  // same path.
  ScopedEnv env{"CONFIG_PATH", config_path};
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. On
  // failure the test is marked failed and goes on with an empty certificate.
  TlsCertificate cert = [this] {
    auto c = GenerateLocalCertificates(dir.File("cp.crt"), dir.File("cp.key"), dir.File("ca.pem"), "");
    EXPECT_TRUE(c.has_value());
    return c ? *c : TlsCertificate{};
  }();
  // Read anew for each request, so a test may set the answer, status and hook after the server is
  // already running.
  std::string answer;
  int status = 200;
  // Runs before the answer is built, while the client is still waiting; empty means no hook.
  std::function<void(const SeenRequest&)> on_request;
  TlsTestServer server{"", cert.cert_pem, cert.key_pem, [this](const SeenRequest& r) {
                         if (on_request) on_request(r);
                         return TlsTestServer::Answer(status, "application/json", answer);
                       }};

  std::string Url() const { return "https://localhost:" + std::to_string(server.port()); }
  CloudClient Client() const { return CloudClient(Url(), "master", CloudClientOptions{.ca_file = dir.File("ca.pem")}); }
  // A node already registered at this fixture's server. apiUrl has to equal the client's URL,
  // since a report for another control plane is skipped. The node id and the server id differ, so
  // mixing them up would show.
  ConfigData Registered(std::vector<std::string> peers) const {
    ConfigData d;
    d.id = "node-1";
    d.name = "node";
    d.api.masterToken = "master";
    d.cloud.enabled = true;
    d.cloud.apiUrl = Url();
    d.cloud.serverJoinToken = "srv-1:join-secret";
    d.cloud.serverId = "srv-1";
    d.cloud.serverPeers = std::move(peers);
    return d;
  }
  static std::string AnswerWithPeers(const std::vector<std::string>& peers) {
    Json j = {{"id", "srv-1"}, {"name", "edge-1"}, {"domain", "edge.example"}};
    // Assigned from the vector, so an empty list becomes [] and not null.
    j["peers"] = peers;
    return JsonWrite(j);
  }
};

// A lost peer outweighs new ones: {a, b} to {c, d, e} grows from two to three but is kRemoved,
// because a and b are gone. Lengths alone decide nothing: {a, b} to {a, a} keeps two entries, yet
// b is missing.
TEST(ComparePeers, SetsNotLists) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V before, after;
    PeerChange want;
  } cases[] = {
      {"same", {"a", "b"}, {"a", "b"}, PeerChange::kNone},
      {"other order", {"a", "b"}, {"b", "a"}, PeerChange::kNone},
      {"repeat", {"a", "b"}, {"b", "a", "a"}, PeerChange::kNone},
      {"both empty", {}, {}, PeerChange::kNone},
      {"one more", {"a"}, {"a", "b"}, PeerChange::kAdded},
      {"from none", {}, {"a"}, PeerChange::kAdded},
      {"one fewer", {"a", "b"}, {"a"}, PeerChange::kRemoved},
      {"to none", {"a"}, {}, PeerChange::kRemoved},
      {"swapped, equal count", {"a", "b"}, {"a", "c"}, PeerChange::kRemoved},
      {"more but one gone", {"a", "b"}, {"c", "d", "e"}, PeerChange::kRemoved},
      {"equal count, one repeated", {"a", "b"}, {"a", "a"}, PeerChange::kRemoved},
  };
  for (const auto& c : cases) EXPECT_EQ(ComparePeers(c.before, c.after), c.want) << c.name;
}

// An added peer leads to one join with the complete new list, a removed one to one reload, and an
// unchanged set to neither. The stored list is replaced by the answer in each case, even without a
// cluster.
TEST(CloudStatusUpdate, FollowsPeerChanges) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V before, after;
    bool has_cluster;
    std::vector<V> joins;
    int reloads;
  } cases[] = {
      {"same set in another order", {"a:1", "b:1"}, {"b:1", "a:1"}, true, {}, 0},
      {"an extra peer joins the whole list", {"a:1"}, {"a:1", "b:1"}, true, {{"a:1", "b:1"}}, 0},
      {"one fewer reloads", {"a:1", "b:1"}, {"a:1"}, true, {}, 1},
      {"a swap with equal count reloads", {"a:1", "b:1"}, {"a:1", "c:1"}, true, {}, 1},
      {"no cluster: nothing to follow", {"a:1"}, {"a:1", "b:1"}, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the request count below at one.
    Fixture f;
    f.answer = Fixture::AnswerWithPeers(c.after);
    FakeHost host(f.Registered(c.before));
    host.has_cluster = c.has_cluster;
    CloudPlugin plugin;
    plugin.UpdateCloudStatus(host, f.Client());
    EXPECT_EQ(host.joins, c.joins);
    EXPECT_EQ(host.reloads, c.reloads);
    // Compared as a list, order included: the first case must end as b:1, a:1 although it counts
    // as no change.
    EXPECT_EQ(host.config().Snapshot().cloud.serverPeers, c.after);
    // ASSERT, because the next lines index the first request.
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests()[0].method, "PATCH");
    EXPECT_EQ(f.server.requests()[0].target, "/v2/servers/srv-1");
  }
}

TEST(CloudStatusUpdate, KeepsTheAnswerInTheConfigFile) {
  Fixture f;
  f.answer = R"({"id":"srv-1","name":"edge-1","domain":"edge.example","createdAt":"2026-01-02T03:04:05Z",
                 "seenAt":"2026-02-02T03:04:05Z","region":{"id":"r1","name":"North","domain":"north.example"},
                 "peers":["10.0.0.9:8586"]})";
  ConfigData d = f.Registered({});
  // Old values the answer must overwrite: the region name with a new one, the update time with
  // nothing, as the answer carries none.
  d.cloud.regionName = "Old";
  d.cloud.serverUpdatedAt = Time::FromUnix(1000);
  FakeHost host(d);
  CloudPlugin plugin;
  plugin.UpdateCloudStatus(host, f.Client());

  struct stat st {};
  ASSERT_EQ(::stat(f.config_path.c_str(), &st), 0) << "the answer is saved";
  // The mask drops the file type bits; what remains must be read and write for the owner only,
  // since the file holds the join token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto file = JsonParse(test::ReadFile(f.config_path));
  ASSERT_TRUE(file.has_value());
  const Json& cloud = (*file)["cloud"];
  EXPECT_EQ(cloud["serverId"], "srv-1");
  EXPECT_EQ(cloud["serverName"], "edge-1");
  EXPECT_EQ(cloud["serverDomain"], "edge.example");
  EXPECT_EQ(cloud["regionId"], "r1");
  EXPECT_EQ(cloud["regionName"], "North");
  EXPECT_EQ(cloud["regionDomain"], "north.example");
  EXPECT_EQ(cloud["serverPeers"], Json::array({"10.0.0.9:8586"}));
  ASSERT_TRUE(cloud["serverJoinToken"].is_string());
  // The token is sealed with the node's own id, so that id is needed to open it. A failed
  // decryption turns into "" and fails the comparison instead of reading an empty result.
  EXPECT_EQ(DecryptValue(cloud["serverJoinToken"].get<std::string>(), "node-1").value_or(""), "srv-1:join-secret")
      << "the update keeps the registration, sealed";
  auto snap = host.config().Snapshot();
  ASSERT_TRUE(snap.cloud.serverCreatedAt.has_value());
  // 2026-01-02T03:04:05Z: midnight of that day is 1767312000, plus 11045 seconds for 03:04:05.
  EXPECT_EQ(snap.cloud.serverCreatedAt->Unix(), 1767323045);
  EXPECT_FALSE(snap.cloud.serverUpdatedAt.has_value()) << "every field is replaced, also by an empty one";
  EXPECT_EQ(snap.id, "node-1") << "the node's own id is not the update's";
  // The peers went from none to one, which counts as added and causes one join.
  EXPECT_EQ(host.joins.size(), 1u);
}

// A successful answer lacking an id empties the stored server id. The second update finds it empty
// and returns before sending, so the request count stays at one.
TEST(CloudStatusUpdate, AnswerWithoutIdStopsTheReports) {
  Fixture f;
  f.answer = R"({"name":"edge-1"})";
  FakeHost host(f.Registered({"a:1"}));
  CloudPlugin plugin;
  plugin.UpdateCloudStatus(host, f.Client());
  EXPECT_EQ(host.config().Snapshot().cloud.serverId, "");
  EXPECT_EQ(host.config().Snapshot().id, "node-1");
  plugin.UpdateCloudStatus(host, f.Client());
  EXPECT_EQ(f.server.requests().size(), 1u) << "a tick without a server id sends nothing";
}

TEST(CloudStatusUpdate, RegistrationAtAnotherControlPlaneIsNotReported) {
  Fixture f;
  f.answer = Fixture::AnswerWithPeers({"b:1"});
  ConfigData d = f.Registered({"a:1"});
  d.cloud.apiUrl = "https://elsewhere.example";
  FakeHost host(d);
  CloudPlugin plugin;
  plugin.UpdateCloudStatus(host, f.Client());
  EXPECT_TRUE(f.server.requests().empty());
  // The whole cloud section is compared, so the peers must still be a:1 and not the b:1 the server
  // had ready.
  EXPECT_EQ(host.config().Snapshot().cloud, d.cloud);
  // The same control plane written with a trailing "/" is still this one.
  host.config().Update([&](ConfigData& c) { c.cloud.apiUrl = f.Url() + "/"; });
  plugin.UpdateCloudStatus(host, f.Client());
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(CloudStatusUpdate, FailedReportChangesNothing) {
  Fixture f;
  f.status = 500;
  // The body is valid on purpose: if the status were ignored, going from a:1 to no peers would
  // count as removed and reload once.
  f.answer = Fixture::AnswerWithPeers({});
  ConfigData d = f.Registered({"a:1"});
  FakeHost host(d);
  CloudPlugin plugin;
  plugin.UpdateCloudStatus(host, f.Client());
  EXPECT_EQ(host.config().Snapshot().cloud, d.cloud);
  EXPECT_EQ(host.reloads, 0);
  struct stat st {};
  EXPECT_NE(::stat(f.config_path.c_str(), &st), 0) << "nothing was saved";
}

// The answer belongs to a registration that no longer exists when it arrives, so it must be
// dropped. Written back unchecked, it would restore srv-1 and its peers, and the change from a:1
// to b:1 would reload the cluster.
TEST(CloudStatusUpdate, LeaveDuringTheReportWins) {
  Fixture f;
  f.answer = Fixture::AnswerWithPeers({"b:1"});
  FakeHost host(f.Registered({"a:1"}));
  // The registration is cleared while the control plane is answering.
  f.on_request = [&host](const SeenRequest&) {
    // This also requires that the config is not locked while the request is under way, or this
    // update and the report would wait for each other.
    host.config().Update([](ConfigData& d) {
      d.cloud.serverId.clear();
      d.cloud.serverJoinToken.clear();
      d.cloud.apiUrl.clear();
      d.cloud.serverPeers.clear();
    });
  };
  CloudPlugin plugin;
  plugin.UpdateCloudStatus(host, f.Client());
  auto snap = host.config().Snapshot();
  EXPECT_EQ(snap.cloud.serverId, "");
  EXPECT_TRUE(snap.cloud.serverPeers.empty());
  EXPECT_EQ(host.reloads, 0);
  EXPECT_TRUE(host.joins.empty());
}

api::ApiContextHandle Context(const std::string& connection_kind) {
  auto req = api::AcquireRequest();
  EXPECT_TRUE(req.has_value());
  (*req)->connection_kind = connection_kind;
  // The request moves into the context, so the connection kind has to be set before this call.
  return api::AcquireApiContext(std::move(*req), api::AcquireResponse(), nullptr);
}

TEST(CloudRoutes, OnlyTheSocketOrAMasterTokenMayJoin) {
  struct Case {
    const char* name;
    const char* kind;
    const char* token_type;  // nullptr: no token
    bool may;
  } cases[] = {
      {"socket", "socket", nullptr, true},  {"tcp master", "tcp", "master", true},
      {"tcp write", "tcp", "write", false}, {"tcp read", "tcp", "read", false},
      {"tcp untyped", "tcp", "", false},    {"tcp without token", "tcp", nullptr, false},
  };
  for (const auto& c : cases) {
    auto ctx = Context(c.kind);
    // nullptr leaves the token unset, while "" stores a record with an empty type; both must be
    // refused over tcp.
    if (c.token_type) {
      models::ApiToken t;
      t.type = c.token_type;
      ctx->auth.token = t;
    }
    EXPECT_EQ(MayJoinCloud(*ctx), c.may) << c.name;
  }
  // The token slot can hold values of other types. A bare string must not pass, even though it
  // reads the same as the permitted token type.
  auto ctx = Context("tcp");
  ctx->auth.token = std::string("master");  // not a token record
  EXPECT_FALSE(MayJoinCloud(*ctx));
}

// connected needs both the URL and the token. The server id is set in all three cases, so it alone
// does not make a node connected.
TEST(CloudRoutes, StatusNeverShowsTheJoinToken) {
  struct Case {
    const char* name;
    std::string url, token;
    bool connected;
  } cases[] = {
      {"url and token", "https://cp.example", "srv-1:join-secret", true},
      {"url without token", "https://cp.example", "", false},
      {"token without url", "", "srv-1:join-secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigData d;
    d.cloud.apiUrl = c.url;
    d.cloud.serverJoinToken = c.token;
    d.cloud.serverId = "srv-1";
    d.cloud.serverPeers = {"10.0.0.2:8586"};
    d.cloud.regionName = "North";
    Config config(d);
    CloudPlugin plugin;
    auto ctx = Context("socket");
    plugin.HandleCloudStatus(*ctx, config);
    EXPECT_EQ(ctx->response().status, 200);
    auto j = JsonParse(ctx->response().body);
    ASSERT_TRUE(j.has_value()) << ctx->response().body;
    Json want = {{"connected", c.connected}, {"apiUrl", c.url},       {"serverId", "srv-1"},
                 {"serverName", ""},         {"serverDomain", ""},    {"serverPeers", Json::array({"10.0.0.2:8586"})},
                 {"regionId", ""},           {"regionName", "North"}, {"regionDomain", ""}};
    // Equality of the whole object, so an extra key fails as well as a wrong value.
    EXPECT_EQ(*j, want);
    // Searches the raw body for the secret half of the token, which would catch it under any key
    // or inside another value.
    EXPECT_EQ(ctx->response().body.find("join-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvu::plugins::cloud
