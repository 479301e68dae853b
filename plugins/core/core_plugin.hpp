#pragma once
// The core plugin: registered first on every server. Its request hook is the
// API authentication gate; on start it registers the OpenAPI document and
// the embedded reference page, script, icon and robots file.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/plugin.hpp"

namespace tolvu::plugins::core {

// Paths every client may request without a token (exact, case-sensitive,
// without the query string).
inline constexpr std::array<std::string_view, 6> kPublicPaths = {
    "/", "/scalar.js", "/favicon.ico", "/robots.txt", "/v2/openapi.json", "/v2/servers/self/shell",
};

bool IsPublicPath(std::string_view path);

class CorePlugin : public server::BasePlugin {
 public:
  struct Refusal {
    int status = 401;
    std::string message;
  };
  // Checks the request's credentials; on success records the token in the
  // context's auth and returns none, else the refusal to answer with.
  using Authenticator = std::function<std::optional<Refusal>(api::ApiContext&)>;

  std::string Name() override { return "core"; }
  void OnApiRequest(api::ApiContext& ctx) override;
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

  // The gate's authenticator (OnStart installs the API-token one when built).
  void SetAuthenticator(Authenticator a) { authenticator_ = std::move(a); }
  bool HasAuthenticator() const { return static_cast<bool>(authenticator_); }

 private:
  Authenticator authenticator_;
};

// The document and embedded-file routes, in their fixed order.
void RegisterCoreRoutes(server::Server& server, CorePlugin& plugin);

}  // namespace tolvu::plugins::core
