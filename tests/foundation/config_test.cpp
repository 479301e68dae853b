// The configuration file: creation, loading with fill-in, saving (order, mode,
// sealed token, relative paths), reload, the cluster key, and the shared writer.
#include "foundation/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "foundation/base64.hpp"
#include "foundation/config_file.hpp"
#include "foundation/log.hpp"
#include "foundation/value_encryption.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// SetUp saves and clears these names, TearDown clears and restores them, and FillTable clears them
// between cases. A variable that a test sets but this list lacks would keep its value for the
// tests that run after it in the same process.
const char* const kConfigEnv[] = {
    "HTTP_PORT",
    "HTTPS_PORT",
    "API_PORT",
    "WIREGUARD_PORT",
    "CONFIG_DIR",
    "CONFIG_PATH",
    "LOGS_DIR",
    "DATA_DIR",
    "LOGS_MAX_SIZE",
    "HOSTNAME",
    "API_HOST",
    "API_CERT",
    "API_CERT_KEY",
    "API_CERT_CA",
    "HTTP_HOST",
    "CLUSTER_NAME",
    "CLUSTER_HOST",
    "CLUSTER_PEERS",
    "CLUSTER_TOKEN",
    "CLOUD_API_ID",
    "CLOUD_API_URL",
    "CLOUD_API_TOKEN",
    "DNS_HOST",
    "ACME_LETSENCRYPT_ENDPOINT",
    "ACME_ZEROSSL_ENDPOINT",
    "WIREGUARD_HOST",
    "WIREGUARD_IPV4",
    "WIREGUARD_IPV6",
    "DB_SYNC_WRITES",
};

// Every test runs with a clean configuration environment and CONFIG_DIR in a temporary directory.
class ConfigTest : public ::testing::Test {
 protected:
  // Each value is copied into saved_ before unsetenv, because the pointer getenv returns must not
  // be used once the variable is removed.
  void SetUp() override {
    for (const char* name : kConfigEnv) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    dir_ = tmp_.File("etc");
    // This has to follow the loop: CONFIG_DIR is itself in kConfigEnv, so setting it earlier would
    // see it cleared again.
    setenv("CONFIG_DIR", dir_.c_str(), 1);
  }
  // Clearing comes first so that a variable the test set, but which was unset before it, does not
  // stay behind. Restoring alone would only cover the names in saved_.
  void TearDown() override {
    for (const char* name : kConfigEnv) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  std::string ConfigPath() const { return dir_ + "/config.json"; }
  // A fatal assertion returns from the function it stands in, so a failed write marks the test as
  // failed but the calling test still runs on.
  void WriteConfig(const std::string& json) { ASSERT_TRUE(test::WriteFile(ConfigPath(), json, 0600)); }
  // Uses EXPECT because gtest's fatal assertions need a function returning void. On a parse
  // failure the test is marked failed and the caller gets a default Json.
  Json ReadConfigJson() {
    auto j = JsonParse(test::ReadFile(ConfigPath()));
    EXPECT_TRUE(j) << test::ReadFile(ConfigPath());
    return j ? *j : Json();
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 also fails if one of those is set. A file that cannot be examined gives -1, which
  // equals no mode.
  int ConfigMode() const {
    struct stat st {};
    return stat(ConfigPath().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  TempDir tmp_;
  std::string dir_;
  // Holds only the variables that had a value before the test; a name missing here stays unset
  // after TearDown.
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ConfigTest, NoFileCreatesOneWithCreatedValues) {
  setenv("API_PORT", "9100", 1);
  // Splitting on commas gives an empty middle item, and the outer items have blanks around them.
  // The expected list further down has just the two trimmed addresses.
  setenv("CLUSTER_PEERS", " 10.0.0.2:8586 ,, 10.0.0.3:8586 ", 1);
  setenv("DB_SYNC_WRITES", "true", 1);
  Config config;
  ASSERT_TRUE(config.Load());
  ASSERT_EQ(ConfigMode(), 0600);
  Json f = ReadConfigJson();
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(f["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(f["domain"], "localhost");
  // Creation leaves the master token out of the file. It appears only in memory, when the file is
  // loaded by the second object below.
  EXPECT_FALSE(f["api"].contains("masterToken"));
  EXPECT_EQ(f["api"]["port"], 9100);
  // The file holds paths relative to CONFIG_DIR, while a loaded snapshot holds them joined to it,
  // as the last check of this test shows.
  EXPECT_EQ(f["api"]["sockPath"], "api/api.sock");
  EXPECT_EQ(f["api"]["certFile"], "api/api.crt");
  EXPECT_EQ(f["api"]["caFile"], "api/ca.pem");
  // No cluster port is given, so it is the API port plus one: 9100 gives 9101.
  EXPECT_EQ(f["cluster"]["port"], 9101);
  EXPECT_EQ(f["cluster"]["peers"], Json({"10.0.0.2:8586", "10.0.0.3:8586"}));
  EXPECT_EQ(f["crons"], Json::object());
  EXPECT_EQ(f["debug"]["enabled"], true);
  EXPECT_EQ(f["envoyProxy"], Json({{"adminPort", 9901}}));
  // 52428800 is 50 * 1024 * 1024 bytes.
  EXPECT_EQ(f["logsMaxSize"], 52428800);
  EXPECT_EQ(f["dbSyncWrites"], true);
  // A newly created file lists six servers, whereas an existing file without the key is filled
  // with two, as FileWithOnlyIdIsFilledAndSavedBack checks.
  EXPECT_EQ(f["dns"]["recursionServers"].size(), 6u);
  EXPECT_EQ(f["certs"]["skipDomains"].size(), 7u);
  EXPECT_EQ(f["waf"]["enabled"], true);
  EXPECT_FALSE(f.contains("wireguard"));
  // A new file carries a fresh 32-byte gossip key.
  auto key = Base64StdDecode(f["cluster"]["token"].get<std::string>());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  auto token = config.GetClusterToken();
  // The result has two layers: the outer one tells whether the token could be decoded, the inner
  // one whether there is a token at all. Both must hold before the double dereference below.
  ASSERT_TRUE(token && token->has_value());
  EXPECT_EQ(**token, *key);

  // Loading that file fills a master token but does not save (the file has "updatedAt").
  std::string before = test::ReadFile(ConfigPath());
  Config again;
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.Snapshot().api.masterToken.size(), 88u);
  // Compares the raw text, so even a rewrite with the same settings but a new timestamp would fail
  // here.
  EXPECT_EQ(test::ReadFile(ConfigPath()), before);
  EXPECT_EQ(again.Snapshot().api.sockPath, dir_ + "/api/api.sock");
}

TEST_F(ConfigTest, NewFileTakesClusterTokenFromEnvironmentAndRefusesBadOnes) {
  // The key is 32 raw bytes in standard base64, the length that GetClusterToken and file creation
  // both accept.
  std::string key = Base64StdEncode(std::string(32, 'k'));
  setenv("CLUSTER_TOKEN", key.c_str(), 1);
  Config config;
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(ReadConfigJson()["cluster"]["token"], key);

  // The file must go first: with it in place Load would read it instead of creating a new one, and
  // the bad variable would not be tested as input to creation.
  fs::remove(ConfigPath());
  // This is well-formed base64, so decoding succeeds and the refusal comes from the length check,
  // 16 bytes against 32.
  std::string short_key = Base64StdEncode(std::string(16, 'k'));
  setenv("CLUSTER_TOKEN", short_key.c_str(), 1);
  auto r = Config().Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid CLUSTER_TOKEN: invalid encryption key length: expected 32 bytes, got 16");
  // The token has to be checked before anything is written, or a failed start would leave a
  // half-valid file for the next one to load.
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

TEST_F(ConfigTest, SavedFileHasKeysInOrderAndParsesWithJq) {
  if (!test::HaveProgram("jq")) TOLVU_MISSING_PEER() << "jq is not installed";
  Config config;
  ASSERT_TRUE(config.Load());
  // Sets optional values so that their keys, such as name, plugins and serverSeenAt, are written
  // and their place in the order can be checked.
  config.Update([](ConfigData& c) {
    c.name = "edge-1";
    c.api.masterToken = "token";
    c.plugins = {"proxy"};
    c.cloud.serverSeenAt = Time::FromUnix(1700000000, 5);
  });
  config.SetWireGuard(WireGuardConfig{.enabled = true, .listenPort = 8587, .updatedAt = Time::FromUnix(1700000000)});
  ASSERT_TRUE(config.Save());
  // The jq filter keys_unsorted reports keys as they stand in the file, while plain keys would
  // sort them and hide a wrong order. With -c the array comes out on one line, followed by a
  // newline.
  auto top = test::RunChild({"jq", "-c", "keys_unsorted", ConfigPath()});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  EXPECT_EQ(top.out,
            "[\"id\",\"name\",\"domain\",\"createdAt\",\"updatedAt\",\"api\",\"proxy\",\"envoyProxy\",\"cluster\","
            "\"cloud\",\"dns\",\"waf\",\"certs\",\"debug\",\"serverlets\",\"crons\",\"logsDir\",\"logsMaxSize\","
            "\"dataDir\",\"wireGuardHost\",\"wireGuardPort\",\"wireGuardIPv4\",\"wireGuardIPv6\",\"wireguard\","
            "\"plugins\"]\n");
  // The lists cover only keys that are written for this configuration. For example, cluster has no
  // "peers" here because none were set, while the first test, which sets some, finds that key.
  struct Section {
    const char* name;
    const char* keys;
  } sections[] = {
      {"api", "[\"enabled\",\"host\",\"port\",\"masterToken\",\"sockPath\",\"certFile\",\"keyFile\",\"caFile\"]"},
      {"proxy", "[\"enabled\",\"httpHost\",\"httpPort\",\"httpsPort\"]"},
      {"cluster", "[\"enabled\",\"name\",\"host\",\"port\",\"token\"]"},
      {"cloud", "[\"enabled\",\"serverSeenAt\"]"},
      {"dns",
       "[\"enabled\",\"host\",\"port\",\"recursionServers\",\"soaMname\",\"soaRname\",\"soaRefresh\",\"soaRetry\","
       "\"soaExpire\",\"soaTtl\"]"},
      {"waf",
       "[\"enabled\",\"blockingEnabled\",\"scanSampleThreshold\",\"analyzerIntervalSecs\",\"windowSecs\","
       "\"maxBlockEntries\",\"ruleUpdateIntervalSecs\"]"},
      {"certs", "[\"enabled\",\"letsEncryptEndpoint\",\"zeroSSLEndpoint\",\"skipDomains\"]"},
      {"wireguard", "[\"enabled\",\"listenPort\",\"updatedAt\"]"},
  };
  for (const auto& s : sections) {
    // For the first row the filter becomes ".api | keys_unsorted".
    auto r = test::RunChild({"jq", "-c", std::string(".") + s.name + " | keys_unsorted", ConfigPath()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(s.keys) + "\n") << s.name;
  }
  std::string text = test::ReadFile(ConfigPath());
  // Checks the layout in the raw text, which jq's output cannot show: two spaces per level and a
  // space after the colon.
  EXPECT_NE(text.find("\n  \"api\": {\n    \"enabled\": true,"), std::string::npos) << text;
  EXPECT_EQ(ConfigMode(), 0600);
}

TEST_F(ConfigTest, FileWithOnlyIdIsFilledAndSavedBack) {
  // With HOSTNAME set the domain is filled from it; the first test leaves it unset and gets
  // "localhost".
  setenv("HOSTNAME", "node-a.example", 1);
  // The file has no "updatedAt", and that is what makes Load write the filled values back.
  WriteConfig(R"({"id": "4a3c2b1d-0000-4000-8000-000000000001"})");
  Config config;
  ASSERT_TRUE(config.Load());
  ConfigData c = config.Snapshot();
  EXPECT_EQ(c.id, "4a3c2b1d-0000-4000-8000-000000000001");
  EXPECT_EQ(c.domain, "node-a.example");
  EXPECT_EQ(c.api.port, 8585);
  // Derived as 8585 + 1, since neither port is in the file or the environment.
  EXPECT_EQ(c.cluster.port, 8586);
  EXPECT_EQ(c.cluster.name, "tolvu");
  EXPECT_EQ(c.proxy.httpPort, 80);
  EXPECT_EQ(c.proxy.httpsPort, 443);
  EXPECT_EQ(c.dns.port, 8053);
  EXPECT_EQ(c.dns.recursionServers, (std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53"}));
  EXPECT_EQ(c.logsMaxSize, 52428800);
  EXPECT_EQ(c.wireGuardPort, 8587);
  EXPECT_TRUE(c.waf.enabled && c.waf.blockingEnabled);
  EXPECT_EQ(c.waf.windowSecs, 300);
  EXPECT_FALSE(c.api.enabled);           // nothing fills "enabled" outside the WAF
  EXPECT_TRUE(c.cluster.token.empty());  // an existing file keeps what it holds
  EXPECT_EQ(c.api.masterToken.size(), 88u);
  EXPECT_EQ(c.api.certFile, dir_ + "/api/api.crt");
  EXPECT_FALSE(c.updatedAt.IsZero());  // it was saved

  Json f = ReadConfigJson();
  EXPECT_EQ(ConfigMode(), 0600);
  EXPECT_EQ(f["api"]["sockPath"], "api/api.sock");
  EXPECT_EQ(f["api"]["keyFile"], "api/api.key");
  EXPECT_EQ(f["cluster"]["port"], 8586);
  std::string sealed = f["api"]["masterToken"].get<std::string>();
  EXPECT_EQ(sealed.size(), 156u);
  // The configuration's own id is the secret passed to DecryptValue. A sealed token can therefore
  // be read only together with the id it was saved under, so changing the id by hand makes the
  // stored tokens unreadable.
  auto plain = DecryptValue(sealed, c.id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, c.api.masterToken);
  // A zero time is written as year 1. Saving stamps "updatedAt", but "createdAt" stays zero
  // because this file did not come from the creation path.
  EXPECT_NE(f["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(f["createdAt"], "0001-01-01T00:00:00Z");

  // Each save seals with a new nonce.
  ASSERT_TRUE(config.Save());
  EXPECT_NE(ReadConfigJson()["api"]["masterToken"].get<std::string>(), sealed);
}

// Each case writes its own file, sets its own variables and checks a fresh object, so no in-memory
// value passes from one case to the next.
TEST_F(ConfigTest, FillTable) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<const char*, const char*>> env;
    std::function<void(const ConfigData&)> check;
  } cases[] = {
      {"api port 9000 gives cluster port 9001",
       R"({"api": {"port": 9000}})",
       {},
       [](const ConfigData& c) {
         EXPECT_EQ(c.api.port, 9000);
         // The cluster port follows the port in the file, 9000 + 1, and not the built-in 8586.
         EXPECT_EQ(c.cluster.port, 9001);
       }},
      {"explicit cluster port stays",
       R"({"api": {"port": 9000}, "cluster": {"port": 7000}})",
       {},
       [](const ConfigData& c) { EXPECT_EQ(c.cluster.port, 7000); }},
      {"bad HTTP_PORT on load gives 80",
       R"({"updatedAt": "2024-01-01T00:00:00Z"})",
       {{"HTTP_PORT", "abc"}},
       [](const ConfigData& c) { EXPECT_EQ(c.proxy.httpPort, 80); }},
      {"API_PORT fills the api port",
       R"({"updatedAt": "2024-01-01T00:00:00Z"})",
       {{"API_PORT", "9500"}},
       [](const ConfigData& c) {
         EXPECT_EQ(c.api.port, 9500);
         // The API port must be filled before the cluster port is derived: 9500 from the
         // environment gives 9501, while the reverse order would miss it.
         EXPECT_EQ(c.cluster.port, 9501);
       }},
      {"explicit waf false kept",
       R"({"waf": {"enabled": false, "blockingEnabled": false}})",
       {},
       [](const ConfigData& c) {
         // A false in the file must be told apart from a missing key, because a missing key
         // becomes true. Testing the loaded value alone could not separate the two.
         EXPECT_FALSE(c.waf.enabled);
         EXPECT_FALSE(c.waf.blockingEnabled);
       }},
      {"absent waf keys default to true",
       R"({"waf": {"windowSecs": 60}})",
       {},
       [](const ConfigData& c) {
         // The section is present but lacks these two keys, so the default applies key by key and
         // not only when the whole section is absent.
         EXPECT_TRUE(c.waf.enabled);
         EXPECT_TRUE(c.waf.blockingEnabled);
         EXPECT_EQ(c.waf.windowSecs, 60);
       }},
      {"CLUSTER_PEERS fills empty peers",
       R"({})",
       {{"CLUSTER_PEERS", " a:1 , ,b:2,"}},
       [](const ConfigData& c) {
         // Splitting " a:1 , ,b:2," on commas gives four items; the blank one and the one after
         // the last comma are dropped.
         EXPECT_EQ(c.cluster.peers, (std::vector<std::string>{"a:1", "b:2"}));
       }},
      {"file peers win over CLUSTER_PEERS",
       R"({"cluster": {"peers": ["x:1"]}})",
       {{"CLUSTER_PEERS", "a:1"}},
       [](const ConfigData& c) { EXPECT_EQ(c.cluster.peers, (std::vector<std::string>{"x:1"})); }},
      {"cloud values from the environment",
       R"({})",
       {{"CLOUD_API_ID", "srv-1"}, {"CLOUD_API_URL", "https://cloud.test/api"}, {"CLOUD_API_TOKEN", "join"}},
       [](const ConfigData& c) {
         EXPECT_EQ(c.cloud.serverId, "srv-1");
         EXPECT_EQ(c.cloud.apiUrl, "https://cloud.test/api");
         // CLOUD_API_TOKEN fills the join token, and CLOUD_API_ID above fills the server id.
         EXPECT_EQ(c.cloud.serverJoinToken, "join");
       }},
      {"unknown keys are ignored",
       R"({"nonsense": [1, 2], "api": {"extra": true, "port": 1234}})",
       {},
       [](const ConfigData& c) { EXPECT_EQ(c.api.port, 1234); }},
      {"wireguard section and plugins carried",
       R"({"wireguard": {"enabled": true, "listenPort": 51820, "custom": "x"}, "plugins": ["a", "b"]})",
       {},
       [](const ConfigData& c) {
         // Guards the dereferences below. It returns only from this lambda, and the loop then goes
         // on to the next case.
         ASSERT_TRUE(c.wireguard.has_value());
         EXPECT_TRUE(c.wireguard->enabled);
         EXPECT_EQ(c.wireguard->listenPort, 51820);
         // Unlike unknown keys elsewhere, one inside the wireguard section is kept, in extra.
         EXPECT_EQ(c.wireguard->extra["custom"], "x");
         EXPECT_EQ(c.plugins, (std::vector<std::string>{"a", "b"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case set. CONFIG_DIR is spared because WriteConfig writes under
    // dir_ and Load must look in the same place.
    for (const char* name : kConfigEnv)
      if (std::string(name) != "CONFIG_DIR") unsetenv(name);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    WriteConfig(c.file);
    Config config;
    ASSERT_TRUE(config.Load());
    c.check(config.Snapshot());
  }
}

TEST_F(ConfigTest, ExplicitWafFalseSurvivesSaveAndLoad) {
  WriteConfig(R"({"waf": {"enabled": false}})");
  Config config;
  ASSERT_TRUE(config.Load());  // saves (no updatedAt)
  Json f = ReadConfigJson();
  // The false has to be written out. If the save left it out as an empty value, the next load
  // would take the key as absent and switch the WAF on again.
  EXPECT_EQ(f["waf"]["enabled"], false);
  EXPECT_EQ(f["waf"]["blockingEnabled"], true);
  Config again;
  ASSERT_TRUE(again.Load());
  EXPECT_FALSE(again.Snapshot().waf.enabled);
}

// Creation is strict where loading is lenient: HTTP_PORT "abc" is an error when there is no file,
// but falls back to 80 when there is one, as FillTable shows.
TEST_F(ConfigTest, CreationErrors) {
  struct Case {
    const char* var;
    const char* value;
    const char* err;
  } cases[] = {
      {"HTTP_PORT", "abc", "failed to convert HTTP port abc to integer: parsing \"abc\": invalid syntax"},
      {"HTTPS_PORT", "4 43", "failed to convert HTTPS port 4 43 to integer: parsing \"4 43\": invalid syntax"},
      {"API_PORT", "99999999999",
       "failed to convert API port 99999999999 to integer: parsing \"99999999999\": value out of range"},
      {"WIREGUARD_PORT", "x", "failed to convert WireGuard port x to integer: parsing \"x\": invalid syntax"},
      {"LOGS_MAX_SIZE", "lots",
       "failed to parse logs max size: invalid size value \"lots\": parsing \"LOTS\": invalid syntax"},
  };
  for (const auto& c : cases) {
    // One bad variable at a time. It is unset at the end of the pass, as otherwise its error could
    // hide the one the next case expects.
    setenv(c.var, c.value, 1);
    auto r = Config().Load();
    ASSERT_FALSE(r) << c.var;
    EXPECT_EQ(r.error().message(), c.err);
    // Also keeps the later cases meaningful, since a file left here would send them down the
    // loading path.
    EXPECT_FALSE(fs::exists(ConfigPath()));
    unsetenv(c.var);
  }
  // The ports are tested in order: HTTP first.
  setenv("API_PORT", "bad", 1);
  setenv("HTTP_PORT", "worse", 1);
  // API_PORT is just as invalid, yet the message names HTTP, so the first failed check decides the
  // error.
  EXPECT_TRUE(Config().Load().error().message().starts_with("failed to convert HTTP port worse"));
}

TEST_F(ConfigTest, LoadErrorsLeaveTheObjectUnchanged) {
  WriteConfig(R"({"name": "kept", "updatedAt": "2024-01-01T00:00:00Z"})");
  Config config;
  ASSERT_TRUE(config.Load());
  struct Case {
    const char* file;
    // Compared as a prefix, so the row with malformed JSON can end before the parser's own
    // wording.
    std::string err;
  } cases[] = {
      {"{not json", "failed to deserialize config from " + ConfigPath() + ": "},
      {R"({"name": "new", "api": {"port": "8585"}})",
       "failed to deserialize config from " + ConfigPath() + ": \"api\".\"port\": expected an integer, got string"},
      {R"({"name": "new", "waf": []})",
       "failed to deserialize config from " + ConfigPath() + ": \"waf\": expected an object, got array"},
      {R"({"name": "new", "logsMaxSize": 1.5})",
       "failed to deserialize config from " + ConfigPath() + ": \"logsMaxSize\": expected an integer, got number"},
      {R"([1, 2])", "failed to deserialize config from " + ConfigPath() + ": expected a JSON object, got array"},
  };
  for (const auto& c : cases) {
    WriteConfig(c.file);
    auto r = config.Reload();
    ASSERT_FALSE(r) << c.file;
    EXPECT_TRUE(r.error().message().starts_with("failed to reload config: " + c.err)) << r.error().message();
    // Four of the cases are well-formed JSON and three of those carry a valid "name": "new" ahead
    // of the bad value. Applying keys directly to the live object would show up here as "new".
    EXPECT_EQ(config.Snapshot().name, "kept");
  }
  fs::remove(ConfigPath());
  // A directory in the file's place exists but cannot be read as a file, so Load must report a
  // read error and not treat the configuration as missing.
  fs::create_directory(ConfigPath());
  auto r = config.Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to read config file " + ConfigPath() + ": "))
      << r.error().message();
}

// A port outside 1-65535 would be taken modulo 65536 by the socket layer and
// listen somewhere else: it is refused naming the key, wherever it came from.
TEST_F(ConfigTest, PortsOutsideTheRangeAreRefusedNamingTheKey) {
  // Errors from a file start with this prefix. The cases that create a file from the environment
  // expect the message to begin with the key itself.
  const std::string file_err = "config " + ConfigPath() + ": ";
  struct Case {
    const char* file;  // null: no file, one is created from the environment
    const char* var;   // environment variable set for the case, if any
    const char* value;
    std::string err;  // empty: the load succeeds
  } cases[] = {
      {R"({"api": {"port": 99999}})", nullptr, nullptr,
       file_err + "\"api\".\"port\" is 99999: a port must be between 1 and 65535"},
      {R"({"api": {"port": -1}})", nullptr, nullptr,
       file_err + "\"api\".\"port\" is -1: a port must be between 1 and 65535"},
      {R"({"api": {"port": 9000}, "cluster": {"port": 100000}})", nullptr, nullptr,
       file_err + "\"cluster\".\"port\" is 100000: a port must be between 1 and 65535"},
      {R"({"api": {"port": 65535}})", nullptr, nullptr,
       file_err + "\"cluster\".\"port\" is 65536 (the API port + 1): a port must be between 1 and 65535"},
      {R"({"proxy": {"httpPort": 65536}})", nullptr, nullptr,
       file_err + "\"proxy\".\"httpPort\" is 65536: a port must be between 1 and 65535"},
      {R"({"proxy": {"httpsPort": 70000}})", nullptr, nullptr,
       file_err + "\"proxy\".\"httpsPort\" is 70000: a port must be between 1 and 65535"},
      {R"({"envoyProxy": {"adminPort": 65536}})", nullptr, nullptr,
       file_err + "\"envoyProxy\".\"adminPort\" is 65536: a port must be between 1 and 65535"},
      {R"({"envoyProxy": {"httpPort": -80}})", nullptr, nullptr,
       file_err + "\"envoyProxy\".\"httpPort\" is -80: a port must be between 1 and 65535"},
      {R"({"dns": {"port": 123456}})", nullptr, nullptr,
       file_err + "\"dns\".\"port\" is 123456: a port must be between 1 and 65535"},
      {R"({"wireGuardPort": 65536})", nullptr, nullptr,
       file_err + "\"wireGuardPort\" is 65536: a port must be between 1 and 65535"},
      // Filling from the environment is checked the same way.
      {R"({"name": "n"})", "API_PORT", "99999",
       file_err + "\"api\".\"port\" is 99999 (from API_PORT): a port must be between 1 and 65535"},
      {R"({"name": "n"})", "HTTPS_PORT", "0x1bb", ""},  // not a number: the built-in 443
      {nullptr, "WIREGUARD_PORT", "65536",
       "\"wireGuardPort\" is 65536 (from WIREGUARD_PORT): a port must be between 1 and 65535"},
      {nullptr, "API_PORT", "65535",
       "\"cluster\".\"port\" is 65536 (the API port + 1): a port must be between 1 and 65535"},
      // The bounds themselves, and the unset envoy ports, are accepted.
      {R"({"api": {"port": 1}, "proxy": {"httpPort": 65535, "httpsPort": 1}, "dns": {"port": 65535}})", nullptr,
       nullptr, ""},
      {nullptr, "API_PORT", "65534", ""},
  };
  for (const auto& c : cases) {
    // Every case without a file has a value, so the trace text is never null.
    SCOPED_TRACE(c.file ? c.file : c.value);
    // A case without a file needs the path to be empty, or Load would read what the previous case
    // left. Removing a path that does not exist is not an error.
    fs::remove(ConfigPath());
    if (c.file) WriteConfig(c.file);
    if (c.var) setenv(c.var, c.value, 1);
    Config config;
    auto r = config.Load();
    // Unset right after the load, so that both the early continue and the failure path below leave
    // a clean environment for the next case.
    if (c.var) unsetenv(c.var);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      ConfigData d = config.Snapshot();
      // For the accepted cases, an API port of 1 gives cluster port 2, and 65534 gives 65535, the
      // highest allowed. The envoy ports are left out because they may be unset.
      for (int port : {d.api.port, d.cluster.port, d.proxy.httpPort, d.proxy.httpsPort, d.dns.port, d.wireGuardPort}) {
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
      }
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    // Nothing is created from a refused environment, and a refused file is left as it was.
    if (c.file) {
      // The file cases here lack "updatedAt", so a successful load would write them back. Finding
      // the exact text shows that the ports were checked before that save.
      EXPECT_EQ(test::ReadFile(ConfigPath()), c.file);
    } else {
      EXPECT_FALSE(fs::exists(ConfigPath()));
    }
  }
  // A reload that meets a bad port keeps the values in force.
  WriteConfig(R"({"name": "kept", "api": {"port": 9000}, "updatedAt": "2024-01-01T00:00:00Z"})");
  Config config;
  ASSERT_TRUE(config.Load());
  // The name is valid and comes before the bad port, so a partly applied reload would be visible
  // in the last two checks.
  WriteConfig(R"({"name": "new", "api": {"port": 99999}, "updatedAt": "2024-01-01T00:00:00Z"})");
  auto r = config.Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to reload config: " + file_err + "\"api\".\"port\" is 99999: a port must be between 1 and 65535");
  EXPECT_EQ(config.Snapshot().name, "kept");
  EXPECT_EQ(config.Snapshot().api.port, 9000);
}

// A hand-written plain secret is read as it stands, then sealed by the next save.
TEST_F(ConfigTest, PlainSecretsAreKeptThenSealed) {
  struct Case {
    const char* what;  // as the debug line names it
    const char* section;
    const char* key;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*get)(const ConfigData&);
  };
  const Case cases[] = {
      {"master token", "api", "masterToken", [](const ConfigData& c) { return c.api.masterToken; }},
      {"cloud join token", "cloud", "serverJoinToken", [](const ConfigData& c) { return c.cloud.serverJoinToken; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The id is fixed because it is needed below to decrypt the saved value, and "updatedAt" keeps
    // the load from saving.
    WriteConfig(std::string(R"({"id": "node-1", "updatedAt": "2024-01-01T00:00:00Z", ")") + tc.section + R"(": {")" +
                tc.key + R"(": "hand-written-token"}})");
    // The message looked for is logged at debug level, so the level must be raised before Load
    // runs.
    ParseLevel("debug");
    testing::internal::CaptureStdout();
    Config config;
    // The result is stored and asserted later: a fatal assertion at this point would return with
    // stdout still captured and the level still at debug.
    auto loaded = config.Load();
    std::string out = testing::internal::GetCapturedStdout();
    ParseLevel("info");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(tc.get(config.Snapshot()), "hand-written-token");
    // The hyphens in "hand-written-token" are not in the standard base64 alphabet, so decoding
    // fails and the value is taken as plain text.
    EXPECT_NE(
        out.find(std::string("DEBUG: Failed to decrypt ") + tc.what + ", assuming plaintext: failed to decode base64"),
        std::string::npos)
        << out;
    EXPECT_EQ(ReadConfigJson()[tc.section][tc.key], "hand-written-token");  // not saved by the load
    ASSERT_TRUE(config.Save());
    std::string sealed = ReadConfigJson()[tc.section][tc.key].get<std::string>();
    EXPECT_EQ(sealed.find("hand-written-token"), std::string::npos) << sealed;
    EXPECT_EQ(*DecryptValue(sealed, "node-1"), "hand-written-token");
    Config again;
    // A separate object reads the sealed value back, so the match cannot come from memory left by
    // the first.
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(tc.get(again.Snapshot()), "hand-written-token");
  }
}

TEST_F(ConfigTest, RelativeAndAbsoluteApiPaths) {
  WriteConfig(R"({"updatedAt": "2024-01-01T00:00:00Z", "api": {"certFile": "tls/server.crt",
    "keyFile": "/opt/keys/server.key", "caFile": ")" +
              dir_ + R"(/tls/ca.pem", "sockPath": "../run/api.sock"}})");
  Config config;
  ASSERT_TRUE(config.Load());
  ConfigData c = config.Snapshot();
  EXPECT_EQ(c.api.certFile, dir_ + "/tls/server.crt");
  EXPECT_EQ(c.api.keyFile, "/opt/keys/server.key");
  EXPECT_EQ(c.api.caFile, dir_ + "/tls/ca.pem");
  // The ".." is resolved from CONFIG_DIR: etc/../run/api.sock becomes run/api.sock, next to etc.
  EXPECT_EQ(c.api.sockPath, tmp_.File("run/api.sock"));
  ASSERT_TRUE(config.Save());
  Json f = ReadConfigJson();
  EXPECT_EQ(f["api"]["certFile"], "tls/server.crt");
  EXPECT_EQ(f["api"]["keyFile"], "/opt/keys/server.key");
  // Given as an absolute path but lying under CONFIG_DIR, so saving shortens it; the key file
  // above lies elsewhere and stays absolute.
  EXPECT_EQ(f["api"]["caFile"], "tls/ca.pem");
  EXPECT_EQ(f["api"]["sockPath"], tmp_.File("run/api.sock"));  // outside the directory: kept absolute
  // With no data directory in the file or the environment, the built-in one is used.
  EXPECT_EQ(config.GetDbPath(), "/var/lib/tolvu/db");
}

TEST_F(ConfigTest, ConfigPathOverridesTheDirectory) {
  std::string elsewhere = tmp_.File("other/tolvu.json");
  setenv("CONFIG_PATH", elsewhere.c_str(), 1);
  Config config;
  ASSERT_TRUE(config.Load());
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(ConfigPath()));
  // Paths stay relative to CONFIG_DIR, not to the file's directory.
  EXPECT_EQ(config.Snapshot().api.sockPath, dir_ + "/api/api.sock");
}

TEST_F(ConfigTest, ReloadKeepsKeysTheFileDrops) {
  WriteConfig(R"({"name": "first", "description": "d", "updatedAt": "2024-01-01T00:00:00Z", "api": {"port": 9000}})");
  Config config;
  ASSERT_TRUE(config.Load());
  // The file has no master token, so this one was generated in memory by the load.
  std::string token = config.Snapshot().api.masterToken;
  // Drops "name" and "api.port" while changing other keys, one of them in the same "api" section,
  // so the merge is tested inside a section too.
  WriteConfig(R"({"description": "changed", "updatedAt": "2024-01-01T00:00:00Z", "api": {"host": "127.0.0.1"}})");
  testing::internal::CaptureStdout();
  auto r = config.Reload();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  ConfigData c = config.Snapshot();
  EXPECT_EQ(c.name, "first");
  EXPECT_EQ(c.description, "changed");
  EXPECT_EQ(c.api.port, 9000);
  EXPECT_EQ(c.api.host, "127.0.0.1");
  // The token is still absent from the file. A reload that filled a new one would invalidate the
  // token already in use.
  EXPECT_EQ(c.api.masterToken, token);
  EXPECT_NE(out.find("INFO: Reloading configuration from disk...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: Configuration reloaded successfully\n"), std::string::npos) << out;
}

TEST_F(ConfigTest, ClusterTokenTable) {
  struct Case {
    std::string token;
    bool has;
    // A null err means the call succeeds, and has then tells whether a key is expected.
    const char* err;
  } cases[] = {
      {"", false, nullptr},
      {Base64StdEncode(std::string(32, 'x')), true, nullptr},
      {Base64StdEncode(std::string(16, 'x')), false, "invalid encryption key length: expected 32 bytes, got 16"},
      {"***", false, "failed to decode encryption key from config: "},
  };
  for (const auto& c : cases) {
    Config config;
    // The token is placed straight into a default object without a load, so GetClusterToken does
    // the decoding and length check on its own.
    config.Update([&](ConfigData& d) { d.cluster.token = c.token; });
    auto r = config.GetClusterToken();
    if (c.err) {
      ASSERT_FALSE(r) << c.token;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // An empty token counts as success with no value, so callers must test the inner optional
      // before using the key.
      EXPECT_EQ(r->has_value(), c.has);
      if (c.has) {
        EXPECT_EQ(**r, std::string(32, 'x'));
      }
    }
  }
}

TEST_F(ConfigTest, ParseClusterPeersEnv) {
  EXPECT_TRUE(ParseClusterPeersEnv().empty());
  // Only commas separate entries, so the colons in the bracketed IPv6 address are left alone. The
  // tab before it is trimmed like a space.
  setenv("CLUSTER_PEERS", "  10.1.0.1:8586 ,,\t[fd00::2]:8586  ,", 1);
  EXPECT_EQ(ParseClusterPeersEnv(), (std::vector<std::string>{"10.1.0.1:8586", "[fd00::2]:8586"}));
  setenv("CLUSTER_PEERS", " , ", 1);
  EXPECT_TRUE(ParseClusterPeersEnv().empty());
}

TEST_F(ConfigTest, RuntimeDirsAndDbPath) {
  Config config;
  config.Update([&](ConfigData& d) {
    d.logsDir = tmp_.File("var/log/tolvu");
    // The trailing slash must not be doubled: the expected database path below is
    // var/lib/tolvu/db.
    d.dataDir = tmp_.File("var/lib/tolvu/");
  });
  ASSERT_TRUE(config.EnsureRuntimeDirs());
  EXPECT_TRUE(fs::is_directory(tmp_.File("var/log/tolvu")));
  EXPECT_TRUE(fs::is_directory(tmp_.File("var/lib/tolvu")));
  EXPECT_EQ(config.GetDbPath(), tmp_.File("var/lib/tolvu/db"));
  // Applies because the next object has an empty dataDir; GetDbPath then takes the directory from
  // the environment.
  setenv("DATA_DIR", "/srv/data", 1);
  Config empty;
  EXPECT_TRUE(empty.EnsureRuntimeDirs());
  EXPECT_EQ(empty.GetDbPath(), "/srv/data/db");
  // A regular file where a parent directory is needed makes creation fail whatever the user's
  // rights, so the check also holds when run as root.
  ASSERT_TRUE(test::WriteFile(tmp_.File("blocker"), "x"));
  empty.Update([&](ConfigData& d) { d.logsDir = tmp_.File("blocker/logs"); });
  EXPECT_FALSE(empty.EnsureRuntimeDirs());
}

TEST_F(ConfigTest, SaveKeepsTheMeshSectionWrittenDirectly) {
  Config config;
  ASSERT_TRUE(config.Load());
  // The mesh manager writes its section straight into the file.
  ASSERT_TRUE(UpdateConfigFile(ConfigPath(), [](Json& doc) {
    doc["wireguard"] = WireGuardConfig{.enabled = true, .publicKey = "pub", .listenPort = 8587}.ToJson();
    return Ok();
  }));
  // The object in memory does not have the section just written to the file. Save must pick it up
  // from there, or writing the object alone would erase it.
  config.Update([](ConfigData& c) { c.name = "renamed"; });
  ASSERT_TRUE(config.Save());
  Json f = ReadConfigJson();
  EXPECT_EQ(f["name"], "renamed");
  ASSERT_TRUE(f.contains("wireguard"));
  EXPECT_EQ(f["wireguard"]["publicKey"], "pub");
  // After the save the object holds the section as well, so later saves and snapshots include it.
  EXPECT_EQ(config.Snapshot().wireguard->publicKey, "pub");
  // A section set on the object replaces the file's.
  config.SetWireGuard(WireGuardConfig{.enabled = true, .publicKey = "new"});
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(ReadConfigJson()["wireguard"]["publicKey"], "new");
}

TEST_F(ConfigTest, ConcurrentWritersLoseNothing) {
  Config config;
  // Creates the file before the threads start, because UpdateConfigFile fails when there is none.
  ASSERT_TRUE(config.Load());
  constexpr int kPeers = 20;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPeers; ++i) {
    // The index is captured by value since the loop changes it. The references stay valid because
    // every thread is joined before the locals go away.
    threads.emplace_back([&, i] {
      // The append happens inside the Update callback. Taking a Snapshot, changing it and storing
      // it back would let two threads overwrite each other's peer.
      config.Update([&](ConfigData& c) { c.cluster.peers.push_back("10.9.0." + std::to_string(i) + ":8586"); });
      EXPECT_TRUE(config.Save());
    });
  }
  threads.emplace_back([&] {
    EXPECT_TRUE(UpdateConfigFile(ConfigPath(), [](Json& doc) {
      // Writes the file without going through the object, in competition with twenty saves; none
      // of them may write back an older document without this section.
      doc["wireguard"] = WireGuardConfig{.enabled = true, .publicKey = "mesh"}.ToJson();
      return Ok();
    }));
  });
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto snap = config.Snapshot();  // readers see whole values while writers run
      EXPECT_EQ(snap.id.size(), 36u);
    });
  }
  for (auto& t : threads) t.join();
  // Puts the final list on disk once all writers are done, so the checks do not depend on which
  // thread saved last.
  ASSERT_TRUE(config.Save());
  Json f = ReadConfigJson();
  EXPECT_EQ(f["cluster"]["peers"].size(), static_cast<size_t>(kPeers));
  EXPECT_EQ(f["wireguard"]["publicKey"], "mesh");
  EXPECT_EQ(ConfigMode(), 0600);
  // Scans for leftovers of the temporary files used in writing, which must be gone even after many
  // competing saves.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().find(".tmp-") != std::string::npos) << e.path();
}

TEST_F(ConfigTest, UpdateConfigFileErrorsAndOrder) {
  // UpdateConfigFile changes an existing file and does not create one, so a missing path is a read
  // error even though the callback would succeed.
  auto missing = UpdateConfigFile(ConfigPath(), [](Json&) { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kConfigRead));
  fs::create_directories(dir_);
  // The keys are out of alphabetical order on both levels, so a parser or writer that sorted them
  // would change the text expected below.
  WriteConfig("{\"b\": 1, \"a\": {\"z\": 1, \"y\": 2}}");
  ASSERT_TRUE(UpdateConfigFile(ConfigPath(), [](Json& doc) {
    doc["c"] = 3;
    return Ok();
  }));
  // The compact input comes back with two-space indentation, the new key last and no newline at
  // the end.
  EXPECT_EQ(test::ReadFile(ConfigPath()),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"z\": 1,\n    \"y\": 2\n  },\n  \"c\": 3\n}");
  EXPECT_EQ(ConfigMode(), 0600);
  auto refused = UpdateConfigFile(ConfigPath(), [](Json& doc) {
    doc["d"] = 4;
    // The explicit Status gives the lambda that return type rather than the type Fail produces.
    return Status(Fail("no thanks"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no thanks");
  // The callback had already added "d" to its document, but an error discards the change: the file
  // still has b, a and c.
  EXPECT_EQ(ReadConfigJson().size(), 3u);
  // Valid JSON, but an array and not an object, so it is refused as a parse error and not as a
  // read error.
  WriteConfig("[]");
  auto bad = UpdateConfigFile(ConfigPath(), [](Json&) { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorKind::kConfigParse));
}

}  // namespace
}  // namespace tolvu
