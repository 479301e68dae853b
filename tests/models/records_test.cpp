// JSON forms, decode defaults, keys and helpers of the stored records.

#include <gtest/gtest.h>

#include "models/api_token.hpp"
#include "models/cert.hpp"
#include "models/cron.hpp"
#include "models/dns.hpp"
#include "models/metrics.hpp"
#include "models/network.hpp"
#include "models/proxy.hpp"
#include "models/serverlet.hpp"
#include "models/volume.hpp"
#include "models/waf_rule.hpp"
#include "models_test_env.hpp"

namespace tolvu::models {
namespace {

// All nine fraction digits are in use, so a loss of precision down to one nanosecond would show in
// the texts.
const Time kT = *Time::ParseRfc3339("2024-01-02T03:04:05.123456789Z");
constexpr std::string_view kTimes =
    R"("createdAt":"2024-01-02T03:04:05.123456789Z","updatedAt":"2024-01-02T03:04:05.123456789Z")";

// Replaces the generated id and the current times with fixed ones, so that the JSON text of a
// record is the same on every run. It takes and returns the record by value, which lets it wrap a
// constructor call directly.
template <typename R>
R Stamped(R r, std::string id = "id1") {
  r.id = std::move(id);
  r.createdAt = kT;
  r.updatedAt = kT;
  return r;
}

// Puts the shared id and times in front of a record's own fields. Doubled braces are literal
// braces to fmt, so WithBase(R"("name":"net")") gives an object with id, createdAt, updatedAt and
// name, in that order.
std::string WithBase(std::string_view own, std::string_view id = "id1") {
  return fmt::format(R"({{"id":"{}",{},{}}})", id, kTimes, own);
}

struct JsonCase {
  std::string name;
  std::string got;
  std::string want;
};

// Compares complete texts, so a change in key order, a key that appears or disappears, or null in
// place of an empty value makes a case fail. Records are built in pairs where that matters, one
// with the optional parts and one without.
TEST(Records, JsonFormsInDeclaredOrder) {
  auto proxy = Stamped(NewProxy("example.com", "http", "a:1"), "example.com");
  proxy.port = 8080;
  // The unset first member and the empty last member of RuleMatch leave no key, so "if" shows just
  // host and path. The actions likewise drop their empty texts and unset status code.
  proxy.rules.push_back(ProxyRule{RuleMatch{std::nullopt, "h", "/p", ""},
                                  {RuleAction{"setResponseHeader", "", "", "", 200, "X-A", "1", {}},
                                   RuleAction{"rewrite", "d", "/a", "/b", std::nullopt, "", "", {{"k", Json(1)}}}}});

  auto serverlet = Stamped(NewServerlet("web", 512, 250.5, "nginx", 1, 3));
  // The empty runtime argument is replaced by "runsc", as the expected text shows. bare_instance
  // passes "runc" and keeps it.
  auto instance = Stamped(NewServerletInstance("s1", "nginx", "srv", "", 256, 100, {{"A", "1"}}));
  instance.metrics["cpu"] = 1.5;

  auto cron = Stamped(NewCron("job", "*/5 * * * *", "simple"));
  cron.url = "https://example.com";
  cron.headers["X-B"] = "2";
  auto exec = Stamped(NewCronExecution("c1"));
  exec.startedAt = kT;
  exec.statusCode = 204;

  // With nothing in them, volumes and ports are written as null, while env and networkId are left
  // out. This copy fills all four to show the other form.
  auto serverlet_full = serverlet;
  serverlet_full.volumes["data"] = "/srv";
  serverlet_full.ports["8080"] = "80";
  serverlet_full.env["K"] = "v";
  serverlet_full.networkId = "n1";
  auto bare_instance = Stamped(NewServerletInstance("s1", "nginx", "srv", "runc", 256, 100, {}));
  // startedAt and endedAt are written as null while unset, but an unset statusCode has no key at
  // all.
  auto bare_exec = Stamped(NewCronExecution("c1"));

  auto network = Stamped(NewNetwork("net"));
  Volume volume = Stamped(Volume{});
  volume.name = "data";
  volume.type = "local";
  volume.sizeGb = 10;

  WafRule waf = Stamped(WafRule{});
  waf.ruleId = "r1";
  waf.category = "sqli";
  waf.target = "query";
  waf.allOf = {"union", "select"};
  waf.severity = "high";
  waf.enabled = true;
  WafRule waf_full = waf;
  waf_full.noneOf = {"x"};
  // The member has a trailing underscore because inline is a C++ keyword; the JSON key is plain
  // "inline". A false value leaves the key out, as the shorter waf case shows.
  waf_full.inline_ = true;
  waf_full.description = "d";

  auto token = Stamped(NewApiToken("ci", "write"), "t1");
  token.token = "digest";
  token.expiresAt = kT;

  // NewCert normalizes the name, so the expected domain is in lower case and has no trailing dot.
  auto cert = Stamped(NewCert("Example.COM.", {"www.example.com"}, "rsa", ""), "example.com");
  auto dns = Stamped(NewDns("example.com"), "example.com");
  auto rec = Stamped(NewDnsRecord("example.com", "@", "A", "192.0.2.1", 300));
  // The plain A record has priority 0 and no priority key. The copy with 10 shows the key.
  auto mx = rec;
  mx.type = "MX";
  mx.priority = 10;

  auto metric = Stamped(NewServerMetric(), "node-metrics");
  metric.timestamp = kT;
  metric.cpuPercent = 12.5;
  // This is the largest unsigned 64-bit value. A detour through a signed integer or a double would
  // change its digits.
  metric.ramTotal = 18446744073709551615ull;
  auto metric_storage = metric;
  metric_storage.storage = StorageUsage{"/", 1, 2, 3, 33.3};

  // The metric windows at the end are not stored records: they have no id or times in front and
  // are encoded with EncodeObject. Their query types come out in key order, A before AAAA,
  // whatever order they were given in.
  std::vector<JsonCase> cases = {
      {"proxy", *proxy.ToJsonText(),
       WithBase(
           R"("status":"active","domain":"example.com","type":"http","target":"a:1","port":8080,"verifyTls":true,)"
           R"("rules":[{"if":{"host":"h","path":"/p"},"then":[{"type":"setResponseHeader","statusCode":200,"key":"X-A","value":"1"},)"
           R"({"type":"rewrite","description":"d","from":"/a","to":"/b","metadata":{"k":1}}]}],)"
           R"("preserveHost":true,"preserveQuery":true,"preservePath":true,"preserveHeaders":true,)"
           R"("strategy":"round_robin","followRedirects":false,"enforceHttps":false,"compress":true)",
           "example.com")},
      {"proxy without port or rules", *Stamped(NewProxy("a.b", "tcp", "x"), "a.b").ToJsonText(),
       WithBase(R"("status":"active","domain":"a.b","type":"tcp","target":"x","verifyTls":true,"rules":[],)"
                R"("preserveHost":true,"preserveQuery":true,"preservePath":true,"preserveHeaders":true,)"
                R"("strategy":"round_robin","followRedirects":false,"enforceHttps":false,"compress":true)",
                "a.b")},
      {"serverlet", *serverlet.ToJsonText(),
       WithBase(R"("name":"web","ram":512,"cpu":250.5,"state":"inactive","image":"nginx","minInstances":1,)"
                R"("maxInstances":3,"runtime":"runsc","scaling":{"cpuPercent":75,"ramPercent":75,"upCooldown":20,)"
                R"("downCooldown":60},"instances":0,"volumes":null,"ports":null)")},
      {"instance", *instance.ToJsonText(),
       WithBase(R"("serverletId":"s1","image":"nginx","state":"pending","serverId":"srv","runtime":"runsc",)"
                R"("number":0,"version":1,"ram":256,"cpu":100,"env":{"A":"1"},"metrics":{"cpu":1.5})")},
      {"serverlet with maps and network", *serverlet_full.ToJsonText(),
       WithBase(R"("name":"web","ram":512,"cpu":250.5,"state":"inactive","image":"nginx","minInstances":1,)"
                R"("maxInstances":3,"runtime":"runsc","scaling":{"cpuPercent":75,"ramPercent":75,"upCooldown":20,)"
                R"("downCooldown":60},"instances":0,"volumes":{"data":"/srv"},"ports":{"8080":"80"},"env":{"K":"v"},)"
                R"("networkId":"n1")")},
      {"instance without env or metrics", *bare_instance.ToJsonText(),
       WithBase(R"("serverletId":"s1","image":"nginx","state":"pending","serverId":"srv","runtime":"runc",)"
                R"("number":0,"version":1,"ram":256,"cpu":100)")},
      {"execution without status code", *bare_exec.ToJsonText(),
       WithBase(R"("cronId":"c1","status":"pending","startedAt":null,"endedAt":null,"duration":0,"output":"",)"
                R"("error":"")")},
      {"cron", *cron.ToJsonText(),
       WithBase(R"("name":"job","schedule":"*/5 * * * *","type":"simple","interval":0,"startedAt":null,)"
                R"("enabled":true,"url":"https://example.com","headers":{"X-B":"2"})")},
      {"cron execution", *exec.ToJsonText(),
       WithBase(R"("cronId":"c1","status":"pending","startedAt":"2024-01-02T03:04:05.123456789Z","endedAt":null,)"
                R"("duration":0,"output":"","error":"","statusCode":204)")},
      {"network", *network.ToJsonText(), WithBase(R"("name":"net")")},
      {"volume", *volume.ToJsonText(), WithBase(R"("name":"data","type":"local","sizeGb":10)")},
      {"waf rule", *waf.ToJsonText(),
       WithBase(R"("ruleId":"r1","category":"sqli","target":"query","allOf":["union","select"],"severity":"high",)"
                R"("enabled":true)")},
      {"waf rule with optional keys", *waf_full.ToJsonText(),
       WithBase(R"("ruleId":"r1","category":"sqli","target":"query","allOf":["union","select"],"noneOf":["x"],)"
                R"("severity":"high","inline":true,"enabled":true,"description":"d")")},
      {"api token", *token.ToJsonText(),
       WithBase(R"("name":"ci","token":"digest","type":"write","expiresAt":"2024-01-02T03:04:05.123456789Z")", "t1")},
      {"cert", *cert.ToJsonText(),
       WithBase(R"("domain":"example.com","altNames":["www.example.com"],"state":"pending","type":"rsa",)"
                R"("keySize":2048,"ecCurve":"","publicKey":"","privateKey":"","certChain":"",)"
                R"("expiresAt":"0001-01-01T00:00:00Z","issuedAt":"0001-01-01T00:00:00Z","verificationMethod":"http",)"
                R"("provider":"letsencrypt","acmeOrderUrl":"","acmeAuthzUrls":[],"challenges":[],"challengeToken":"",)"
                R"("challengeRecord":"","errorMessage":"","checks":0,"checkedAt":"0001-01-01T00:00:00Z")",
                "example.com")},
      {"dns", *dns.ToJsonText(), WithBase(R"("domain":"example.com","enableDnssec":false)", "example.com")},
      {"dns record", *rec.ToJsonText(),
       WithBase(R"("dnsId":"example.com","name":"@","type":"A","value":"192.0.2.1","ttl":300)")},
      {"dns mx record", *mx.ToJsonText(),
       WithBase(R"("dnsId":"example.com","name":"@","type":"MX","value":"192.0.2.1","ttl":300,"priority":10)")},
      {"server metric", *metric.ToJsonText(),
       WithBase(R"("timestamp":"2024-01-02T03:04:05.123456789Z","cpuPercent":12.5,"cpuCores":0,"ramPercent":0,)"
                R"("ramBytes":0,"ramAvailable":0,"ramTotal":18446744073709551615,"storage":null,"ioRead":0,)"
                R"("ioWrite":0,"netRxBytes":0,"netTxBytes":0,"processes":0,"uptime":0,"loadAvg1":0,"loadAvg5":0,)"
                R"("loadAvg15":0)",
                "node-metrics")},
      {"server metric storage", JsonWrite(metric_storage.ToJson()["storage"]),
       R"({"mountPoint":"/","usedBytes":1,"availableBytes":2,"totalBytes":3,"percent":33.3})"},
      {"instance window omits empty ids and uptime", JsonWrite(EncodeObject(InstanceMetricsWindow{.window = "1h"})),
       R"({"window":"1h","avgCpu":0,"avgRam":0,"maxCpu":0,"maxRam":0,"minCpu":0,"minRam":0,"avgRamMb":0,)"
       R"("maxRamMb":0,"minRamMb":0,"netRxBytes":0,"netTxBytes":0,"blockRead":0,"blockWrite":0,"sampleCount":0,)"
       R"("dataPoints":[],"timestamp":"0001-01-01T00:00:00Z"})"},
      {"dns window", JsonWrite(EncodeObject(DnsMetricsWindow{.window = "30s", .queryTypes = {{"AAAA", 2}, {"A", 1}}})),
       R"({"window":"30s","queries":0,"queryTypes":{"A":1,"AAAA":2},"uniqueIps":0,"avgQueries":0,"maxQueries":0,)"
       R"("minQueries":0,"serverCount":0,"sampleCount":0,"dataPoints":[],"timestamp":"0001-01-01T00:00:00Z"})"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case name tells which text
  // differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decoding and encoding again gives the same text: every field is read back.
TEST(Records, RoundTrip) {
  auto proxy = NewProxy("*.example.com", "http", "a, b");
  proxy.port = 0;
  // Decoding without this key gives true, so a false value proves that the field was written and
  // read back.
  proxy.compress = false;
  proxy.rules.push_back(ProxyRule{RuleMatch{443, "", "", "GET"}, {RuleAction{.type = "redirect", .statusCode = 301}}});
  Proxy p2;
  ASSERT_TRUE(p2.FromJsonText(*proxy.ToJsonText()));
  EXPECT_EQ(*p2.ToJsonText(), *proxy.ToJsonText());
  EXPECT_EQ(p2.port, 0);  // a port of 0 was set, so it is written and read back
  EXPECT_FALSE(p2.compress);

  auto cert = NewCert("*.example.com", {"a.example.com"}, "ec", "zerossl");
  // Fills the dates, key texts and state, so that the comparison covers more than the empty values
  // of a new certificate.
  cert.SetActive("p", "k", "c", kT);
  Cert c2;
  ASSERT_TRUE(c2.FromJsonText(*cert.ToJsonText()));
  EXPECT_EQ(*c2.ToJsonText(), *cert.ToJsonText());

  auto metric = NewServerMetric();
  metric.storage = StorageUsage{"/data", 1, 2, 3, 0.5};
  metric.ramAvailable = 18446744073709551615ull;
  // Uptime is signed, unlike the memory counters, so a negative value has to survive.
  metric.uptime = -1;
  metric.loadAvg15 = 0.25;
  ServerMetric m2;
  ASSERT_TRUE(m2.FromJsonText(*metric.ToJsonText()));
  EXPECT_EQ(*m2.ToJsonText(), *metric.ToJsonText());
  // The sample's key is built from its timestamp, so equal keys mean the time came back to the
  // nanosecond.
  EXPECT_EQ(m2.Key(), metric.Key());

  auto sample = NewInstanceMetric("inst", 1.5, 2.5, 3, 4, 5, 6, 7);
  InstanceMetric s2;
  ASSERT_TRUE(s2.FromJsonText(*sample.ToJsonText()));
  EXPECT_EQ(*s2.ToJsonText(), *sample.ToJsonText());
  EXPECT_EQ(s2.Key(), sample.Key());  // the nanoseconds survive the text form

  // The summary is encoded and decoded with the free functions and has nested objects and a list,
  // so the comparison reaches below the top level.
  auto window = NodeMetricsSummary{
      .window = "7d", .dataPoints = {NodeMetricsPoint{.cpuPercent = 1.25}}, .storage = StorageSummary{.maxUsedMb = 7}};
  NodeMetricsSummary w2;
  ASSERT_TRUE(DecodeObject(w2, EncodeObject(window)));
  EXPECT_EQ(JsonWrite(EncodeObject(w2)), JsonWrite(EncodeObject(window)));
}

// Defaults on decoding differ from those of NewProxy. A stored text without the keys gives false
// for verifyTls and the preserve flags, where NewProxy sets them to true; compress is true in
// both.
TEST(Records, ProxyDecodeDefaults) {
  Proxy p;
  ASSERT_TRUE(p.FromJsonText(R"({"domain":"a.com","type":"http"})"));
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.strategy, "round_robin");
  EXPECT_TRUE(p.rules.empty());
  EXPECT_TRUE(p.compress);
  EXPECT_FALSE(p.verifyTls);
  EXPECT_FALSE(p.preserveHost || p.preserveQuery || p.preservePath || p.preserveHeaders);
  EXPECT_FALSE(p.port.has_value());

  // An empty status is treated like a missing one and becomes "active", but an explicit false for
  // compress is kept. Null rules become an empty list.
  ASSERT_TRUE(p.FromJsonText(R"({"compress":false,"rules":null,"status":"","strategy":"primary_failover"})"));
  EXPECT_FALSE(p.compress);
  EXPECT_TRUE(p.rules.empty());
  EXPECT_EQ(p.status, "active");
  EXPECT_EQ(p.strategy, "primary_failover");
  // Rules are written as an empty array, not as null, even when they were read from null.
  EXPECT_NE(p.ToJsonText()->find(R"("rules":[])"), std::string::npos);
}

TEST(Records, ProxyKeysAndTargets) {
  // A wildcard domain loses its star but keeps the dot, so "*.example.com" and "example.com" get
  // separate keys. Letter case is left as given.
  struct Case {
    std::string domain, key;
  } cases[] = {{"example.com", "/proxies/example.com"},
               {"*.example.com", "/proxies/.example.com"},
               {"Example.com", "/proxies/Example.com"}};
  for (const auto& c : cases) EXPECT_EQ(NewProxy(c.domain, "http", "").Key(), c.key) << c.domain;

  // Targets are split at commas, trimmed, and dropped when blank. For " a , ,b " the middle piece
  // is a lone space, so the result is a and b.
  struct TargetCase {
    std::string target;
    std::vector<std::string> want;
  } targets[] = {{" a , ,b ", {"a", "b"}}, {"", {}}, {"  ", {}}, {"one", {"one"}}, {",x,", {"x"}}};
  for (const auto& c : targets) EXPECT_EQ(NewProxy("d", "http", c.target).GetTargets(), c.want) << c.target;

  auto p = NewProxy("d", "http", "a,b");
  EXPECT_EQ(p.GetTargets().size(), 2u);
  // The first GetTargets call has already stored its list, so a later change of target goes unseen
  // by this object. Code that needs the new targets must not reuse an object that was asked
  // before.
  p.target = "c";
  EXPECT_EQ(p.GetTargets().size(), 2u);  // computed once per object
}

// Messages carry the exact path to the bad value, with indexes from 0. Unknown keys are accepted,
// type names are matched with case, and a status code may be written as 301.0. A missing condition
// is fine, but "then" must be present and be an array, even if empty. Just the regex: form can
// fail on its expression; a literal path with an open bracket is valid.
TEST(Records, ValidateProxyRules) {
  struct Case {
    const char* rules;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"[]", nullptr},
      {R"([{"then":[]}])", nullptr},
      {R"([{"if":{"x":1},"then":[{"type":"setResponseHeader","statusCode":200,"other":true}]}])", nullptr},
      {R"([{"then":[{"type":"redirect","statusCode":301.0}]}])", nullptr},
      {R"({"then":[]})", "rules must be an array"},
      {"null", "rules must be an array"},
      {R"([1])", "rules[0] must be an object"},
      {R"([{"then":[]},{"if":{}}])", "rules[1].then is required"},
      {R"([{"then":null}])", "rules[0].then must be an array"},
      {R"([{"then":["x"]}])", "rules[0].then[0] must be an object"},
      {R"([{"then":[{"type":"rewrite"},{}]}])", "rules[0].then[1].type is required"},
      {R"([{"then":[{"type":""}]}])", "rules[0].then[0].type is required"},
      {R"([{"then":[{"type":7}]}])", "rules[0].then[0].type is required"},
      {R"([{"then":[{"type":"SetResponseHeader"}]}])", R"(rules[0].then[0].type "SetResponseHeader" is not supported)"},
      {R"([{"then":[{"type":"a\"b"}]}])", R"(rules[0].then[0].type "a\"b" is not supported)"},
      {R"([{"then":[{"type":"rewrite","statusCode":600}]}])",
       "rules[0].then[0].statusCode must be between 100 and 599"},
      {R"([{"then":[{"type":"rewrite","statusCode":99.5}]}])",
       "rules[0].then[0].statusCode must be between 100 and 599"},
      {R"([{"then":[{"type":"rewrite","statusCode":"200"}]}])",
       "rules[0].then[0].statusCode must be between 100 and 599"},
      {R"([{"then":[{"type":"rewrite","statusCode":null}]}])",
       "rules[0].then[0].statusCode must be between 100 and 599"},
      {R"([{"then":[{"type":"rewrite","statusCode":99}]}])", "rules[0].then[0].statusCode must be between 100 and 599"},
      {R"([{"if":{"path":"regex:^/a$"},"then":[]},{"if":{"path":"path-to-regex:/u/:id"},"then":[]}])", nullptr},
      {R"([{"if":{"path":"/literal/(unbalanced"},"then":[]}])", nullptr},
      {R"([{"then":[]},{"if":{"path":"regex:/items/(/i"},"then":[]}])", "rules[1].if.path: missing ): items/("},
      {R"([{"if":{"path":"path-to-regex:/a/(b"},"then":[]}])", nullptr},  // route text is quoted, not an expression
      {R"([{"if":{"path":7},"then":[]}])", "rules[0].if.path must be a string"},
      {R"([{"if":[],"then":[]}])", "rules[0].if must be an object"},
  };
  for (const auto& c : cases) {
    // The parse result is used without a check, so the rows must hold well-formed JSON even where
    // the rules in them are wrong.
    auto s = ValidateProxyRules(*JsonParse(c.rules));
    if (!c.error) {
      EXPECT_TRUE(s) << c.rules << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.rules;
      // Texts are compared in full, because the path is what points a user to the faulty rule.
      EXPECT_EQ(s.error().message(), c.error) << c.rules;
    }
  }
  // The pattern length bound counts the prefix.
  for (size_t len : {1024u, 1025u}) {
    // The prefix takes 6 bytes: a length of 1024 means 1018 letters and passes, while 1025 means
    // 1019 letters and is refused.
    std::string path = "regex:" + std::string(len - 6, 'a');
    // The empty "then" is spelled as an array because the validator refuses other kinds there
    // before it would get to accept the rule.
    Json rules = Json::array({{{"if", {{"path", path}}}, {"then", Json::array()}}});
    auto s = ValidateProxyRules(rules);
    if (len == 1024) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "rules[0].if.path: path pattern too long (1025 bytes, max 1024)");
    }
  }
  // Ties the validator to the published list of action types: a type that is listed must be
  // accepted with nothing but its name.
  for (const auto& type : RuleActionTypes()) {
    Json rules = Json::array({{{"then", Json::array({{{"type", type}}})}}});
    EXPECT_TRUE(ValidateProxyRules(rules)) << type;
  }
}

TEST(Records, ServerletDefaults) {
  // Scaling defaults are applied field by field, and a 0 counts as missing. In the last row
  // cpuPercent 0 becomes 75, while 10, 1 and 2 are kept.
  struct Case {
    const char* json;
    ScalingPolicy want;
  } cases[] = {{"{}", {75, 75, 20, 60}},
               {R"({"scaling":{"cpuPercent":50}})", {50, 75, 20, 60}},
               {R"({"scaling":{"cpuPercent":0,"ramPercent":10,"upCooldown":1,"downCooldown":2}})", {75, 10, 1, 2}}};
  for (const auto& c : cases) {
    Serverlet s;
    ASSERT_TRUE(s.FromJsonText(c.json)) << c.json;
    EXPECT_EQ(s.scaling.cpuPercent, c.want.cpuPercent) << c.json;
    EXPECT_EQ(s.scaling.ramPercent, c.want.ramPercent) << c.json;
    EXPECT_EQ(s.scaling.upCooldown, c.want.upCooldown) << c.json;
    EXPECT_EQ(s.scaling.downCooldown, c.want.downCooldown) << c.json;
    EXPECT_EQ(s.state, "inactive");
    EXPECT_EQ(s.runtime, "");  // no runtime default when decoding
  }
  ServerletInstance i;
  ASSERT_TRUE(i.FromJsonText(R"({"serverletId":"s"})"));
  EXPECT_EQ(i.state, "pending");
  // Decoding leaves a missing version at 0, whereas a new instance starts at 1.
  EXPECT_EQ(i.version, 0);
  EXPECT_EQ(NewServerletInstance("s", "img", "srv", "runc", 1, 1, {}).runtime, "runc");

  auto s = NewServerlet("n", 1, 1, "i", 0, 1);
  auto inst = NewServerletInstance(s.id, "i", "srv", "", 1, 1, {});
  // Instance keys extend the serverlet's own key, so the instances of one serverlet share a
  // prefix.
  EXPECT_EQ(inst.Key(), s.Key() + "/instances/" + inst.id);
  EXPECT_EQ(s.Key(), "/serverlets/" + s.id);
}

TEST(Records, CronDefaultsAndExecutionStates) {
  Cron c;
  // Null headers decode to an empty map, and an empty map leaves no key when written again, as
  // checked below.
  ASSERT_TRUE(c.FromJsonText(R"({"name":"x","headers":null})"));
  EXPECT_EQ(c.type, "simple");
  EXPECT_EQ(c.method, "HEAD");
  EXPECT_TRUE(c.headers.empty());
  // A missing enabled key means off when decoding, while NewCron switches the job on.
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.ToJsonText()->find("headers"), std::string::npos);
  EXPECT_TRUE(NewCron("a", "b", "code").enabled);

  auto e = NewCronExecution("job");
  EXPECT_EQ(e.Key(), "/crons/job/executions/" + e.id);
  // A Cron without an id gives the bare collection prefix, and execution keys start with it too. A
  // scan by that prefix therefore meets executions as well as crons.
  EXPECT_EQ(e.Key().rfind(Cron().Key(), 0), 0u);
  // Finishing a run that was never started sets the end time but leaves the duration at 0, since
  // there is no start to measure from.
  e.SetSuccess("out");
  EXPECT_EQ(e.status, "success");
  EXPECT_EQ(e.duration, 0);
  EXPECT_FALSE(e.startedAt.has_value());
  EXPECT_TRUE(e.endedAt.has_value());
  EXPECT_EQ(e.output, "out");

  auto f = NewCronExecution("job");
  Time updated = f.updatedAt;
  f.SetStarted();
  EXPECT_EQ(f.status, "running");
  // Moves the start back by 1999.9 ms. The lower bound of 1999 allows for the fraction being cut
  // off, and the upper bound leaves about 100 ms for a slow run.
  f.startedAt = f.startedAt->Add(-std::chrono::microseconds(1999900));
  f.SetFailed("boom");
  EXPECT_EQ(f.status, "failed");
  EXPECT_EQ(f.error, "boom");
  EXPECT_GE(f.duration, 1999);
  EXPECT_LT(f.duration, 2100);
  // SetStarted and SetFailed do not touch updatedAt; that is left to BeforeUpdate.
  EXPECT_EQ(f.updatedAt, updated);

  CronExecution d;
  // An empty status on decoding counts as missing, just like an absent one.
  ASSERT_TRUE(d.FromJsonText(R"({"cronId":"j","status":""})"));
  EXPECT_EQ(d.status, "pending");
}

TEST(Records, WafRuleValidate) {
  // A valid rule that each case changes in one respect, so the reason reported can be traced to
  // that change.
  auto base = [] {
    WafRule r;
    r.ruleId = "r";
    r.allOf = {"x"};
    r.target = "any";
    r.severity = "low";
    return r;
  };
  // A blank ruleId is refused, but a token made of one space is valid, since a space can be text
  // to match. With several faults the target is reported before the severity.
  struct Case {
    std::string name;
    std::function<void(WafRule&)> change;
    std::string reason;  // empty: valid
  } cases[] = {
      {"valid", [](WafRule&) {}, ""},
      {"blank id", [](WafRule& r) { r.ruleId = "   "; }, "ruleId is required"},
      {"no tokens", [](WafRule& r) { r.allOf.clear(); }, "allOf must contain at least one token"},
      {"space token", [](WafRule& r) { r.allOf = {" "}; }, ""},
      {"empty token",
       [](WafRule& r) {
         r.allOf = {"a", ""};
       },
       "allOf tokens must not be empty"},
      {"empty noneOf token", [](WafRule& r) { r.noneOf = {""}; }, "noneOf tokens must not be empty"},
      {"target case", [](WafRule& r) { r.target = "UserAgent"; }, "invalid target: UserAgent"},
      {"empty severity", [](WafRule& r) { r.severity = ""; }, "invalid severity: "},
      {"target before severity",
       [](WafRule& r) {
         r.target = "body";
         r.severity = "x";
       },
       "invalid target: body"},
  };
  for (const auto& c : cases) {
    auto r = base();
    // The change is applied to a fresh rule, so cases do not affect each other.
    c.change(r);
    auto s = r.Validate();
    if (c.reason.empty()) {
      EXPECT_TRUE(s) << c.name;
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "invalid waf rule: " + c.reason) << c.name;
    EXPECT_TRUE(s.error().Is(ErrorKind::kInvalidWafRule));
    // WafRuleErrorReason takes the "invalid waf rule: " prefix off again and returns the bare
    // reason.
    EXPECT_EQ(WafRuleErrorReason(s.error()), c.reason);
  }
  // The key uses ruleId, not the record's id, which is empty here.
  EXPECT_EQ(base().Key(), "/waf/rules/r");
  WafRule decoded;
  ASSERT_TRUE(decoded.FromJsonText(R"({"ruleId":"r"})"));
  EXPECT_FALSE(decoded.enabled);
}

TEST(Records, CertNamesAndRetrySchedule) {
  // Names are trimmed, put in lower case and lose a single trailing dot, so "  Example.COM.. "
  // keeps one of its two dots. Blank alternative names are dropped.
  auto c = NewCert("  Example.COM.. ", {" WWW.example.com. ", "  ", "*.Sub.example.com"}, "RSA", "");
  EXPECT_EQ(c.domain, "example.com.");
  EXPECT_EQ(c.id, "example.com.");
  EXPECT_EQ(c.altNames, (std::vector<std::string>{"www.example.com", "*.sub.example.com"}));
  EXPECT_EQ(c.verificationMethod, "dns");  // the only wildcard is an alternative name
  EXPECT_EQ(c.keySize, 0);                 // "RSA" is not "rsa"
  EXPECT_EQ(c.ecCurve, "P-256");
  EXPECT_EQ(c.provider, "letsencrypt");
  EXPECT_EQ(c.state, "pending");
  // The main domain comes first, followed by the alternative names in their given order.
  EXPECT_EQ(c.GetAllDomains(), (std::vector<std::string>{"example.com.", "www.example.com", "*.sub.example.com"}));

  // As with proxies, the star is dropped and the dot stays, which keeps a wildcard certificate
  // apart from the one for the plain domain.
  EXPECT_EQ(NewCert("*.Example.com", {}, "rsa", "x").Key(), "/certs/.example.com");
  EXPECT_EQ(NewCert("example.com", {}, "rsa", "x").Key(), "/certs/example.com");
  EXPECT_TRUE(IsWildcardDomain(" *.A.com"));
  // Only a star at the very start, after trimming, makes a wildcard.
  EXPECT_FALSE(IsWildcardDomain("a.*.com"));

  Cert stored;
  // Decoding applies the same clean-up as NewCert and then derives the verification method, so a
  // wildcard in a stored text still leads to "dns".
  ASSERT_TRUE(stored.FromJsonText(R"({"domain":"*.A.com.","altNames":null,"challenges":null})"));
  EXPECT_EQ(stored.domain, "*.a.com");
  EXPECT_EQ(stored.provider, "letsencrypt");
  EXPECT_EQ(stored.verificationMethod, "dns");
  EXPECT_NE(stored.ToJsonText()->find(R"("altNames":[])"), std::string::npos);

  // The wait grows with the number of checks: 60 s, 300 s, 1800 s, then 7200 s. From the fourth
  // check on, no retry is allowed, not even after 1000 hours. With no checks yet a retry is
  // allowed at once, although the reported wait is 7200 s.
  struct Case {
    int64_t checks;
    Duration ago;
    bool can;
    int64_t backoff_s;
  } cases[] = {{0, 0s, true, 7200},     {1, 59s, false, 60},         {1, 61s, true, 60},      {2, 301s, true, 300},
               {3, 29min, false, 1800}, {3, 30min + 1s, true, 1800}, {4, 1000h, false, 7200}, {5, 1000h, false, 7200}};
  for (const auto& k : cases) {
    Cert r;
    r.checks = k.checks;
    // The times are set relative to now, at least a second away from each limit, so the time the
    // test itself takes should not tip the result.
    r.checkedAt = k.checks == 0 ? Time() : Time::Now().Add(-k.ago);
    EXPECT_EQ(r.CanRetry(), k.can) << k.checks << " checks";
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.GetRetryBackoffDuration()).count(), k.backoff_s);
  }

  Cert e;
  e.expiresAt = Time::Now().Add(1h);
  EXPECT_FALSE(e.IsExpired());
  // With one hour left, a two-hour window includes the expiry and a 30-minute window does not.
  EXPECT_TRUE(e.IsExpiringSoon(2h));
  EXPECT_FALSE(e.IsExpiringSoon(30min));
}

TEST(Records, DnsKeysAndPriority) {
  auto zone = NewDns("example.com");
  EXPECT_EQ(zone.id, "example.com");
  EXPECT_EQ(zone.Key(), "/dns/example.com");
  auto r = NewDnsRecord(zone.id, "www", "A", "192.0.2.1", 60);
  // Record keys sit below the key of their zone, which is addressed by domain name.
  EXPECT_EQ(r.Key(), "/dns/example.com/records/" + r.id);
  EXPECT_EQ(r.ToJsonText()->find("priority"), std::string::npos);
  DnsRecord back;
  ASSERT_TRUE(back.FromJsonText(*r.ToJsonText()));
  // A priority of 0 is not written, yet reads back as 0 because that is the value of a missing
  // key.
  EXPECT_EQ(back.priority, 0);
  EXPECT_EQ(back.ttl, 60);
}

TEST(Records, ApiTokenSecretIsStoredAsDigest) {
  auto t = NewApiToken("ci", "read");
  EXPECT_EQ(t.id.size(), 36u);
  auto formatted = t.GetFormattedToken();
  // 36 characters of id, one dash and 36 characters of secret make 73.
  ASSERT_EQ(formatted.size(), 73u);
  EXPECT_EQ(formatted.substr(0, 37), t.id + "-");
  std::string secret = formatted.substr(37);
  // Just the digest is kept in the token field: 64 hexadecimal digits from SHA-256. The secret
  // itself may not appear in the stored text.
  EXPECT_EQ(t.token, HashTokenSecret(secret));
  EXPECT_EQ(t.token.size(), 64u);
  EXPECT_EQ(t.ToJsonText()->find(secret), std::string::npos);
  EXPECT_TRUE(t.MatchesSecret(secret));
  // Knowing the stored digest is not enough: it is hashed again before the comparison and so does
  // not match itself.
  EXPECT_FALSE(t.MatchesSecret(t.token));
  EXPECT_FALSE(t.expiresAt.has_value());
  EXPECT_NE(t.ToJsonText()->find(R"("expiresAt":null)"), std::string::npos);

  ApiToken stored;
  ASSERT_TRUE(stored.FromJsonText(*t.ToJsonText()));
  EXPECT_EQ(stored.GetFormattedToken(), "");  // a stored record cannot show the secret
  EXPECT_TRUE(stored.MatchesSecret(secret));
  EXPECT_EQ(stored.Key(), "/api-tokens/" + t.id);

  ASSERT_TRUE(stored.FromJsonText(R"({"id":"x","type":""})"));
  EXPECT_EQ(stored.type, "read");
  EXPECT_FALSE(stored.MatchesSecret(""));  // an empty stored digest never matches

  // The well-known SHA-256 test value for "abc", in lower-case hexadecimal. Digests already stored
  // depend on this form, so another algorithm or letter case would stop existing tokens from
  // matching.
  EXPECT_EQ(HashTokenSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Texts of different length are unequal even when one begins with the other.
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));

  ApiToken exp;
  exp.expiresAt = Time::Now().Add(-1s);
  EXPECT_TRUE(exp.IsExpired());
  exp.expiresAt = Time::Now().Add(1h);
  EXPECT_FALSE(exp.IsExpired());
}

TEST(Records, MetricWindowsAndKeys) {
  const auto& w = MetricWindows();
  ASSERT_EQ(w.size(), 5u);
  std::vector<std::pair<std::string, int64_t>> rows;
  for (const auto& r : w) rows.emplace_back(r.name, r.seconds);
  // The seconds column equals the window's length except in the first row, where the 30-second
  // window has 60. Use the duration member for the real length, as the next check shows.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int64_t>>{
                      {"30s", 60}, {"1h", 3600}, {"24h", 86400}, {"7d", 604800}, {"30d", 2592000}}));
  EXPECT_EQ(w[0].duration, std::chrono::seconds(30));
  // Seven days are 168 hours, or 604800 seconds.
  EXPECT_EQ(w[3].duration, std::chrono::hours(168));
  EXPECT_EQ(MaxMetricWindowSeconds(), 2592000);
  ASSERT_NE(FindMetricWindow("24h"), nullptr);
  // An unknown name gives a null pointer, so callers have to check the result before using it.
  EXPECT_EQ(FindMetricWindow("2h"), nullptr);

  auto a = NewServerMetric();
  a.timestamp = *Time::ParseRfc3339("2024-03-04T05:06:07.000000042Z");
  auto b = a;
  // One nanosecond is the smallest step there is, and it must still lead to a different key, or
  // one sample would overwrite the other.
  b.timestamp = b.timestamp.Add(1ns);
  // Each part has a fixed width, with the nanoseconds padded to nine digits. Keys therefore sort
  // as text in the order of time.
  EXPECT_EQ(a.Key(), "/metrics/node/samples/2024-03-04-05-06-07-000000042");
  EXPECT_NE(a.Key(), b.Key());
  // The samples share one id, so the timestamp in the key is what tells them apart.
  EXPECT_EQ(a.id, "node-metrics");
  EXPECT_EQ(b.id, "node-metrics");
  EXPECT_FALSE(NewServerMetric().storage.has_value());

  auto im = NewInstanceMetric("inst", 1, 2, 3, 4, 5, 6, 7);
  im.timestamp = Time::FromUnixNano(1700000000123456789);
  // Instance samples use plain nanoseconds since the Unix epoch in their key, unlike the dated
  // form for the node.
  EXPECT_EQ(im.Key(), "/metrics/serverlets/inst/samples/1700000000123456789");
  EXPECT_EQ(im.blockWrite, 7u);
}

// An error inside a nested object repeats the prefix for each level, and a map entry is named by
// its key in brackets. A text that is no object at all has no field to name.
TEST(Records, DecodeErrorsNameTheKey) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"ram":-1.5})", R"(field "ram": expected an integer, got a number with a fraction)"},
      {R"({"scaling":{"cpuPercent":"x"}})",
       R"(field "scaling": field "cpuPercent": expected an integer, got a string)"},
      {R"({"env":{"A":1}})", R"(field "env": ["A"]: expected a string, got an integer)"},
      {R"({"volumes":[]})", R"(field "volumes": expected an object, got an array)"},
      {R"("text")", "expected an object, got a string"},
  };
  for (const auto& c : cases) {
    Serverlet s;
    auto r = s.FromJsonText(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
  ServerMetric m;
  // The memory counters are unsigned, so a negative number is refused instead of wrapping round to
  // a huge one.
  auto r = m.FromJsonText(R"({"ramBytes":-1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(field "ramBytes": number out of range: must not be negative)");
}

}  // namespace
}  // namespace tolvu::models
