#pragma once
// The proxy plugin object as the server registers it. Its routes, tasks
// and settings arrive with the proxy feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::proxy {

class ProxyPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "proxy"; }
};

}  // namespace tolvu::plugins::proxy
