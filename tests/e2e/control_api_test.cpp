// The control API's own endpoints against the real daemon with curl: the
// gate with stored and configured tokens, the API-token endpoints, the
// server endpoints (one node and two joined on loopback), the plugin
// endpoints, and the OpenAPI document's core routes.

#include <gtest/gtest.h>

#include <set>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

// Lives in the configuration, not in the token store: it opens the gate but does not appear in
// listings, and it does not count as the one stored master token.
constexpr const char* kMaster = "configured-master-token-for-e2e";

class ControlApi : public MasterTokenDaemonTest {
 protected:
  ControlApi() : MasterTokenDaemonTest(kMaster) {}
  // Sends the call to the fixture's own daemon. It goes over TCP and passes the gate unless the
  // case sets .socket, which needs no token.
  ApiAnswer Call(ApiCall c) { return CallApi(setup_, c); }
};

// Accepts the 8-4-4-4-12 layout with hex digits in either case; the version and variant digits are
// not checked.
bool IsUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison rejects both a missing dash at these four places and a dash anywhere else.
    if (dash != (s[i] == '-')) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The tokens made along the way are used by the later steps, and the counts depend on them, so the
// order of the steps matters. A new step that stores a token changes the expected list sizes.
TEST_F(ControlApi, TokensThroughTheGate) {
  // No token over TCP; the socket needs none.
  auto none = Call({.path = "/v2/api-tokens"});
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.Message(), "Unauthorized: Missing authorization token");
  auto empty = Call({.path = "/v2/api-tokens", .socket = true});
  EXPECT_EQ(empty.status, 200) << empty.body;
  // The store starts empty even though a master token is configured.
  EXPECT_EQ(empty.body, "[]");

  // The configured master token creates a write token: the secret appears
  // once, as "id-secret".
  auto made =
      Call({.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"ci","type":"write"})", .token = kMaster});
  ASSERT_EQ(made.status, 200) << made.body;
  ASSERT_TRUE(made.json);
  std::string id = (*made.json)["id"];
  std::string write_token = (*made.json)["token"];
  EXPECT_TRUE(IsUuid(id)) << id;
  // Two ids of 36 characters and a dash between them: 36 + 1 + 36 = 73. The secret therefore
  // starts at index 37, and the first 37 characters are the id and the dash.
  ASSERT_EQ(write_token.size(), 73u) << write_token;
  EXPECT_EQ(write_token.substr(0, 37), id + "-");
  EXPECT_TRUE(IsUuid(write_token.substr(37))) << write_token;
  EXPECT_EQ((*made.json)["createdAt"], (*made.json)["updatedAt"]);
  EXPECT_EQ((*made.json)["type"], "write");
  // Leaving the field out and sending null both mean that the token does not expire.
  EXPECT_TRUE(!made.json->contains("expiresAt") || (*made.json)["expiresAt"].is_null()) << made.body;

  auto got = Call({.path = "/v2/api-tokens/" + id, .token = kMaster});
  ASSERT_EQ(got.status, 200) << got.body;
  // The field stays in the answer but is blank: after creation the secret cannot be read back, not
  // even with the master token.
  EXPECT_EQ((*got.json)["token"], "");
  EXPECT_EQ((*got.json)["name"], "ci");
  auto listed = Call({.path = "/v2/api-tokens", .token = write_token});
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json->size(), 1u);
  EXPECT_EQ((*listed.json)[0]["token"], "");

  // Refusals change nothing.
  struct Refused {
    std::string what;
    ApiCall call;
    int status;
    std::string message;  // "" checks only the status
  };
  // Created before the table because its cases need the id and the secret. It also shows that a
  // write token may create other tokens, as long as they are not master tokens.
  auto read = Call(
      {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"viewer","type":"read"})", .token = write_token});
  ASSERT_EQ(read.status, 200) << read.body;
  std::string read_id = (*read.json)["id"];
  std::string read_token = (*read.json)["token"];
  // A date in the past is accepted at creation, and so is a space in place of the T. That gives
  // the table a token that is expired from the start. Only the year is checked afterwards, which
  // leaves the answer's date format open.
  auto expired = Call({.method = "POST",
                       .path = "/v2/api-tokens",
                       .body = R"({"name":"old","type":"write","expiresAt":"2001-02-03 04:05:06"})",
                       .token = kMaster});
  ASSERT_EQ(expired.status, 200) << expired.body;
  EXPECT_EQ((*expired.json)["expiresAt"].get<std::string>().substr(0, 4), "2001") << expired.body;
  // A wrong secret with a known id gets the same message as a token that is pure nonsense, so the
  // answer does not tell whether the id exists. The cases for type, name and expiry use the master
  // token, so that a missing right cannot be what refuses them.
  const std::vector<Refused> refused = {
      {"wrong token", {.path = "/v2/api-tokens", .token = "nope"}, 401, "Forbidden: Invalid API Token"},
      {"right id, wrong secret",
       {.path = "/v2/api-tokens", .token = id + "-00000000-0000-0000-0000-000000000000"},
       401,
       "Forbidden: Invalid API Token"},
      {"expired token",
       {.path = "/v2/api-tokens", .token = expired.json->value("token", "")},
       401,
       "Forbidden: API Token is expired"},
      {"read token writes",
       {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"x","type":"read"})", .token = read_token},
       403,
       ""},
      {"write token mints a master",
       {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"root","type":"master"})", .token = write_token},
       403,
       ""},
      {"write token upgrades a token to master",
       {.method = "PUT", .path = "/v2/api-tokens/" + read_id, .body = R"({"type":"master"})", .token = write_token},
       403,
       ""},
      {"unknown type",
       {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"x","type":"admin"})", .token = kMaster},
       400,
       ""},
      {"no name",
       {.method = "POST", .path = "/v2/api-tokens", .body = R"({"type":"read"})", .token = kMaster},
       400,
       ""},
      {"bad expiry",
       {.method = "POST",
        .path = "/v2/api-tokens",
        .body = R"({"name":"x","type":"read","expiresAt":"soon"})",
        .token = kMaster},
       400,
       ""},
      {"unknown id", {.path = "/v2/api-tokens/no-such-id", .token = kMaster}, 404, "Token not found"},
      {"update of an unknown id",
       {.method = "PUT", .path = "/v2/api-tokens/no-such-id", .body = R"({"name":"x"})", .token = kMaster},
       404,
       "Token not found"},
  };
  for (const auto& c : refused) {
    auto a = Call(c.call);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.Message(), c.message) << c.what;
    }
  }
  auto after = Call({.path = "/v2/api-tokens/" + read_id, .socket = true});
  // Shows that the refused upgrade to master was not stored.
  EXPECT_EQ((*after.json)["type"], "read") << after.body;
  // The three are "ci", "viewer" and "old"; any refused creation that had been stored would raise
  // the count.
  EXPECT_EQ(Call({.path = "/v2/api-tokens", .socket = true}).json->size(), 3u);

  // A read token reads.
  EXPECT_EQ(Call({.path = "/v2/api-tokens/" + id, .token = read_token}).status, 200);

  // One stored master token; a second is refused, over the socket too.
  auto master = Call(
      {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"root","type":"master"})", .token = kMaster});
  ASSERT_EQ(master.status, 200) << master.body;
  std::string master_id = (*master.json)["id"];
  // The socket skips the token check but not the rule that there is one stored master token.
  auto second =
      Call({.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"root2","type":"master"})", .socket = true});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Message(), "a master token already exists");
  // Sent with the master's own secret, so the right to make a master is given and the existing one
  // is the remaining reason to refuse: 409 here, against 403 for the write token above.
  auto upgrade = Call({.method = "PUT",
                       .path = "/v2/api-tokens/" + read_id,
                       .body = R"({"type":"master"})",
                       .token = (*master.json)["token"]});
  EXPECT_EQ(upgrade.status, 409) << upgrade.body;
  // The master token itself may be renamed with its own type.
  auto renamed = Call({.method = "PUT",
                       .path = "/v2/api-tokens/" + master_id,
                       .body = R"({"type":"master","name":"root-renamed"})",
                       .token = (*master.json)["token"]});
  // The check for an existing master must leave out the token being updated, or a master could not
  // be saved with its own type.
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ((*renamed.json)["name"], "root-renamed");
  EXPECT_EQ((*renamed.json)["token"], "");
  EXPECT_NE((*renamed.json)["updatedAt"], (*master.json)["updatedAt"]);

  // Update and delete.
  auto upd = Call({.method = "PUT",
                   .path = "/v2/api-tokens/" + read_id,
                   .body = R"({"name":"viewer2","expiresAt":"2999-01-01T00:00:00Z"})",
                   .token = write_token});
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ((*upd.json)["name"], "viewer2");
  // The request did not name a type, so the stored one must stay: an update changes only the
  // fields it carries.
  EXPECT_EQ((*upd.json)["type"], "read");
  EXPECT_EQ((*upd.json)["expiresAt"].get<std::string>().substr(0, 4), "2999");
  EXPECT_EQ(Call({.path = "/v2/api-tokens", .token = read_token}).status, 200) << "a renamed token still works";
  auto del = Call({.method = "DELETE", .path = "/v2/api-tokens/" + read_id, .token = write_token});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\n  \"status\": \"success\"\n}");
  // The secret stops working with the deletion, and the answer is the same as for a token that
  // never existed.
  EXPECT_EQ(Call({.path = "/v2/api-tokens", .token = read_token}).Message(), "Forbidden: Invalid API Token");
  // Deleting an unknown id succeeds, unlike reading or updating one, so a repeated delete does no
  // harm.
  EXPECT_EQ(Call({.method = "DELETE", .path = "/v2/api-tokens/never-was", .socket = true}).status, 200);

  // A change carried only by the cookie must come from the API's own origin;
  // reads, header and query tokens are unaffected.
  std::string own = "https://localhost:" + std::to_string(setup_.api_port);
  std::string cookie = "Cookie: authorization=" + write_token;
  const std::string body = R"({"name":"by-cookie","type":"read"})";
  struct CookieCase {
    std::string what;
    ApiCall call;
    int status;
  };
  // The look-alike begins with the complete own origin and continues with another domain, so a
  // check that compares only the beginning would let it through. The referer has a slash after the
  // origin, so it cannot be compared as a whole string with the origin. The same write token is
  // used throughout; only the way it is carried and the origin differ.
  const std::vector<CookieCase> cookie_cases = {
      {"read by cookie", {.path = "/v2/api-tokens", .headers = {cookie}}, 200},
      {"change without origin", {.method = "POST", .path = "/v2/api-tokens", .body = body, .headers = {cookie}}, 403},
      {"change from another site",
       {.method = "POST", .path = "/v2/api-tokens", .body = body, .headers = {cookie, "Origin: https://evil.example"}},
       403},
      {"change from a look-alike origin",
       {.method = "POST",
        .path = "/v2/api-tokens",
        .body = body,
        .headers = {cookie, "Origin: " + own + ".evil.example"}},
       403},
      {"change from the own origin",
       {.method = "POST", .path = "/v2/api-tokens", .body = body, .headers = {cookie, "Origin: " + own}},
       200},
      {"change with an own-origin referer",
       {.method = "POST", .path = "/v2/api-tokens", .body = body, .headers = {cookie, "Referer: " + own + "/"}},
       200},
      {"change by query token", {.method = "POST", .path = "/v2/api-tokens?token=" + write_token, .body = body}, 200},
  };
  for (const auto& c : cookie_cases) EXPECT_EQ(Call(c.call).status, c.status) << c.what;
}

TEST_F(ControlApi, ServerEndpoints) {
  Json cfg = ConfigFile();
  std::string id = cfg.value("id", ""), domain = cfg.value("domain", "");
  ASSERT_FALSE(id.empty());
  // Sets a known name first, so that the loop below can address the server by it as well as by
  // "self" and by its id.
  ASSERT_EQ(Call({.method = "PATCH", .path = "/v2/servers/self", .body = R"({"name":"first"})", .socket = true}).status,
            200);
  for (const std::string& who : {std::string("self"), id, std::string("first")}) {
    auto a = Call({.path = "/v2/servers/" + who + "/state", .token = kMaster});
    ASSERT_EQ(a.status, 200) << who << ": " << a.body;
    EXPECT_EQ((*a.json)["state"], "healthy") << who;
    EXPECT_TRUE(a.json->contains("uptime_text"));
  }
  auto other = Call({.path = "/v2/servers/someone-else/state", .token = kMaster});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Message(), "Unknown server Id");
  // An empty server id must not be taken for the server itself.
  EXPECT_EQ(Call({.path = "/v2/servers/", .token = kMaster}).status, 404);

  auto list = Call({.path = "/v2/servers", .socket = true});
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ((*list.json)["enabled"], true) << list.body;
  ASSERT_EQ((*list.json)["members"].size(), 1u) << list.body;
  const Json& me = (*list.json)["members"][0];
  EXPECT_EQ(me["Id"], id);
  // The member's port is the gossip port, one above the API's; the API port is passed along in the
  // metadata.
  EXPECT_EQ(me["port"], setup_.api_port + 1);
  EXPECT_EQ(me["meta"]["api_port"], setup_.api_port) << list.body;

  // Refusals leave the file as it was.
  std::string before = ReadFile(ConfigPath());
  struct Refused {
    std::string body;
    int status;
    std::string message;
  };
  // Naming the id is refused even when its value is null. The valid name next to it must not be
  // applied either: a request is taken as a whole or not at all. The last two bodies are JSON of
  // the wrong kind and JSON that breaks off.
  for (const auto& c : std::vector<Refused>{
           {R"({"id":"x","name":"n"})", 400, "id is immutable and cannot be changed"},
           {R"({"id":null,"name":"n"})", 400, "id is immutable and cannot be changed"},
           {R"(["name"])", 400, "Invalid request body"},
           {R"({"name":)", 400, "Invalid request body"},
       }) {
    auto a = Call({.method = "PATCH", .path = "/v2/servers/self", .body = c.body, .token = kMaster});
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.Message(), c.message) << c.body;
  }
  EXPECT_EQ(Call({.method = "PATCH", .path = "/v2/servers/other", .body = "{}", .token = kMaster}).status, 404);
  // Compares the file's text, so even a rewrite with the same meaning but another layout would be
  // noticed.
  EXPECT_EQ(ReadFile(ConfigPath()), before);

  auto renamed = Call({.method = "PATCH", .path = "/v2/servers/" + id, .body = R"({"name":"edge-1"})", .socket = true});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The whole body is compared: three fields, indented by two, and no other part of the
  // configuration.
  EXPECT_EQ(renamed.body, JsonWrite(Json{{"id", id}, {"name", "edge-1"}, {"domain", domain}}, 2));
  EXPECT_EQ(ConfigFile()["name"], "edge-1");
  EXPECT_EQ(ConfigFile()["domain"], domain);
  // The new name addresses the server; a name of another type changes nothing.
  EXPECT_EQ(Call({.path = "/v2/servers/edge-1/state", .token = kMaster}).status, 200);
  auto typed = Call({.method = "PATCH",
                     .path = "/v2/servers/edge-1",
                     .body = R"({"name":7,"domain":"d.example"})",
                     .token = kMaster});
  ASSERT_EQ(typed.status, 200) << typed.body;
  // The number is ignored while the domain from the same request is applied, so the call succeeds
  // with the old name.
  EXPECT_EQ((*typed.json)["name"], "edge-1");
  EXPECT_EQ(ConfigFile()["domain"], "d.example");
  // The running configuration holds it: a restart keeps it.
  Stop();
  Start();
  auto again = Call({.path = "/v2/servers/edge-1/state", .token = kMaster});
  EXPECT_EQ(again.status, 200) << again.body;
}

// Runs a second daemon next to the fixture's one and checks that membership is shared while the
// state endpoint stays local to each node.
TEST_F(ControlApi, TwoJoinedServers) {
  DaemonSetup second_setup;
  // The gossip key is shared by the members of one cluster.
  std::string key = ConfigFile()["cluster"].value("token", "");
  ASSERT_FALSE(key.empty());
  // The second daemon is pointed at the first one's gossip port, one above its API port, and gets
  // the same key. The first is not told about the second and has to learn of it through gossip.
  DaemonProcess second(second_setup, "daemon.log",
                       {{"CLUSTER_PEERS", "127.0.0.1:" + std::to_string(setup_.api_port + 1)}, {"CLUSTER_TOKEN", key}});
  ASSERT_TRUE(second.WaitReady()) << second.Log();
  std::string second_id = JsonParse(ReadFile(second_setup.ConfigDir() + "/config.json"))->value("id", "");
  std::set<std::string> ids;
  // Tries up to 100 times with 100 ms between, so roughly ten seconds and the time of the calls.
  // The set is emptied each round so that both ids must come from one answer, and a member listed
  // twice does not count as two.
  for (int i = 0; i < 100 && ids.size() < 2; ++i) {
    auto a = Call({.path = "/v2/servers", .socket = true});
    ids.clear();
    if (a.json)
      for (const auto& m : (*a.json)["members"]) ids.insert(m.value("Id", ""));
    if (ids.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ids, (std::set<std::string>{ConfigFile()["id"], second_id})) << second.Log() << daemon_->Log();
  // Each server answers only for itself.
  EXPECT_EQ(Call({.path = "/v2/servers/" + second_id + "/state", .token = kMaster}).status, 404);
  auto theirs = CallApi(second_setup, {.path = "/v2/servers/" + second_id + "/state", .socket = true});
  EXPECT_EQ(theirs.status, 200) << theirs.body;
  second.Signal(SIGTERM);
  EXPECT_EQ(second.WaitExit(), std::optional<int>(0)) << second.Log();
}

TEST_F(ControlApi, PluginEndpoints) {
  auto list = Call({.path = "/v2/plugins", .token = kMaster});
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(list.json && list.json->is_array());
  std::vector<std::string> types;
  for (const auto& e : *list.json) {
    // An entry has the type and nothing else; in particular it does not say whether the plugin is
    // enabled.
    EXPECT_EQ(e.size(), 1u);
    types.push_back(e["type"]);
  }
  // An ASSERT because the fixed positions used below, such as types[2] and types[9], need the full
  // list.
  ASSERT_EQ(types.size(), 11u) << list.body;
  const std::vector<std::string> short_names = {"CorePlugin",    "DebugPlugin",    "CloudPlugin", "ServerletsPlugin",
                                                "ProxyPlugin",   "WafPlugin",      "CertsPlugin", "DnsPlugin",
                                                "VolumesPlugin", "NetworksPlugin", "CronsPlugin"};
  // Only the part after the last "::" is compared, together with the order; the namespace in front
  // is left open.
  for (size_t i = 0; i < types.size(); ++i) EXPECT_TRUE(types[i].ends_with("::" + short_names[i])) << types[i];
  // The type is what addresses a plugin in the enable and disable routes, so no two may be equal.
  EXPECT_EQ(std::set<std::string>(types.begin(), types.end()).size(), 11u);

  // A short name is not enough: the routes expect the type exactly as the list gives it.
  auto missing = Call({.method = "POST", .path = "/v2/plugins/core/enable", .token = kMaster});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\n  \"error\": \"plugin not found\"\n}");
  std::string before = ReadFile(ConfigPath());
  for (size_t i : {0u, 8u, 9u}) {  // core, volumes, networks: no enabled setting
    auto a = Call({.method = "POST", .path = "/v2/plugins/" + types[i] + "/disable", .token = kMaster});
    EXPECT_EQ(a.status, 409) << types[i];
    // The reason is checked as well as the code, so that another conflict would not pass for this
    // one.
    EXPECT_NE(a.Message().find("no enabled setting"), std::string::npos) << a.body;
  }
  EXPECT_EQ(ReadFile(ConfigPath()), before);

  // Disabling takes effect: saved, and the plugins restart, the cloud
  // plugin now without its routes; enabling brings them back.
  const std::string cloud = types[2];
  auto status_route = [&] { return Call({.path = "/v2/cloud/status", .socket = true}); };
  ASSERT_EQ(ConfigFile()["cloud"].value("enabled", false), true);
  // Any other status proves that the route exists, so the test need not fix what it answers.
  ASSERT_NE(status_route().status, 404);
  // Counts the finished reloads since the daemon started. The log is read anew on each call,
  // because it keeps growing.
  auto reloads = [&] {
    std::string log = daemon_->Log();
    size_t n = 0;
    for (size_t at = log.find("Server reloaded successfully"); at != std::string::npos;
         at = log.find("Server reloaded successfully", at + 1))
      ++n;
    return n;
  };
  // Waits at most 300 times 50 ms, about 15 seconds, for the total to reach n. Since n counts from
  // the start of the daemon, the second change has to wait for 2 and not for 1.
  auto wait_reloads = [&](size_t n) {
    for (int i = 0; i < 300 && reloads() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return reloads() >= n;
  };
  auto off = Call({.method = "POST", .path = "/v2/plugins/" + cloud + "/disable", .token = kMaster});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "");
  // Read without waiting: the setting is saved before the answer is sent, while the routes change
  // only with the reload that follows.
  EXPECT_EQ(ConfigFile()["cloud"].value("enabled", false), false);
  ASSERT_TRUE(wait_reloads(1)) << daemon_->Log();
  auto gone = status_route();
  EXPECT_EQ(gone.status, 404) << gone.body;
  // The message separates a missing route from a handler that itself answers 404.
  EXPECT_EQ(gone.Message(), "Not found: No matching API route found for path '/v2/cloud/status'");
  // The list stays as it was; disabling again changes nothing and restarts nothing.
  EXPECT_EQ(Call({.path = "/v2/plugins", .socket = true}).body, list.body);
  EXPECT_EQ(Call({.method = "POST", .path = "/v2/plugins/" + cloud + "/disable", .socket = true}).status, 200);

  auto on = Call({.method = "POST", .path = "/v2/plugins/" + cloud + "/enable", .socket = true});
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(ConfigFile()["cloud"].value("enabled", false), true);
  ASSERT_TRUE(wait_reloads(2)) << daemon_->Log();
  // One reload for the first disable and one for the enable. A reload caused by the repeated
  // disable would add to the count.
  EXPECT_EQ(reloads(), 2u);
  EXPECT_NE(status_route().status, 404);
}

TEST_F(ControlApi, OpenApiDocumentHoldsTheCoreRoutes) {
  // Sent over TCP without a token: the document itself is open to anyone who can reach the API.
  auto doc = Call({.path = "/v2/openapi.json"});
  ASSERT_EQ(doc.status, 200);
  ASSERT_TRUE(doc.json);
  const std::set<std::string> core_tags = {"Servers", "API Tokens", "Plugins"};
  std::set<std::string> ops;
  for (const auto& [path, methods] : (*doc.json)["paths"].items()) {
    for (const auto& [method, op] : methods.items()) {
      ASSERT_TRUE(op.contains("tags")) << method << " " << path;
      // Sorts an operation by its first tag, so routes of the other plugins are left out and may
      // change without touching this test. The entry has the form "get /v2/servers".
      if (core_tags.count(op["tags"][0])) ops.insert(method + " " + path);
      // Catches routes that were registered without a summary of their own and show a generic one.
      EXPECT_FALSE(op.value("summary", "").starts_with("API endpoint for")) << path;
    }
  }
  const std::set<std::string> want = {
      "get /v2/servers/{serverId}/state",
      "get /v2/servers/{serverId}/metrics",
      "get /v2/servers/{serverId}/logs",
      "get /v2/servers/{serverId}/logs/tail",
      "get /v2/servers",
      "patch /v2/servers/{serverId}",
      "post /v2/api-tokens",
      "get /v2/api-tokens",
      "get /v2/api-tokens/{Id}",
      "put /v2/api-tokens/{Id}",
      "delete /v2/api-tokens/{Id}",
      "get /v2/plugins",
      "post /v2/plugins/{name}/enable",
      "post /v2/plugins/{name}/disable",
      "get /v2/servers/{serverId}/shell",
  };
  // Compared as sets, so a route that disappeared and a core route added without being listed here
  // both fail. A new endpoint under one of the three tags has to be entered above.
  EXPECT_EQ(ops, want);
  // These must stay out of the document even when they are served, as the request above shows for
  // the document's own path.
  for (const char* p : {"/", "/scalar.js", "/favicon.ico", "/robots.txt", "/v2/openapi.json"})
    EXPECT_FALSE((*doc.json)["paths"].contains(p)) << p;
  const Json& create = (*doc.json)["paths"]["/v2/api-tokens"]["post"];
  EXPECT_EQ(create["summary"], "Create API token");
  EXPECT_EQ(create["responses"]["409"]["description"], "Master token already exists");
  // Creation is the one answer that shows the secret, so its schema has to describe the field.
  EXPECT_EQ(create["responses"]["200"]["content"]["application/json"]["schema"]["properties"].contains("token"), true);
  std::set<std::string> tag_names;
  for (const auto& t : (*doc.json)["tags"]) {
    tag_names.insert(t["name"]);
    // This check runs only if the tag is there; the loop after it is what notices a missing one.
    if (t["name"] == "Servers") {
      EXPECT_EQ(t["description"], "Servers in the cluster: state, metrics, logs, and shell access");
    }
  }
  for (const char* t : {"Servers", "API Tokens", "Plugins"}) EXPECT_TRUE(tag_names.count(t)) << t;

  // The checks above look at selected parts; this one takes the text as it was sent and judges the
  // document as a whole.
  ExpectValidOpenApi(doc.body);
}

}  // namespace
}  // namespace tolvu::test
