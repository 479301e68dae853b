/*
 * Collects the ports the daemon's enabled services occupy and tests a proxy record against them
 * and against other proxies. DaemonPorts produces the reserved list that CheckProxyPort takes as
 * input, so the check itself never reads the configuration.
 */
#include "models/proxy_ports.hpp"

#include <fmt/format.h>

namespace tolvu::models {

std::vector<ReservedPort> DaemonPorts(const ConfigData& cfg) {
  std::vector<ReservedPort> out;
  // A disabled service, or one whose port is 0 or negative, reserves nothing.
  auto add = [&](bool on, int port, const char* what) {
    if (on && port > 0) out.push_back({port, what});
  };
  add(cfg.api.enabled, cfg.api.port, "API");
  add(cfg.cluster.enabled, cfg.cluster.port, "cluster");
  add(cfg.proxy.enabled, cfg.proxy.httpPort, "HTTP");
  add(cfg.proxy.enabled, cfg.proxy.httpsPort, "HTTPS");
  add(cfg.dns.enabled, cfg.dns.port, "DNS");
  return out;
}

Status CheckProxyPort(const Proxy& record, const std::vector<ReservedPort>& reserved,
                      const std::vector<Proxy>& others) {
  if (record.type != "tcp" && record.type != "udp") return Ok();
  if (!record.port) return Ok();  // the start refuses a record without port with its own message
  int64_t port = *record.port;
  if (port < 1 || port > 65535) return Failf("port {} is not a valid port", port);
  for (const auto& r : reserved)
    if (r.port == port) return Failf("port {} is the daemon's {} port", port, r.what);
  for (const auto& o : others) {
    // TCP and UDP share one number space here: a UDP proxy on 5000 is refused when a TCP proxy has
    // 5000. HTTP records and those without a port never conflict.
    if (o.id == record.id || (o.type != "tcp" && o.type != "udp") || !o.port || *o.port != port) continue;
    return Failf("port {} is already used by the {} proxy {}", port, o.type == "tcp" ? "TCP" : "UDP", o.domain);
  }
  return Ok();
}

}  // namespace tolvu::models
