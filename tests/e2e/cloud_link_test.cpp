// The cloud link of the real daemon against a local HTTPS server that plays
// the control plane: join, status, the status task's reports and peer
// changes (with a second daemon on loopback as the peer), leave.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/value_encryption.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

using cli::test::SeenRequest;
using cli::test::TlsTestServer;

// 32 bytes, standard base64: both daemons share the gossip key.
constexpr const char* kClusterToken = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// A distinctive value, so that a plain text search of the log, the config file and the status
// answer shows whether the secret leaked there.
constexpr const char* kJoinSecret = "s3cret-join-value";

// The control plane: answers by method and path, records what it was sent.
class FakeControlPlane {
 public:
  // The name prefixes the files, so several control planes can share one directory, each with its
  // own CA. The certificate is generated before the server because the server needs its PEM text
  // to start. A failure is an EXPECT because ASSERT cannot be used in a constructor.
  explicit FakeControlPlane(const TempDir& dir, const std::string& name) : ca_file_(dir.File(name + "-ca.pem")) {
    auto c = GenerateLocalCertificates(dir.File(name + ".crt"), dir.File(name + ".key"), ca_file_, "");
    EXPECT_TRUE(c.has_value());
    if (c) cert_ = *c;
    server_ = std::make_unique<TlsTestServer>("", cert_.cert_pem, cert_.key_pem,
                                              [this](const SeenRequest& r) { return Handle(r); });
  }
  const std::string& ca_file() const { return ca_file_; }
  std::string Url() const { return "https://localhost:" + std::to_string(server_->port()); }

  // The answer for "METHOD /path".
  void Set(const std::string& route, int status, std::string body) {
    // The server may be looking up an answer while a test replaces it, so both sides take the
    // lock.
    std::lock_guard l(mu_);
    answers_[route] = {status, std::move(body)};
  }
  // Counts the requests whose method and target match exactly, whatever they were answered.
  // Requests that got the 404 fallback count too, which the GET check after the first reload
  // relies on.
  int Count(const std::string& route) const {
    int n = 0;
    for (const auto& r : server_->requests())
      if (r.method + " " + r.target == route) ++n;
    return n;
  }
  std::vector<SeenRequest> Requests() const { return server_->requests(); }

 private:
  // Looks up the answer by "METHOD /path". A route that was not set gets a 404, which tests use on
  // purpose to play a control plane that does not know the server.
  std::string Handle(const SeenRequest& r) {
    std::lock_guard l(mu_);
    auto it = answers_.find(r.method + " " + r.target);
    if (it == answers_.end()) return TlsTestServer::Answer(404, "application/json", R"({"message":"no route"})");
    return TlsTestServer::Answer(it->second.first, "application/json", it->second.second);
  }

  std::string ca_file_;
  TlsCertificate cert_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  // Declared last so that it is destroyed first: its handler uses the lock and the answers above,
  // which must outlive it.
  std::unique_ptr<TlsTestServer> server_;
};

// Builds the server record the control plane sends back. Only the peers and the seen time vary
// between calls; an empty peer list is written as [] and not as null.
std::string ServerAnswer(const std::vector<std::string>& peers, const std::string& seen = "2026-03-01T10:00:00Z") {
  Json j = {
      {"id", "srv-1"},  {"name", "edge-1"},    {"domain", "edge-1.example.net"}, {"createdAt", "2026-01-02T03:04:05Z"},
      {"seenAt", seen}, {"deletedAt", nullptr}};
  j["region"] = {{"id", "r-1"}, {"name", "North"}, {"domain", "north.example.net"}};
  j["peers"] = peers;
  return JsonWrite(j);
}

// Counts matches that do not overlap, since each search resumes behind the previous hit. The
// searched text must not be empty, or the position would never advance and the loop would not end.
int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads the file afresh on each call. A file that does not parse gives a null value instead of a
// failure, so polling conditions can simply try again.
Json ConfigFile(const DaemonSetup& s) {
  auto j = JsonParse(ReadFile(s.ConfigDir() + "/config.json"));
  return j ? *j : Json();
}

// Makes the daemon trust this control plane's CA alone among the fakes, shortens the report
// interval so tests can watch several reports, and logs at DEBUG so that the search for the leaked
// secret covers detailed lines too.
std::map<std::string, std::string> DaemonEnv(const FakeControlPlane& cp) {
  return {{"TOLVU_CLOUD_CA_FILE", cp.ca_file()},
          {"TOLVU_CLOUD_STATUS_INTERVAL", "300ms"},
          {"TOLVU_LOG_LEVEL", "DEBUG"},
          {"CLUSTER_HOST", "127.0.0.1"},
          {"CLUSTER_TOKEN", kClusterToken}};
}

TEST(CloudLink, JoinRefusalsLeaveTheConfigAlone) {
  TempDir certs;
  FakeControlPlane cp(certs, "cp");
  FakeControlPlane stranger(certs, "stranger");  // its CA is not trusted by the daemon
  DaemonSetup s;
  DaemonProcess d(s, "daemon.log", DaemonEnv(cp));
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  // Taken once the daemon is ready, so that what it writes while starting is not mistaken for an
  // effect of the joins below.
  Json before = ConfigFile(s);
  ASSERT_TRUE(before.is_object());

  // The second entry of "errors" is a bare string, not an object. The expected text further down
  // skips it and joins the other two: "token expired, region full".
  cp.Set("POST /v2/servers/srv-1/join", 422,
         R"({"message":"Invalid join","errors":[{"message":"token expired"},"x",{"message":"region full"}]})");
  cp.Set("POST /v2/servers/noid/join", 200, R"({"name":"edge-1","peers":[]})");
  cp.Set("POST /v2/servers/late/join", 202, ServerAnswer({}));
  // This plane would accept the join if a request reached it, so the refusal expected below can
  // only come from the certificate check.
  stranger.Set("POST /v2/servers/srv-1/join", 200, ServerAnswer({}));

  auto body = [](const std::string& url, const std::string& token) {
    return JsonWrite(Json{{"apiUrl", url}, {"joinToken", token}});
  };
  // The part of the token before the colon is the server id and selects the route: "late:x" is
  // sent to /v2/servers/late/join and meets the 202 set above. The long apiUrl is 8 characters of
  // scheme plus 248 letters, 256 in all. Problems in the request itself answer 400; failures in
  // dealing with the control plane answer 500.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"no apiUrl", R"({"joinToken":"srv-1:x"})", 400, "validation errors: map[apiUrl:*"},
      {"one-character apiUrl", body("h", "srv-1:x"), 400, "validation errors: map[apiUrl:*"},
      {"256-character apiUrl", body("https://" + std::string(248, 'a'), "srv-1:x"), 400,
       "validation errors: map[apiUrl:*"},
      {"no joinToken", body(cp.Url(), ""), 400, "validation errors: map[joinToken:*"},
      {"not JSON", "{", 400, "invalid JSON: *"},
      {"plain http", body("http://localhost:1", "srv-1:x"), 400, "apiUrl must be an https URL"},
      {"control plane refuses", body(cp.Url(), "srv-1:x"), 500,
       "cloud API join failed: 422 - Invalid join - token expired, region full"},
      {"2xx other than 200 and 201", body(cp.Url(), "late:x"), 500, "cloud API join failed: 202"},
      {"answer without id", body(cp.Url(), "noid:x"), 500, "cloud API join failed: the answer has no server id"},
      {"certificate does not verify", body(stranger.Url(), "srv-1:x"), 500, "cloud API join request failed: *"},
      {"nobody listening", body("https://127.0.0.1:" + std::to_string(FreeTcpPort()), "srv-1:x"), 500,
       "cloud API join request failed: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(s, "POST", "/v2/cloud/join", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    std::string text = ErrorText(r);
    // The star is cut off before comparing, so "invalid JSON: *" accepts any parser message after
    // that prefix.
    if (c.text.ends_with("*"))
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << text;
    else
      EXPECT_EQ(text, c.text);
    if (c.status == 500) {
      EXPECT_EQ(r.body.size(), 1u) << "join failures answer {\"error\": ...} only: " << r.raw;
    }
  }
  EXPECT_EQ(stranger.Requests().size(), 0u) << "nothing is sent to an unverified control plane";

  Json after = ConfigFile(s);
  // A refused join must not adopt an identity or keep part of the cloud settings.
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_EQ(after["cloud"], before["cloud"]);
  auto status = Call(s, "GET", "/v2/cloud/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["connected"], false);

  // Leaving without a registration.
  auto leave = Call(s, "POST", "/v2/cloud/leave", "{}");
  EXPECT_EQ(leave.status, 400);
  EXPECT_EQ(ErrorText(leave), "not connected to cloud cluster");

  // Over TCP without a token the gate answers first.
  auto tcp = Curl(s, {"-X", "POST", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", body(cp.Url(), "srv-1:x"),
                      s.ApiUrl("/v2/cloud/join")});
  // The body is discarded and -w prints the status, so the output is the code alone. The request
  // is well formed, which leaves the missing token as the reason for the refusal.
  EXPECT_EQ(tcp.out, "401");

  // Over TCP the master token may join (a plain value in the file is taken as is).
  std::string cfg_path = s.ConfigDir() + "/config.json";
  // Starts from the file as it is now and changes one field, so the reload sees no other
  // difference.
  Json cfg = ConfigFile(s);
  cfg["api"]["masterToken"] = "e2e-master-token";
  ASSERT_TRUE(WriteFile(cfg_path, cfg.dump(2), 0600));
  d.Signal(SIGHUP);
  // The signal returns before the reload has happened; without this wait the next request could
  // still meet the old configuration.
  ASSERT_TRUE(d.WaitForLog("Server reloaded successfully")) << d.Log();
  // Joins over TCP with the given bearer token and returns status and body as one string. curl
  // prints the body, a line break and the code; cutting at the last break keeps a body of several
  // lines whole, so a refusal reads "401 {...}".
  auto tcp_join = [&](const std::string& token) {
    auto r = Curl(s, {"-X", "POST", "-H", "Authorization: Bearer " + token, "-H", "Accept: application/json", "-w",
                      "\n%{http_code}", "--data-binary", body(cp.Url(), "srv-1:x"), s.ApiUrl("/v2/cloud/join")});
    auto cut = r.out.rfind('\n');
    return cut == std::string::npos ? r.out : r.out.substr(cut + 1) + " " + r.out.substr(0, cut);
  };
  std::string master = tcp_join("e2e-master-token");
  // A 500 carrying the control plane's own 422 text shows that the token passed the gate and the
  // join was really attempted.
  EXPECT_TRUE(master.starts_with("500 ")) << master;
  EXPECT_EQ(JsonParse(master.substr(master.find(' ') + 1)).value_or(Json()),
            (Json{{"error", "cloud API join failed: 422 - Invalid join - token expired, region full"}}))
      << master;
  EXPECT_TRUE(tcp_join("not-the-master").starts_with("401 ")) << tcp_join("not-the-master");
  // A stored token that may write, but is no master token, may not join.
  auto made = Call(s, "POST", "/v2/api-tokens", R"({"name":"writer","type":"write"})");
  ASSERT_EQ(made.status, 200) << made.raw;
  std::string writer = tcp_join(made.body["token"].get<std::string>());
  EXPECT_TRUE(writer.starts_with("403 ")) << writer;
  auto refusal = JsonParse(writer.substr(writer.find(' ') + 1));
  ASSERT_TRUE(refusal.has_value()) << writer;
  EXPECT_EQ((*refusal)["errors"][0]["message"],
            "Forbidden: joining the cloud needs the master token or the local socket");

  // Disabled in the configuration: no routes at all.
  cfg = ConfigFile(s);
  cfg["cloud"]["enabled"] = false;
  ASSERT_TRUE(WriteFile(cfg_path, cfg.dump(2), 0600));
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Cloud plugin is disabled in config")) << d.Log();
  // The log still holds the line of the first reload, so waiting for the text alone would succeed
  // at once. The second occurrence marks this reload as finished.
  ASSERT_TRUE(WaitFor([&] { return Occurrences(d.Log(), "Server reloaded successfully") == 2; })) << d.Log();
  for (const char* path : {"/v2/cloud/status", "/v2/cloud/join", "/v2/cloud/leave"}) {
    // Each path is called with its proper method, so a 404 means that the route is gone.
    auto r = Call(s, std::string(path) == "/v2/cloud/status" ? "GET" : "POST", path, "{}");
    EXPECT_EQ(r.status, 404) << path << ": " << r.raw;
  }
}

// One daemon goes through the whole life of a registration. The phases depend on their order: each
// starts from the config file, the control plane's answers and the log that the previous one left.
TEST(CloudLink, JoinReportPeersAndLeave) {
  TempDir certs;
  FakeControlPlane cp(certs, "cp");
  DaemonSetup peer_setup;
  DaemonProcess peer(peer_setup, "peer.log", {{"CLUSTER_HOST", "127.0.0.1"}, {"CLUSTER_TOKEN", kClusterToken}});
  DaemonSetup s;
  DaemonProcess d(s, "daemon.log", DaemonEnv(cp));
  ASSERT_TRUE(peer.WaitReady()) << peer.Log();
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  // Without a configured port, gossip uses the port after the API's, so API port 9000 gives 9001.
  // The join request must announce the same number for this daemon.
  const std::string peer_addr = "127.0.0.1:" + std::to_string(peer_setup.api_port + 1);

  // Join: the identity and the cloud fields land in config.json.
  const std::string join_token = std::string("srv-1:") + kJoinSecret;
  // 201 counts as success like 200, while the other test shows 202 refused.
  cp.Set("POST /v2/servers/srv-1/join", 201, ServerAnswer({}));
  auto joined =
      Call(s, "POST", "/v2/cloud/join", JsonWrite(Json{{"apiUrl", cp.Url() + "/"}, {"joinToken", join_token}}));
  ASSERT_EQ(joined.status, 200) << joined.raw;
  // The request's apiUrl ended in a slash; it must come back, and be stored, without one. The
  // whole body is compared, so the join token cannot slip in as an additional field.
  Json want = {{"apiUrl", cp.Url()},           {"serverId", "srv-1"},
               {"serverName", "edge-1"},       {"serverDomain", "edge-1.example.net"},
               {"serverPeers", Json::array()}, {"regionId", "r-1"},
               {"regionName", "North"},        {"regionDomain", "north.example.net"}};
  EXPECT_EQ(joined.body, want);
  ASSERT_EQ(cp.Count("POST /v2/servers/srv-1/join"), 1);
  auto sent = JsonParse(cp.Requests().back().body);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["joinToken"], join_token);
  // Both ports travel as strings, not as numbers.
  EXPECT_EQ((*sent)["apiPort"], std::to_string(s.api_port));
  EXPECT_EQ((*sent)["clusterHost"], "127.0.0.1");
  EXPECT_EQ((*sent)["clusterPort"], std::to_string(s.api_port + 1));
  EXPECT_EQ((*sent)["clusterToken"], kClusterToken);

  Json file = ConfigFile(s);
  EXPECT_EQ(file["id"], "srv-1");
  EXPECT_EQ(file["name"], "edge-1");
  EXPECT_EQ(file["domain"], "edge-1.example.net");
  EXPECT_EQ(file["cloud"]["apiUrl"], cp.Url());
  // Stored sealed, never as written.
  ASSERT_TRUE(file["cloud"]["serverJoinToken"].is_string());
  EXPECT_EQ(file["cloud"]["serverJoinToken"].get<std::string>().find(kJoinSecret), std::string::npos);
  // The sealed value opens with the new id from the join's answer, not with the id the node had
  // before. A failed decryption becomes an empty string and so fails the comparison.
  EXPECT_EQ(DecryptValue(file["cloud"]["serverJoinToken"].get<std::string>(), "srv-1").value_or(""), join_token);
  EXPECT_EQ(file["cloud"]["serverId"], "srv-1");
  EXPECT_EQ(file["cloud"]["regionName"], "North");
  EXPECT_TRUE(file["cloud"].contains("serverCreatedAt"));
  struct stat st {};
  ASSERT_EQ(::stat((s.ConfigDir() + "/config.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file must still be private
  // after the daemon has rewritten it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto status = Call(s, "GET", "/v2/cloud/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.body["connected"], true);
  EXPECT_EQ(status.body["serverId"], "srv-1");
  EXPECT_EQ(status.body["regionDomain"], "north.example.net");
  // The raw answer is searched, so the secret would be noticed under any field name.
  EXPECT_EQ(status.raw.find(kJoinSecret), std::string::npos) << status.raw;
  EXPECT_FALSE(status.body.contains("serverJoinToken"));

  // A start that finds the server unknown to the control plane runs no status task.
  cp.Set("PATCH /v2/servers/srv-1", 200, ServerAnswer({}));
  // No answer is set for the GET at this point, so the daemon gets the 404 that stands for an
  // unknown server.
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Cloud API unavailable or server not registered")) << d.Log();
  EXPECT_EQ(cp.Count("GET /v2/servers/srv-1"), 1);
  // Longer than three report intervals of 300 ms, so a running task would have shown itself by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(cp.Count("PATCH /v2/servers/srv-1"), 0);

  // The next start finds it: reports go out and their answers are kept.
  cp.Set("GET /v2/servers/srv-1", 200, ServerAnswer({}));
  // The GET answer names no peer and this one names one, so the report's answer is what adds it.
  // Both must be set before the signal, because the daemon asks as soon as it restarts its
  // plugins.
  cp.Set("PATCH /v2/servers/srv-1", 200, ServerAnswer({peer_addr}, "2026-03-02T10:00:00Z"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(d.WaitForLog("Successfully connected to Molvex Cloud")) << d.Log();
  // An added peer is joined through the real gossip cluster.
  ASSERT_TRUE(d.WaitForLog("New cloud server peers added, joining...")) << d.Log();
  ASSERT_TRUE(d.WaitForLog("Joined 1 new cloud server peers")) << d.Log();
  // Polled because the log line and the saved file need not appear at the same moment.
  ASSERT_TRUE(WaitFor([&] { return ConfigFile(s)["cloud"]["serverPeers"] == Json::array({peer_addr}); }));
  EXPECT_TRUE(ConfigFile(s)["cloud"].contains("serverSeenAt"));
  for (const auto& r : cp.Requests()) {
    if (r.method != "PATCH") continue;
    // Only the scheme is checked: a result of 0 means that the header begins with "Bearer ". A
    // missing header makes at() throw and fails the test.
    EXPECT_EQ(r.headers.at("authorization").rfind("Bearer ", 0), 0u);
    auto b = JsonParse(r.body);
    ASSERT_TRUE(b.has_value() && b->contains("seenAt")) << r.body;
  }

  // The peer gone from the answer: the cluster is rebuilt.
  cp.Set("PATCH /v2/servers/srv-1", 200, ServerAnswer({}));
  ASSERT_TRUE(d.WaitForLog("Cloud server peers removed, reloading cluster mesh...")) << d.Log();
  ASSERT_TRUE(d.WaitForLog("Cluster mesh reloaded successfully")) << d.Log();
  ASSERT_TRUE(WaitFor([&] {
    Json cloud = ConfigFile(s)["cloud"];
    // The object check matters: on the null value that an unreadable file gives, contains() is
    // false, and the condition would hold without the peers having been removed.
    return cloud.is_object() && (!cloud.contains("serverPeers") || cloud["serverPeers"].empty());
  }));

  // A failed report is logged and the task goes on.
  cp.Set("PATCH /v2/servers/srv-1", 503, "down");
  ASSERT_TRUE(
      d.WaitForLog("Failed to periodically update cloud status: cloud API update server seen failed: HTTP 503 down"))
      << d.Log();
  // Counted after the failure was logged, so any higher number is a report sent by a task that
  // survived it.
  int before = cp.Count("PATCH /v2/servers/srv-1");
  ASSERT_TRUE(WaitFor([&] { return cp.Count("PATCH /v2/servers/srv-1") > before; }));

  // Leave: the control plane's failure does not keep the registration.
  cp.Set("POST /v2/servers/srv-1/leave", 500, "nope");
  auto left = Call(s, "POST", "/v2/cloud/leave", "{}");
  ASSERT_EQ(left.status, 200) << left.raw;
  EXPECT_EQ(left.body, (Json{{"status", "success"}}));
  EXPECT_EQ(cp.Count("POST /v2/servers/srv-1/leave"), 1);
  // No wait is needed: the leave has been answered, and the notification was attempted before
  // that.
  EXPECT_NE(d.Log().find("Failed to notify cloud API of leave: cloud API leave failed: HTTP 500, nope"),
            std::string::npos);
  file = ConfigFile(s);
  // A const reference, so looking up a key cannot add it. Reading a missing key through it is not
  // allowed, hence the contains() test in front of each lookup. It points into the file variable,
  // which must not be reassigned while it is used.
  const Json& cloud = file["cloud"];
  for (const char* key : {"apiUrl", "serverJoinToken", "serverId", "serverName", "serverDomain", "regionId",
                          "regionName", "regionDomain"})
    EXPECT_TRUE(!cloud.contains(key) || cloud[key] == "") << key << ": " << cloud.dump();
  EXPECT_TRUE(!cloud.contains("serverPeers") || cloud["serverPeers"].empty()) << cloud.dump();
  for (const char* key : {"serverCreatedAt", "serverUpdatedAt", "serverSeenAt", "serverDeletedAt"})
    EXPECT_TRUE(!cloud.contains(key) || cloud[key].is_null()) << key << ": " << cloud.dump();
  // Leaving clears the registration but not the switch, so the cloud routes stay and the node can
  // join again.
  EXPECT_EQ(cloud["enabled"], true);
  EXPECT_EQ(file["id"], "srv-1") << "the node keeps its identity";
  EXPECT_EQ(Call(s, "GET", "/v2/cloud/status").body["connected"], false);

  // The running task finds no registration and reports nothing more: at most
  // the one report already under way when the leave came (a loaded machine
  // may deliver it late), where a live task would send one every 300 ms.
  int after_leave = cp.Count("PATCH /v2/servers/srv-1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // A live task would send about six reports in these two seconds, well over the one that is
  // allowed.
  EXPECT_LE(cp.Count("PATCH /v2/servers/srv-1"), after_leave + 1);

  // The join secret went to the control plane only, never to the log (at DEBUG).
  EXPECT_EQ(d.Log().find(kJoinSecret), std::string::npos);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), std::optional<int>(0)) << d.Log();
}

}  // namespace
}  // namespace tolvu::test
