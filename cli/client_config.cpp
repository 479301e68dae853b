#include "cli/client_config.hpp"

#include <fstream>
#include <sstream>

#include "foundation/atomic_file.hpp"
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
  if (auto text = ReadWholeFile(ConfigFilePath())) {
    Config cfg;
    if (auto st = cfg.Deserialize(*text); st) {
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
