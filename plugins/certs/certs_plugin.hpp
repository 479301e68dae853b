#pragma once
// The certs plugin object as the server registers it. Its routes, tasks
// and settings arrive with the certs feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::certs {

class CertsPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "certs"; }
};

}  // namespace tolvu::plugins::certs
