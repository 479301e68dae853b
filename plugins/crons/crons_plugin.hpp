#pragma once
// The crons plugin object as the server registers it. Its routes, tasks
// and settings arrive with the crons feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::crons {

class CronsPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "crons"; }
};

}  // namespace tolvu::plugins::crons
