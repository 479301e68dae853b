// The database routes of the control API against the real daemon with curl:
// listing, both single-key families, exists and ttl, statistics, backup and
// load (database and config.json), wipe, and who may call them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "foundation/json.hpp"
#include "tests/e2e/api_client_support.hpp"
#include "tests/e2e/daemon_support.hpp"

namespace tolvu::test {
namespace {

// Drives the database routes through one helper, Db(), which sends a request over the socket or
// over TCP and returns the parsed answer, so a test can write by one route and check the effect by
// another. The tests lean on order: records are stored first, then listed, backed up or
// overwritten, and a refused request is followed by a read that shows nothing changed. Backup and
// load are also checked on disk, by file modes and by the contents of the config files. The last
// two tests check the routes as a set, once against a write token and once against the published
// API document.
constexpr const char* kMaster = "db-routes-master-token";

class ControlDb : public MasterTokenDaemonTest {
 protected:
  ControlDb() : MasterTokenDaemonTest(kMaster) {}
  // Over the socket, or over TCP with the master token.
  ApiAnswer Db(std::string method, std::string path, std::string body = "", bool socket = true) {
    // The token stays empty on the socket, so those calls succeed through the socket alone; over
    // TCP the master token is what admits them.
    return CallApi(setup_, {.method = std::move(method),
                            .path = std::move(path),
                            .body = std::move(body),
                            .token = socket ? "" : kMaster,
                            .socket = socket});
  }
  // Gives an empty string when the answer is not JSON or has no "error" field, so a comparison
  // fails with a readable difference instead of dereferencing an absent document.
  std::string Error(const ApiAnswer& a) const { return a.json ? a.json->value("error", "") : ""; }
};

// Runs one life cycle per transport: write, read, expire, overwrite, delete. Then it covers binary
// values and refused writes over the socket.
TEST_F(ControlDb, KeysValuesExistsAndTtl) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket" : "tcp");
    // A separate key prefix per pass keeps the TCP pass from finding records the socket pass left,
    // so each pass proves its own writes.
    std::string p = socket ? "s" : "t";
    // One-segment family: the raw body is the value.
    auto put = Db("PUT", "/v2/db/" + p + "a", "x y", socket);
    ASSERT_EQ(put.status, 200) << put.body;
    // The whole body is compared here, so an added or missing field fails as well as a wrong
    // value.
    EXPECT_EQ(put.body, JsonWrite(Json{{"key", p + "a"}, {"status", "stored"}}, 2));
    auto got = Db("GET", "/v2/db/" + p + "a", "", socket);
    EXPECT_EQ(got.body, JsonWrite(Json{{"key", p + "a"}, {"value", "x y"}}, 2));
    // The same record through the rest-of-path family.
    auto same = Db("GET", "/v2/db/keys/" + p + "a", "", socket);
    ASSERT_EQ(same.status, 200) << same.body;
    EXPECT_EQ((*same.json)["value"], "x y");
    EXPECT_EQ((*same.json)["expires"], "never");

    // Keys with "/" on every route that takes a key.
    std::string key = p + "/a/b/c";
    // The fractional ttl is echoed as sent, 30.7, while the later reads are taken as whole
    // seconds.
    auto set = Db("PUT", "/v2/db/keys/" + key, R"({"value":"v","ttl":30.7})", socket);
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ((*set.json)["ttl"], 30.7);
    EXPECT_EQ((*set.json)["key"], key);
    auto ttl = Db("GET", "/v2/db/ttl/" + key, "", socket);
    ASSERT_EQ(ttl.status, 200) << ttl.body;
    // The lower bound leaves about two seconds for slow calls; the upper bound of 30 holds because
    // 30.7 has no more than 30 whole seconds left.
    EXPECT_GE((*ttl.json)["ttl"].get<int64_t>(), 28);
    EXPECT_LE((*ttl.json)["ttl"].get<int64_t>(), 30);
    EXPECT_EQ((*ttl.json)["status"], "expires");
    EXPECT_EQ((*Db("GET", "/v2/db/exists/" + key, "", socket).json)["exists"], true);
    auto with_ttl = Db("GET", "/v2/db/keys/" + key, "", socket);
    EXPECT_GE((*with_ttl.json)["ttl"].get<int64_t>(), 28) << with_ttl.body;
    // A write without a ttl removes the expiry; a ttl under a second stores none.
    ASSERT_EQ(Db("PUT", "/v2/db/keys/" + key, R"({"value":"w","ttl":0.5})", socket).status, 200);
    EXPECT_EQ((*Db("GET", "/v2/db/ttl/" + key, "", socket).json)["status"], "never_expires");
    auto del = Db("DELETE", "/v2/db/keys/" + key, "", socket);
    EXPECT_EQ(del.body, JsonWrite(Json{{"status", "success"}, {"key", key}}, 2));
    auto gone = Db("GET", "/v2/db/ttl/" + key, "", socket);
    // The ttl route describes an absent key in its normal answer, with -1 and a status text,
    // whereas the keys route below answers 404.
    EXPECT_EQ((*gone.json)["ttl"], -1);
    EXPECT_EQ((*gone.json)["status"], "not_found_or_expired");
    EXPECT_EQ((*Db("GET", "/v2/db/exists/" + key, "", socket).json)["exists"], false);
    auto missing = Db("GET", "/v2/db/keys/" + key, "", socket);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, JsonWrite(Json{{"error", "key not found"}}, 2));
    EXPECT_EQ(Db("DELETE", "/v2/db/" + p + "a", "", socket).body,
              JsonWrite(Json{{"key", p + "a"}, {"status", "deleted"}}, 2));
    // The two families word the same miss differently: this one answers "Key not found" as its
    // message, the keys family puts "key not found" in an error object.
    EXPECT_EQ(Db("GET", "/v2/db/" + p + "a", "", socket).Message(), "Key not found");
  }

  // Bytes that are not UTF-8 come back exactly, as base64 with its marker,
  // and go in the same way.
  std::string raw("\xff\xfe\x00ok\x80", 6);
  {
    std::string file = setup_.dir.File("raw.bin");
    ASSERT_TRUE(WriteFile(file, raw));
    // A command-line argument ends at its first NUL, so the value travels through a file.
    // --data-binary sends the file unaltered, where curl's plain -d would strip NULs and line
    // breaks.
    auto r = Curl(setup_, {"-X", "PUT", "--data-binary", "@" + file, "--unix-socket", setup_.Socket(),
                           "https://localhost/v2/db/bin"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto back = Db("GET", "/v2/db/keys/bin");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ((*back.json)["encoding"], "base64");
  // Six bytes make two groups of three: ff fe 00 gives "//4A" and 6f 6b 80 gives "b2uA", with no
  // padding.
  EXPECT_EQ((*back.json)["value"], "//4Ab2uA");
  ASSERT_EQ(Db("PUT", "/v2/db/keys/bin2", R"({"value":"//4Ab2uA","encoding":"base64"})").status, 200);
  // Written through the keys family and read through the one-segment family, so both must agree on
  // the encoding marker.
  auto back2 = Db("GET", "/v2/db/bin2");
  EXPECT_EQ((*back2.json)["value"], "//4Ab2uA") << back2.body;
  EXPECT_EQ((*back2.json)["encoding"], "base64");

  struct Refused {
    std::string method, path, body;
    int status;
    std::string message;  // error object or error response text
  };
  // Each refused write targets the same key, n, so one exists call after the loop covers them all.
  // The two large ttl rows differ in kind: 1e300 is beyond any 64-bit integer, while
  // 9223372036854775807 is the largest signed one and would overflow once the current time is
  // added. The last row decodes to the prefix "/[", a bracket that is never closed. An empty
  // message means only the status is checked.
  const std::vector<Refused> refused = {
      {"PUT", "/v2/db/keys/n", R"({"value":5})", 400, "value required"},
      {"PUT", "/v2/db/keys/n", R"({"ttl":5})", 400, "value required"},
      {"PUT", "/v2/db/keys/n", "[1]", 400, "invalid JSON request"},
      {"PUT", "/v2/db/keys/n", R"({"value":"v","ttl":1e300})", 400,
       "ttl is too large: the expiry must fall before the year 10000"},
      {"PUT", "/v2/db/keys/n", R"({"value":"v","ttl":9223372036854775807})", 400,
       "ttl is too large: the expiry must fall before the year 10000"},
      {"PUT", "/v2/db/keys/n", R"({"value":"%%%","encoding":"base64"})", 400, "value is not valid base64"},
      {"PUT", "/v2/db/n", "", 400, "Request body is required"},
      {"GET", "/v2/db/keys?prefix=%2F%5B", "", 500, ""},
  };
  for (const auto& c : refused) {
    auto a = Db(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body;
    if (!c.message.empty()) {
      // The text sits either in the error response or in an "error" field, depending on the route,
      // so the message is tried first and the field second.
      EXPECT_EQ(a.Message().empty() ? Error(a) : a.Message(), c.message) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ((*Db("GET", "/v2/db/exists/n").json)["exists"], false) << "a refused write stores nothing";

  // An empty value is written and then reads as absent.
  ASSERT_EQ(Db("PUT", "/v2/db/keys/empty", R"({"value":""})").status, 200);
  EXPECT_EQ(Db("GET", "/v2/db/keys/empty").status, 404);
}

TEST_F(ControlDb, ListingStatisticsAndWipe) {
  // 120 records exceed the default page of 100, so count and total can differ. The zero-padded
  // numbers make text order equal number order: k115 is the 116th.
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/list/k%03d", i);
    ASSERT_EQ(Db("PUT", std::string("/v2/db/keys") + name, R"({"value":"v"})").status, 200);
  }
  ASSERT_EQ(Db("PUT", "/v2/db/keys/list", R"({"value":"top"})").status, 200);
  ASSERT_EQ(Db("PUT", "/v2/db/keys/list/deep/x", R"({"value":"v"})").status, 200);
  struct Case {
    std::string query;
    size_t count;
    int64_t total, limit, offset;
    std::string first;
  };
  // The total counts all matches before paging, so offset 115 of 120 leaves 5 keys but still
  // reports 120. A limit of 1000 is accepted, while 1001, 0 and x fall back to 100 instead of
  // being clamped, and a negative offset becomes 0. A pattern without wildcards matches one exact
  // key, and a missing leading slash is supplied: "list/k00?" finds k000 to k009.
  const std::vector<Case> cases = {
      {"prefix=/list/**", 100, 122, 100, 0, "/list"},
      {"prefix=/list/*&limit=1000", 120, 120, 1000, 0, "/list/k000"},
      {"prefix=/list/*&limit=1001", 100, 120, 100, 0, "/list/k000"},
      {"prefix=/list/*&limit=0", 100, 120, 100, 0, "/list/k000"},
      {"prefix=/list/*&limit=x", 100, 120, 100, 0, "/list/k000"},
      {"prefix=/list/*&limit=10&offset=115", 5, 120, 10, 115, "/list/k115"},
      {"prefix=/list/*&offset=-3&limit=2", 2, 120, 2, 0, "/list/k000"},
      {"prefix=/list", 1, 1, 100, 0, "/list"},
      {"prefix=list/k00?", 10, 10, 100, 0, "/list/k000"},
  };
  for (const auto& c : cases) {
    auto a = Db("GET", "/v2/db/keys?" + c.query, "", false);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ((*a.json)["keys"].size(), c.count) << c.query;
    EXPECT_EQ((*a.json)["total"], c.total) << c.query;
    EXPECT_EQ((*a.json)["limit"], c.limit) << c.query;
    EXPECT_EQ((*a.json)["offset"], c.offset) << c.query;
    if (c.count) {
      EXPECT_EQ((*a.json)["keys"][0], c.first) << c.query;
    }
  }
  // A bare "/" lists the whole database, unlike "/list", which matches only itself. The total is
  // kept as the reference for both the refused and the accepted wipe.
  auto everything = Db("GET", "/v2/db/keys?prefix=/&limit=1000");
  int64_t all = (*everything.json)["total"];
  EXPECT_GE(all, 122);

  // Real figures, no nulls.
  auto status = Db("GET", "/v2/db/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ((*status.json)["levels"], 7);
  // A null is not an integer to the JSON library, so this check also rejects figures that could
  // not be read.
  for (const auto& [k, v] : status.json->items()) EXPECT_TRUE(v.is_number_integer()) << k;
  auto size = Db("GET", "/v2/db/size", "", false);
  ASSERT_EQ(size.status, 200) << size.body;
  for (const char* k : {"lsm_size_bytes", "vlog_size_bytes", "total_size_mb"})
    EXPECT_TRUE((*size.json)[k].is_number()) << k << " " << size.body;
  // The megabyte figure must be the unrounded sum of both byte counts divided by 1048576; the
  // tolerance only allows for floating-point error.
  EXPECT_NEAR(
      (*size.json)["total_size_mb"].get<double>(),
      ((*size.json)["lsm_size_bytes"].get<double>() + (*size.json)["vlog_size_bytes"].get<double>()) / 1048576.0, 1e-9);

  // Only the JSON boolean true confirms. An empty body, the string "true", false and malformed
  // JSON all get the same answer, so a parse failure is not reported separately.
  for (const std::string& body : {std::string(), std::string(R"({"confirmed":"true"})"),
                                  std::string(R"({"confirmed":false})"), std::string("{nope")}) {
    auto a = Db("POST", "/v2/db/wipe", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body,
              JsonWrite(Json{{"error", "wipe confirmation required"}, {"hint", "send confirmed: true to proceed"}}, 2))
        << body;
  }
  // The page is cut at the default limit here, but total is not, so it can be compared with the
  // earlier count.
  EXPECT_EQ((*Db("GET", "/v2/db/keys?prefix=/").json)["total"], all) << "a refused wipe deletes nothing";
  auto wiped = Db("POST", "/v2/db/wipe", R"({"confirmed":true})", false);
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  EXPECT_EQ((*wiped.json)["status"], "success");
  EXPECT_EQ((*wiped.json)["deleted_keys"], all);
  auto after = Db("GET", "/v2/db/keys");
  EXPECT_EQ(after.body, JsonWrite(Json{{"keys", Json::array()}, {"total", 0}, {"limit", 100}, {"offset", 0}}, 2));
  // Wiping an empty database still answers normally and counts 0 deleted keys.
  EXPECT_EQ((*Db("POST", "/v2/db/wipe", R"({"confirmed":true})").json)["deleted_keys"], 0);
}

// Takes a named and an unnamed backup of one state, changes records and config, then loads each
// backup in turn. It ends with names that must be refused.
TEST_F(ControlDb, BackupAndLoadRestoreDatabaseAndConfig) {
  namespace fs = std::filesystem;
  std::string root = setup_.dir.File("data/backup");
  ASSERT_EQ(Db("PUT", "/v2/db/keys/app/one", R"({"value":"1"})").status, 200);
  ASSERT_EQ(Db("PATCH", "/v2/servers/self", R"({"name":"before-backup"})").status, 200);

  auto named = Db("POST", "/v2/db/backup", R"({"backupName":"nightly"})", false);
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.body,
            JsonWrite(Json{{"status", "success"}, {"backupName", "nightly"}, {"backupPath", root + "/nightly"}}, 2));
  auto unnamed = Db("POST", "/v2/db/backup");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ((*unnamed.json)["backupName"], "");
  std::string unnamed_path = (*unnamed.json)["backupPath"];
  // The generated name is not known beforehand, so the test checks its parent directory and
  // prefix, then reuses the name for loading.
  EXPECT_EQ(fs::path(unnamed_path).parent_path().string(), root);
  std::string unnamed_name = fs::path(unnamed_path).filename().string();
  EXPECT_TRUE(unnamed_name.starts_with("backup_")) << unnamed_name;
  for (const std::string& dir : {root + "/nightly", unnamed_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type bits that stat returns with the mode. A backup holds the config
    // and all records, so only its owner may enter the directory or read the files.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    for (const char* f : {"manifest.json", "db.backup", "config.json"}) {
      ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0) << dir << "/" << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << dir << "/" << f;
    }
    EXPECT_EQ(JsonParse(ReadFile(dir + "/config.json"))->value("name", ""), "before-backup");
  }

  // Changes after the backup: a changed and a new record, a new name.
  ASSERT_EQ(Db("PUT", "/v2/db/keys/app/one", R"({"value":"changed"})").status, 200);
  ASSERT_EQ(Db("PUT", "/v2/db/keys/app/two", R"({"value":"2"})").status, 200);
  ASSERT_EQ(Db("PATCH", "/v2/servers/self", R"({"name":"after-backup"})").status, 200);

  // Each pass expects the config to be named "after-backup" at its start, which the last step of
  // the loop body restores for the next one.
  for (const std::string& name : {std::string("nightly"), unnamed_name}) {
    SCOPED_TRACE(name);
    auto loaded = Db("POST", "/v2/db/load", Json{{"backupName", name}}.dump(), false);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_EQ(loaded.body, JsonWrite(Json{{"status", "success"}, {"backupName", name}}, 2));
    EXPECT_EQ((*Db("GET", "/v2/db/keys/app/one").json)["value"], "1");
    // Loading merges into the database instead of replacing it: app/one returns to its saved
    // value, and app/two, written after the backup, survives.
    EXPECT_EQ((*Db("GET", "/v2/db/keys/app/two").json)["value"], "2") << "records the backup lacks stay";
    EXPECT_EQ(ConfigFile()["name"], "before-backup");
    // The config replaced by the load is kept beside the new one as config.old.json.
    EXPECT_EQ(JsonParse(ReadFile(setup_.ConfigDir() + "/config.old.json"))->value("name", ""), "after-backup");
    // The running daemon took the restored file: its name addresses it, and
    // the next save keeps the restored values.
    EXPECT_EQ(Db("GET", "/v2/servers/before-backup/state").status, 200);
    ASSERT_EQ(Db("PATCH", "/v2/servers/self", R"({"domain":"restored.example"})").status, 200);
    EXPECT_EQ(ConfigFile()["name"], "before-backup");
    ASSERT_EQ(Db("PATCH", "/v2/servers/self", R"({"name":"after-backup"})").status, 200);
  }

  // Names that are not one plain directory name reach nothing.
  ASSERT_TRUE(WriteFile(setup_.dir.File("data/x/db.backup"), R"({"key":"/evil","value":{"value":"ZQ=="}})"
                                                             "\n"));
  struct Refused {
    std::string route, body;
    int status;
    std::string error;
  };
  // Malformed names and bodies are the caller's mistake and give 400, while a well-formed name
  // with no backup behind it gives 500. Rows with an empty error check only the status.
  const std::vector<Refused> refused = {
      {"/v2/db/load", R"({"backupName":"../x"})", 400, ""},
      {"/v2/db/load", R"({"backupName":"a/b"})", 400, ""},
      {"/v2/db/load", R"({"backupName":".."})", 400, ""},
      {"/v2/db/backup", R"({"backupName":"../x"})", 400, ""},
      {"/v2/db/backup", R"({"backupName":"a\u0001b"})", 400, ""},
      {"/v2/db/load", R"({"backupName":""})", 400, "backupName required"},
      {"/v2/db/load", R"({"backupName":5})", 400, "backupName required"},
      {"/v2/db/load", "", 400, ""},
      {"/v2/db/load", R"({"backupName":"no-such-backup"})", 500, ""},
  };
  // Taken after the successful loads, so the final comparison shows that none of the refused
  // requests touched the config.
  std::string cfg_before = ReadFile(ConfigPath());
  for (const auto& c : refused) {
    auto a = Db("POST", c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body << ": " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(a), c.error) << c.body;
    }
  }
  EXPECT_EQ(Db("POST", "/v2/db/load", "").Message(), "invalid JSON request");
  EXPECT_EQ(Db("GET", "/v2/db/keys/evil").status, 404);
  EXPECT_FALSE(fs::exists(setup_.dir.File("data/x/manifest.json")));
  EXPECT_EQ(ReadFile(ConfigPath()), cfg_before);
}

// A write token is refused on every listed route, reads included, although it is a valid token.
TEST_F(ControlDb, OnlyMasterCallers) {
  auto made = CallApi(
      setup_, {.method = "POST", .path = "/v2/api-tokens", .body = R"({"name":"w","type":"write"})", .token = kMaster});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string write_token = (*made.json)["token"];
  // Gives the refused PUT, DELETE and wipe something to damage, so the read at the end can prove
  // that they had no effect.
  ASSERT_EQ(Db("PUT", "/v2/db/keys/k", R"({"value":"v"})").status, 200);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v2/db/keys"},   {"GET", "/v2/db/status"}, {"GET", "/v2/db/size"},      {"GET", "/v2/db/k"},
      {"PUT", "/v2/db/k"},      {"DELETE", "/v2/db/k"},   {"GET", "/v2/db/exists/k"},  {"GET", "/v2/db/ttl/k"},
      {"GET", "/v2/db/keys/k"}, {"PUT", "/v2/db/keys/k"}, {"DELETE", "/v2/db/keys/k"}, {"POST", "/v2/db/backup"},
      {"POST", "/v2/db/load"},  {"POST", "/v2/db/wipe"},
  };
  for (const auto& [method, path] : routes) {
    // One body satisfies every route that takes one: a value to store, the wipe confirmation and a
    // backup name. A 403 therefore comes from the caller's rights and not from a missing field.
    auto a = CallApi(
        setup_,
        {.method = method,
         .path = path,
         .body = method == "GET" || method == "DELETE" ? "" : R"({"value":"x","confirmed":true,"backupName":"w"})",
         .token = write_token});
    EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
  }
  // Still "v" after the loop: a PUT that got through would have stored other content, and a DELETE
  // or wipe would have removed the key.
  EXPECT_EQ((*Db("GET", "/v2/db/keys/k").json)["value"], "v");
  EXPECT_FALSE(std::filesystem::exists(setup_.dir.File("data/backup/w")));
}

TEST_F(ControlDb, OpenApiDocumentHoldsTheDatabaseRoutes) {
  auto doc = CallApi(setup_, {.path = "/v2/openapi.json"});
  ASSERT_TRUE(doc.json);
  // Collected as "method path" in a set, so the document's order does not matter and the
  // comparison fails on an extra route as well as on a missing one. A new route tagged "Database"
  // must be added to the list below.
  std::set<std::string> ops;
  for (const auto& [path, methods] : (*doc.json)["paths"].items())
    for (const auto& [method, op] : methods.items())
      if (op.contains("tags") && op["tags"][0] == "Database") ops.insert(method + " " + path);
  // The paths ending in {key}* are those whose key may contain slashes; the plain {key} ones take
  // a single segment.
  const std::set<std::string> want = {
      "get /v2/db/keys",        "get /v2/db/status",        "get /v2/db/size",       "get /v2/db/{key}",
      "put /v2/db/{key}",       "delete /v2/db/{key}",      "post /v2/db/backup",    "post /v2/db/load",
      "post /v2/db/wipe",       "get /v2/db/exists/{key}*", "get /v2/db/ttl/{key}*", "delete /v2/db/keys/{key}*",
      "get /v2/db/keys/{key}*", "put /v2/db/keys/{key}*",
  };
  EXPECT_EQ(ops, want);
  EXPECT_EQ((*doc.json)["paths"]["/v2/db/keys"]["get"]["parameters"].size(), 3u);
  ExpectValidOpenApi(doc.body);
}

}  // namespace
}  // namespace tolvu::test
