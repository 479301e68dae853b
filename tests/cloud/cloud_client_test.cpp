// The control-plane client against a local HTTPS server that plays the
// control plane: requests as sent, answers as read, failure texts.

#include "plugins/cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::plugins::cloud {
namespace {

using cli::test::SeenRequest;
using cli::test::TlsTestServer;

// A control plane on a loopback port with a certificate the client trusts
// through `ca_file`.
struct ControlPlane {
  // The order of these members matters: they are initialised from top to bottom, and the
  // certificates need the directory while the server needs the certificates. Destruction runs the
  // other way, so the server stops before the directory goes.
  test::TempDir dir;
  std::string ca_file = dir.File("cp-ca.pem");
  // Uses EXPECT because ASSERT returns without a value, which this lambda cannot do. On failure
  // the empty certificate makes the server's ok() false.
  TlsCertificate cert = [this] {
    auto c = GenerateLocalCertificates(dir.File("cp.crt"), dir.File("cp.key"), ca_file, "");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? *c : TlsCertificate{};
  }();
  TlsTestServer server;

  explicit ControlPlane(TlsTestServer::Handler h) : server("", cert.cert_pem, cert.key_pem, std::move(h)) {}
  std::string Url() const { return "https://localhost:" + std::to_string(server.port()); }
  // The URL is passed with a trailing slash on purpose: the targets expected below start with a
  // single slash, so the client has to join base and path without doubling it.
  CloudClient Client(std::string token = "master-secret", Duration timeout = std::chrono::seconds(10)) const {
    return CloudClient(Url() + "/", std::move(token), CloudClientOptions{.timeout = timeout, .ca_file = ca_file});
  }
};

// The body is captured by value, since the handler runs later on the server thread, after this
// function has returned.
TlsTestServer::Handler Always(int status, std::string body) {
  return [status, body](const SeenRequest&) { return TlsTestServer::Answer(status, "application/json", body); };
}

// Covers several reading rules at once: an unknown member that must be ignored, a null time, a
// time with a fraction and a zone offset, and no deletedAt at all.
constexpr const char* kServerAnswer = R"({
  "id": "srv-1", "name": "edge-1", "domain": "edge-1.example.net",
  "createdAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-03T03:04:05.5+02:00", "seenAt": null,
  "region": {"id": "r1", "name": "North", "domain": "north.example.net"},
  "peers": ["10.1.0.2:8586", "10.1.0.3:8586"], "extra": {"ignored": true}
})";

// The rule behind the table: exactly one colon with text before it gives that text; otherwise
// exactly one hyphen gives the text before the hyphen; otherwise the id is empty.
TEST(CloudJoinToken, ServerIdRules) {
  struct Case {
    const char* token;
    const char* id;
  } cases[] = {
      {"abc:secret", "abc"},         // two parts at a colon
      {"abc-secret", "abc"},         // one hyphen, no colon
      {"a:b:c-d", "a:b:c"},          // two colons: the hyphen rule
      {"a:b:c", ""},                 // two colons and no hyphen
      {"a-b-c", ""},                 // two hyphens, no colon
      {":secret", ""},               // empty first part at the colon, no hyphen
      {":x-y", ":x"},                // empty first part: the hyphen rule
      {"uuid-1:se-cret", "uuid-1"},  // colon wins over hyphens
      {"plain", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerIdFromJoinToken(c.token), c.id) << c.token;
}

// A slash inside an id must become %2F, or "../admin" would address another resource. The segments
// "." and ".." are escaped although dots are otherwise left alone, because URL handling would
// resolve them as path steps. A percent sign is escaped too, so "%2F" stays literal text as
// "%252F".
TEST(CloudUrls, PathSegmentsCannotAddPathOrQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"srv-1_a.b~", "srv-1_a.b~"}, {"../admin", "..%2Fadmin"}, {"..", "%2E%2E"}, {".", "%2E"},
      {"a b?c#d", "a%20b%3Fc%23d"}, {"%2F", "%252F"},           {"é", "%C3%A9"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.out) << c.in;
}

TEST(CloudClient, JoinSendsTheRequestAndReadsTheServer) {
  ControlPlane cp(Always(201, kServerAnswer));
  ASSERT_TRUE(cp.server.ok());
  // Filled by position, so the values must follow the member order of CloudJoinRequest; the JSON
  // compared at the end of the test shows which value belongs to which name.
  CloudJoinRequest req{"srv-1:join-secret", "0.0.0.0", "8585", "master-secret", "127.0.0.1", "8586", "Z2tleQ=="};
  auto s = cp.Client().Join(req);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->id, "srv-1");
  EXPECT_EQ(s->name, "edge-1");
  EXPECT_EQ(s->domain, "edge-1.example.net");
  ASSERT_TRUE(s->createdAt.has_value());
  EXPECT_EQ(s->createdAt->Unix(), 1767323045);
  ASSERT_TRUE(s->updatedAt.has_value());
  // One day later at the same clock time adds 86400 seconds, and the +02:00 offset takes off 7200,
  // because the instant is counted in UTC. The .5 in the text becomes 500000000 nanoseconds.
  EXPECT_EQ(s->updatedAt->Unix(), 1767323045 + 86400 - 7200);
  EXPECT_EQ(s->updatedAt->Nanosecond(), 500000000);
  // A time that is null and a time that is missing both read as unset.
  EXPECT_FALSE(s->seenAt.has_value());
  EXPECT_FALSE(s->deletedAt.has_value());
  EXPECT_EQ(s->region.id, "r1");
  EXPECT_EQ(s->region.name, "North");
  EXPECT_EQ(s->region.domain, "north.example.net");
  EXPECT_EQ(s->peers, (std::vector<std::string>{"10.1.0.2:8586", "10.1.0.3:8586"}));

  auto seen = cp.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v2/servers/srv-1/join");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The client was built with a token, so the missing header shows that Join leaves it out and
  // relies on the joinToken in the body.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u) << "a join carries no bearer token";
  auto body = JsonParse(seen[0].body);
  ASSERT_TRUE(body.has_value()) << seen[0].body;
  Json want = {{"joinToken", "srv-1:join-secret"}, {"apiHost", "0.0.0.0"},       {"apiPort", "8585"},
               {"apiToken", "master-secret"},      {"clusterHost", "127.0.0.1"}, {"clusterPort", "8586"},
               {"clusterToken", "Z2tleQ=="}};
  // Compares whole objects, so an extra or missing member fails as well; member order does not
  // matter.
  EXPECT_EQ(*body, want);
}

// The failure text is built as status, then message, then the error messages joined by commas,
// leaving out the parts that are absent. Entries in errors that are not objects with a message are
// passed over, so of the four in the first such case only "token expired" and "region full"
// remain. A body that cannot be used leaves just the status.
TEST(CloudClient, JoinAnswersAndTheirTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::string error;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"200 is a success", 200, kServerAnswer, true, ""},
      {"201 is a success", 201, kServerAnswer, true, ""},
      {"202 is a failure", 202, kServerAnswer, false, "cloud API join failed: 202"},
      {"message and errors", 400,
       R"({"message":"Bad join","errors":[{"message":"token expired"},"plain",{"message":"region full"},{"code":1}]})",
       false, "cloud API join failed: 400 - Bad join - token expired, region full"},
      {"422 message and two errors", 422, R"({"message":"Invalid","errors":[{"message":"a"},{"message":"b"}]})", false,
       "cloud API join failed: 422 - Invalid - a, b"},
      {"errors only", 409, R"({"errors":[{"message":"taken"}]})", false, "cloud API join failed: 409 - taken"},
      {"message not a string", 403, R"({"message":7})", false, "cloud API join failed: 403"},
      {"body is no JSON", 500, "<html>oops</html>", false, "cloud API join failed: 500"},
      {"JSON that is not an object", 503, "[1,2]", false, "cloud API join failed: 503"},
      {"success with broken JSON", 200, "{", false, "failed to parse cloud API join response: *"},
      {"success with a wrong type", 200, R"({"id":5})", false, "failed to parse cloud API join response: *"},
      {"success with a bad time", 200, R"({"id":"x","seenAt":"yesterday"})", false,
       "failed to parse cloud API join response: *"},
      {"success with peers not strings", 200, R"({"id":"x","peers":[1]})", false,
       "failed to parse cloud API join response: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so no answer or recorded request carries over from the case
    // before.
    ControlPlane cp(Always(c.status, c.body));
    auto r = cp.Client().Join(CloudJoinRequest{.joinToken = "srv-1:t"});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    // A successful result holds no error, so the text checks below must not run for it.
    if (c.ok) continue;
    const std::string& got = r.error().message();
    if (c.error.ends_with("*"))
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
    else
      EXPECT_EQ(got, c.error);
  }
}

TEST(CloudClient, JoinTargetsAndRefusals) {
  ControlPlane cp(Always(200, kServerAnswer));
  // The id taken from a token cannot climb out of its path segment.
  ASSERT_TRUE(cp.Client().Join(CloudJoinRequest{.joinToken = "../admin:x"}).has_value());
  // No id in the token: an empty segment.
  ASSERT_TRUE(cp.Client().Join(CloudJoinRequest{.joinToken = "a-b-c"}).has_value());
  auto seen = cp.server.requests();
  // The second token has two hyphens and no colon, so it yields no id. The request is sent all the
  // same, with nothing between the two slashes.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v2/servers/..%2Fadmin/join");
  EXPECT_EQ(seen[1].target, "/v2/servers//join");

  // The URL is checked before anything is sent, and this failure has its own text, unlike the "not
  // configured" text of the other calls.
  auto no_url = CloudClient("", "t").Join(CloudJoinRequest{.joinToken = "a:b"});
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().message(), "cloud API URL not configured");

  // A certificate the client cannot verify is a transport failure.
  CloudClient untrusted(cp.Url(), "t", CloudClientOptions{});
  // The default options name no CA file, so the locally generated certificate has no trusted
  // issuer and the handshake fails.
  auto r = untrusted.Join(CloudJoinRequest{.joinToken = "a:b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("cloud API join request failed: ")) << r.error().message();
  // The server records a request only after a completed handshake, so the count stays at the two
  // joins made above.
  EXPECT_EQ(cp.server.requests().size(), 2u) << "nothing reaches an unverified peer";
}

TEST(CloudClient, UpdateServerReportsSeenNow) {
  ControlPlane cp(Always(200, kServerAnswer));
  // The space in the id shows that this path is escaped too: it becomes %20, and the 1 follows it.
  // The id read back comes from the answer, not from this argument.
  auto r = cp.Client("tok-1").UpdateServer("srv 1");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->id, "srv-1");
  auto seen = cp.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].target, "/v2/servers/srv%201");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  auto body = JsonParse(seen[0].body);
  // The update must carry seenAt and nothing else, so that no other property of the server is
  // touched.
  ASSERT_TRUE(body.has_value() && body->is_object() && body->size() == 1) << seen[0].body;
  std::string at = (*body)["seenAt"].get<std::string>();
  // Whole seconds only: a fraction in the time would not match this pattern.
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << at;
  auto t = Time::ParseRfc3339(at);
  ASSERT_TRUE(t.has_value());
  // The minute of slack allows for the truncated fraction and a slow test machine.
  EXPECT_LE(std::llabs(t->Unix() - Time::Now().Unix()), 60);
}

// The two calls accept different statuses: an update needs 200 with a readable server, while a
// leave is content with 200 or 204. The failure texts also differ, with a space before the body
// for an update and a comma and a space for a leave. An empty body therefore leaves a trailing
// space after "HTTP 204".
TEST(CloudClient, UpdateAndLeaveAnswersAndTheirTexts) {
  enum Op { kUpdate, kLeave };
  struct Case {
    const char* name;
    Op op;
    int status;
    std::string body;
    std::string error;  // empty: success; a trailing "*" marks a prefix
  } cases[] = {
      {"update 200", kUpdate, 200, kServerAnswer, ""},
      {"update 201 is a failure", kUpdate, 201, kServerAnswer,
       std::string("cloud API update server seen failed: HTTP 201 ") + kServerAnswer},
      {"update 500", kUpdate, 500, "boom", "cloud API update server seen failed: HTTP 500 boom"},
      {"update 204 empty", kUpdate, 204, "", "cloud API update server seen failed: HTTP 204 "},
      {"update bad JSON", kUpdate, 200, "nope", "failed to parse cloud API update server seen response: *"},
      {"leave 200", kLeave, 200, "{}", ""},
      {"leave 204 empty", kLeave, 204, "", ""},
      {"leave 202", kLeave, 202, "later", "cloud API leave failed: HTTP 202, later"},
      {"leave 404", kLeave, 404, R"({"message":"gone"})", R"(cloud API leave failed: HTTP 404, {"message":"gone"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlPlane cp(Always(c.status, c.body));
    auto client = cp.Client();
    Status st = Ok();
    // UpdateServer returns a server on success and Leave only a status, so the update's error is
    // moved into st and both share the checks below.
    if (c.op == kUpdate) {
      auto r = client.UpdateServer("srv-1");
      if (!r) st = std::unexpected(r.error());
    } else {
      st = client.Leave("srv-1");
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      if (c.error.ends_with("*"))
        EXPECT_TRUE(st.error().message().starts_with(c.error.substr(0, c.error.size() - 1))) << st.error().message();
      else
        EXPECT_EQ(st.error().message(), c.error);
    }
    auto seen = cp.server.requests();
    // Failed answers are counted as well, which shows that the client does not try again.
    ASSERT_EQ(seen.size(), 1u);
    if (c.op == kLeave) {
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].target, "/v2/servers/srv-1/leave");
      EXPECT_EQ(seen[0].body, "{}");
      EXPECT_EQ(seen[0].headers["authorization"], "Bearer master-secret");
    }
  }
}

// Either a missing token or a missing URL is enough to stop these calls. CheckConnection reports
// it as false, the others as an error.
TEST(CloudClient, UnconfiguredClientsSendNothing) {
  ControlPlane cp(Always(200, kServerAnswer));
  auto no_token = cp.Client("");
  EXPECT_FALSE(no_token.CheckConnection("srv-1"));
  auto up = no_token.UpdateServer("srv-1");
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(), "cloud API not configured");
  auto leave = no_token.Leave("srv-1");
  ASSERT_FALSE(leave.has_value());
  EXPECT_EQ(leave.error().message(), "cloud API not configured");
  CloudClient no_url("", "t");
  EXPECT_FALSE(no_url.CheckConnection("srv-1"));
  EXPECT_EQ(no_url.Leave("srv-1").error().message(), "cloud API not configured");
  EXPECT_TRUE(cp.server.requests().empty());
}

TEST(CloudClient, CheckConnection) {
  // Declared before the control plane, because the handler refers to it from the server thread and
  // it must outlive that thread. It is changed only between calls, when no request is being
  // answered.
  int status = 200;
  ControlPlane cp([&status](const SeenRequest&) { return TlsTestServer::Answer(status, "application/json", "{}"); });
  EXPECT_TRUE(cp.Client().CheckConnection("srv-1"));
  status = 204;
  EXPECT_TRUE(cp.Client().CheckConnection("srv-1"));
  status = 404;
  EXPECT_FALSE(cp.Client().CheckConnection("srv-1"));
  status = 301;
  // A redirect counts as no connection. The total of four requests shows that each check sends
  // exactly one.
  EXPECT_FALSE(cp.Client().CheckConnection("srv-1"));
  auto seen = cp.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v2/servers/srv-1");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer master-secret");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");

  // Nobody listening.
  int port = test::FreeTcpPort();
  // The CA file is passed so that the failure comes from the closed port and not from missing
  // trust settings.
  CloudClient gone("https://127.0.0.1:" + std::to_string(port), "t", CloudClientOptions{.ca_file = cp.ca_file});
  EXPECT_FALSE(gone.CheckConnection("srv-1"));
}

TEST(CloudClient, SlowControlPlaneFailsAtTheTimeout) {
  // The handshake succeeds and the request is read, but no byte of an answer follows, so only the
  // client's own time limit can end the call.
  ControlPlane cp([](const SeenRequest&) { return TlsTestServer::Stall(); });
  auto start = std::chrono::steady_clock::now();
  auto r = cp.Client("t", std::chrono::milliseconds(500)).UpdateServer("srv-1");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("cloud API update server seen request failed: ")) << r.error().message();
  // The bound lies well above the 500 ms limit to tolerate a slow machine, yet below the 10
  // seconds that Client uses by default, so a limit that was ignored in favour of that default
  // would be noticed.
  EXPECT_LT(took, std::chrono::seconds(8)) << "the time limit holds";
}

TEST(CloudClient, OversizedAnswerIsRefused) {
  // The answer is valid JSON with status 200, and 2 << 20 makes the id 2,097,152 characters long,
  // so size is the only reason to refuse it. The expected text is that of a failed request and not
  // of a failed parse, which shows that the answer is rejected while it is being read.
  ControlPlane cp(Always(200, R"({"id":")" + std::string(2 << 20, 'x') + "\"}"));
  auto r = cp.Client().UpdateServer("srv-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("cloud API update server seen request failed: ")) << r.error().message();
}

}  // namespace
}  // namespace tolvu::plugins::cloud
