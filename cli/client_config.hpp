#pragma once
// What the client takes from the daemon's configuration: where its socket is
// and which CA file signs its certificate. The file is only read, never
// created or rewritten; without a readable file the defaults apply.

#include <string>

namespace tolvu::cli {

struct ClientApiPaths {
  std::string socket_path;  // "api"."sockPath", else DefaultApiSocketPath()
  std::string ca_file;      // "api"."caFile", else API_CERT_CA, else <config dir>/api/ca.pem
};

ClientApiPaths LoadClientApiPaths();

}  // namespace tolvu::cli
