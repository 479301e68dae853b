#pragma once
// The cloud plugin object as the server registers it. Its routes, tasks
// and settings arrive with the cloud feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::cloud {

class CloudPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "cloud"; }
};

}  // namespace tolvu::plugins::cloud
