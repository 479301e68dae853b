// The command-line client's ApiClient against the real daemon: over the
// socket named in the daemon's configuration, and over TCP with an explicit
// https URL verified against the daemon's CA file.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/api_client.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "foundation/local_certificates.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

using cli::ApiClient;
using cli::ApiReply;

class CliDaemonClient : public ::testing::Test {
 protected:
  void SetUp() override {
    InitBuildInfo();
    daemon_ = std::make_unique<DaemonProcess>(setup_, "daemon.log");
    ASSERT_TRUE(daemon_->WaitReady()) << daemon_->Log();
    // The client finds the daemon the way a user's shell would: through CONFIG_DIR.
    ::setenv("CONFIG_DIR", setup_.ConfigDir().c_str(), 1);
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("TOLVU_API_CA_FILE");
  }
  void TearDown() override {
    ::unsetenv("CONFIG_DIR");
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), std::optional<int>(0)) << daemon_->Log();
  }

  DaemonSetup setup_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(CliDaemonClient, JsonAnswerAndErrorBodyOverTheSocket) {
  ApiClient client;
  ASSERT_EQ(client.base_url(), "unix://" + setup_.Socket());
  ASSERT_EQ(client.ca_file(), setup_.Ca());

  ApiReply doc = client.Request("GET", "/v2/openapi.json");
  ASSERT_TRUE(doc.error.has_value()) << doc.error.error().message();
  EXPECT_EQ(doc.status, 200);
  ASSERT_TRUE(doc.result && doc.result->is_object());
  EXPECT_FALSE(doc.is_text);
  EXPECT_TRUE(doc.result->contains("paths"));
  EXPECT_EQ((*doc.result)["info"]["version"], BuildInfo.Version);

  ApiReply missing = client.Request("GET", "/v2/no-such-route");
  EXPECT_EQ(missing.status, 404);
  ASSERT_FALSE(missing.error.has_value());
  auto api = cli::AsApiError(missing.error.error());
  ASSERT_TRUE(api.has_value()) << missing.error.error().message();
  EXPECT_EQ(api->status, 404);
  ASSERT_TRUE(api->body.is_object()) << api->body.dump();
  EXPECT_EQ(api->body["name"], BuildInfo.ProductName);
  EXPECT_EQ(api->body["version"], BuildInfo.Version);
  EXPECT_EQ(api->body["message"], "Not found");
  EXPECT_EQ(api->body["errors"][0]["message"], "Not found: No matching API route found for path '/v2/no-such-route'");
  EXPECT_EQ(missing.error.error().message(), "API error (status 404):\n" + JsonWrite(api->body, 2));

  // The answer's body can also be read as a stream; the caller judges the status.
  auto stream = client.Stream("GET", "/v2/no-such-route", nullptr, "application/json");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ((*stream)->status(), 404);
  std::string body;
  for (;;) {
    auto chunk = (*stream)->Read();
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(cli::JsonValue::parse(body)["message"], "Not found");
}

TEST_F(CliDaemonClient, ExplicitUrlOverTcpIsVerifiedAgainstTheDaemonsCa) {
  const std::string url = "https://127.0.0.1:" + std::to_string(setup_.api_port);
  ApiClient client;
  client.SetApiUrl(url);
  ApiReply doc = client.Request("GET", "/v2/openapi.json");
  ASSERT_TRUE(doc.error.has_value()) << doc.error.error().message();
  EXPECT_EQ(doc.status, 200);
  ASSERT_TRUE(doc.result && doc.result->is_object());
  EXPECT_EQ((*doc.result)["info"]["version"], BuildInfo.Version);

  // A CA that did not sign the daemon's certificate: the handshake fails and no status arrives.
  TempDir other;
  auto foreign = GenerateLocalCertificates(other.File("c.crt"), other.File("c.key"), other.File("ca.pem"), "");
  ASSERT_TRUE(foreign.has_value()) << foreign.error().message();
  ApiClient untrusting;
  untrusting.SetApiUrl(url);
  untrusting.SetCaFile(other.File("ca.pem"));
  ApiReply refused = untrusting.Request("GET", "/v2/openapi.json");
  EXPECT_FALSE(refused.error.has_value());
  EXPECT_EQ(refused.status, 0);
}

}  // namespace
}  // namespace tolvu::test
