#include "plugins/proxy/proxy_plugin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "foundation/config.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/log.hpp"
#include "foundation/socket_registry.hpp"
#include "http/event_loops.hpp"
#include "models/proxy_ports.hpp"
#include "proxy/service.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::proxy {
namespace {

std::optional<int64_t> ParsePositive(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) {
    LogWarn("Proxy: ignoring test setting {}", text);
    return std::nullopt;
  }
  return v;
}

}  // namespace

ProxyPlugin::ProxyPlugin() = default;
ProxyPlugin::~ProxyPlugin() = default;

void ProxyPlugin::OnStart(server::Server& server) {
  ConfigData cfg = server.config().Snapshot();
  if (!cfg.proxy.enabled) {
    LogDebug("Proxy plugin is disabled in config");
    return;
  }
  // The proxy starts before the API sets up its TLS: on a first start the
  // API certificate it serves by default is made here, as the API would.
  struct stat st {};
  if (!cfg.api.certFile.empty() && ::stat(cfg.api.certFile.c_str(), &st) != 0 && errno == ENOENT) {
    LogInfo("API certificate file not found, generating new one: {}", cfg.api.certFile);
    if (auto made = GenerateLocalCertificates(cfg.api.certFile, cfg.api.keyFile, cfg.api.caFile, cfg.domain); !made)
      LogError("Proxy: Failed to load certificates for HTTPS: {}", made.error());
  }
  tolvu::proxy::ProxyServiceOptions o;
  o.http_host = cfg.proxy.httpHost.empty() ? "0.0.0.0" : cfg.proxy.httpHost;
  o.http_port = cfg.proxy.httpPort;
  o.https_port = cfg.proxy.httpsPort;
  o.cert_file = cfg.api.certFile;
  o.key_file = cfg.api.keyFile;
  o.db = server.db();
  o.cache = &server.cache();
  o.sockets = &SocketRegistry::Process();
  o.loops = http::EventLoops::Process();
  o.reserved_ports = models::DaemonPorts(cfg);
  o.own_addresses = server.local_addresses();
  // Tests take the copy path through the real daemon with this.
  if (const char* v = std::getenv("TOLVU_PROXY_TCP_NO_SPLICE"); v && std::string_view(v) == "1") o.tcp_splice = false;
  // Tests shorten the UDP session timers (the sweep runs at half the idle time) and the table's bound.
  if (const char* v = std::getenv("TOLVU_PROXY_UDP_IDLE_MS")) {
    if (auto ms = ParsePositive(v)) {
      o.udp.idle = std::chrono::milliseconds(*ms);
      o.udp.sweep = std::chrono::milliseconds(std::max<int64_t>(*ms / 2, 1));
    }
  }
  if (const char* v = std::getenv("TOLVU_PROXY_UDP_MAX_SESSIONS")) {
    if (auto n = ParsePositive(v)) o.udp.max_sessions = static_cast<size_t>(*n);
  }
  service_ = std::make_unique<tolvu::proxy::ProxyService>(std::move(o));
  service_->Start();
}

Status ProxyPlugin::OnStop(server::Server&) {
  if (service_) {
    service_->Stop(std::chrono::seconds(3));
    service_.reset();
  }
  LogInfo("Proxy plugin stopped gracefully");
  return Ok();
}

}  // namespace tolvu::plugins::proxy
