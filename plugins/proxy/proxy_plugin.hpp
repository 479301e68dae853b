#pragma once
// The proxy plugin object as the server registers it: it reads the "proxy"
// configuration section and runs the proxy's servers from start to stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "plugins/proxy/proxy_routes.hpp"
#include "server/plugin.hpp"

namespace tolvu::proxy {
class ProxyService;
}

namespace tolvu::plugins::proxy {

// TOLVU_PROXY_LOG_SAMPLE_EVERY: a decimal step after trimming (0 is 1);
// none for anything else, which leaves the default.
std::optional<uint64_t> ParseLogSampleEvery(std::string_view text);
std::optional<uint64_t> LogSampleEveryFromEnv();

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
  // The routes hold a pointer to these for as long as the router lives.
  std::unique_ptr<ProxyRoutesDeps> routes_;
};

}  // namespace tolvu::plugins::proxy
