#pragma once
// The dns plugin object as the server registers it. Its routes, tasks
// and settings arrive with the dns feature itself; until then the hooks
// are the base plugin's.

#include "server/plugin.hpp"

namespace tolvu::plugins::dns {

class DnsPlugin : public server::BasePlugin {
 public:
  std::string Name() override { return "dns"; }
};

}  // namespace tolvu::plugins::dns
