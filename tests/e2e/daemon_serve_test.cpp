// The daemon's API as clients meet it: HTTP/2 and HTTP/1.1 over TLS 1.3 on
// the TCP port and the unix socket, the 404 answer, the authentication gate,
// and the TLS policy (no TLS 1.2, client certificates checked against the CA).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"
#include "tests/http/tls_client.hpp"

namespace tolvu::test {
namespace {

class DaemonServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log");
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    auto code = daemon_->WaitExit();
    EXPECT_EQ(code, std::optional<int>(0)) << daemon_->Log();
  }

  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DaemonServe, AnswersOverTcpAndSocket) {
  // The plugins are registered in their fixed order.
  std::string log = daemon_->Log();
  size_t at = 0;
  for (std::string name :
       {"core", "debug", "cloud", "serverlets", "proxy", "waf", "certs", "dns", "volumes", "networks", "crons"}) {
    size_t found = log.find("Adding plugin: " + name + "\n", at);
    ASSERT_NE(found, std::string::npos) << name << "\n" << log;
    at = found;
  }

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string want;  // the -w output: status and protocol version
  };
  const std::string fmt = "\n%{http_code} %{http_version} %{content_type}";
  const std::vector<Case> cases = {
      {"document over TCP, HTTP/2", {"--http2", setup_.ApiUrl("/v2/openapi.json")}, "200 2 application/json"},
      {"robots over the socket, HTTP/2",
       {"--http2", "--unix-socket", setup_.Socket(), "https://localhost/robots.txt"},
       "200 2 text/plain; charset=utf-8"},
      {"TLS 1.3 client offering only http/1.1",
       {"--http1.1", "--tlsv1.3", setup_.ApiUrl("/robots.txt")},
       "200 1.1 text/plain; charset=utf-8"},
      {"reference page", {setup_.ApiUrl("/")}, "200 2 text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-o", "/dev/null", "-w", fmt.substr(1)});
    auto r = Curl(setup_, args);
    EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.what;
  }

  // The document is the router's, with the product's title.
  auto doc = Curl(setup_, {"--http2", setup_.ApiUrl("/v2/openapi.json")});
  auto parsed = JsonParse(doc.out);
  ASSERT_TRUE(parsed) << doc.out.substr(0, 200);
  EXPECT_TRUE(parsed->contains("openapi"));
  EXPECT_TRUE(parsed->contains("paths"));
  // The records' schemas are registered at program start (the document is
  // checked as a whole at the end).
  for (const char* name : {"ApiToken", "Serverlet", "ServerletInstance", "Dns", "DnsRecord", "Volume", "Cert", "Proxy",
                           "Network", "ErrorResponse"})
    EXPECT_TRUE((*parsed)["components"]["schemas"].contains(name)) << name;
  EXPECT_EQ((*parsed)["components"]["schemas"]["Proxy"]["properties"]["compress"]["type"], "boolean");

  struct stat st {};
  ASSERT_EQ(::stat(setup_.Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // No route: the 404 error body names the path (the socket needs no token).
  auto nf = Curl(setup_, {"-H", "Accept: application/json", "-w", "\n%{http_code}", "--unix-socket", setup_.Socket(),
                          "https://localhost/v2/no/such/route"});
  ASSERT_EQ(nf.exit_code, 0) << nf.err;
  auto nl = nf.out.rfind('\n');
  EXPECT_EQ(nf.out.substr(nl + 1), "404");
  auto body = JsonParse(nf.out.substr(0, nl));
  ASSERT_TRUE(body) << nf.out;
  EXPECT_EQ((*body)["message"], "Not found");
  EXPECT_EQ((*body)["errors"][0]["message"], "Not found: No matching API route found for path '/v2/no/such/route'");

  // Over TCP a non-public path meets the gate before routing.
  auto status_and_message = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"-H", "Accept: application/json", "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(setup_.ApiUrl("/v2/no/such/route"));
    auto r = Curl(setup_, args);
    auto cut = r.out.rfind('\n');
    auto j = JsonParse(r.out.substr(0, cut));
    std::string msg = j && j->contains("errors") ? std::string((*j)["errors"][0]["message"]) : r.out;
    return r.out.substr(cut + 1) + " " + msg;
  };
  EXPECT_EQ(status_and_message({}), "401 Unauthorized: Missing authorization token");
  EXPECT_EQ(status_and_message({"-H", "Authorization: Bearer nope"}), "401 Forbidden: Invalid API Token");

  // The configured master token passes the gate (a plain value in the file
  // is taken as is); the reload picks it up.
  std::string cfg_path = setup_.ConfigDir() + "/config.json";
  auto cfg = JsonParse(ReadFile(cfg_path));
  ASSERT_TRUE(cfg);
  (*cfg)["api"]["masterToken"] = "e2e-master-token";
  ASSERT_TRUE(WriteFile(cfg_path, cfg->dump(2), 0600));
  daemon_->Signal(SIGHUP);
  ASSERT_TRUE(daemon_->WaitForLog("Server reloaded successfully")) << daemon_->Log();
  EXPECT_EQ(status_and_message({"-H", "Authorization: Bearer e2e-master-token"}),
            "404 Not found: No matching API route found for path '/v2/no/such/route'");

  ExpectValidOpenApi(doc.out);
}

// Broken requests get their error answer and the connection ends; the API
// goes on serving and the daemon stays free of sanitizer reports.
TEST_F(DaemonServe, BadInputLeavesTheApiServing) {
  std::string many;
  while (many.size() <= (1u << 20)) many += "X-H" + std::to_string(many.size()) + ": v\r\n";
  struct Case {
    std::string what;
    std::string alpn;
    std::string bytes;
    std::string want;  // the start of what the daemon sends (HTTP/1.1)
  };
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  const std::vector<Case> cases = {
      {"bad request line", "http/1.1", "GET /robots.txt HTTP/1.1 x\r\nHost: a\r\n\r\n", "HTTP/1.1 400 "},
      {"body smuggled past a non-chunked coding", "http/1.1",
       "POST /robots.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /robots.txt HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked and content-length", "http/1.1",
       "POST /robots.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"header block over 1 MiB", "http/1.1", "GET /robots.txt HTTP/1.1\r\nHost: a\r\n" + many + "\r\n",
       "HTTP/1.1 431 "},
      // Answered by a GOAWAY with COMPRESSION_ERROR.
      {"HTTP/2 HEADERS with a broken HPACK block", "h2", preface + std::string("\0\0\x01\x01\x05\0\0\0\x01\x80", 10),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TlsClient t;
    ASSERT_TRUE(t.Connect(setup_.api_port, {.ca_file = setup_.Ca(), .alpn = c.alpn}));
    (void)t.Write(c.bytes);
    std::string all = t.ReadAll();
    if (c.alpn != "h2") {
      EXPECT_EQ(all.substr(0, c.want.size()), c.want) << all.substr(0, 300);
    } else {
      bool goaway = false;
      for (size_t at = 0; at + 9 <= all.size();) {
        size_t n = static_cast<unsigned char>(all[at]) << 16 | static_cast<unsigned char>(all[at + 1]) << 8 |
                   static_cast<unsigned char>(all[at + 2]);
        if (all[at + 3] == '\x07' && at + 9 + 8 <= all.size()) {
          goaway = true;
          EXPECT_EQ(all.substr(at + 9 + 4, 4), std::string("\0\0\0\x09", 4));
        }
        at += 9 + n;
      }
      EXPECT_TRUE(goaway);
    }
    EXPECT_TRUE(t.eof());
  }
  for (std::string v : {"--http1.1", "--http2"}) {
    auto r = Curl(setup_, {v, "-o", "/dev/null", "-w", "%{http_code}", setup_.ApiUrl("/robots.txt")});
    EXPECT_EQ(r.out, "200") << v << ": " << r.err;
  }
  EXPECT_EQ(daemon_->Log().find("runtime error"), std::string::npos) << daemon_->Log();
  EXPECT_EQ(daemon_->Log().find("AddressSanitizer"), std::string::npos) << daemon_->Log();
}

TEST_F(DaemonServe, TlsPolicy) {
  if (!HaveProgram("openssl")) TOLVU_MISSING_PEER() << "openssl is not installed";
  std::string addr = "127.0.0.1:" + std::to_string(setup_.api_port);
  auto v12 = RunChild({"openssl", "s_client", "-connect", addr, "-tls1_2", "-brief"}, {}, "", std::chrono::seconds(20));
  EXPECT_NE(v12.exit_code, 0) << v12.out;
  EXPECT_EQ(v12.out.find("Protocol version: TLSv1.2"), std::string::npos) << v12.out;
  auto v13 = RunChild({"openssl", "s_client", "-connect", addr, "-tls1_3", "-brief"}, {}, "", std::chrono::seconds(20));
  EXPECT_NE((v13.out + v13.err).find("TLSv1.3"), std::string::npos) << v13.out << v13.err;

  // The configured CA file is the daemon's own certificate: a client
  // certificate from another CA is refused, no certificate is fine.
  std::string key = setup_.dir.File("other.key"), crt = setup_.dir.File("other.crt");
  auto gen = RunChild({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                       "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=other client"},
                      {}, "", std::chrono::seconds(20));
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto refused = Curl(setup_, {"--cert", crt, "--key", key, "-o", "/dev/null", setup_.ApiUrl("/robots.txt")});
  EXPECT_NE(refused.exit_code, 0);
  auto plain = Curl(setup_, {"-o", "/dev/null", "-w", "%{http_code}", setup_.ApiUrl("/robots.txt")});
  EXPECT_EQ(plain.out, "200") << plain.err;
}

}  // namespace
}  // namespace tolvu::test
