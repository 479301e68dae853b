#pragma once
// The networks plugin object as the server registers it. Its routes, tasks
// and settings arrive with the networks feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::networks {

class NetworksPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "networks"; }
};

}  // namespace tolvu::plugins::networks
