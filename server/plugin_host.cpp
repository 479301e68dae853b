#include "server/plugin_host.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tolvu::server {

std::string PluginTypeName(const Plugin& plugin) {
  const char* mangled = typeid(plugin).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(mangled);
}

bool* PluginEnabledSetting(ConfigData& c, std::string_view name) {
  if (name == "debug") return &c.debug.enabled;
  if (name == "cloud") return &c.cloud.enabled;
  if (name == "serverlets") return &c.serverlets.enabled;
  if (name == "proxy") return &c.proxy.enabled;
  if (name == "waf") return &c.waf.enabled;
  if (name == "certs") return &c.certs.enabled;
  if (name == "dns") return &c.dns.enabled;
  if (name == "crons") return &c.crons.enabled;
  return nullptr;
}

}  // namespace tolvu::server
