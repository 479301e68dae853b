/*
 * Creates, loads, checks and saves the daemon's settings. One set of visitor templates names the
 * keys, and both Encoder and Decoder walk it, so a key added there is read and written alike. Load
 * merges the file over a copy of the current values, opens the sealed secrets, fills gaps from the
 * environment or built-in values and checks the ports before the copy replaces data_; without a
 * file it saves a DefaultConfig. Save writes through UpdateConfigFile, taking the file lock first
 * and mu_ inside it, so code that holds mu_ must not call Save.
 */
#include "foundation/config.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>

#include "foundation/atomic_file.hpp"
#include "foundation/base64.hpp"
#include "foundation/config_file.hpp"
#include "foundation/go_quote.hpp"
#include "foundation/ids.hpp"
#include "foundation/log.hpp"
#include "foundation/parse_size.hpp"
#include "foundation/strings.hpp"
#include "foundation/value_encryption.hpp"

namespace tolvu {
namespace {

// Built-in values of outside services (settings, not protocol constants).
const char* const kRecursionServers[] = {
    "1.1.1.1:53", "1.0.0.1:53", "8.8.8.8:53", "8.8.4.4:53", "[2606:4700:4700::1111]:53", "[2001:4860:4860::8888]:53",
};
constexpr const char* kSoaMname = "ns1.molvex.com";
// A mailbox in the form an SOA record uses: a domain name whose first label is the part before the
// at sign.
constexpr const char* kSoaRname = "hostmaster.molvex.com";
// Both ACME directories are used only by DefaultConfig, where an environment variable can replace
// them; FillLoaded does not supply them to an existing file.
constexpr const char* kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";
constexpr const char* kZeroSslDirectory = "https://acme.zerossl.com/v2/DV90";
const char* const kSkipDomains[] = {"localhost", "local", "127.0.0.1", "::1", "[::1]", "internal", "example.com"};

// The cluster port has no constant of its own: it is the API port + 1, so 8586 by default, right
// between this one and the WireGuard port.
constexpr int kDefaultApiPort = 8585;
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int kDefaultWireGuardPort = 8587;
constexpr int kDefaultDnsPort = 8053;
// Length of the decoded key, not of its text: 32 bytes are 44 characters of padded base64.
constexpr int kClusterKeyBytes = 32;

// ---- field visitors: one description of every key, read by the encoder and the decoder

enum Flags : int { kOmitEmpty = 0, kAlways = 1 };

// S is a const type when encoding and a mutable one when decoding, which is why these are
// templates. The key strings are the file format: after a rename, the value stored under the old
// key is no longer read.
template <typename S, typename V>
void VisitApi(S& s, V& v) {
  v("enabled", s.enabled);
  v("host", s.host);
  v("port", s.port);
  v("masterToken", s.masterToken);
  v("sockPath", s.sockPath);
  v("certFile", s.certFile);
  v("keyFile", s.keyFile);
  v("caFile", s.caFile);
}
template <typename S, typename V>
void VisitProxy(S& s, V& v) {
  v("enabled", s.enabled);
  v("httpHost", s.httpHost);
  v("httpPort", s.httpPort);
  v("httpsPort", s.httpsPort);
}
// The encoder leaves out a port of 0, and CheckPorts takes 0 as unset for these three, so an unset
// port survives saving and loading.
template <typename S, typename V>
void VisitEnvoy(S& s, V& v) {
  v("enabled", s.enabled);
  v("httpHost", s.httpHost);
  v("httpPort", s.httpPort);
  v("httpsPort", s.httpsPort);
  v("adminPort", s.adminPort);
}
template <typename S, typename V>
void VisitCluster(S& s, V& v) {
  v("enabled", s.enabled);
  v("name", s.name);
  v("domain", s.domain);
  v("host", s.host);
  v("port", s.port);
  v("peers", s.peers);
  v("token", s.token);
}
// On the way to the file, serverJoinToken arrives here already sealed by FileForm; on the way in,
// Load opens it after the merge.
template <typename S, typename V>
void VisitCloud(S& s, V& v) {
  v("enabled", s.enabled);
  v("serverId", s.serverId);
  v("serverName", s.serverName);
  v("serverDomain", s.serverDomain);
  v("serverJoinToken", s.serverJoinToken);
  v("serverCreatedAt", s.serverCreatedAt);
  v("serverUpdatedAt", s.serverUpdatedAt);
  v("serverSeenAt", s.serverSeenAt);
  v("serverDeletedAt", s.serverDeletedAt);
  v("regionId", s.regionId);
  v("regionName", s.regionName);
  v("regionDomain", s.regionDomain);
  v("serverPeers", s.serverPeers);
  v("apiUrl", s.apiUrl);
}
// The SOA values are written even when zero or empty. FillLoaded has no defaults for them, so what
// the file says is what stays in force.
template <typename S, typename V>
void VisitDns(S& s, V& v) {
  v("enabled", s.enabled);
  v("host", s.host);
  v("port", s.port);
  v("recursionServers", s.recursionServers);
  v("soaMname", s.soaMname, kAlways);
  v("soaRname", s.soaRname, kAlways);
  v("soaRefresh", s.soaRefresh, kAlways);
  v("soaRetry", s.soaRetry, kAlways);
  v("soaExpire", s.soaExpire, kAlways);
  v("soaTtl", s.soaTtl, kAlways);
}
template <typename S, typename V>
void VisitWaf(S& s, V& v) {
  // Written even when false: an explicit false in the file is honoured on load.
  v("enabled", s.enabled, kAlways);
  // The numbers below are left out when 0, and FillLoaded reads 0 as unset: a windowSecs of 0
  // comes back as 300 after the next load.
  v("blockingEnabled", s.blockingEnabled, kAlways);
  v("scanSampleThreshold", s.scanSampleThreshold);
  v("analyzerIntervalSecs", s.analyzerIntervalSecs);
  v("windowSecs", s.windowSecs);
  v("allowlist", s.allowlist);
  v("maxBlockEntries", s.maxBlockEntries);
  v("ruleUpdateEnabled", s.ruleUpdateEnabled);
  v("ruleUpdateUrl", s.ruleUpdateUrl);
  v("ruleUpdateIntervalSecs", s.ruleUpdateIntervalSecs);
}
template <typename S, typename V>
void VisitCerts(S& s, V& v) {
  v("enabled", s.enabled);
  v("letsEncryptEndpoint", s.letsEncryptEndpoint);
  v("zeroSSLEndpoint", s.zeroSSLEndpoint);
  v("skipDomains", s.skipDomains);
}
// Shared by the sections that have nothing but a switch: debug, serverlets and crons.
template <typename S, typename V>
void VisitEnabled(S& s, V& v) {
  v("enabled", s.enabled);
}

// Walks the whole configuration, and its order is the order in which keys are added to the
// document. Save relies on "wireguard" standing right before "plugins" when it puts a raw section
// back. The lambdas are needed because the name of a function template cannot be passed as an
// argument by itself.
template <typename D, typename V>
void VisitConfig(D& d, V& v) {
  v("id", d.id);
  v("name", d.name);
  v("description", d.description);
  v("domain", d.domain);
  v("createdAt", d.createdAt, kAlways);
  v("updatedAt", d.updatedAt, kAlways);
  v.Section("api", d.api, [](auto& s, auto& vv) { VisitApi(s, vv); });
  v.Section("proxy", d.proxy, [](auto& s, auto& vv) { VisitProxy(s, vv); });
  v.Section("envoyProxy", d.envoyProxy, [](auto& s, auto& vv) { VisitEnvoy(s, vv); });
  v.Section("cluster", d.cluster, [](auto& s, auto& vv) { VisitCluster(s, vv); });
  v.Section("cloud", d.cloud, [](auto& s, auto& vv) { VisitCloud(s, vv); });
  v.Section("dns", d.dns, [](auto& s, auto& vv) { VisitDns(s, vv); });
  v.Section("waf", d.waf, [](auto& s, auto& vv) { VisitWaf(s, vv); });
  v.Section("certs", d.certs, [](auto& s, auto& vv) { VisitCerts(s, vv); });
  v.Section("debug", d.debug, [](auto& s, auto& vv) { VisitEnabled(s, vv); });
  v.Section("serverlets", d.serverlets, [](auto& s, auto& vv) { VisitEnabled(s, vv); });
  v.Section("crons", d.crons, [](auto& s, auto& vv) { VisitEnabled(s, vv); });
  v("logsDir", d.logsDir);
  v("logsMaxSize", d.logsMaxSize);
  v("dataDir", d.dataDir);
  v("wireGuardHost", d.wireGuardHost);
  v("wireGuardPort", d.wireGuardPort);
  v("wireGuardIPv4", d.wireGuardIPv4);
  v("wireGuardIPv6", d.wireGuardIPv6);
  v("dbSyncWrites", d.dbSyncWrites);
  v("wireguard", d.wireguard);
  v("plugins", d.plugins);
}

// Writes visited fields into a JSON object, leaving out false, zero and empty values unless
// kAlways is given. The overload chosen by the field's type decides what counts as empty. A field
// of type const char* would convert to bool and be stored as true, so text fields must be
// std::string. The target is held by reference and must outlive the encoder.
class Encoder {
 public:
  explicit Encoder(Json& out) : out_(out) {}
  void operator()(const char* k, bool v, int f = kOmitEmpty) {
    if (v || f) out_[k] = v;
  }
  void operator()(const char* k, int v, int f = kOmitEmpty) {
    if (v || f) out_[k] = v;
  }
  void operator()(const char* k, int64_t v, int f = kOmitEmpty) {
    if (v || f) out_[k] = v;
  }
  void operator()(const char* k, const std::string& v, int f = kOmitEmpty) {
    if (!v.empty() || f) out_[k] = v;
  }
  void operator()(const char* k, const std::vector<std::string>& v, int f = kOmitEmpty) {
    if (!v.empty() || f) out_[k] = v;
  }
  void operator()(const char* k, const Time& v, int f = kOmitEmpty) {
    if (!v.IsZero() || f) out_[k] = v.ToRfc3339Nano();
  }
  // The flag is ignored: an unset time has no text form, so it stays out even with kAlways.
  void operator()(const char* k, const std::optional<Time>& v, int = kOmitEmpty) {
    if (v) out_[k] = v->ToRfc3339Nano();
  }
  // A section that encodes to an empty object is left out, which Save sees as a missing
  // "wireguard" key.
  void operator()(const char* k, const std::optional<WireGuardConfig>& v, int = kOmitEmpty) {
    if (!v) return;
    Json j = v->ToJson();
    if (!j.empty()) out_[k] = std::move(j);
  }
  // Unlike single fields, a section is written even when nothing in it is: crons switched off
  // becomes "crons": {}.
  template <typename S, typename F>
  void Section(const char* k, const S& s, F visit) {
    Json sub = Json::object();
    Encoder e(sub);
    visit(s, e);
    out_[k] = std::move(sub);
  }

 private:
  Json& out_;
};

// Reads visited fields from a JSON object. The first error is kept in status_ and turns later
// calls into no-ops, so one check at the end is enough. Fields read before the error keep their
// new values, which is why Load and Deserialize decode into a copy.
class Decoder {
 public:
  Decoder(const Json& in, std::string path) : in_(in), path_(std::move(path)) {}
  Status status() const { return status_; }

  // An absent or null key leaves v as it was, so a document works as a patch over the present
  // values, and null cannot clear a field. Keys that no visitor names are never looked up and so
  // pass without an error. The flag only matters to the encoder; it is accepted here so that both
  // fit the same visitor calls.
  template <typename T>
  void operator()(const char* k, T& v, int = kOmitEmpty) {
    if (!status_) return;
    auto it = in_.find(k);
    if (it == in_.end() || it->is_null()) return;
    status_ = Decode(*it, v, Key(k));
  }
  template <typename S, typename F>
  void Section(const char* k, S& s, F visit) {
    if (!status_) return;
    auto it = in_.find(k);
    if (it == in_.end() || it->is_null()) return;
    if (!it->is_object()) {
      status_ = TypeError(Key(k), "an object", *it);
      return;
    }
    // The nested decoder gets the section's key as its path, so its errors name the full place.
    Decoder d(*it, Key(k));
    visit(s, d);
    // Carries an error from inside the section up, which stops the fields after it.
    status_ = d.status();
  }

 private:
  // Quotes each part: "port" inside "api" becomes "api"."port", the same form that CheckPorts
  // prints.
  std::string Key(const char* k) const { return (path_.empty() ? "" : path_ + ".") + "\"" + k + "\""; }

  static Status TypeError(const std::string& key, const char* want, const Json& got) {
    return Failf("{}: expected {}, got {}", key, want, got.type_name());
  }
  // Range-checked read for int and int64_t. Unsigned numbers come first, because one above the
  // int64_t maximum could not be held in the signed n below. Without the check, 4294967297 cast to
  // a 32-bit int would turn into 1; here it is an error. A number that is not an integer is a type
  // error.
  template <typename I>
  static Status DecodeInt(const Json& j, I& v, const std::string& key) {
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return Failf("{}: {} is out of range", key, j.get<uint64_t>());
      v = static_cast<I>(j.get<uint64_t>());
      return Ok();
    }
    if (!j.is_number_integer()) return TypeError(key, "an integer", j);
    int64_t n = j.get<int64_t>();
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max())
      return Failf("{}: {} is out of range", key, n);
    v = static_cast<I>(n);
    return Ok();
  }
  // Strict: 0, 1 and the string "true" are type errors, not booleans.
  static Status Decode(const Json& j, bool& v, const std::string& key) {
    if (!j.is_boolean()) return TypeError(key, "a boolean", j);
    v = j.get<bool>();
    return Ok();
  }
  static Status Decode(const Json& j, int& v, const std::string& key) { return DecodeInt(j, v, key); }
  static Status Decode(const Json& j, int64_t& v, const std::string& key) { return DecodeInt(j, v, key); }
  static Status Decode(const Json& j, std::string& v, const std::string& key) {
    if (!j.is_string()) return TypeError(key, "a string", j);
    v = j.get<std::string>();
    return Ok();
  }
  static Status Decode(const Json& j, std::vector<std::string>& v, const std::string& key) {
    if (!j.is_array()) return TypeError(key, "a list of strings", j);
    // Collected aside, so a bad element leaves the old list whole. A good list replaces the old
    // one and is not appended to it.
    std::vector<std::string> out;
    for (const auto& e : j) {
      // A null element becomes an empty string and keeps its place in the list.
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return TypeError(key, "a list of strings", j);
      out.push_back(e.get<std::string>());
    }
    v = std::move(out);
    return Ok();
  }
  static Status Decode(const Json& j, Time& v, const std::string& key) {
    if (!j.is_string()) return TypeError(key, "an RFC 3339 time", j);
    auto t = Time::ParseRfc3339(j.get<std::string>());
    if (!t) return Failf("{}: {}", key, t.error().message());
    v = *t;
    return Ok();
  }
  // Parses into a plain Time first, so v stays unset, or keeps its old value, when the text is
  // bad.
  static Status Decode(const Json& j, std::optional<Time>& v, const std::string& key) {
    Time t;
    if (auto s = Decode(j, t, key); !s) return s;
    v = t;
    return Ok();
  }
  // Merges over the section already held instead of replacing it: keys missing from j keep their
  // values. The work is done on a copy, so a failed merge changes nothing.
  static Status Decode(const Json& j, std::optional<WireGuardConfig>& v, const std::string&) {
    WireGuardConfig merged = v.value_or(WireGuardConfig{});
    if (auto s = merged.MergeJson(j); !s) return s;
    v = std::move(merged);
    return Ok();
  }

  // Held by reference: the document must outlive the decoder.
  const Json& in_;
  std::string path_;
  Status status_ = Ok();
};

// ---- environment

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty look the same to callers, and both lead to the fallback. The test is needed
  // because a string must not be built from a null pointer.
  return v ? v : "";
}

// A decimal integer as the environment gives it (optional sign, digits only).
Result<int> Atoi(const std::string& text) {
  std::string_view s = text;
  std::string_view digits = s;
  // Takes off one sign only, so "+-5" fails the digit check below.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int v = 0;
  // Start of the digits, right after the sign if there is one.
  const char* first = s.data() + (s.size() - digits.size());
  bool neg = s.size() != digits.size() && s[0] == '-';
  // Catches both an empty text and a lone sign.
  if (digits.empty()) return Failf("parsing {}: invalid syntax", GoQuote(text));
  for (char c : digits)
    if (c < '0' || c > '9') return Failf("parsing {}: invalid syntax", GoQuote(text));
  // from_chars understands a leading minus but no plus. For "-12" it therefore starts one
  // character back, at the minus, and for "+80" at the 8.
  auto [ptr, ec] = std::from_chars(neg ? first - 1 : first, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Failf("parsing {}: value out of range", GoQuote(text));
  if (ec != std::errc() || ptr != s.data() + s.size()) return Failf("parsing {}: invalid syntax", GoQuote(text));
  return v;
}

// Port from the environment when creating a file: a bad value is an error.
Result<int> EnvPortStrict(const char* var, int fallback, const char* what) {
  // Only the syntax is strict here: 70000 is a fine integer and passes, and CheckPorts refuses it
  // once the configuration is complete.
  std::string text = Env(var);
  if (text.empty()) return fallback;
  auto v = Atoi(text);
  if (!v) return Failf("failed to convert {} port {} to integer: {}", what, text, v.error().message());
  return *v;
}

// Port from the environment when filling a loaded file: a bad value gives the built-in one.
int EnvPortLenient(const char* var, int fallback) {
  std::string text = Env(var);
  if (text.empty()) return fallback;
  auto v = Atoi(text);
  // Lenient about syntax only: HTTP_PORT=abc gives 80, but HTTP_PORT=70000 is returned as it is
  // and makes CheckPorts fail the load.
  return v ? *v : fallback;
}

// Returns the raw key bytes. The length is checked after decoding, since a text can be valid
// base64 and still hold a key of the wrong size.
Result<std::string> DecodeClusterKey(const std::string& text) {
  auto key = Base64StdDecode(text);
  if (!key) return WrapFail("failed to decode encryption key from config: ", key.error());
  if (key->size() != kClusterKeyBytes)
    return Failf("invalid encryption key length: expected {} bytes, got {}", kClusterKeyBytes, key->size());
  return *key;
}

// ---- API paths

std::string ResolvePath(const std::string& path) {
  // An empty path stays empty instead of turning into the configuration directory itself.
  if (path.empty() || path[0] == '/') return path;
  return JoinPath({ConfigDir(), path});
}

// Relative form of `target` seen from `base`, lexically; none when one is
// absolute and the other is not.
std::optional<std::string> RelPath(const std::string& base, const std::string& target) {
  // Seen from /etc/tolvu, the target /etc/tolvu/api/api.key shares two elements and gives
  // "api/api.key"; /etc/ssl/a.pem shares one and gives "../ssl/a.pem". The file system is not
  // consulted, so symbolic links are not followed.
  std::string b = CleanPath(base), t = CleanPath(target);
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  auto split = [](const std::string& p) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string el = p.substr(i, j - i);
      // Dropping empty elements removes the one before a leading slash, so "/etc/tolvu" becomes
      // "etc" and "tolvu".
      if (!el.empty() && el != ".") out.push_back(el);
      i = j + 1;
    }
    return out;
  };
  auto be = split(b), te = split(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A ".." left in the base cannot be undone lexically, since the name of the directory it came
  // from is unknown.
  for (size_t k = common; k < be.size(); ++k)
    if (be[k] == "..") return std::nullopt;
  std::string rel;
  // One step up for each base element that the target does not share.
  for (size_t k = common; k < be.size(); ++k) rel += rel.empty() ? ".." : "/..";
  for (size_t k = common; k < te.size(); ++k) {
    if (!rel.empty()) rel += '/';
    rel += te[k];
  }
  return rel.empty() ? "." : rel;
}

// Counterpart of ResolvePath, which makes the path whole again on load. Only paths below the
// configuration directory are shortened, so those entries still hold if the directory moves; a
// path outside it, or one with no relative form, is stored as given.
std::string RelativizePath(const std::string& path) {
  if (path.empty()) return path;
  auto rel = RelPath(ConfigDir(), path);
  if (!rel || rel->starts_with("..")) return path;
  return *rel;
}

// ---- file form

Result<Json> FileForm(const ConfigData& d) {
  // Works on a copy: the object in memory keeps its absolute paths and readable secrets, and only
  // the result carries the stored form.
  ConfigData copy = d;
  for (std::string* p : {&copy.api.sockPath, &copy.api.certFile, &copy.api.keyFile, &copy.api.caFile})
    *p = RelativizePath(*p);
  // The join token opens the control plane's account for this node: sealed like the master token.
  for (auto [secret, what] :
       {std::pair{&copy.api.masterToken, "master token"}, std::pair{&copy.cloud.serverJoinToken, "cloud join token"}}) {
    // An empty secret is not sealed, so it stays empty and the encoder leaves the key out.
    if (secret->empty()) continue;
    // The id goes into the sealing, and Load opens the value with the id from the same file. A
    // sealed value copied to a file with another id therefore does not fit there.
    auto sealed = EncryptValue(*secret, copy.id);
    if (!sealed) {
      // Failure ends the whole form, so a secret that could not be sealed is not written in
      // readable form instead.
      LogWarn("Failed to encrypt {}: {}", what, sealed.error());
      return std::unexpected(sealed.error());
    }
    *secret = *sealed;
  }
  return ConfigToJson(copy);
}

// Tells an explicit false or 0 from a missing key, which the decoded struct no longer can. Null
// counts as missing, as it does in Decoder.
bool FileHasKey(const Json& j, const char* section, const char* key) {
  auto s = j.find(section);
  if (s == j.end() || !s->is_object()) return false;
  auto k = s->find(key);
  return k != s->end() && !k->is_null();
}

// Fills the empty fields of a loaded file, in the documented order.
Status FillLoaded(ConfigData& c, const Json& file) {
  // From here on, empty or 0 means missing, whether the key was absent or written that way. The
  // order of precedence is file, then environment, then built-in value.
  if (c.id.empty()) c.id = NewId();
  if (c.domain.empty()) c.domain = EnvOr("HOSTNAME", "localhost");
  if (c.logsDir.empty()) c.logsDir = EnvOr("LOGS_DIR", "/var/log/tolvu");
  // Sizes come from the environment as text such as "50M". Unlike a malformed port, a malformed
  // size fails the load.
  if (c.logsMaxSize == 0) {
    auto size = ParseSize(EnvOr("LOGS_MAX_SIZE", "50M"));
    if (!size) return WrapFail("failed to parse logs max size: ", size.error());
    c.logsMaxSize = *size;
  }
  if (c.dataDir.empty()) c.dataDir = EnvOr("DATA_DIR", "/var/lib/tolvu");
  if (c.api.host.empty()) c.api.host = EnvOr("API_HOST", "0.0.0.0");
  if (c.api.port == 0) c.api.port = EnvPortLenient("API_PORT", kDefaultApiPort);
  // Load has already opened the stored token, so an empty one here means that neither the file nor
  // the object had any.
  if (c.api.masterToken.empty()) {
    auto token = GenerateRandomToken();
    if (token) {
      c.api.masterToken = *token;
    } else {
      LogWarn("Failed to generate master API token: {}, using fallback UUID", token.error());
      c.api.masterToken = NewId();
    }
  }
  std::string dir = ConfigDir();
  if (c.api.sockPath.empty()) c.api.sockPath = "api/api.sock";
  // Defaults and environment values pass through ResolvePath too: API_CERT=certs/a.crt is taken
  // from the configuration directory, not from the working directory.
  c.api.sockPath = ResolvePath(c.api.sockPath);
  if (c.api.certFile.empty()) c.api.certFile = EnvOr("API_CERT", JoinPath({dir, "api", "api.crt"}));
  c.api.certFile = ResolvePath(c.api.certFile);
  if (c.api.keyFile.empty()) c.api.keyFile = EnvOr("API_CERT_KEY", JoinPath({dir, "api", "api.key"}));
  c.api.keyFile = ResolvePath(c.api.keyFile);
  if (c.api.caFile.empty()) c.api.caFile = EnvOr("API_CERT_CA", JoinPath({dir, "api", "ca.pem"}));
  c.api.caFile = ResolvePath(c.api.caFile);
  if (c.proxy.httpHost.empty()) c.proxy.httpHost = EnvOr("HTTP_HOST", "0.0.0.0");
  if (c.proxy.httpPort == 0) c.proxy.httpPort = EnvPortLenient("HTTP_PORT", kDefaultHttpPort);
  if (c.proxy.httpsPort == 0) c.proxy.httpsPort = EnvPortLenient("HTTPS_PORT", kDefaultHttpsPort);
  if (c.wireGuardHost.empty()) c.wireGuardHost = EnvOr("WIREGUARD_HOST", "0.0.0.0");
  if (c.wireGuardPort == 0) c.wireGuardPort = EnvPortLenient("WIREGUARD_PORT", kDefaultWireGuardPort);
  if (c.wireGuardIPv4.empty()) c.wireGuardIPv4 = EnvOr("WIREGUARD_IPV4", "10.0.0.0/16");
  if (c.wireGuardIPv6.empty()) c.wireGuardIPv6 = EnvOr("WIREGUARD_IPV6", "fd00::/48");
  if (c.cluster.name.empty()) c.cluster.name = EnvOr("CLUSTER_NAME", "tolvu");
  if (c.cluster.host.empty()) c.cluster.host = EnvOr("CLUSTER_HOST", "0.0.0.0");
  // Must come after api.port is filled: with the default 8585 this gives 8586. A cluster port
  // given in the file stays as it is when the API port changes.
  if (c.cluster.port == 0) c.cluster.port = c.api.port + 1;
  // Peers from the environment are used only when the list is empty; the two lists are not joined.
  if (c.cluster.peers.empty()) c.cluster.peers = ParseClusterPeersEnv();
  if (c.cloud.serverId.empty()) c.cloud.serverId = Env("CLOUD_API_ID");
  if (c.cloud.apiUrl.empty()) c.cloud.apiUrl = Env("CLOUD_API_URL");
  if (c.cloud.serverJoinToken.empty()) c.cloud.serverJoinToken = Env("CLOUD_API_TOKEN");
  if (c.dns.host.empty()) c.dns.host = EnvOr("DNS_HOST", "0.0.0.0");
  if (c.dns.port == 0) c.dns.port = kDefaultDnsPort;
  // Picks entries 0 and 2, while DefaultConfig writes the full list, so reordering
  // kRecursionServers changes what a loaded file without a list gets.
  if (c.dns.recursionServers.empty()) c.dns.recursionServers = {kRecursionServers[0], kRecursionServers[2]};
  // Only an absent key takes the default: an explicit false switches the WAF or blocking off.
  if (!FileHasKey(file, "waf", "enabled")) c.waf.enabled = true;
  if (!FileHasKey(file, "waf", "blockingEnabled")) c.waf.blockingEnabled = true;
  if (c.waf.scanSampleThreshold == 0) c.waf.scanSampleThreshold = 5000;
  if (c.waf.analyzerIntervalSecs == 0) c.waf.analyzerIntervalSecs = 10;
  if (c.waf.windowSecs == 0) c.waf.windowSecs = 300;
  if (c.waf.maxBlockEntries == 0) c.waf.maxBlockEntries = 100000;
  if (c.waf.ruleUpdateIntervalSecs == 0) c.waf.ruleUpdateIntervalSecs = 86400;
  return Ok();
}

// Ports are checked after filling, so a value from the file, from the
// environment or derived from another port is refused alike: a socket
// library would take it modulo 65536 and listen somewhere else.
// `file` is the loaded document (null for a configuration made from scratch).
Status CheckPorts(const ConfigData& c, const Json* file) {
  // One port to check, with what the error message needs to say where the value came from.
  struct Setting {
    const char* section;  // null: a top-level key
    const char* key;
    int value;
    const char* env;  // the variable that fills it, if any
    bool zero_means_unset;
  };
  // A new port setting needs a row here, or it goes unchecked. The Envoy rows alone accept 0.
  const Setting settings[] = {
      {"api", "port", c.api.port, "API_PORT", false},
      {"proxy", "httpPort", c.proxy.httpPort, "HTTP_PORT", false},
      {"proxy", "httpsPort", c.proxy.httpsPort, "HTTPS_PORT", false},
      {"envoyProxy", "httpPort", c.envoyProxy.httpPort, nullptr, true},
      {"envoyProxy", "httpsPort", c.envoyProxy.httpsPort, nullptr, true},
      {"envoyProxy", "adminPort", c.envoyProxy.adminPort, nullptr, true},
      {"cluster", "port", c.cluster.port, nullptr, false},
      {"dns", "port", c.dns.port, nullptr, false},
      {nullptr, "wireGuardPort", c.wireGuardPort, "WIREGUARD_PORT", false},
  };
  // Stops at the first bad port, so one error is reported at a time.
  for (const auto& s : settings) {
    if (s.value >= 1 && s.value <= 65535) continue;
    if (s.value == 0 && s.zero_means_unset) continue;
    std::string name = s.section ? fmt::format("\"{}\".\"{}\"", s.section, s.key) : fmt::format("\"{}\"", s.key);
    bool in_file = false;
    // Without a file, nothing counts as written there, and the message can name the variable
    // instead.
    if (file) {
      if (s.section) {
        in_file = FileHasKey(*file, s.section, s.key);
      } else {
        auto it = file->find(s.key);
        in_file = it != file->end() && !it->is_null();
      }
    }
    std::string origin;
    // With API_PORT=65535 and no cluster port in the file, the derived 65536 is refused as
    // "cluster"."port" is 65536 (the API port + 1). Without that hint the message would show a
    // number that nobody had entered.
    if (!in_file) {
      if (s.section && std::string_view(s.section) == "cluster")
        origin = " (the API port + 1)";
      else if (s.env && !Env(s.env).empty())
        origin = fmt::format(" (from {})", s.env);
    }
    return Failf("{} is {}{}: a port must be between 1 and 65535", name, s.value, origin);
  }
  return Ok();
}

// Sets err only when it returns false. The caller needs it to tell a missing file from one that
// could not be examined.
bool FileExists(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  err = errno;
  return false;
}

}  // namespace

// Encodes the values as they stand: sealing secrets and shortening paths is FileForm's work, so
// the result for a live configuration holds its secrets in readable form.
Json ConfigToJson(const ConfigData& data) {
  Json out = Json::object();
  Encoder e(out);
  VisitConfig(data, e);
  return out;
}

// Merges j over data, and keys absent from j keep their values. After an error data may be half
// changed, so pass a copy if the old state must survive.
Status ConfigMergeJson(ConfigData& data, const Json& j) {
  if (!j.is_object()) return Failf("expected a JSON object, got {}", j.type_name());
  Decoder d(j, "");
  VisitConfig(data, d);
  return d.status();
}

// "a, b,,c" gives three peers: the space is trimmed and the empty piece dropped. Duplicates stay.
std::vector<std::string> ParseClusterPeersEnv() {
  std::vector<std::string> out;
  std::string v = Env("CLUSTER_PEERS");
  for (std::string_view piece : Split(v, ',')) {
    piece = Trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Result<ConfigData> DefaultConfig() {
  // The variables are read strictly here, since the result is written to disk as the node's
  // configuration: a typing error should stop the start, not settle in the file as a default.
  auto http = EnvPortStrict("HTTP_PORT", kDefaultHttpPort, "HTTP");
  if (!http) return std::unexpected(http.error());
  auto https = EnvPortStrict("HTTPS_PORT", kDefaultHttpsPort, "HTTPS");
  if (!https) return std::unexpected(https.error());
  auto api = EnvPortStrict("API_PORT", kDefaultApiPort, "API");
  if (!api) return std::unexpected(api.error());
  auto wg = EnvPortStrict("WIREGUARD_PORT", kDefaultWireGuardPort, "WireGuard");
  if (!wg) return std::unexpected(wg.error());
  std::string dir = ConfigDir();
  auto size = ParseSize(EnvOr("LOGS_MAX_SIZE", "50M"));
  if (!size) return WrapFail("failed to parse logs max size: ", size.error());

  // New files get a gossip key, so a cluster is encrypted and authenticated from the start.
  std::string token = Env("CLUSTER_TOKEN");
  // A given token is only checked here. The text itself is stored, and GetClusterToken decodes it
  // again on use.
  if (!token.empty()) {
    if (auto k = DecodeClusterKey(token); !k) return WrapFail("invalid CLUSTER_TOKEN: ", k.error());
  } else {
    auto fresh = GenerateRandomToken(kClusterKeyBytes);
    if (!fresh) return WrapFail("failed to generate cluster token: ", fresh.error());
    token = *fresh;
  }

  ConfigData c;
  // Taken once so that both time stamps of a new configuration are equal; Save moves updatedAt on.
  Time now = Time::Now();
  c.id = NewId();
  c.domain = EnvOr("HOSTNAME", "localhost");
  c.createdAt = now;
  c.updatedAt = now;
  // Designated initialisers must follow the order in which the struct declares its members, or the
  // code does not compile.
  c.api = ApiConfig{
      .enabled = true,
      .host = EnvOr("API_HOST", "0.0.0.0"),
      .port = *api,
      .masterToken = "",
      .sockPath = JoinPath({dir, "api", "api.sock"}),
      .certFile = EnvOr("API_CERT", JoinPath({dir, "api", "api.crt"})),
      .keyFile = EnvOr("API_CERT_KEY", JoinPath({dir, "api", "api.key"})),
      .caFile = EnvOr("API_CERT_CA", JoinPath({dir, "api", "ca.pem"})),
  };
  c.proxy =
      ProxyConfig{.enabled = true, .httpHost = EnvOr("HTTP_HOST", "0.0.0.0"), .httpPort = *http, .httpsPort = *https};
  // Members not named here keep the defaults of the struct itself.
  c.envoyProxy = EnvoyProxyConfig{.adminPort = 9901};
  c.cluster = ClusterConfig{
      .enabled = true,
      .name = EnvOr("CLUSTER_NAME", "tolvu"),
      .domain = "",
      .host = EnvOr("CLUSTER_HOST", "0.0.0.0"),
      .port = *api + 1,
      .peers = ParseClusterPeersEnv(),
      .token = token,
  };
  c.cloud.enabled = true;
  c.cloud.serverId = Env("CLOUD_API_ID");
  c.cloud.apiUrl = Env("CLOUD_API_URL");
  c.cloud.serverJoinToken = Env("CLOUD_API_TOKEN");
  c.dns = DnsConfig{
      .enabled = true,
      .host = EnvOr("DNS_HOST", "0.0.0.0"),
      .port = kDefaultDnsPort,
      .recursionServers = {std::begin(kRecursionServers), std::end(kRecursionServers)},
      .soaMname = kSoaMname,
      .soaRname = kSoaRname,
      .soaRefresh = 86400,
      .soaRetry = 7200,
      .soaExpire = 4000000,
      .soaTtl = 11200,
  };
  c.waf = WafConfig{
      .enabled = true,
      .blockingEnabled = true,
      .scanSampleThreshold = 5000,
      .analyzerIntervalSecs = 10,
      .windowSecs = 300,
      .allowlist = {},
      .maxBlockEntries = 100000,
      .ruleUpdateEnabled = false,
      .ruleUpdateUrl = "",
      .ruleUpdateIntervalSecs = 86400,
  };
  c.certs = CertsConfig{
      .enabled = true,
      .letsEncryptEndpoint = EnvOr("ACME_LETSENCRYPT_ENDPOINT", kLetsEncryptDirectory),
      .zeroSSLEndpoint = EnvOr("ACME_ZEROSSL_ENDPOINT", kZeroSslDirectory),
      .skipDomains = {std::begin(kSkipDomains), std::end(kSkipDomains)},
  };
  c.debug.enabled = true;
  c.serverlets.enabled = true;
  c.crons.enabled = false;
  c.logsDir = EnvOr("LOGS_DIR", "/var/log/tolvu");
  c.logsMaxSize = *size;
  c.dataDir = EnvOr("DATA_DIR", "/var/lib/tolvu");
  c.wireGuardHost = EnvOr("WIREGUARD_HOST", "0.0.0.0");
  c.wireGuardPort = *wg;
  c.wireGuardIPv4 = EnvOr("WIREGUARD_IPV4", "10.0.0.0/16");
  c.wireGuardIPv6 = EnvOr("WIREGUARD_IPV6", "fd00::/48");
  // Only the exact text "true" switches this on; "1" or "TRUE" leave it off. FillLoaded does not
  // read the variable, so it has no effect on an existing file.
  c.dbSyncWrites = Env("DB_SYNC_WRITES") == "true";
  // Checked before the configuration is returned, so Load does not write a file that it would
  // refuse on the next start.
  if (auto st = CheckPorts(c, nullptr); !st) return std::unexpected(st.error());
  return c;
}

// Changes memory only; the section reaches the disk with the next Save. Passing nullopt makes that
// Save remove the section from the file.
void Config::SetWireGuard(std::optional<WireGuardConfig> section) {
  std::unique_lock l(mu_);
  data_.wireguard = std::move(section);
  // Tells Save to prefer this section, or its absence, over what the file holds at that time.
  wireguard_set_ = true;
}

Status Config::Load() {
  std::string path = ConfigFilePath();
  int err = 0;
  // Only a missing file leads to a new configuration. If stat fails for another reason, such as a
  // directory without access, the read below reports it and the existing file is not replaced by
  // defaults.
  if (!FileExists(path, err) && err == ENOENT) {
    auto fresh = DefaultConfig();
    if (!fresh) return std::unexpected(fresh.error());
    {
      // The block ends before Save, which takes mu_ itself; still holding it there would block
      // this thread and reverse the lock order.
      std::unique_lock l(mu_);
      data_ = std::move(*fresh);
      wireguard_set_ = false;
    }
    return Save(path);
  }

  // Reading and parsing happen before mu_ is taken, so readers of the configuration do not wait
  // for the disk.
  auto text = ReadWholeFile(path);
  if (!text) return Failf("failed to read config file {}: {}", path, text.error().message());
  auto parsed = JsonParse(*text);
  if (!parsed) return Failf("failed to deserialize config from {}: {}", path, parsed.error().message());

  bool save_defaults = false;
  {
    std::unique_lock l(mu_);
    // Work on a copy: a file that fails half way leaves the object as it was.
    ConfigData merged = data_;
    if (auto s = ConfigMergeJson(merged, *parsed); !s)
      return Failf("failed to deserialize config from {}: {}", path, s.error().message());
    for (auto [secret, what] : {std::pair{&merged.api.masterToken, "master token"},
                                std::pair{&merged.cloud.serverJoinToken, "cloud join token"}}) {
      if (secret->empty()) continue;
      // Runs after the merge, which supplies the id, and before FillLoaded, which would put a new
      // id in place of an empty one. A value that does not open is kept as it is: a token typed
      // into the file by hand works, and the next Save seals it.
      auto plain = DecryptValue(*secret, merged.id);
      if (plain)
        *secret = *plain;
      else
        LogDebug("Failed to decrypt {}, assuming plaintext: {}", what, plain.error());
    }
    if (auto s = FillLoaded(merged, *parsed); !s) return s;
    // The last step that can refuse the file; data_ has not been touched up to here.
    if (auto s = CheckPorts(merged, &*parsed); !s) return Failf("config {}: {}", path, s.error().message());
    // Save stamps updatedAt, so zero means that neither the file nor this object has a stamp yet.
    // Such a file, for example one written by hand, is saved once to show the values filled in.
    save_defaults = merged.updatedAt.IsZero();
    data_ = std::move(merged);
    wireguard_set_ = false;
  }
  // Done after mu_ is released. A failure is only logged, because the loaded values are complete
  // and in use by then.
  if (save_defaults) {
    if (auto s = Save(path); !s) LogWarn("Failed to save config with defaults: {}", s.error());
  }
  return Ok();
}

// Rewrites the file from the values in memory, with an empty path_arg standing for the standard
// place. UpdateConfigFile hands the present document to the callback, which replaces its content
// while the file lock is held.
Status Config::Save(const std::string& path_arg) {
  std::string path = path_arg.empty() ? ConfigFilePath() : path_arg;
  std::string dir = DirName(path);
  if (auto s = MakeDirs(dir, 0755); !s)
    return Failf("failed to create config directory {}: {}", dir, s.error().message());

  // Keeps the callback's own error, so that a failure to seal a secret is not reported as a
  // failure to write the file.
  Status edited = Ok();
  auto st = UpdateConfigFile(
      path,
      [&](Json& doc) -> Status {
        // The object lock is taken inside the file lock (never the other way
        // round), so the file always gets the newest values.
        std::unique_lock l(mu_);
        data_.updatedAt = Time::Now();
        // The mesh manager writes its section into the file directly; keep it
        // unless this object was given a section of its own.
        Json file_wireguard;
        if (!wireguard_set_) {
          // A missing or empty section, or one that is not an object, counts as nothing to keep.
          if (auto it = doc.find("wireguard"); it != doc.end() && it->is_object() && !it->empty()) {
            file_wireguard = *it;
            // When the section decodes, memory takes it over and it is encoded with the rest; when
            // it does not, memory stays as it is and the raw copy is there to fall back on.
            if (auto wg = WireGuardConfig::FromJson(*it)) data_.wireguard = std::move(*wg);
          }
        }
        auto form = FileForm(data_);
        if (!form) {
          edited = WrapFail("failed to serialize config: ", form.error());
          return edited;
        }
        if (!file_wireguard.is_null() && !form->contains("wireguard")) {
          // Undecodable section: written back as the file had it.
          Json with = Json::object();
          // The object is rebuilt because the section belongs before "plugins", where VisitConfig
          // would have put it.
          for (auto& [k, v] : form->items()) {
            if (k == "plugins") with["wireguard"] = file_wireguard;
            with[k] = v;
          }
          // An empty plugins list is not written, so there may be no such key to insert before;
          // the section then goes last.
          if (!with.contains("wireguard")) with["wireguard"] = file_wireguard;
          *form = std::move(with);
        }
        // Replaces the document as a whole: apart from the raw section handled above, keys that
        // VisitConfig does not name are dropped from the file.
        doc = std::move(*form);
        wireguard_set_ = false;
        return Ok();
      },
      ConfigFileOptions{.create_if_missing = true, .replace_unparsable = true});
  if (!st) {
    if (!edited) return edited;
    return Failf("failed to write config file {}: {}", path, st.error().message());
  }
  return Ok();
}

// A file that cannot be read, parsed or accepted leaves the running values in force. A file that
// has been removed is no error: Load then makes a new configuration, with a new id.
Status Config::Reload() {
  LogInfo("Reloading configuration from disk...");
  if (auto s = Load(); !s) return WrapFail("failed to reload config: ", s.error());
  LogInfo("Configuration reloaded successfully");
  return Ok();
}

// Gives the same form as the file, with sealed secrets and shortened API paths, but without a new
// updatedAt. A shared lock is enough because FileForm changes only its copy.
Result<std::string> Config::Serialize() const {
  std::shared_lock l(mu_);
  auto form = FileForm(data_);
  if (!form) return std::unexpected(form.error());
  return JsonWrite(*form, 2);
}

// Merges and nothing more: opening secrets, filling gaps and checking ports are steps of Load, so
// values enter the object just as json spells them. The file is not written.
Status Config::Deserialize(std::string_view json) {
  auto parsed = JsonParse(json);
  if (!parsed) return std::unexpected(parsed.error());
  std::unique_lock l(mu_);
  ConfigData merged = data_;
  if (auto s = ConfigMergeJson(merged, *parsed); !s) return s;
  data_ = std::move(merged);
  return Ok();
}

// Has three outcomes: no value when no token is set, the 32 raw bytes of a good one, or an error
// for text that does not decode to that length. Callers must keep the first and the last apart.
Result<std::optional<std::string>> Config::GetClusterToken() const {
  // The lambda returns the string by value, so the decoding below works on a copy.
  std::string token = Read([](const ConfigData& c) { return c.cluster.token; });
  if (token.empty()) return std::optional<std::string>();
  auto key = DecodeClusterKey(token);
  if (!key) return std::unexpected(key.error());
  return std::optional<std::string>(std::move(*key));
}

// The fallback covers an object whose dataDir is still empty, for instance before Load has filled
// it. With the built-in value the result is /var/lib/tolvu/db.
std::string Config::GetDbPath() const {
  std::string dir = Read([](const ConfigData& c) { return c.dataDir; });
  if (dir.empty()) dir = EnvOr("DATA_DIR", "/var/lib/tolvu");
  return JoinPath({dir, "db"});
}

Status Config::EnsureRuntimeDirs() const {
  // Both paths come from a single Read, so a reload in between cannot mix an old one with a new
  // one.
  auto [logs, data] = Read([](const ConfigData& c) { return std::pair{c.logsDir, c.dataDir}; });
  for (const auto& d : {logs, data}) {
    // An empty path means not configured and is skipped. The first directory that cannot be made
    // ends the loop with its error.
    if (d.empty()) continue;
    if (auto s = MakeDirs(d, 0755); !s) return s;
  }
  return Ok();
}

}  // namespace tolvu
