#pragma once
// The proxy plugin object as the server registers it: it reads the "proxy"
// configuration section and runs the proxy's servers from start to stop.

#include <memory>

#include "server/plugin.hpp"

namespace tolvu::proxy {
class ProxyService;
}

namespace tolvu::plugins::proxy {

class ProxyPlugin : public server::BasePlugin {
 public:
  ProxyPlugin();
  ~ProxyPlugin() override;
  std::string Name() override { return "proxy"; }
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

  tolvu::proxy::ProxyService* service() { return service_.get(); }

 private:
  std::unique_ptr<tolvu::proxy::ProxyService> service_;
};

}  // namespace tolvu::plugins::proxy
