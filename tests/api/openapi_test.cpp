/*
 * Checks how documented routes and described record types become an OpenAPI document. The fixture
 * fills a schema registry and a Router, and the tests then compare generated JSON with expected
 * values. Routes name their schemas by string, so the names registered in SetUp must match those
 * used in the route documentation. One test follows the served document through changes to routes
 * and schemas. The last runs the serving route in memory and hands the result, plus two
 * deliberately broken copies, to an external checker.
 */
#include "api/openapi.hpp"

#include <gtest/gtest.h>

#include "api/error_response.hpp"
#include "api/router.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "tests/api/api_test_env.hpp"
#include "tests/support/memory_transport.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::api {
namespace {

using nlohmann::json;

// Serves as the embedded record of Network and as the target of the "Ref" schema. The tests read
// the description built by SchemaType and create no instance of it.
struct BaseRecord {
  std::string id;
  Time createdAt;
  static TypeRef SchemaType() {
    // Each entry pairs a field name with a tag and a type. The part of the tag after the comma
    // does not reach the property name: "createdAt,omitempty" yields "createdAt".
    return MakeRecordType("BaseRecord",
                          {{"Id", "id", TypeOf<std::string>()}, {"CreatedAt", "createdAt,omitempty", TypeOf<Time>()}});
  }
};

// Has no data members, because the schema is built from the description alone. The entries cover
// the tag and type cases that SchemasFromRecordTypes checks one by one.
struct Network {
  static TypeRef SchemaType() {
    // The fourth value marks the record as embedded, so its fields id and createdAt are lifted
    // into Network and the tag "ignored" does not become a property.
    return MakeRecordType("Network", {{"BaseRecord", "ignored", TypeOf<BaseRecord>(), true},
                                      {"Name", "name", TypeOf<std::string>()},
                                      {"Labels", "", TypeOf<std::map<std::string, std::string>>()},
                                      {"Extra", "extra", TypeOf<std::map<std::string, Json>>()},
                                      {"Ports", "ports", TypeOf<std::vector<int>>()},
                                      {"Secret", "-", TypeOf<std::string>()},
                                      {"internal", "internal", TypeOf<std::string>(), false, false},
                                      {"Data", "data", TypeOf<std::vector<uint8_t>>()},
                                      {"Size", "size", TypeOf<std::optional<double>>()},
                                      {"Count", "count", TypeOf<uint64_t>()},
                                      {"On", "on", TypeOf<bool>()},
                                      {"Name2", "name", TypeOf<int64_t>()}});  // a later field with the same name wins
  }
};

class OpenApiTest : public ::testing::Test {
 protected:
  // Registers the schemas and then one route for each documentation case. The expectations in
  // DocumentShape are tied to these routes, so a change here needs a matching change there.
  void SetUp() override {
    InitSchemaRegistry();
    RegisterSchema<Network>("Network");
    RegisterSchema<ErrorResponse>("ErrorResponse");
    // Registered through a shared pointer to show that the schema describes the record pointed to:
    // "Ref" ends up with the properties of BaseRecord.
    RegisterSchema("Ref", TypeOf<std::shared_ptr<BaseRecord>>());
    // Generating the document needs routes but calls no handler, so an empty one will do.
    auto noop = [](ApiContext&) {};
    // The empty third value of the parameter is its description, which must then be absent from
    // the output. The trailing true on the 200 response asks for an array of Network instead of a
    // single one.
    router.Get("/v2/networks", noop)
        .Doc(RouteDoc{
            .documented = true,
            .summary = "List networks",
            .description = "Lists every network",
            .tag = "Networks",
            .parameters = {OpenApiParameter{"limit", "query", "", false, {{"type", "integer"}, {"minimum", 0}}}},
            .responses = {{200, {"The networks", "Network", true}}, {500, {"Failure", "ErrorResponse"}}}});
    // Leaves the summary out to get the default text, and gives the tag description that the GET
    // route with the same tag lacks. The body fields are described inline, with name required and
    // driver optional.
    router.Post("/v2/networks", noop)
        .Doc(RouteDoc{
            .documented = true,
            .tag = "Networks",
            .tag_description = "Docker networks",
            .responses = {{0, {"zero", "Missing"}}, {700, {"seven hundred"}}},
            .body = RequestBodyDoc{
                "New network", "", {{"name", {"string", "Network name", true}}, {"driver", {"string", "", false}}}}});
    router.Get("/v2/serverlets/:serverletId/instances/:instanceId", noop);  // undocumented: defaults
    // The body takes its schema from the registry by name, while the pattern ends in a wildcard
    // that must survive the change to brace form.
    router.Get("/v2/db/keys/:key*", noop).Doc(RouteDoc{.documented = true, .body = RequestBodyDoc{"", "Network", {}}});
    router.Get("/v2/hidden", noop).DontDoc();
    // A public route must state an empty security list, since leaving the key out would let the
    // document-wide bearer rule apply.
    router.Get("/v2/health", noop).Doc(RouteDoc{.documented = true, .summary = "Health", .is_public = true});
    router.Get("/v2/tokens", noop).Doc(RouteDoc{.documented = true, .bearer = true});
    // The same method and path are documented twice; the later entry is the one that must show in
    // the document.
    router.Delete("/v2/dup", noop).Doc(RouteDoc{.documented = true, .summary = "first"});
    router.Delete("/v2/dup", noop).Doc(RouteDoc{.documented = true, .summary = "second"});
    // A body with neither a schema name nor fields still yields a requestBody, with a plain object
    // schema.
    router.Get("/v2/plain", noop).Doc(RouteDoc{.documented = true, .body = RequestBodyDoc{}});
    // The route that serves the document is kept out of the document itself.
    router.ServeOpenApiJson("/v2/openapi.json").DontDoc();
  }
  // The registry is reached through free functions and is not part of the fixture, so it is
  // initialised again after each test as well as before it.
  void TearDown() override { InitSchemaRegistry(); }
  // GoogleTest builds a new fixture for each test, so routes added or cleared in one test do not
  // reach the next.
  Router router;
};

TEST_F(OpenApiTest, DocumentShape) {
  json doc = router.GenerateOpenAPI("Tolvu API", "desc", "2.0.117");
  // Collecting the keys compares the whole set, so an unexpected extra top-level key fails too.
  // nlohmann::json iterates objects in key order, hence the alphabetical list.
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"components", "info", "openapi", "paths", "security", "tags"}));
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_EQ(doc["security"], json::parse(R"([{"BearerAuth": []}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"],
            json::parse(R"({"BearerAuth": {"type": "http", "scheme": "bearer"}})"));
  // Two routes use the tag, yet it is listed once, with the description that came from the POST
  // route.
  EXPECT_EQ(doc["tags"], json::parse(R"([{"name": "Networks", "description": "Docker networks"}])"));

  // With a const json, operator[] cannot insert and requires the key to exist, so absent paths are
  // tested with contains.
  const json& paths = doc["paths"];
  EXPECT_FALSE(paths.contains("/v2/hidden"));
  EXPECT_FALSE(paths.contains("/v2/openapi.json"));
  const json& list = paths["/v2/networks"]["get"];
  EXPECT_EQ(list["summary"], "List networks");
  EXPECT_EQ(list["tags"], json::array({"Networks"}));
  EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["type"], "array");
  // The Network schema is written out in full inside the response, equal to the one under
  // components, and not as a reference to it.
  EXPECT_EQ(list["responses"]["200"]["content"]["application/json"]["schema"]["items"],
            doc["components"]["schemas"]["Network"]);
  EXPECT_EQ(list["parameters"][0]["name"], "limit");
  EXPECT_FALSE(list["parameters"][0].contains("description"));

  const json& create = paths["/v2/networks"]["post"];
  EXPECT_EQ(create["summary"], "API endpoint for /v2/networks");
  EXPECT_EQ(create["responses"]["200"]["description"], "seven hundred");  // 0 and 700 both land on "200"
  // The response that won names no schema, so its content falls back to a plain object.
  EXPECT_EQ(create["responses"]["200"]["content"]["application/json"]["schema"], json::parse(R"({"type": "object"})"));
  const json& body = create["requestBody"];
  EXPECT_EQ(body["required"], true);
  EXPECT_EQ(body["content"]["application/json"]["schema"]["required"], json::array({"name"}));
  EXPECT_EQ(body["content"]["application/json"]["schema"]["properties"]["name"],
            json::parse(R"({"type": "string", "description": "Network name"})"));

  // The path key uses braces, but the default summary repeats the route pattern with its colons.
  const json& inst = paths["/v2/serverlets/{serverletId}/instances/{instanceId}"]["get"];
  EXPECT_EQ(inst["summary"], "API endpoint for /v2/serverlets/:serverletId/instances/:instanceId");
  // This route was registered without documentation; both parameters are derived from its pattern,
  // in path order.
  EXPECT_EQ(inst["parameters"].size(), 2u);
  EXPECT_EQ(inst["parameters"][1], json::parse(R"({"name": "instanceId", "in": "path", "description": "Route parameter",
                                                  "required": true, "schema": {"type": "string"}})"));
  EXPECT_EQ(inst["responses"]["200"]["description"], "Successful response");

  EXPECT_TRUE(paths.contains("/v2/db/keys/{key}*"));
  EXPECT_EQ(paths["/v2/db/keys/{key}*"]["get"]["requestBody"]["content"]["application/json"]["schema"],
            doc["components"]["schemas"]["Network"]);
  EXPECT_EQ(paths["/v2/plain"]["get"]["requestBody"]["content"]["application/json"]["schema"],
            json::parse(R"({"type": "object"})"));
  EXPECT_EQ(paths["/v2/dup"]["delete"]["summary"], "second");
  // An empty list lifts the bearer requirement for this operation, whereas the missing key checked
  // next means the document-wide rule holds.
  EXPECT_EQ(paths["/v2/health"]["get"]["security"], json::array());
  EXPECT_FALSE(paths["/v2/networks"]["get"].contains("security"));
  EXPECT_EQ(paths["/v2/tokens"]["get"]["security"], json::parse(R"([{"BearerAuth": []}])"));
}

// The served document is made once and made again after any change it
// would show: a new route, a new documentation, a new schema, an emptied table.
TEST_F(OpenApiTest, ServedDocumentFollowsChanges) {
  auto first = router.OpenApiJson();
  ASSERT_TRUE(first);
  auto again = router.OpenApiJson();
  ASSERT_TRUE(again);
  // Compares addresses, not text. The first document is still held here, so a newly generated one
  // could not occupy the same address and pass by chance.
  EXPECT_EQ(first->get(), again->get()) << "generated again without a change";
  EXPECT_EQ(**first, *router.GenerateOpenApiJson(BuildInfo.ApiTitle, BuildInfo.ApiDescription, BuildInfo.Version));

  // Fetches the served document anew on every call. The lambda returns json by value, so the
  // "paths" part is copied before the parsed temporary goes away.
  auto paths = [&] { return json::parse(**router.OpenApiJson())["paths"]; };
  router.Get("/v2/later", [](ApiContext&) {}).Doc(RouteDoc{.documented = true, .summary = "Later"});
  EXPECT_EQ(paths()["/v2/later"]["get"]["summary"], "Later");
  // Doc called on the router itself applies to the route added last, here /v2/later.
  router.Doc(RouteDoc{.documented = true, .summary = "Renamed"});
  EXPECT_EQ(paths()["/v2/later"]["get"]["summary"], "Renamed");
  // This change goes to the registry and not through the router, yet the next served document must
  // include it.
  RegisterSchema("Later", TypeOf<Network>());
  EXPECT_TRUE(json::parse(**router.OpenApiJson())["components"]["schemas"].contains("Later"));
  router.Clear();
  EXPECT_TRUE(paths().empty());
}

TEST_F(OpenApiTest, SchemasFromRecordTypes) {
  json net = SchemaByName("Network");
  EXPECT_EQ(net["type"], "object");
  const json& p = net["properties"];
  EXPECT_EQ(p["id"], json::parse(R"({"type": "string"})"));  // from the embedded record
  EXPECT_EQ(p["createdAt"], json::parse(R"({"type": "string", "format": "date-time"})"));
  // Both Name and Name2 map to "name"; the string entry comes first and the int64_t entry replaces
  // it, which leaves "integer".
  EXPECT_EQ(p["name"], json::parse(R"({"type": "integer"})"));
  // An empty tag falls back to the field name, capital letter included.
  EXPECT_EQ(p["Labels"], json::parse(R"({"type": "object", "additionalProperties": {"type": "string"}})"));
  // Values of type Json may take any shape, so no additionalProperties schema is given, unlike the
  // string map above.
  EXPECT_EQ(p["extra"], json::parse(R"({"type": "object"})"));
  EXPECT_EQ(p["ports"], json::parse(R"({"type": "array", "items": {"type": "integer"}})"));
  // A vector of uint8_t is treated as bytes and becomes a string, while the vector of int above
  // becomes an array.
  EXPECT_EQ(p["data"], json::parse(R"({"type": "string", "format": "byte"})"));
  // The optional is looked through: the schema is that of the double inside, with no mark that it
  // may be absent.
  EXPECT_EQ(p["size"], json::parse(R"({"type": "number"})"));
  EXPECT_EQ(p["count"], json::parse(R"({"type": "integer", "minimum": 0})"));
  EXPECT_EQ(p["on"], json::parse(R"({"type": "boolean"})"));
  // A tag of "-" drops the field, so neither the field name nor the dash may appear as a property.
  EXPECT_FALSE(p.contains("Secret"));
  EXPECT_FALSE(p.contains("-"));
  // Its description ends in false, false: the first says it is not embedded, the second keeps it
  // out of the schema.
  EXPECT_FALSE(p.contains("internal"));
  EXPECT_FALSE(p.contains("ignored"));
  EXPECT_FALSE(net.contains("required"));

  EXPECT_EQ(SchemaByName("Ref")["properties"]["id"]["type"], "string");
  EXPECT_EQ(
      SchemaByName("ErrorResponse")["properties"]["errors"],
      json::parse(R"({"type": "array", "items": {"type": "object", "properties": {"message": {"type": "string"}}}})"));
  // Lookups that find nothing still give a usable object schema. An unknown name is reported in
  // the description, an empty name is not.
  EXPECT_EQ(SchemaByName(""), json::parse(R"({"type": "object"})"));
  EXPECT_EQ(SchemaByName("Nope"), json::parse(R"({"type": "object", "description": "Type: Nope"})"));
  // A type that is not a record has no fields to list, so the result is a plain object.
  EXPECT_EQ(StructSchema(TypeOf<std::string>()), json::parse(R"({"type": "object"})"));
}

// A colon starts a parameter only when a letter or underscore follows in these cases: ":_b"
// becomes "{_b}", while ":1x" stays as literal text. A trailing star is left outside the braces.
TEST(OpenApiPath, FromPattern) {
  EXPECT_EQ(OpenApiPathFromPattern("/v2/db/keys/:key*"), "/v2/db/keys/{key}*");
  EXPECT_EQ(OpenApiPathFromPattern("/v2/crons/:id/executions/:executionId"), "/v2/crons/{id}/executions/{executionId}");
  EXPECT_EQ(OpenApiPathFromPattern("/a/:1x/:_b"), "/a/:1x/{_b}");
}

TEST_F(OpenApiTest, ServedDocumentPassesTheValidator) {
  test::MemoryRequest m("GET", "/v2/openapi.json");
  test::MemoryResponseWriter w;
  // The context works on m and w, which are declared before it and so outlive it.
  auto ctx = AcquireApiContext(std::move(*AcquireRequest(&m.in)), AcquireResponse(&w), nullptr);
  ASSERT_TRUE(router.Execute(*ctx));
  EXPECT_EQ(w.status_code, 200);
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(JsonParse(w.body)) << w.body;
  // A search with rfind limited to position 0 is a prefix test. It pins the two-space indentation
  // and "components" as the first key.
  EXPECT_EQ(w.body.rfind("{\n  \"components\": {", 0), 0u);

  std::string why;
  auto validator = test::OpenApiValidatorCommand(why);
  if (validator.empty()) TOLVU_MISSING_PEER() << "OpenAPI checker not available: " << why;
  test::TempDir dir;
  // Writes the text to a file and runs the checker on it. The command is copied first, so each run
  // gets exactly one file name added at the end.
  auto check = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(test::WriteFile(dir.File(name), text));
    auto argv = validator;
    argv.push_back(dir.File(name));
    return test::RunChild(argv);
  };
  auto run = check("openapi.json", w.body);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("OK"), std::string::npos) << run.out;

  // The checker is not a rubber stamp: a broken document fails, by the
  // schema (an operation without responses) and by the path rules (a
  // templated path whose parameters are gone).
  json no_responses = json::parse(w.body);
  no_responses["paths"]["/v2/networks"]["get"].erase("responses");
  auto bad = check("no-responses.json", no_responses.dump());
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.err.find("responses"), std::string::npos) << bad.err;

  // Parsed again from the served body, so the responses removed above are back and the missing
  // parameters are the sole defect.
  json no_params = json::parse(w.body);
  no_params["paths"]["/v2/serverlets/{serverletId}/instances/{instanceId}"]["get"].erase("parameters");
  bad = check("no-parameters.json", no_params.dump());
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
  EXPECT_NE(bad.err.find(R"(path parameter "serverletId" is not declared)"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace tolvu::api
