// ApiClient against a TLS test server on a unix socket (and loopback TCP).

#include "cli/api_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cli/resource_commands.hpp"
#include "foundation/build_info.hpp"
#include "foundation/local_certificates.hpp"
#include "tests/cli/tls_test_server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::cli {
namespace {

using test::TlsTestServer;

// Drives ApiClient against a TLS server that runs inside the test and answers with canned bytes. A
// test typically makes a certificate set in a temporary directory, starts the server on a socket
// there, points a client at that socket and CA file, and compares the reply with what the server
// recorded. The error member of a reply has a value on success, so
// EXPECT_FALSE(r.error.has_value()) expects a failure. The environment variables that some tests
// set are process-wide, so the test that sets them unsets them again.
struct Certs {
  // The first two hold PEM text, which the server takes directly. The last is a path, because the
  // client loads its CA from disk.
  std::string cert, key, ca_file;
};

// The name is the file stem, so a second call with another name in the same directory leaves the
// first set intact. A failure is only recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value; the caller then gets empty PEM strings.
Certs MakeCerts(const tolvu::test::TempDir& dir, const std::string& name = "api") {
  auto c = GenerateLocalCertificates(dir.File(name + ".crt"), dir.File(name + ".key"), dir.File(name + "-ca.pem"), "");
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return {c ? c->cert_pem : "", c ? c->key_pem : "", dir.File(name + "-ca.pem")};
}

// Both settings are given explicitly, so the result does not depend on the socket and CA paths the
// client would otherwise take from its configuration.
ApiClient SocketClient(const std::string& sock, const std::string& ca) {
  ApiClient client;
  client.SetApiUrl("unix://" + sock);
  client.SetCaFile(ca);
  return client;
}

// Feeds raw answers through Request and checks how status, content type and body turn into a
// result or an error. An empty 2xx body is a success without a result, while a body that cannot be
// parsed is an error that still carries status 200.
TEST(ApiClient, DecodesAnswers) {
  InitBuildInfo();
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  struct Case {
    std::string answer;
    int status;
    bool has_result;
    // Text answers are expected as a JSON string holding the body unchanged, line breaks included.
    JsonValue result;
    bool is_text;
    std::string error;  // empty: success
    int api_status;     // status carried by the error, 0: not an API error
    JsonValue api_body;
  };
  // Error texts print the body as JSON indented by two spaces with sorted keys, so the 404 shows
  // "errors" before "message" although they were sent the other way round. A plain text body
  // counts as a JSON string, hence the quotes around boom, and an empty body prints as null.
  const std::vector<Case> cases = {
      {TlsTestServer::Answer(204, "application/json", ""), 204, false, nullptr, false, "", 0, nullptr},
      {TlsTestServer::Answer(200, "application/json", ""), 200, false, nullptr, false, "", 0, nullptr},
      {TlsTestServer::Answer(200, "text/plain; charset=utf-8", "line 1\nline 2\n"), 200, true, "line 1\nline 2\n", true,
       "", 0, nullptr},
      {TlsTestServer::Answer(200, "application/json", R"({"b":[1,2.5,"x"],"a":null})"), 200, true,
       JsonValue::parse(R"({"a":null,"b":[1,2.5,"x"]})"), false, "", 0, nullptr},
      {TlsTestServer::Answer(200, "", "<html>nope</html>"), 200, false, nullptr, false,
       "failed to parse response: <html>nope</html>", 0, nullptr},
      {TlsTestServer::Answer(404, "application/json", R"({"message":"Not found","errors":[{"message":"x"}]})"), 404,
       false, nullptr, false,
       "API error (status 404):\n{\n  \"errors\": [\n    {\n      \"message\": \"x\"\n    }\n  ],\n  \"message\": "
       "\"Not "
       "found\"\n}",
       404, JsonValue::parse(R"({"message":"Not found","errors":[{"message":"x"}]})")},
      {TlsTestServer::Answer(500, "text/plain", "boom"), 500, false, nullptr, false,
       "API error (status 500):\n\"boom\"", 500, "boom"},
      {TlsTestServer::Answer(400, "application/json", ""), 400, false, nullptr, false, "API error (status 400):\nnull",
       400, nullptr},
  };
  for (const auto& c : cases) {
    // The server lives for one iteration, so it is gone before the next case starts one on the
    // same path. The handler's reference to c stays valid for that time.
    TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                         [&](const test::SeenRequest&) { return c.answer; });
    ASSERT_TRUE(server.ok());
    ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
    ApiReply r = client.Request("GET", "/v2/things");
    // The first 40 characters hold the status line, enough to tell which case failed.
    const std::string label = c.answer.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.result.has_value(), c.has_result) << label;
    // The check above does not stop the test, so the result is tested again before it is
    // dereferenced.
    if (c.has_result && r.result) {
      EXPECT_EQ(*r.result, c.result) << label;
    }
    EXPECT_EQ(r.is_text, c.is_text) << label;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error.has_value()) << label << ": " << r.error.error().message();
      // A success has no error object, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(r.error.has_value()) << label;
    EXPECT_EQ(r.error.error().message(), c.error) << label;
    // Only an error status yields an API error. The unparsable 200 answer fails too, but must not
    // be taken for one.
    auto api = AsApiError(r.error.error());
    EXPECT_EQ(api.has_value(), c.api_status != 0) << label;
    if (api) {
      EXPECT_EQ(api->status, c.api_status) << label;
      EXPECT_EQ(api->body, c.api_body) << label;
    }
  }
}

// Sends three requests through one client and then reads them back in sending order.
TEST(ApiClient, SendsHeadersAndBody) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Answer(200, "application/json", "{}"); });
  ASSERT_TRUE(server.ok());
  ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
  // Must come before SetApiToken: this request shows that no authorization header is sent without
  // a token.
  EXPECT_TRUE(client.Request("GET", "/v2/proxies").error.has_value());
  client.SetApiToken("s3cret");
  JsonValue body = {{"name", "a<b"}, {"ttl", 5}};
  EXPECT_TRUE(client.Request("PUT", "/v2/db/keys/a%2Fb", &body).error.has_value());
  // An escaped dot segment reaches the server as written, not folded into another route.
  EXPECT_TRUE(client.Request("DELETE", "/v2/db/keys/" + EscapePathKeepingSlashes("../../../v2/api-tokens/t1"))
                  .error.has_value());

  // A local copy, so that the headers can be read with operator[], which inserts a missing key.
  // The absence checks use count() for that reason.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // Each ".." becomes %2E%2E while the slashes stay, so the three leading dot segments are still
  // below /v2/db/keys/.
  EXPECT_EQ(seen[2].target, "/v2/db/keys/%2E%2E/%2E%2E/%2E%2E/v2/api-tokens/t1");
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v2/proxies");
  EXPECT_EQ(seen[0].headers["host"], "localhost");
  EXPECT_EQ(seen[0].headers["accept"], "application/json");
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/v2/db/keys/a%2Fb");
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer s3cret");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  EXPECT_EQ(seen[1].body, R"({"name":"a\u003cb","ttl":5})");
}

// Request turns a 500 into an error, but Stream hands over an open stream whose status the caller
// must check.
TEST(ApiClient, StreamLeavesStatusToCaller) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key, [](const test::SeenRequest&) {
    return TlsTestServer::Answer(500, "text/plain", "partial log\n");
  });
  ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
  auto s = client.Stream("GET", "/v2/servers/self/logs?type=stdout", nullptr, "text/plain");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ((*s)->status(), 500);
  std::string all;
  for (;;) {
    auto chunk = (*s)->Read();
    ASSERT_TRUE(chunk.has_value());
    // An empty chunk marks the end of the body. A failed read is a chunk without a value and is
    // caught one line earlier.
    if (chunk->empty()) break;
    all += *chunk;
  }
  EXPECT_EQ(all, "partial log\n");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["accept"], "text/plain");
}

// The server accepts the request and never answers, so only the client's own limit can end it.
TEST(ApiClient, TimeLimitEndsStalledRequest) {
  EXPECT_EQ(ApiClient::kDefaultTimeout, std::chrono::seconds(10));
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Stall(); });
  ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
  client.SetTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  ApiReply r = client.Request("GET", "/v2/servers");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.error.has_value());
  // No response arrived, so there is no HTTP status to report.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error.error().message().find("timed out"), std::string::npos) << r.error.error().message();
  // Five seconds is half the default limit, so the test fails if the 300 ms setting is ignored.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A response that starts well but does not deliver its 40 announced bytes must fail as a whole,
// with no partial result.
TEST(ApiClient, BodyCutShortIsAnError) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  // The status is a success, so an error can only come from the body.
  const std::string head = "HTTP/1.1 200 X\r\nConnection: close\r\nContent-Type: ";
  struct Case {
    const char* label;
    std::string answer;
    const char* detail;  // part of the error text
  } cases[] = {
      // Headers arrive, then nothing: the time limit ends the body.
      {"stalled empty", TlsTestServer::StallAfter(head + "application/json\r\nContent-Length: 40\r\n\r\n"),
       "timed out"},
      {"stalled text", TlsTestServer::StallAfter(head + "text/plain\r\nContent-Length: 40\r\n\r\nfirst li"),
       "timed out"},
      // The server hangs up before the announced length.
      {"closed early", head + "text/plain\r\nContent-Length: 40\r\n\r\nshort", "transfer closed"},
  };
  for (const auto& c : cases) {
    TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                         [&](const test::SeenRequest&) { return c.answer; });
    ASSERT_TRUE(server.ok());
    ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
    client.SetTimeout(std::chrono::seconds(2));
    ApiReply r = client.Request("GET", "/v2/servers");
    ASSERT_FALSE(r.error.has_value()) << c.label;
    EXPECT_FALSE(r.result.has_value()) << c.label;
    // The status line said 200, yet a transfer that did not complete reports 0.
    EXPECT_EQ(r.status, 0) << c.label;
    const std::string& msg = r.error.error().message();
    // On a loaded machine the limit may strike before the headers; either way it is an error.
    EXPECT_NE(msg.find(c.detail), std::string::npos) << c.label << ": " << msg;
    // Not mistaken for a failure to reach the socket.
    EXPECT_EQ(msg.find("dial unix"), std::string::npos) << c.label << ": " << msg;
    EXPECT_EQ(msg.find("cannot connect"), std::string::npos) << c.label << ": " << msg;
  }
}

// Cancelling from another thread must end a request that is still waiting for its response.
TEST(ApiClient, StopTokenCancelsStream) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Stall(); });
  ApiClient client = SocketClient(dir.File("api.sock"), certs.ca_file);
  std::stop_source stop;
  // Declared after stop, so it is destroyed and joined first and its reference to stop never
  // dangles.
  std::jthread canceller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto s = client.StreamWithContext(stop.get_token(), "GET", "/v2/proxies/logs/tail", nullptr, "text/plain");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Covers two ways a server can be absent: no socket file, and a socket file left behind without a
// listener.
TEST(ApiClient, ExplainsMissingOrRefusedSocket) {
  InitBuildInfo();
  tolvu::test::TempDir dir;
  const std::string missing = dir.File("none.sock");
  // The CA file does not exist either, but the message must speak of the socket.
  ApiClient client = SocketClient(missing, dir.File("ca.pem"));
  ApiReply r = client.Request("GET", "/v2/servers");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.error.error().message(), "cannot connect to Tolvu server (socket: " + missing +
                                           ")\n\nMake sure the Tolvu server is running:\n  tolvu start");

  // A socket file nobody listens on.
  const std::string dead = dir.File("dead.sock");
  // bind() creates the socket file and close() does not remove it, so a later connect finds the
  // file but is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dead.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ApiReply refused = SocketClient(dead, dir.File("ca.pem")).Request("GET", "/v2/servers");
  ASSERT_FALSE(refused.error.has_value());
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(refused.error.error().message().rfind("cannot connect to Tolvu server (socket: " + dead + ")", 0), 0u)
      << refused.error.error().message();
}

// Root passes the permission checks on the socket, so the client has to run in a child under
// another user.
TEST(ApiClient, PermissionDeniedAsUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  if (!tolvu::test::HaveProgram("setpriv")) TOLVU_MISSING_PEER() << "setpriv not installed";
  // The directory is opened up to 0755 so that the child can reach the socket, and the denial then
  // comes from the socket's own mode.
  tolvu::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  Certs certs = MakeCerts(dir);
  const std::string sock = dir.File("api.sock");
  TlsTestServer server(sock, certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Answer(200, "application/json", "{}"); });
  ASSERT_TRUE(server.ok());
  ASSERT_EQ(::chmod(sock.c_str(), 0600), 0);
  // The probe prints the client's error and still exits with 0, so another exit code points to a
  // failed launch.
  auto r = tolvu::test::RunChild(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOLVU_API_CLIENT_PROBE, sock});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "permission denied while connecting to Tolvu server (socket: " + sock +
                       ")\n\nYou may need to run this command as root using sudo, or add yourself to the 'tolvu' "
                       "group:\n  sudo usermod -aG tolvu $USER");
  EXPECT_TRUE(server.requests().empty());
}

// The client must reject a server whose certificate does not chain to its CA file.
TEST(ApiClient, VerifiesCertificate) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  Certs other = MakeCerts(dir, "other");
  TlsTestServer server(dir.File("api.sock"), certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Answer(200, "application/json", "{}"); });
  // Another CA, or none readable: the handshake fails and nothing is sent.
  for (const std::string& ca : {other.ca_file, dir.File("missing.pem")}) {
    ApiReply r = SocketClient(dir.File("api.sock"), ca).Request("GET", "/v2/servers");
    EXPECT_FALSE(r.error.has_value()) << ca;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_TRUE(server.requests().empty());
}

// This server is reached through a loopback port instead of a socket path.
TEST(ApiClient, ExplicitUrlOverTcp) {
  tolvu::test::TempDir dir;
  Certs certs = MakeCerts(dir);
  TlsTestServer server("", certs.cert, certs.key,
                       [](const test::SeenRequest&) { return TlsTestServer::Answer(200, "application/json", "[1]"); });
  ASSERT_TRUE(server.ok());
  ApiClient client;
  client.SetCaFile(certs.ca_file);
  client.SetApiToken("tok");
  // One trailing slash is dropped, so that joining it with a path does not double the slash.
  client.SetApiUrl("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(client.RequestUrl("/v2/proxies"), "https://127.0.0.1:" + std::to_string(server.port()) + "/v2/proxies");
  ApiReply r = client.Request("GET", "/v2/proxies");
  ASSERT_TRUE(r.error.has_value()) << r.error.error().message();
  EXPECT_EQ(*r.result, JsonValue::parse("[1]"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/v2/proxies");
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer tok");

  ApiClient twice;
  twice.SetApiUrl("https://h.example//");
  EXPECT_EQ(twice.RequestUrl("/v2/x"), "https://h.example//v2/x");

  // A token never goes out over plain http.
  ApiClient plain;
  plain.SetApiToken("tok");
  plain.SetApiUrl("http://127.0.0.1:" + std::to_string(server.port()));
  ApiReply refused = plain.Request("GET", "/v2/proxies");
  ASSERT_FALSE(refused.error.has_value());
  EXPECT_NE(refused.error.error().message().find("only https:// URLs are supported"), std::string::npos);
  // Still the one request from above, so the refused one never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// A client picks up its paths when it is constructed, so the file and the variables must be in
// place before each construction.
TEST(ApiClient, ReadsSocketAndCaFromConfigWithoutWritingIt) {
  tolvu::test::TempDir dir;
  const std::string cfg = dir.File("config.json");
  const std::string text = R"({"id":"x","api":{"sockPath":"run/daemon.sock","caFile":"/opt/ca.pem"}})";
  ASSERT_TRUE(tolvu::test::WriteFile(cfg, text));
  ::setenv("CONFIG_DIR", dir.path().c_str(), 1);
  ::unsetenv("CONFIG_PATH");
  ApiClient client;
  // The relative sockPath is resolved against the directory of the config file, while the absolute
  // caFile is kept as it is.
  EXPECT_EQ(client.base_url(), "unix://" + dir.path() + "/run/daemon.sock");
  EXPECT_EQ(client.ca_file(), "/opt/ca.pem");
  EXPECT_EQ(tolvu::test::ReadFile(cfg), text);
  ::setenv("TOLVU_API_CA_FILE", "/elsewhere/ca.pem", 1);
  // The environment variable takes precedence over the caFile in the config.
  EXPECT_EQ(ApiClient().ca_file(), "/elsewhere/ca.pem");
  ::unsetenv("TOLVU_API_CA_FILE");

  // No file: the defaults, and still no file.
  ::unlink(cfg.c_str());
  ApiClient fresh;
  EXPECT_EQ(fresh.base_url(), "unix://" + dir.path() + "/api/api.sock");
  EXPECT_EQ(fresh.ca_file(), dir.path() + "/api/ca.pem");
  // Building a client must not create the config file as a side effect.
  EXPECT_NE(::access(cfg.c_str(), F_OK), 0);
  ::unsetenv("CONFIG_DIR");
}

}  // namespace
}  // namespace tolvu::cli
