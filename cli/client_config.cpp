#include "cli/client_config.hpp"

#include <fstream>
#include <sstream>

#include "foundation/config.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/log.hpp"

namespace tolvu::cli {
namespace {
std::string Resolve(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return JoinPath({ConfigDir(), path});
}
}  // namespace

ClientApiPaths LoadClientApiPaths() {
  ClientApiPaths paths;
  std::ifstream in(ConfigFilePath(), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    Config cfg;
    if (auto st = cfg.Deserialize(text.str()); st) {
      ConfigData data = cfg.Snapshot();
      paths.socket_path = Resolve(data.api.sockPath);
      paths.ca_file = Resolve(data.api.caFile);
    } else {
      LogDebug("Ignoring unreadable config {}: {}", ConfigFilePath(), st.error().message());
    }
  }
  if (paths.socket_path.empty()) paths.socket_path = DefaultApiSocketPath();
  if (paths.ca_file.empty()) paths.ca_file = EnvOr("API_CERT_CA", JoinPath({ConfigDir(), "api", "ca.pem"}));
  return paths;
}

}  // namespace tolvu::cli
