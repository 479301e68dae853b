#pragma once
// The "wireguard" member of the configuration file: this node's mesh settings,
// written by the mesh manager. Members are written in sorted key order; every
// member except "updatedAt" is left out when empty, false or 0. Members this
// build does not know are kept as they are.

#include <string>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"

namespace tolvu {

struct WireGuardConfig {
  bool enabled = false;
  std::string privateKey;    // standard base64 of the 32-byte private key
  std::string publicKey;     // standard base64 of the 32-byte public key
  std::string interfaceIP;   // IPv4 overlay address with "/32"
  std::string interfaceIP6;  // IPv6 overlay address with "/128"
  int listenPort = 0;
  std::string ipv4Subnet;  // CIDR
  std::string ipv6Subnet;  // CIDR
  Time updatedAt;
  Json extra = Json::object();  // members not listed above

  Json ToJson() const;
  // Decodes members present in `j` over the current values (absent ones keep theirs).
  Status MergeJson(const Json& j);
  static Result<WireGuardConfig> FromJson(const Json& j);

  bool operator==(const WireGuardConfig&) const = default;
};

}  // namespace tolvu
