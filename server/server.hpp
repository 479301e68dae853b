#pragma once
// The daemon object: one per process. It holds every shared component
// (configuration, cache, database, cluster, mesh bookkeeping, health, router,
// plugins, the two API servers), starts them in order, answers process
// signals (SIGHUP reload, SIGUSR1 hand-over, SIGINT/SIGTERM stop) and stops
// them again.
//
// Plugins read the fields through the accessors below from OnStart on. The
// cluster reference is swapped while requests run (database yield and
// reacquire, ReloadCluster): take one Cluster() reading per use and accept
// its absence.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "foundation/config.hpp"
#include "foundation/local_certificates.hpp"
#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "server/health_state.hpp"
#include "server/plugin.hpp"
#include "server/server_cluster.hpp"
#include "server/serverlet_logs.hpp"

namespace tolvu::store {
class Cache;
class Database;
}  // namespace tolvu::store

namespace tolvu::cluster {
class MeshManager;
}

namespace tolvu::http {
class HttpServer;
class Listener;
class TlsContext;
}  // namespace tolvu::http

namespace tolvu::server {

class HandoverService;

// Test seams; production uses the defaults.
struct ServerOptions {
  // Where the cache keeps its files; empty: <dataDir>/cache.
  std::string cache_dir;
  // Skips the hand-over signal to an older instance on the API port.
  bool skip_handover = false;
  // Replaces cluster creation (tests run without gossip ports).
  std::function<Result<std::shared_ptr<ServerCluster>>(Server&)> make_cluster;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Appends a plugin (null is ignored) and logs "Adding plugin: <name>".
  Server& Use(std::shared_ptr<Plugin> plugin);

  // Start sequence, then the signal loop. Returns when a signal stopped the
  // server (no error) or when the API could not be brought up.
  Status Start();
  // The start sequence without the signal loop (also what a reload runs).
  Status StartServing();
  // Waits for the next of SIGHUP, SIGUSR1, SIGINT, SIGTERM and acts on it,
  // until one of the stopping signals arrives.
  void SignalLoop();

  // Orderly stop for good: API servers drain, then plugins, cluster and
  // database; the process's listening sockets close (those a newer instance
  // took over live on there, with the API socket's file).
  Status GracefulStop(Duration limit);
  // Immediate close of both API servers and of the listening sockets.
  Status Stop();
  // Re-reads the configuration, stops, reopens the database and starts again.
  Status Reload();
  // Rebuilds the cluster membership and the mesh peers.
  Status ReloadCluster();

  // Sets the plugin's "enabled" setting and saves the configuration file;
  // when the value changed, the plugins are then stopped and started again
  // (a reload, run by the signal loop after the calling request is answered),
  // so the plugin starts or stops with the route table rebuilt. Errors: kind
  // kNotApplicable for a plugin without such a setting (nothing changes),
  // or the save failure (the in-memory value is put back). Result: whether the
  // value changed. Each plugin reads its setting when it starts.
  Result<bool> SetPluginEnabled(Plugin& plugin, bool enabled);

  // Delivers a signal to the running signal loop as if the process had
  // received it (the loop and tests use it).
  void Raise(int signal);

  Config& config() { return *config_; }
  store::Cache& cache() { return *cache_; }
  // The database; null only between a failed reopen and the next start.
  std::shared_ptr<store::Database> db() const { return std::atomic_load(&db_); }
  std::shared_ptr<ServerCluster> Cluster() const { return cluster_.load(); }
  HealthState& health() { return health_; }
  mesh::MeshManager* mesh() { return mesh_.get(); }
  api::Router& router() { return router_; }
  const std::vector<std::shared_ptr<Plugin>>& plugins() const { return plugins_; }
  // The serverlet log readers (the serverlets plugin installs its own in
  // OnStart; the empty reader until then).
  std::shared_ptr<ServerletLogReader> serverlet_log_reader() const { return std::atomic_load(&serverlet_logs_); }
  void SetServerletLogReader(std::shared_ptr<ServerletLogReader> reader) {
    if (!reader) reader = std::make_shared<EmptyServerletLogReader>();
    std::atomic_store(&serverlet_logs_, std::move(reader));
  }

  // Host addresses (discovered at start; read-only while serving).
  const std::vector<std::string>& ipv4Addresses() const { return ipv4_; }
  const std::vector<std::string>& ipv6Addresses() const { return ipv6_; }
  const std::set<std::string>& local_addresses() const { return local_; }

  // The bound API TCP port (the configured one, or what port 0 picked).
  int ApiTcpPort() const { return api_tcp_port_.load(); }

  // API TLS and listeners (called by the start sequence).
  Status SetupApiTls();
  Status StartApiListeners();

 private:
  friend std::unique_ptr<Server> NewServer(ServerOptions options);
  Server() = default;

  Status OpenDb();
  // The stops above; `final_stop` false keeps the listening sockets open (a
  // reload: what arrives meanwhile waits in the backlog).
  Status StopServing(Duration limit, bool final_stop);
  Status StopNow(bool final_stop);
  void StartHandoverService();
  void EndHandoverService();
  Status ServeSocket(http::Listener sock, const std::string& path, const std::string& version);
  void InitMesh();
  void StartCluster();
  void SetCluster(std::shared_ptr<ServerCluster> c);
  Result<std::shared_ptr<ServerCluster>> MakeCluster();
  void InstallDbCallbacks();
  void RemoveOwnSocket();
  void StopSequence();

  ServerOptions options_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  std::shared_ptr<ServerletLogReader> serverlet_logs_ = std::make_shared<EmptyServerletLogReader>();
  std::mutex plugin_switch_mu_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<store::Cache> cache_;
  std::shared_ptr<store::Database> db_;
  std::atomic<std::shared_ptr<ServerCluster>> cluster_;
  HealthState health_;
  std::unique_ptr<mesh::MeshManager> mesh_;
  api::Router router_;
  std::vector<std::string> ipv4_;
  std::vector<std::string> ipv6_;
  std::set<std::string> local_;

  std::unique_ptr<http::HttpServer> api_tcp_server_;
  std::unique_ptr<http::HttpServer> api_socket_server_;
  std::shared_ptr<http::TlsContext> api_tls_;
  TlsCertificate api_certificate_;
  std::atomic<int> api_tcp_port_{0};
  // The socket file this instance created (device, inode), so a stop never
  // removes the file a newer instance made at the same path.
  std::string socket_path_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  bool socket_owned_ = false;

  bool hole_punching_ = false;

  // Answers a newer instance asking for the listening sockets.
  std::unique_ptr<HandoverService> handover_;
  // The older instance this one took over from (0: none).
  pid_t handover_from_ = 0;
  // A newer instance holds this one's sockets (and the API socket's file).
  bool handed_over_ = false;
};

// Builds the server: configuration, cache, health, router, runtime
// directories, hand-over from an older instance, database, mesh manager.
// Failures it cannot continue past end the process (Fatal).
std::unique_ptr<Server> NewServer(ServerOptions options = {});

// The API entry: plugins, router, 404; `kind` is "tcp" or "socket".
void HandleApiRequest(Server& server, http::ResponseWriter& w, http::IncomingRequest& in, const std::string& kind);

// Starts queueing SIGHUP, SIGUSR1, SIGINT and SIGTERM for the signal loop,
// so one that arrives while the daemon is still starting is acted on as soon
// as it serves instead of ending the process. Idempotent; NewServer calls it.
Status CaptureSignals();

// TLS version name for log lines ("1.3", "unknown").
std::string TlsVersionName(int version);

}  // namespace tolvu::server
