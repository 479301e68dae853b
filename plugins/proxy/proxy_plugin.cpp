#include "plugins/proxy/proxy_plugin.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "foundation/config.hpp"
#include "foundation/duration.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/log.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/strings.hpp"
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

std::optional<uint64_t> ParseLogSampleEvery(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n == 0 ? 1 : n;
}

namespace {
// Tests shorten the 30 s periods of the access-log writer and the metrics sampler.
Duration PeriodFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) {
    if (auto d = ParseDuration(v); d && *d > Duration::zero()) return *d;
    LogWarn("Proxy: ignoring {}={} (not a positive duration)", name, v);
  }
  return std::chrono::seconds(30);
}
}  // namespace

std::optional<uint64_t> LogSampleEveryFromEnv() {
  const char* v = std::getenv("TOLVU_PROXY_LOG_SAMPLE_EVERY");
  if (!v) return std::nullopt;
  return ParseLogSampleEvery(v);
}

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
  o.logs_dir = cfg.logsDir;
  o.logs_max_size = cfg.logsMaxSize;
  o.server_id = cfg.id;
  if (auto n = LogSampleEveryFromEnv()) o.log_sample_every = *n;
  o.log_flush_interval = PeriodFromEnv("TOLVU_PROXY_LOG_FLUSH_INTERVAL");
  o.metrics_interval = PeriodFromEnv("TOLVU_PROXY_METRICS_INTERVAL");
  service_ = std::make_unique<tolvu::proxy::ProxyService>(std::move(o));
  if (!routes_) {
    routes_ = std::make_unique<ProxyRoutesDeps>();
    server::Server* s = &server;
    routes_->db = [s] { return s->db(); };
    routes_->config = [s] { return s->config().Snapshot(); };
  }
  tolvu::proxy::ProxyService* svc = service_.get();
  routes_->purge = [svc](std::string_view prefix) { return svc->PurgeCache(prefix); };
  routes_->metrics = &svc->metrics();
  RegisterProxyRoutes(server.router(), *routes_);
  service_->Start();
}

Status ProxyPlugin::OnStop(server::Server&) {
  if (routes_) {
    // The routes outlive the service in the router until it is rebuilt.
    routes_->purge = nullptr;
    routes_->metrics = nullptr;
  }
  if (service_) {
    service_->Stop(std::chrono::seconds(3));
    service_.reset();
  }
  LogInfo("Proxy plugin stopped gracefully");
  return Ok();
}

}  // namespace tolvu::plugins::proxy
