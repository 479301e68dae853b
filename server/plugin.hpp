#pragma once
// The plugin contract. The server keeps plugins in registration order and
// drives them through these seven operations; BasePlugin supplies a no-op
// form of each, so a plugin overrides only the hooks it needs.

#include <string>

#include "foundation/result.hpp"
#include "server/server_fwd.hpp"

namespace tolvu::api {
class ApiContext;
}

namespace tolvu::server {

using api::ApiContext;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string Name() = 0;
  // Every API request, before routing; ending the response stops the chain.
  virtual void OnApiRequest(ApiContext& ctx) = 0;
  // On reload, after the configuration was read again into the same object.
  virtual void OnConfigUpdate(Config& old_config, Config& new_config) = 0;
  virtual void OnRequest(ApiContext& ctx) = 0;  // never called by the server
  virtual void OnSetup(Server& server) = 0;     // never called by the server
  // Once per start: register routes on the server's router, start tasks.
  virtual void OnStart(Server& server) = 0;
  // On graceful stop; an error is collected as "plugin stop error: ...".
  virtual Status OnStop(Server& server) = 0;
};

class BasePlugin : public Plugin {
 public:
  std::string Name() override { return "default"; }
  void OnApiRequest(ApiContext&) override {}
  void OnConfigUpdate(Config&, Config&) override {}
  void OnRequest(ApiContext&) override {}
  void OnSetup(Server&) override {}
  void OnStart(Server&) override {}
  Status OnStop(Server&) override { return Ok(); }
};

}  // namespace tolvu::server
