#include "proxy/service.hpp"

#include <mutex>
#include <vector>

#include "foundation/build_info.hpp"
#include "foundation/docker_volumes.hpp"
#include "foundation/log.hpp"
#include "foundation/socket_registry.hpp"
#include "models/cert.hpp"
#include "models/dns.hpp"
#include "models/repository.hpp"
#include "proxy/response_cache.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"

namespace tolvu::proxy {
namespace {

// Websocket pass-through and volume files hold one for their whole exchange;
// everything else there is a short step (a lookup, a database read).
constexpr size_t kBlockingThreads = 256;

std::optional<models::Proxy> ReadProxy(store::Database& db, const std::string& key) {
  auto r = models::Repository<models::Proxy>(db).Get(key);
  if (!r) return std::nullopt;  // read failures count as not found
  return std::move(*r);
}

std::optional<StoredCert> ReadCert(store::Database& db, const std::string& key) {
  auto r = models::Repository<models::Cert>(db).Get(key);
  if (!r) return std::nullopt;
  return StoredCert{r->state, r->publicKey, r->privateKey};
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// A listening socket taken from the registry outlives this service: what
// arrives while no service accepts waits in its backlog for the next one.
// Port 0 asks for a fresh ephemeral port each time, which nobody can find
// again: bound anew.
Result<http::Listener> ProxyListener(SocketRegistry* sockets, const std::string& host, int port) {
  if (!sockets || port == 0) return http::Listener::Tcp(host, static_cast<uint16_t>(port));
  auto fd = sockets->Acquire(SocketRegistry::TcpKey(host, port), [&]() -> Result<UniqueFd> {
    auto l = http::Listener::Tcp(host, static_cast<uint16_t>(port));
    if (!l) return std::unexpected(l.error());
    return UniqueFd(l->Release());
  });
  if (!fd) return std::unexpected(fd.error());
  auto l = http::Listener::FromFd(fd->get());
  if (l) (void)fd->release();  // the listener owns the duplicate now
  return l;
}

struct LoopClients {
  http::AsyncUpstreamClient* tcp;
  http::H3UpstreamClient* h3;
};

// The clients whose pools sit on shared loops: their connections belong to
// those loops, which outlive any one service, so they are kept (with them)
// for the life of the process instead of being torn down from another thread.
LoopClients ClientsForLoops(const std::shared_ptr<http::EventLoops>& loops) {
  struct Kept {
    std::shared_ptr<http::EventLoops> loops;
    std::unique_ptr<http::AsyncUpstreamClient> client;
    std::unique_ptr<http::H3UpstreamClient> h3;
  };
  static std::mutex mu;
  static auto* kept = new std::vector<Kept>();  // never freed: see above
  std::lock_guard l(mu);
  for (auto& k : *kept)
    if (k.loops == loops) return {k.client.get(), k.h3.get()};
  kept->push_back({loops, std::make_unique<http::AsyncUpstreamClient>(), std::make_unique<http::H3UpstreamClient>()});
  return {kept->back().client.get(), kept->back().h3.get()};
}

}  // namespace

ProxyService::ProxyService(ProxyServiceOptions options)
    : opt_(std::move(options)),
      limiter_(opt_.cache),
      lookup_([db = opt_.db](const std::string& key) -> std::optional<models::Proxy> {
        if (!db) return std::nullopt;
        return ReadProxy(*db, key);
      }),
      metrics_(ProxyMetricsOptions{
          .cache = opt_.cache, .server_id = opt_.server_id, .sync_interval = opt_.metrics_interval, .clock = {}}) {
  if (!opt_.logs_dir.empty())
    metrics_.EnableRequestLogging(opt_.logs_dir + "/proxy.log", opt_.logs_max_size, opt_.log_flush_interval);
  metrics_.SetRequestLogSampleEvery(opt_.log_sample_every);
  resolver_ = std::make_shared<TargetResolver>(
      [db = opt_.db](const std::string& zone) -> Result<std::vector<models::DnsRecord>> {
        if (!db) return std::vector<models::DnsRecord>{};
        return models::Repository<models::DnsRecord>(*db).List("/dns/" + zone + "/records/");
      },
      opt_.cache);
  EntryDeps deps;
  deps.metrics = &metrics_;
  deps.https_port = opt_.https_port;
  deps.limiter = &limiter_;
  deps.waf = opt_.waf;
  deps.lookup = &lookup_;
  deps.acme = [db = opt_.db](const std::string& domain, const std::string& token) -> std::optional<std::string> {
    if (!db) return std::nullopt;
    auto cert = models::Repository<models::Cert>(*db).Get("/certs/" + domain);
    if (!cert) {
      LogDebug("Proxy: ACME challenge requested but no cert request found for domain {}, falling through to proxy",
               domain);
      return std::nullopt;
    }
    if (cert->state != "pending") {
      LogDebug("Proxy: ACME challenge requested but cert for {} is not pending (state: {}), falling through to proxy",
               domain, cert->state);
      return std::nullopt;
    }
    auto v = db->Get(fmt::format("/acme-challenges/{}/{}", domain, token));
    if (!v || !*v) {
      LogDebug("Proxy: ACME challenge token {} not found for domain {}, falling through to proxy", token, domain);
      return std::nullopt;
    }
    return std::move(**v);
  };
  blocking_ = std::make_unique<http::BlockingPool>(kBlockingThreads);
  deps.blocking = blocking_.get();
  deps.forward = opt_.forward;
  if (!deps.forward) {
    LoopClients clients{};
    if (opt_.loops) {
      clients = ClientsForLoops(opt_.loops);
    } else {
      upstream_.emplace();
      h3_upstream_.emplace();
      clients = {&*upstream_, &*h3_upstream_};
    }
    transport_ = std::make_unique<H3FallbackTransport>(clients.tcp, clients.h3);
    RegisterResponseCacheTypes();
    auto mountpoint = opt_.volume_mountpoint;
    if (!mountpoint) mountpoint = [](const std::string& name) { return GetDockerVolumeMountpoint(name); };
    volumes_ = std::make_unique<VolumeFiles>(opt_.db, std::move(mountpoint), blocking_.get());
    ForwardDeps fd;
    fd.transport = transport_.get();
    fd.blocking = blocking_.get();
    fd.volumes = volumes_.get();
    fd.cache = opt_.cache;
    fd.resolver = resolver_.get();
    waker_ = std::make_unique<ServerletWaker>(opt_.db, opt_.server_id);
    fd.waker = waker_.get();
    fd.wake_deadline = opt_.wake_deadline;
    fd.server_header = BuildInfo.ServerHeader;
    fd.http_port = opt_.http_port;
    fd.https_port = opt_.https_port;
    if (opt_.http_host != "0.0.0.0" && opt_.http_host != "::") fd.own_addresses.push_back(opt_.http_host);
    forwarder_ = std::make_unique<Forwarder>(std::move(fd));
    Forwarder* f = forwarder_.get();
    deps.forward_async = [f](http::AsyncResponseWriter& w, http::IncomingRequest& r, const models::Proxy& p,
                             const EntryInfo& info) { return f->Forward(w, r, p, info); };
    deps.cached = [f](http::ResponseWriter& w, http::IncomingRequest& r, const models::Proxy& p,
                      const EntryInfo& info) { return f->ServeCached(w, r, p, info); };
  }
  entry_ = std::make_unique<ProxyEntry>(std::move(deps));
}

ProxyService::~ProxyService() { Stop(std::chrono::seconds(0)); }

void ProxyService::Start() {
  LogInfo("Proxy: Rate limiter initialized (per-IP: {} req/s, per-subnet: {} req/s)", 500000, 2000000);
  cleanup_ = std::thread([this] { CleanupLoop(); });
  metrics_.Start();

  if (opt_.db) {
    auto forget_proxies = [this](store::EventType, const std::string& key, const std::string&, const std::string&) {
      OnProxyChange(key);
    };
    if (auto id = opt_.db->SubscribeWithPriority("/proxies/*", true, 2, forget_proxies))
      subscriptions_.push_back(*id);
    else
      LogError("Proxy: Failed to subscribe to proxy changes: {}", id.error());
  }

  StartPortProxies();

  ProxyEntry* entry = entry_.get();
  auto handler = [entry](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return entry->HandleAsync(w, r); };
  auto start = [entry](http::AsyncResponseWriter& w, http::IncomingRequest& r) { return entry->StartAsync(w, r); };

  LogInfo("Proxy: Starting HTTP and HTTPS servers...");
  std::string http_addr = HostPort(opt_.http_host, opt_.http_port);
  if (auto l = ProxyListener(opt_.sockets, opt_.http_host, opt_.http_port); !l) {
    LogError("Proxy: HTTP server failed to start: {}", l.error());
  } else {
    http::ServerOptions so;
    so.async_start = start;
    so.http2_prior_knowledge = true;
    so.io_threads = opt_.io_threads;
    so.loops = opt_.loops;
    so.idle_timeout = std::chrono::seconds(30);
    so.write_timeout = std::chrono::seconds(30);
    auto server = std::make_unique<http::HttpServer>(std::move(so));
    std::vector<http::Listener> ls;
    ls.push_back(std::move(*l));
    if (auto st = server->Start(std::move(ls)); !st) {
      LogError("Proxy: HTTP server failed to start: {}", st.error());
    } else {
      http_ = std::move(server);
      LogInfo("Proxy: HTTP server listening on {}", http_addr);
    }
  }

  http::TlsOptions tls;
  auto loaded = http::LoadTlsKeyPair(tls, opt_.cert_file, opt_.key_file);
  std::shared_ptr<const http::TlsCertificate> default_cert;
  if (loaded) {
    auto parsed = http::TlsCertificate::FromPem(tls.cert_pem, tls.key_pem);
    if (parsed)
      default_cert = *parsed;
    else
      loaded = Fail(parsed.error());
  }
  if (!loaded) {
    LogError("Proxy: Failed to load certificates for HTTPS: {}", loaded.error());
    return;
  }
  certs_ = std::make_unique<CertificateCache>(
      [db = opt_.db](const std::string& key) -> std::optional<StoredCert> {
        if (!db) return std::nullopt;
        return ReadCert(*db, key);
      },
      default_cert);
  if (opt_.db) {
    CertificateCache* certs = certs_.get();
    auto forget_certs = [certs](store::EventType, const std::string&, const std::string&, const std::string&) {
      certs->Forget();
    };
    if (auto id = opt_.db->SubscribeWithPriority("/certs/*", true, 2, forget_certs))
      subscriptions_.push_back(*id);
    else
      LogError("Proxy: Failed to subscribe to certificate changes: {}", id.error());
  }
  CertificateCache* certs = certs_.get();
  tls.alpn = {"h2", "http/1.1"};  // no h3 over TCP
  tls.select_certificate = [certs](std::string_view name) { return certs->Select(name); };
  // A name not yet in memory is read from the database off the event loop.
  tls.certificate_ready = [certs](std::string_view name) { return certs->Ready(name); };
  tls.load_certificate = [certs, pool = blocking_.get()](std::string name, std::function<void()> done) {
    auto load = [certs, name, done] {
      try {
        (void)certs->Select(name);  // fills the cache the resumed handshake selects from
      } catch (...) {
        // The resumed handshake selects again and falls back as Select does.
      }
      done();
    };
    if (!pool || !pool->Submit(load)) done();  // stopping: the handshake selects as before
  };
  auto ctx = http::NewTlsContext(tls);
  if (!ctx) {
    LogError("Proxy: Failed to load certificates for HTTPS: {}", ctx.error());
    return;
  }
  std::string https_addr = HostPort(opt_.http_host, opt_.https_port);
  auto l = ProxyListener(opt_.sockets, opt_.http_host, opt_.https_port);
  if (!l) {
    LogError("Proxy: HTTPS server failed to start: {}", l.error());
    return;
  }
  http::ServerOptions so;
  so.async_start = start;
  so.tls = *ctx;
  so.io_threads = opt_.io_threads;
  so.loops = opt_.loops;
  so.idle_timeout = std::chrono::seconds(30);
  so.write_timeout = std::chrono::seconds(30);
  auto server = std::make_unique<http::HttpServer>(std::move(so));
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*l));
  if (auto st = server->Start(std::move(ls)); !st) {
    LogError("Proxy: HTTPS server failed to start: {}", st.error());
    return;
  }
  https_ = std::move(server);
  LogInfo("Proxy: HTTPS server listening on {} (HTTP/2, HTTP/1.1)", https_addr);
  // Port 0 (tests): the UDP socket goes on the port the TCP one got.
  if (opt_.http3) StartHttp3(opt_.https_port == 0 ? HttpsAddress() : https_addr, tls, handler);
}

void ProxyService::StartHttp3(const std::string& address, const http::TlsOptions& tls, http::AsyncHandler handler) {
  LogInfo("Proxy: Starting HTTP/3 server on {}", address);
  http::H3ServerOptions o;
  o.handler = std::move(handler);
  o.loops = opt_.loops;
  o.cert_pem = tls.cert_pem;
  o.key_pem = tls.key_pem;
  o.alpn = {"h3"};
  CertificateCache* certs = certs_.get();
  o.select_certificate = [certs](std::string_view name) { return certs->Select(name, true); };
  o.max_header_bytes = 65536;
  o.idle_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  auto server = std::make_unique<http::H3Server>(std::move(o));
  if (auto st = server->Start(address); !st) {
    LogError("Proxy: Failed to create UDP connection on {}: {}", address, st.error());
    return;
  }
  http3_ = std::move(server);
}

void ProxyService::StartPortProxies() {
  if (!opt_.db) return;
  StreamProxyDeps deps;
  deps.sockets = opt_.sockets;
  deps.cache = opt_.cache;
  deps.own_addresses = opt_.own_addresses;
  deps.record = opt_.stream_record;
  // Connections and datagrams count in the proxy's metrics like requests.
  if (!deps.record)
    deps.record = std::make_shared<const StreamRecorder>([this](const StreamRecord& r) {
      metrics_.RecordRequest(r.proxy_id, r.status, r.client, r.bytes_down, r.bytes_up);
    });
  // Shared: a connection still dialling after the proxy stopped may resolve with it.
  deps.resolve_targets = [resolver = resolver_](const std::string& target) { return resolver->Resolve(target); };
  deps.splice = opt_.tcp_splice;
  ports_ = std::make_unique<PortProxies>(std::move(deps), opt_.reserved_ports, opt_.udp);
  PortProxies* ports = ports_.get();
  auto follow = [ports](store::EventType type, const std::string& key, const std::string& value,
                        const std::string& old_value) { ports->HandleChange(type, key, value, old_value); };
  auto id = opt_.db->SubscribeWithPriority("/proxies/*", true, 2, follow);
  if (!id) {
    LogError("Proxy: Failed to subscribe to proxy changes: {}", id.error());
    return;
  }
  subscriptions_.push_back(*id);
  auto stored = models::Repository<models::Proxy>(*opt_.db).List("/proxies/");
  if (!stored) return;
  ports_->StartStored(*stored);
}

void ProxyService::Stop(Duration deadline) {
  for (const auto& id : subscriptions_) {
    if (opt_.db) (void)opt_.db->Unsubscribe(id);  // a subscription already gone needs nothing more
  }
  // A callback already queued must not outlive the objects it touches.
  if (!subscriptions_.empty() && opt_.db) opt_.db->WaitForCallbacks();
  subscriptions_.clear();
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  if (ports_) ports_->Stop();
  if (forwarder_) forwarder_->Cancel();        // requests waiting for a serverlet answer now
  if (http_) (void)http_->Shutdown(deadline);  // requests cut at the deadline are the stop's intent
  if (https_) (void)https_->Shutdown(deadline);
  if (http3_) http3_->Stop();
  http3_.reset();
  // The pooled connections go while the servers' own loops still exist (and
  // no longer run); the fresh client in the same place has none.
  if (upstream_) {
    upstream_.reset();
    upstream_.emplace();
  }
  if (h3_upstream_) {
    h3_upstream_.reset();
    h3_upstream_.emplace();
  }
  http_.reset();
  https_.reset();
  if (blocking_) blocking_->Stop();
  // After the servers: the exchanges they finished are counted and logged.
  metrics_.Stop();
}

size_t ProxyService::PurgeCache(std::string_view host_prefix) {
  if (!opt_.cache) return 0;
  return PurgeResponseCache(*opt_.cache, host_prefix, "");
}

// A stored proxy changed here or arrived from another member: no request
// after this may be answered from what was worked out for the old record.
void ProxyService::OnProxyChange(const std::string& key) {
  lookup_.Forget();
  std::string_view name = key;
  if (name.starts_with("/proxies/")) name.remove_prefix(9);
  // A wildcard record covers hosts no prefix names: everything goes.
  (void)PurgeCache(name.empty() || name.starts_with('.') ? std::string_view() : name);  // the count is for the API
}

void ProxyService::CleanupLoop() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (cv_.wait_for(l, opt_.cleanup_interval, [this] { return stopping_; })) break;
    l.unlock();
    limiter_.Cleanup();
    l.lock();
  }
}

std::string ProxyService::HttpAddress() const {
  if (!http_) return "";
  auto a = http_->Addresses();
  return a.empty() ? "" : a.front();
}

std::string ProxyService::Http3Address() const { return http3_ ? http3_->Address() : ""; }

std::string ProxyService::HttpsAddress() const {
  if (!https_) return "";
  auto a = https_->Addresses();
  return a.empty() ? "" : a.front();
}

}  // namespace tolvu::proxy
