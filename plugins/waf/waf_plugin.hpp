#pragma once
// The waf plugin object as the server registers it. Its routes, tasks
// and settings arrive with the waf feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::waf {

class WafPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "waf"; }
};

}  // namespace tolvu::plugins::waf
