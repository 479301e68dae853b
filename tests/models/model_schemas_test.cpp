/*
 * Registers the model schemas and checks them in two ways: against the records' field tables, and
 * as part of a generated OpenAPI document that an outside validator command reads. The registry is
 * shared by the whole process, so the fixture resets it around each test. The validator is also
 * given two documents broken on purpose, to prove that its approval carries weight.
 */
#include "models/model_schemas.hpp"

#include <gtest/gtest.h>

#include "api/openapi.hpp"
#include "api/router.hpp"
#include "models/proxy.hpp"
#include "models_test_env.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::models {
namespace {

using nlohmann::json;

class ModelSchemasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that schemas left by other tests cannot add to the list of names.
    // TearDown resets again for the tests that follow.
    api::InitSchemaRegistry();
    RegisterModelSchemas();
  }
  void TearDown() override { api::InitSchemaRegistry(); }
};

TEST_F(ModelSchemasTest, RegistersTheListedRecords) {
  auto names = api::RegisteredSchemaNames();
  std::sort(names.begin(), names.end());
  // The list must match exactly: a newly registered record has to be added here, in sorted order.
  EXPECT_EQ(names, (std::vector<std::string>{"ApiToken", "Cert", "Dns", "DnsRecord", "ErrorResponse", "Network",
                                             "Proxy", "Serverlet", "ServerletInstance", "Volume"}));

  // The schemas come from the same field tables as the JSON texts.
  auto proxy = api::SchemaByName("Proxy");
  std::vector<std::string> keys;
  // JSON objects of this type iterate in sorted key order, so the keys from the field table are
  // sorted below before the two are compared.
  for (auto it = proxy["properties"].begin(); it != proxy["properties"].end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want;
  for (const auto& f : Proxy::Fields()) want.emplace_back(f.key);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(proxy["properties"]["port"], json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(proxy["properties"]["createdAt"], json::parse(R"({"type":"string","format":"date-time"})"));
  // Follows nested types down three levels, from the proxy to a rule to one of its actions. Each
  // level must be written out in place for this path to exist.
  EXPECT_EQ(proxy["properties"]["rules"]["items"]["properties"]["then"]["items"]["properties"]["statusCode"]["type"],
            "integer");

  auto instance = api::SchemaByName("ServerletInstance");
  EXPECT_EQ(instance["properties"]["metrics"], json::parse(R"({"type":"object"})"));
  // A map with string values is described by additionalProperties, since its keys are not known in
  // advance.
  EXPECT_EQ(instance["properties"]["env"]["additionalProperties"]["type"], "string");
  EXPECT_EQ(api::SchemaByName("Serverlet")["properties"]["scaling"]["properties"]["downCooldown"]["type"], "integer");
  EXPECT_EQ(api::SchemaByName("ApiToken")["properties"]["expiresAt"]["format"], "date-time");
  EXPECT_EQ(api::SchemaByName("ErrorResponse")["properties"]["errors"]["items"]["properties"]["message"]["type"],
            "string");
}

TEST_F(ModelSchemasTest, DocumentPassesTheOpenApiValidator) {
  api::Router router;
  // The handlers do nothing; just the route patterns and their Doc entries matter for the
  // document. The trailing true on the first response is the one difference in form from the
  // single-record responses.
  router.Get("/v2/proxies", [](api::ApiContext&) {})
      .Doc(api::RouteDoc{.documented = true,
                         .summary = "List proxies",
                         .tag = "Proxies",
                         .responses = {{200, {"The proxies", "Proxy", true}}, {500, {"Failure", "ErrorResponse"}}}});
  router.Get("/v2/serverlets/:serverletId/instances/:instanceId", [](api::ApiContext&) {})
      .Doc(api::RouteDoc{
          .documented = true,
          .summary = "Get an instance",
          .tag = "Serverlets",
          .responses = {{200, {"The instance", "ServerletInstance"}}, {404, {"Absent", "ErrorResponse"}}}});
  // Parameters written as :serverletId in a route appear as {serverletId} in the document's paths,
  // which the lookup further down relies on.
  auto doc = router.GenerateOpenAPI("Tolvu API", "desc", "1.0.0");
  for (const auto& name : api::RegisteredSchemaNames())
    EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;

  std::string why;
  auto validator = test::OpenApiValidatorCommand(why);
  if (validator.empty()) TOLVU_MISSING_PEER() << "OpenAPI checker not available: " << why;
  test::TempDir dir;
  // Writes a document to the temporary directory and runs the validator on it. The lambda returns
  // a value, so it uses EXPECT_TRUE: a gtest ASSERT can return only from a void function.
  auto check = [&](const std::string& name, const json& document) {
    EXPECT_TRUE(test::WriteFile(dir.File(name), document.dump(2)));
    // A copy of the command, so that one run's file name is not passed to the next.
    auto argv = validator;
    argv.push_back(dir.File(name));
    return test::RunChild(argv);
  };
  auto run = check("openapi.json", doc);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("OK"), std::string::npos) << run.out;

  // Schemas broken on purpose are caught, so the check above means something:
  // a type the schema language does not have, and a reference to a schema
  // that the document does not hold.
  json bad_type = doc;
  bad_type["components"]["schemas"]["Proxy"]["properties"]["port"]["type"] = "int";
  auto bad = check("bad-type.json", bad_type);
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  // The exit code alone could come from another failure; the path shows that the intended spot was
  // found.
  EXPECT_NE(bad.err.find("/components/schemas/Proxy/properties/port/type"), std::string::npos) << bad.err;

  json dangling = doc;
  dangling["paths"]["/v2/serverlets/{serverletId}/instances/{instanceId}"]["get"]["responses"]["200"]["content"]
          ["application/json"]["schema"] = {{"$ref", "#/components/schemas/Nope"}};
  bad = check("dangling-ref.json", dangling);
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("#/components/schemas/Nope"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tolvu::models
