#include <initializer_list>

#include "api/list_query.hpp"
#include "api/router.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

namespace {

using api::BodyFieldDoc;
using api::OpenApiParameter;
using api::RequestBodyDoc;
using api::ResponseDoc;
using api::RouteDoc;

constexpr std::string_view kOnlyLocal = " Only \"self\" or the local server Id is supported.";

struct Reply {
  int status;
  std::string description;
  bool error = false;  // the shared error schema
  std::string schema = {};
  bool list = false;
};

RouteDoc Doc(std::string summary, std::string description, std::string tag, std::initializer_list<Reply> replies) {
  RouteDoc d;
  d.documented = true;
  d.summary = std::move(summary);
  d.description = std::move(description);
  d.tag = std::move(tag);
  for (const auto& r : replies)
    d.responses[r.status] = ResponseDoc{r.description, r.error ? "ErrorResponse" : r.schema, r.list};
  return d;
}

RouteDoc WithTagDescription(RouteDoc d, std::string text) {
  d.tag_description = std::move(text);
  return d;
}

OpenApiParameter Query(std::string name, std::string type, std::string description, bool required = false) {
  return OpenApiParameter{std::move(name), "query", std::move(description), required, {{"type", std::move(type)}}};
}

RequestBodyDoc Body(std::string description, std::initializer_list<std::pair<const std::string, BodyFieldDoc>> f) {
  return RequestBodyDoc{std::move(description), {}, std::map<std::string, BodyFieldDoc>(f)};
}

RouteDoc TokenBodyDoc(RouteDoc d, std::string description, bool required) {
  d.body =
      Body(std::move(description),
           {{"name", {"string", "Token name", required}},
            {"type", {"string", "Token type: 'read', 'write', or 'master' (only one master token allowed)", required}},
            {"expiresAt", {"string", "Expiration time (ISO 8601 format, optional)", false}}});
  return d;
}

}  // namespace

void RegisterCoreRoutes(server::Server& server, CorePlugin& p) {
  auto& r = server.router();
  auto bind = [&p](void (CorePlugin::*h)(api::ApiContext&)) { return [&p, h](api::ApiContext& ctx) { (p.*h)(ctx); }; };
  const std::string only_local(kOnlyLocal);

  // The document and the reference page's files stay out of the document.
  r.ServeOpenApiJson("/v2/openapi.json").DontDoc();
  r.ServeEmbedFile("embed/scalar.html", "/").DontDoc();
  r.ServeEmbedFile("embed/scalar.js", "/scalar.js").DontDoc();
  r.ServeEmbedFile("embed/favicon.ico", "/favicon.ico").DontDoc();
  r.ServeEmbedFile("embed/robots.txt", "/robots.txt").DontDoc();

  r.Get("/v2/servers/:serverId/state", bind(&CorePlugin::HandleServerState))
      .Doc(WithTagDescription(
          Doc("Get server state",
              "Returns the current server state (healthy, recovering, degraded, etc) and recovery progress." +
                  only_local,
              "Servers", {{200, "Server state"}, {404, "Unknown server Id", true}}),
          "Servers in the cluster: state, metrics, logs, and shell access"));
  r.Get("/v2/servers/:serverId/metrics", bind(&CorePlugin::HandleNodeMetrics)).Doc([&] {
    RouteDoc d =
        Doc("Get server metrics",
            "Returns aggregated server metrics (CPU, RAM, disk, IO, network) across multiple time windows "
            "(30s, 1h, 7d, 30d)." +
                only_local,
            "Servers",
            {{200, "Server metrics"}, {404, "Unknown server Id", true}, {500, "Error retrieving metrics", true}});
    d.parameters = {Query("window", "string", "Optional metrics window name such as 30s, 1h, 7d, or 30d")};
    return d;
  }());
  auto log_params = [](bool paged) {
    auto p = api::ListQueryParameters(paged);
    p.push_back(Query("type", "string", "Log type: stdout, stderr, dns, proxy, or serverlet", true));
    p.push_back(Query("id", "string", "Optional log source Id for dns, proxy, or serverlet logs"));
    p.push_back(Query("instanceId", "string", "Optional serverlet instance Id when type is serverlet"));
    return p;
  };
  const std::initializer_list<Reply> log_replies = {{200, "Plain text logs"},
                                                    {400, "Invalid query", true},
                                                    {404, "Unknown server Id", true},
                                                    {500, "Failed to read logs", true}};
  {
    RouteDoc d =
        Doc("Stream logs", "Streams daemon, DNS, proxy, or serverlet logs with a type query parameter." + only_local,
            "Servers", log_replies);
    d.parameters = log_params(true);
    r.Get("/v2/servers/:serverId/logs", bind(&CorePlugin::HandleServerLogs)).Doc(std::move(d));
  }
  {
    RouteDoc d =
        Doc("Stream recent logs",
            "Returns recent log entries (last 100 by default) for daemon, DNS, proxy, or serverlet logs with a "
            "type query parameter." +
                only_local,
            "Servers", log_replies);
    d.parameters = log_params(false);
    r.Get("/v2/servers/:serverId/logs/tail", bind(&CorePlugin::HandleServerLogsTail)).Doc(std::move(d));
  }
  r.Get("/v2/servers", bind(&CorePlugin::HandleListServers))
      .Doc(Doc("List servers", "Returns information about all servers in the cluster", "Servers",
               {{200, "Cluster members"}}));
  {
    RouteDoc d = Doc("Update server",
                     "Updates the local server's name and/or domain." + only_local +
                         " The server Id itself is immutable and cannot be changed through this endpoint.",
                     "Servers",
                     {{200, "Updated server config"},
                      {400, "Invalid request (e.g. attempting to change id)", true},
                      {404, "Unknown server Id", true},
                      {500, "Failed to save config", true}});
    d.body = Body("Server patch request",
                  {{"name", {"string", "Server name", false}}, {"domain", {"string", "Server domain", false}}});
    r.Patch("/v2/servers/:serverId", bind(&CorePlugin::HandlePatchServer)).Doc(std::move(d));
  }

  {
    RouteDoc d = WithTagDescription(
        Doc("List database keys", "Returns a paginated list of keys from PebbleDb with optional prefix filtering",
            "Database", {{200, "Paginated list of keys"}, {500, "Database error", true}}),
        "Direct access to the replicated PebbleDb key-value store");
    d.parameters = {
        Query("prefix", "string", "Key prefix or glob pattern to match; defaults to /** when omitted"),
        OpenApiParameter{"limit",
                         "query",
                         "Maximum number of keys to return",
                         false,
                         {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
        OpenApiParameter{"offset",
                         "query",
                         "Number of matching keys to skip before returning results",
                         false,
                         {{"type", "integer"}, {"minimum", 0}}},
    };
    r.Get("/v2/db/keys", bind(&CorePlugin::HandleListDbKeys)).Doc(std::move(d));
  }
  r.Get("/v2/db/status", bind(&CorePlugin::HandleDbStatus))
      .Doc(Doc("Get database statistics", "Returns database size and statistics", "Database",
               {{200, "Database statistics"}}));
  r.Get("/v2/db/size", bind(&CorePlugin::HandleDbSize))
      .Doc(Doc("Get database size", "Returns current database size in bytes and MB", "Database",
               {{200, "Database size"}}));
  r.Get("/v2/db/:key", bind(&CorePlugin::HandleGetDbValue))
      .Doc(Doc("Get value from database", "Retrieves a value from PebbleDb by key", "Database",
               {{200, "Key-value pair"},
                {400, "Missing key parameter", true},
                {404, "Key not found", true},
                {500, "Database error", true}}));
  {
    RouteDoc d =
        Doc("Store value in database", "Stores a value in PebbleDb", "Database",
            {{200, "Value stored successfully"}, {400, "Invalid request", true}, {500, "Database error", true}});
    d.body =
        Body("The value to store (raw bytes in request body)", {{"value", {"string", "The raw value to store", true}}});
    r.Put("/v2/db/:key", bind(&CorePlugin::HandlePutDbValue)).Doc(std::move(d));
  }
  r.Delete("/v2/db/:key", bind(&CorePlugin::HandleDeleteDbValue))
      .Doc(Doc(
          "Delete key from database", "Removes a key from PebbleDb", "Database",
          {{200, "Key deleted successfully"}, {400, "Missing key parameter", true}, {500, "Database error", true}}));

  r.Post("/v2/api-tokens", bind(&CorePlugin::HandleCreateApiToken))
      .Doc(TokenBodyDoc(WithTagDescription(Doc("Create API token", "Creates a new API token", "API Tokens",
                                               {{200, "Created API token", false, "ApiToken"},
                                                {400, "Invalid request", true},
                                                {403, "Master token required", true},
                                                {409, "Master token already exists", true},
                                                {500, "Failed to create token", true}}),
                                           "Authentication tokens for API access"),
                        "Token creation request", true));
  r.Get("/v2/api-tokens", bind(&CorePlugin::HandleListApiTokens))
      .Doc(Doc("List API tokens", "Returns all API tokens", "API Tokens",
               {{200, "List of API tokens", false, "ApiToken", true}, {500, "Failed to list tokens", true}}));
  r.Get("/v2/api-tokens/:Id", bind(&CorePlugin::HandleGetApiToken))
      .Doc(Doc("Get API token", "Retrieves a specific API token by Id", "API Tokens",
               {{200, "API token", false, "ApiToken"}, {404, "Token not found", true}}));
  r.Put("/v2/api-tokens/:Id", bind(&CorePlugin::HandleUpdateApiToken))
      .Doc(TokenBodyDoc(Doc("Update API token", "Updates an existing API token", "API Tokens",
                            {{200, "Updated API token", false, "ApiToken"},
                             {400, "Invalid request", true},
                             {403, "Master token required", true},
                             {404, "Token not found", true},
                             {409, "Master token already exists", true},
                             {500, "Failed to update token", true}}),
                        "Token update request", false));
  r.Delete("/v2/api-tokens/:Id", bind(&CorePlugin::HandleDeleteApiToken))
      .Doc(Doc("Delete API token", "Deletes an API token by Id", "API Tokens",
               {{200, "Token deleted"}, {500, "Failed to delete token", true}}));

  r.Get("/v2/plugins", bind(&CorePlugin::HandleListPlugins))
      .Doc(WithTagDescription(Doc("List all plugins", "Returns a list of all available plugins and their status",
                                  "Plugins", {{200, "List of plugins"}}),
                              "Enable, disable, and inspect daemon plugins"));
  r.Post("/v2/plugins/:name/enable", bind(&CorePlugin::HandleEnablePlugin))
      .Doc(Doc("Enable a plugin", "Enables a plugin and saves the configuration", "Plugins",
               {{200, "Plugin enabled"},
                {404, "Plugin not found"},
                {409, "Plugin has no enabled setting", true},
                {500, "Failed to save config", true}}));
  r.Post("/v2/plugins/:name/disable", bind(&CorePlugin::HandleDisablePlugin))
      .Doc(Doc("Disable a plugin", "Disables a plugin and saves the configuration", "Plugins",
               {{200, "Plugin disabled"},
                {404, "Plugin not found"},
                {409, "Plugin has no enabled setting", true},
                {500, "Failed to save config", true}}));

  r.Post("/v2/db/backup", bind(&CorePlugin::HandleDbBackup))
      .Doc(Doc("Create database backup", "Creates a backup of the current database", "Database",
               {{200, "Backup created"}, {400, "Invalid request", true}, {500, "Backup failed"}}));
  r.Post("/v2/db/load", bind(&CorePlugin::HandleDbLoad))
      .Doc(Doc("Load database backup", "Loads a previously created database backup", "Database",
               {{200, "Backup loaded"}, {400, "Invalid request", true}, {500, "Load failed"}}));
  r.Post("/v2/db/wipe", bind(&CorePlugin::HandleDbWipe))
      .Doc(Doc("Wipe database", "Permanently deletes all data in the database", "Database",
               {{200, "Database wiped"}, {400, "Confirmation required"}, {500, "Wipe failed"}}));
  // Keys may hold "/": these take the rest of the path.
  r.Get("/v2/db/exists/:key*", bind(&CorePlugin::HandleDbKeyExists))
      .Doc(Doc("Check if key exists", "Checks if a key exists in the database", "Database",
               {{200, "Key existence result"}, {500, "Database error"}}));
  r.Get("/v2/db/ttl/:key*", bind(&CorePlugin::HandleDbKeyTtl))
      .Doc(Doc("Get key TTL", "Returns the remaining time to live for a key in seconds", "Database",
               {{200, "Key TTL"}, {500, "Database error"}}));
  r.Delete("/v2/db/keys/:key*", bind(&CorePlugin::HandleDeleteDbKey))
      .Doc(Doc("Delete key", "Deletes a key from the database", "Database",
               {{200, "Key deleted"}, {500, "Database error"}}));
  r.Get("/v2/db/keys/:key*", bind(&CorePlugin::HandleGetDbKey))
      .Doc(Doc("Get key value", "Retrieves the value for a specific key", "Database",
               {{200, "Key value"}, {404, "Key not found"}, {500, "Database error"}}));
  {
    RouteDoc d = Doc("Set key value", "Sets or updates a key value with optional TTL", "Database",
                     {{200, "Key set successfully"}, {400, "Invalid request", true}, {500, "Database error"}});
    d.body = Body("The value and an optional time to live",
                  {{"value", {"string", "The value to store (base64 when encoding is \"base64\")", true}},
                   {"ttl", {"number", "Time to live in seconds; absent or 0 for none", false}},
                   {"encoding", {"string", "\"base64\" when value holds base64 of the bytes", false}}});
    r.Put("/v2/db/keys/:key*", bind(&CorePlugin::HandleSetDbKey)).Doc(std::move(d));
  }
  r.Get("/v2/servers/:serverId/shell", bind(&CorePlugin::HandleShell))
      .Doc(Doc("Web shell terminal", "Opens a WebSocket-based interactive shell terminal." + only_local, "Servers",
               {{101, "WebSocket upgrade"},
                {401, "Unauthorized", true},
                {403, "Master token required", true},
                {404, "Unknown server Id", true}}));
}

}  // namespace tolvu::plugins::core
