#pragma once
// The volumes plugin object as the server registers it. Its routes, tasks
// and settings arrive with the volumes feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::volumes {

class VolumesPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "volumes"; }
};

}  // namespace tolvu::plugins::volumes
