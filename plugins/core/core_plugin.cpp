#include "plugins/core/core_plugin.hpp"

#include <algorithm>

#include "server/api_context.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

bool IsPublicPath(std::string_view path) {
  return std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
}

void CorePlugin::OnApiRequest(server::ApiContext& ctx) {
  auto& req = ctx.request();
  if (IsPublicPath(req.path)) return;
  // The local command-line client reaches the daemon over the socket without a token.
  if (req.connection_kind == "socket") return;
  if (!authenticator_) {
    ctx.Error("Authentication service not configured", 500);
    return;
  }
  if (auto refused = authenticator_(ctx)) {
    ctx.Error(refused->message, refused->status);
    return;
  }
}

void CorePlugin::OnStart(server::Server& server) { RegisterCoreRoutes(server, *this); }

Status CorePlugin::OnStop(server::Server&) { return Ok(); }

void RegisterCoreRoutes(server::Server& server, CorePlugin&) {
  auto& r = server.router();
  r.ServeOpenApiJson("/v2/openapi.json");
  r.ServeEmbedFile("embed/scalar.html", "/");
  r.ServeEmbedFile("embed/scalar.js", "/scalar.js");
  r.ServeEmbedFile("embed/favicon.ico", "/favicon.ico");
  r.ServeEmbedFile("embed/robots.txt", "/robots.txt");
}

}  // namespace tolvu::plugins::core
