#pragma once
// The daemon's configuration: one JSON file ("config.json", see config_paths.hpp
// for where) mapped onto one shared Config object. Members are named after
// their JSON keys. The object is shared by the reload, the cluster's peer merge
// and API handlers: every access goes through its reader-writer lock, and
// readers get consistent snapshots (Snapshot, Read). Writes to the file go
// through UpdateConfigFile (config_file.hpp).

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config_paths.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "foundation/wireguard_config.hpp"

namespace tolvu {

struct ApiConfig {
  bool enabled = false;
  std::string host;
  int port = 0;
  std::string masterToken;  // plain in memory; sealed in the file
  std::string sockPath;     // absolute in memory; relative to the config directory in the file when inside it
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  bool operator==(const ApiConfig&) const = default;
};

struct ProxyConfig {
  bool enabled = false;
  std::string httpHost;
  int httpPort = 0;
  int httpsPort = 0;
  bool operator==(const ProxyConfig&) const = default;
};

struct EnvoyProxyConfig {
  bool enabled = false;
  std::string httpHost;
  int httpPort = 0;
  int httpsPort = 0;
  int adminPort = 0;
  bool operator==(const EnvoyProxyConfig&) const = default;
};

struct ClusterConfig {
  bool enabled = false;
  std::string name;
  std::string domain;
  std::string host;
  int port = 0;
  std::vector<std::string> peers;  // "host:port"
  std::string token;               // standard base64 of the 32-byte gossip key; empty: unencrypted gossip
  bool operator==(const ClusterConfig&) const = default;
};

struct CloudConfig {
  bool enabled = false;
  std::string serverId;
  std::string serverName;
  std::string serverDomain;
  std::string serverJoinToken;
  std::optional<Time> serverCreatedAt;
  std::optional<Time> serverUpdatedAt;
  std::optional<Time> serverSeenAt;
  std::optional<Time> serverDeletedAt;
  std::string regionId;
  std::string regionName;
  std::string regionDomain;
  std::vector<std::string> serverPeers;
  std::string apiUrl;
  bool operator==(const CloudConfig&) const = default;
};

struct DnsConfig {
  bool enabled = false;
  std::string host;
  int port = 0;
  std::vector<std::string> recursionServers;  // "address:port", IPv6 in brackets
  std::string soaMname;
  std::string soaRname;
  int soaRefresh = 0;
  int soaRetry = 0;
  int soaExpire = 0;
  int soaTtl = 0;
  bool operator==(const DnsConfig&) const = default;
};

struct WafConfig {
  bool enabled = false;
  bool blockingEnabled = false;
  int scanSampleThreshold = 0;
  int analyzerIntervalSecs = 0;
  int windowSecs = 0;
  std::vector<std::string> allowlist;
  int maxBlockEntries = 0;
  bool ruleUpdateEnabled = false;
  std::string ruleUpdateUrl;
  int ruleUpdateIntervalSecs = 0;
  bool operator==(const WafConfig&) const = default;
};

struct CertsConfig {
  bool enabled = false;
  std::string letsEncryptEndpoint;
  std::string zeroSSLEndpoint;
  std::vector<std::string> skipDomains;
  bool operator==(const CertsConfig&) const = default;
};

struct DebugConfig {
  bool enabled = false;
  bool operator==(const DebugConfig&) const = default;
};
struct ServerletsConfig {
  bool enabled = false;
  bool operator==(const ServerletsConfig&) const = default;
};
struct CronsConfig {
  bool enabled = false;
  bool operator==(const CronsConfig&) const = default;
};

// The values of the configuration. A default-constructed value is all empty
// (what a fresh object holds before Load); DefaultConfig() gives the values of
// a file made from scratch.
struct ConfigData {
  std::string id;
  std::string name;
  std::string description;
  std::string domain;
  Time createdAt;
  Time updatedAt;
  ApiConfig api;
  ProxyConfig proxy;
  EnvoyProxyConfig envoyProxy;
  ClusterConfig cluster;
  CloudConfig cloud;
  DnsConfig dns;
  WafConfig waf;
  CertsConfig certs;
  DebugConfig debug;
  ServerletsConfig serverlets;
  CronsConfig crons;
  std::string logsDir;
  int64_t logsMaxSize = 0;  // bytes
  std::string dataDir;
  std::string wireGuardHost;
  int wireGuardPort = 0;
  std::string wireGuardIPv4;
  std::string wireGuardIPv6;
  bool dbSyncWrites = false;
  std::optional<WireGuardConfig> wireguard;  // written by the mesh manager
  std::vector<std::string> plugins;          // carried through; nothing reads it
  bool operator==(const ConfigData&) const = default;
};

// The values of a configuration made from scratch, from the environment and
// built-in defaults. Fails when HTTP_PORT, HTTPS_PORT, API_PORT or
// WIREGUARD_PORT is not a decimal integer, LOGS_MAX_SIZE does not parse, or
// CLUSTER_TOKEN is not the base64 of 32 bytes.
Result<ConfigData> DefaultConfig();

// CLUSTER_PEERS split at ",", pieces trimmed, empty ones dropped.
std::vector<std::string> ParseClusterPeersEnv();

class Config {
 public:
  Config() = default;
  explicit Config(ConfigData data) : data_(std::move(data)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // A consistent copy of all values.
  ConfigData Snapshot() const {
    std::shared_lock l(mu_);
    return data_;
  }
  // Runs f(const ConfigData&) under the shared lock; keep it short, do no I/O.
  template <typename F>
  decltype(auto) Read(F&& f) const {
    std::shared_lock l(mu_);
    return std::forward<F>(f)(static_cast<const ConfigData&>(data_));
  }
  // Runs f(ConfigData&) under the exclusive lock. Changes reach the file at the
  // next Save; never call Save (or anything that takes this lock) inside f.
  template <typename F>
  decltype(auto) Update(F&& f) {
    std::unique_lock l(mu_);
    return std::forward<F>(f)(data_);
  }
  // Replaces the "wireguard" section; the next Save writes it. (Without this,
  // Save keeps the section the file holds, which the mesh manager writes directly.)
  void SetWireGuard(std::optional<WireGuardConfig> section);

  // Fills the object from ConfigFilePath(): creates the file from DefaultConfig
  // when it is missing; otherwise merges the file into the object, unseals the
  // master token, fills empty fields from the environment and built-in values,
  // and saves when the file had no "updatedAt".
  Status Load();
  // Writes the object (after moving "updatedAt" to now) to `path`, or to
  // ConfigFilePath() when empty: mode 0600, API paths relative to the
  // configuration directory, master token sealed with a fresh nonce.
  Status Save(const std::string& path = "");
  // Load again into the same object, with log lines; "failed to reload config: ...".
  Status Reload();
  // The file form of the object; the object is not changed.
  Result<std::string> Serialize() const;
  // Decodes JSON over the object (no filling, no unsealing).
  Status Deserialize(std::string_view json);

  // The 32-byte gossip key, or none when "cluster"."token" is empty.
  Result<std::optional<std::string>> GetClusterToken() const;
  // "dataDir"/db (DATA_DIR, else /var/lib/tolvu, when "dataDir" is empty).
  std::string GetDbPath() const;
  // Creates "logsDir" and "dataDir" (mode 0755, with parents); empty ones are skipped.
  Status EnsureRuntimeDirs() const;

 private:
  mutable std::shared_mutex mu_;
  ConfigData data_;
  bool wireguard_set_ = false;  // SetWireGuard since the last Save
};

// The file form (a JSON document in key order) of the values, unchanged
// (paths and token as given). Exposed for tools and tests.
Json ConfigToJson(const ConfigData& data);
// Decodes `j` over `data`: members present replace values, absent ones keep
// theirs; sections merge member by member; lists are replaced whole.
Status ConfigMergeJson(ConfigData& data, const Json& j);

}  // namespace tolvu
