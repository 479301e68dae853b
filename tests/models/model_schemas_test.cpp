#include "models/model_schemas.hpp"

#include <gtest/gtest.h>

#include "models/proxy.hpp"
#include "models_test_env.hpp"
#include "server/openapi.hpp"
#include "server/router.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::models {
namespace {

using nlohmann::json;

class ModelSchemasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::InitSchemaRegistry();
    RegisterModelSchemas();
  }
  void TearDown() override { server::InitSchemaRegistry(); }
};

TEST_F(ModelSchemasTest, RegistersTheListedRecords) {
  auto names = server::RegisteredSchemaNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ApiToken", "Cert", "Dns", "DnsRecord", "ErrorResponse", "Network",
                                             "Proxy", "Serverlet", "ServerletInstance", "Volume"}));

  // The schemas come from the same field tables as the JSON texts.
  auto proxy = server::SchemaByName("Proxy");
  std::vector<std::string> keys;
  for (auto it = proxy["properties"].begin(); it != proxy["properties"].end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want;
  for (const auto& f : Proxy::Fields()) want.emplace_back(f.key);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(proxy["properties"]["port"], json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(proxy["properties"]["createdAt"], json::parse(R"({"type":"string","format":"date-time"})"));
  EXPECT_EQ(proxy["properties"]["rules"]["items"]["properties"]["then"]["items"]["properties"]["statusCode"]["type"],
            "integer");

  auto instance = server::SchemaByName("ServerletInstance");
  EXPECT_EQ(instance["properties"]["metrics"], json::parse(R"({"type":"object"})"));
  EXPECT_EQ(instance["properties"]["env"]["additionalProperties"]["type"], "string");
  EXPECT_EQ(server::SchemaByName("Serverlet")["properties"]["scaling"]["properties"]["downCooldown"]["type"], "integer");
  EXPECT_EQ(server::SchemaByName("ApiToken")["properties"]["expiresAt"]["format"], "date-time");
  EXPECT_EQ(server::SchemaByName("ErrorResponse")["properties"]["errors"]["items"]["properties"]["message"]["type"],
            "string");
}

TEST_F(ModelSchemasTest, DocumentPassesTheOpenApiValidator) {
  server::Router router;
  router.Get("/v2/proxies", [](server::ApiContext&) {})
      .Doc(server::RouteDoc{.documented = true,
                            .summary = "List proxies",
                            .tag = "Proxies",
                            .responses = {{200, {"The proxies", "Proxy", true}}, {500, {"Failure", "ErrorResponse"}}}});
  auto doc = router.GenerateOpenAPI("Tolvu API", "desc", "1.0.0");
  for (const auto& name : server::RegisteredSchemaNames()) EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;

  auto probe = test::RunChild({"python3", "-c", "import openapi_spec_validator"});
  if (probe.exit_code != 0) GTEST_SKIP() << "python3 module openapi_spec_validator is not installed: " << probe.err;
  test::TempDir dir;
  ASSERT_TRUE(test::WriteFile(dir.File("openapi.json"), doc.dump(2)));
  auto run = test::RunChild({"python3", "-m", "openapi_spec_validator", dir.File("openapi.json")});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  // A schema broken on purpose is caught, so the check above means something.
  doc["components"]["schemas"]["Proxy"]["properties"]["port"]["type"] = "int";
  ASSERT_TRUE(test::WriteFile(dir.File("broken.json"), doc.dump(2)));
  auto bad = test::RunChild({"python3", "-m", "openapi_spec_validator", dir.File("broken.json")});
  EXPECT_NE(bad.exit_code, 0) << bad.out;
}

}  // namespace
}  // namespace tolvu::models
