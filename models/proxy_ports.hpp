#pragma once
// Which ports a TCP or UDP proxy may take: never one of the daemon's own
// (API, cluster, proxy HTTP and HTTPS, DNS), never another TCP or UDP proxy's.
// The proxies API refuses such a record; the proxy's start logs and skips one
// that is stored anyway (a port is never shared through SO_REUSEPORT).
// Ownership: values only. Threads: no state.

#include <string>
#include <vector>

#include "foundation/config.hpp"
#include "foundation/result.hpp"
#include "models/proxy.hpp"

namespace tolvu::models {

struct ReservedPort {
  int port = 0;
  std::string what;  // "API", "cluster", "HTTP", "HTTPS", "DNS"
};

// The daemon's own ports from its configuration (the enabled services only).
std::vector<ReservedPort> DaemonPorts(const ConfigData& cfg);

// Whether `record` (type "tcp" or "udp", with a port) may listen beside
// `others` (records of any type; `record` itself, by id, is skipped).
Status CheckProxyPort(const Proxy& record, const std::vector<ReservedPort>& reserved, const std::vector<Proxy>& others);

}  // namespace tolvu::models
