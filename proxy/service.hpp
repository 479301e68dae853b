#pragma once
// The running proxy: the plain and the TLS server over the request entry,
// with certificates and host lookups read from the database and forgotten
// when their records change, the rate limiter's periodic cleanup, and the
// TCP and UDP proxies that follow the stored records.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/time.hpp"
#include "http/async_bridge.hpp"
#include "http/h3_server.hpp"
#include "http/server.hpp"
#include "proxy/certificates.hpp"
#include "proxy/entry.hpp"
#include "proxy/forward.hpp"
#include "proxy/lookup.hpp"
#include "proxy/metrics.hpp"
#include "proxy/port_proxies.hpp"
#include "proxy/rate_limiter.hpp"
#include "proxy/static_files.hpp"
#include "proxy/target_resolver.hpp"
#include "proxy/wakeup.hpp"

namespace tolvu::store {
class Database;
class Cache;
}  // namespace tolvu::store

namespace tolvu::proxy {

struct ProxyServiceOptions {
  std::string http_host = "0.0.0.0";
  int http_port = 80;
  int https_port = 443;
  // The default certificate of the TLS server (the API's); without a usable
  // pair there is no TLS server.
  std::string cert_file;
  std::string key_file;
  std::shared_ptr<store::Database> db;
  store::Cache* cache = nullptr;
  WafCheckerSlot* waf = &WafCheckerSlot::Process();
  size_t io_threads = 0;
  // HTTP/3 beside the TLS server, on its port over UDP.
  bool http3 = true;
  // The event loops to serve on (the process's); unset: the servers' own threads.
  std::shared_ptr<http::EventLoops> loops;
  // Where the listening sockets come from, so a restart serves the very ones
  // it had and a newer instance the ones it took over; unset: bound anew.
  SocketRegistry* sockets = nullptr;
  Duration cleanup_interval = std::chrono::seconds(300);
  // The TCP and UDP proxies: ports they may not take, this server's addresses
  // (a target on them and the proxy's own port is a loop), how each connection
  // and datagram is counted, and whether TCP bytes may go through splice.
  std::vector<models::ReservedPort> reserved_ports;
  std::set<std::string> own_addresses;
  std::shared_ptr<const StreamRecorder> stream_record;
  bool tcp_splice = true;
  UdpSettings udp;
  // The access log "proxy.log" goes here; empty: no request log.
  std::string logs_dir;
  int64_t logs_max_size = 0;
  uint64_t log_sample_every = 1;
  Duration log_flush_interval = std::chrono::seconds(30);
  Duration metrics_interval = std::chrono::seconds(30);
  // This server's id (the request log, and the owner of serverlet instances the proxy wakes).
  std::string server_id;
  // How long a request waits for a serverlet it woke.
  Duration wake_deadline = WakeDeadlineSetting();
  // The directory of a Docker volume (volume targets); unset: the engine's mount point.
  std::function<Result<std::string>(const std::string& name)> volume_mountpoint;
  // Answers requests whose record was found; unset: forwarding to the targets.
  decltype(EntryDeps::forward) forward;
};

class ProxyService {
 public:
  explicit ProxyService(ProxyServiceOptions options);
  ~ProxyService();
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  // Starts what can start; each failure is logged and leaves the rest serving.
  void Start();
  // Stops the servers (deadline for in-flight requests), the subscriptions and the cleanup.
  void Stop(Duration deadline);

  // "" when that server is not running.
  std::string HttpAddress() const;
  std::string HttpsAddress() const;
  // The HTTP/3 socket's address ("" when not serving HTTP/3).
  std::string Http3Address() const;

  ProxyRateLimiter& limiter() { return limiter_; }
  ProxyLookup& lookup() { return lookup_; }
  ProxyMetrics& metrics() { return metrics_; }
  size_t PurgeCache(std::string_view host_prefix);
  CertificateCache* certificates() { return certs_.get(); }
  PortProxies* port_proxies() { return ports_.get(); }

 private:
  void CleanupLoop();
  void StartPortProxies();
  void StartHttp3(const std::string& address, const http::TlsOptions& tls, http::AsyncHandler handler);
  void OnProxyChange(const std::string& key);

  ProxyServiceOptions opt_;
  ProxyRateLimiter limiter_;
  ProxyLookup lookup_;
  ProxyMetrics metrics_;
  std::unique_ptr<CertificateCache> certs_;
  // The steps the event loops must not wait on (lookups the memo does not
  // answer, ACME answers, websocket pass-through, volume files).
  std::unique_ptr<http::BlockingPool> blocking_;
  // The client of servers on their own loops; on shared loops one per loop set is kept apart.
  std::optional<http::AsyncUpstreamClient> upstream_;
  std::optional<http::H3UpstreamClient> h3_upstream_;
  std::unique_ptr<H3FallbackTransport> transport_;
  std::shared_ptr<TargetResolver> resolver_;  // shared with the TCP and UDP proxies' connections
  std::unique_ptr<ServerletWaker> waker_;
  std::unique_ptr<VolumeFiles> volumes_;
  std::unique_ptr<Forwarder> forwarder_;
  std::unique_ptr<ProxyEntry> entry_;
  std::unique_ptr<PortProxies> ports_;
  std::unique_ptr<http::HttpServer> http_;
  std::unique_ptr<http::HttpServer> https_;
  std::unique_ptr<http::H3Server> http3_;
  std::vector<std::string> subscriptions_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread cleanup_;
};

}  // namespace tolvu::proxy
