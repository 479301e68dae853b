#pragma once
// The core plugin: registered first on every server. Its request hook is the
// API authentication gate; on start it registers the control API's own
// routes: the OpenAPI document, the embedded reference page, script, icon
// and robots file, and the server, API-token and plugin endpoints.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/plugin.hpp"

namespace tolvu::api {
struct LogFilter;
}

namespace tolvu::plugins::core {

// Paths every client may request without a token (exact, case-sensitive,
// without the query string).
inline constexpr std::array<std::string_view, 6> kPublicPaths = {
    "/", "/scalar.js", "/favicon.ico", "/robots.txt", "/v2/openapi.json", "/v2/servers/self/shell",
};

bool IsPublicPath(std::string_view path);

// Whether a state-changing request that carries its token only in the
// "authorization" cookie comes from a page of the API's own origin: its
// Origin (or, without one, its Referer) names "https://" + the request's host.
bool CookieRequestFromOwnOrigin(api::ApiContext& ctx);

class NodeMetricsCollector;

class CorePlugin : public server::BasePlugin {
 public:
  struct Refusal {
    int status = 401;
    std::string message;
  };
  // Checks the request's credentials; on success records the token in the
  // context's auth and returns none, else the refusal to answer with.
  using Authenticator = std::function<std::optional<Refusal>(api::ApiContext&)>;

  CorePlugin();
  ~CorePlugin() override;
  std::string Name() override { return "core"; }
  void OnApiRequest(api::ApiContext& ctx) override;
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

  // The gate's authenticator (OnStart installs the API-token one when built).
  void SetAuthenticator(Authenticator a) { authenticator_ = std::move(a); }
  bool HasAuthenticator() const { return static_cast<bool>(authenticator_); }

  // Server endpoints.
  void HandleServerState(api::ApiContext& ctx);
  void HandleNodeMetrics(api::ApiContext& ctx);
  void HandleServerLogs(api::ApiContext& ctx);
  void HandleServerLogsTail(api::ApiContext& ctx);
  void HandleListServers(api::ApiContext& ctx);
  void HandlePatchServer(api::ApiContext& ctx);
  // Database endpoints (master callers only).
  void HandleListDbKeys(api::ApiContext& ctx);
  void HandleDbStatus(api::ApiContext& ctx);
  void HandleDbSize(api::ApiContext& ctx);
  void HandleGetDbValue(api::ApiContext& ctx);
  void HandlePutDbValue(api::ApiContext& ctx);
  void HandleDeleteDbValue(api::ApiContext& ctx);
  void HandleDbKeyExists(api::ApiContext& ctx);
  void HandleDbKeyTtl(api::ApiContext& ctx);
  void HandleGetDbKey(api::ApiContext& ctx);
  void HandleSetDbKey(api::ApiContext& ctx);
  void HandleDeleteDbKey(api::ApiContext& ctx);
  void HandleDbBackup(api::ApiContext& ctx);
  void HandleDbLoad(api::ApiContext& ctx);
  void HandleDbWipe(api::ApiContext& ctx);
  // API-token endpoints.
  void HandleCreateApiToken(api::ApiContext& ctx);
  void HandleListApiTokens(api::ApiContext& ctx);
  void HandleGetApiToken(api::ApiContext& ctx);
  void HandleUpdateApiToken(api::ApiContext& ctx);
  void HandleDeleteApiToken(api::ApiContext& ctx);
  // Plugin endpoints.
  void HandleListPlugins(api::ApiContext& ctx);
  void HandleEnablePlugin(api::ApiContext& ctx);
  void HandleDisablePlugin(api::ApiContext& ctx);
  // The web shell (master token only, over the TCP listener and the socket alike).
  void HandleShell(api::ApiContext& ctx);

 private:
  void SwitchPlugin(api::ApiContext& ctx, bool enabled);

  Authenticator authenticator_;
  server::Server* server_ = nullptr;
  std::unique_ptr<NodeMetricsCollector> collector_;
  // The identity edit and its save form one step against other editors.
  std::mutex config_edit_mu_;
};

// The serverId parameter names this server: "self", its id or its name.
bool IsLocalServer(server::Server& server, std::string_view server_id);

// Whether the request comes from the unix socket or a master token (the
// configured one or a stored token of type "master").
bool IsMasterCaller(api::ApiContext& ctx);

// A line's last whitespace-separated field equals `id` (a line without fields never does).
bool LastFieldEquals(std::string_view line, std::string_view id);
// The log lines of a type ("dns", "proxy", "stderr", "stdout", "serverlet"),
// each ended by CR LF: a window of `limit` lines before the newest `offset`,
// filtered. The type only selects among the daemon's known files.
Result<std::string> ResolveLogFile(server::Server& server, const std::string& type, const std::string& id,
                                   const std::string& instance_id, int64_t offset, int64_t limit,
                                   const api::LogFilter& filter);

// Copies the configuration file into the backup directory as "config.json"
// (nothing when the file does not exist).
Status BackupConfigFile(const std::string& config_path, const std::string& backup_dir);
// Puts the backup's "config.json" in the place of the configuration file,
// keeping the previous one as "config.old.json" (nothing when the backup has none).
Status RestoreConfigFile(const std::string& backup_dir, const std::string& config_path);

// Every route of the plugin, in its fixed order, with its documentation.
void RegisterCoreRoutes(server::Server& server, CorePlugin& plugin);

}  // namespace tolvu::plugins::core
