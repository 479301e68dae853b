#include "server/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "foundation/log.hpp"
#include "foundation/port_owner.hpp"
#include "foundation/signal_process.hpp"
#include "foundation/socket_registry.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/systemd_notify.hpp"
#include "http/server.hpp"
#include "mesh/host_addresses.hpp"
#include "mesh/mesh_manager.hpp"
#include "server/handover.hpp"
#include "server/lifecycle.hpp"
#include "server/memory_trim.hpp"
#include "server/plugin_host.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"

namespace tolvu::server {

namespace {

constexpr int kSignals[] = {SIGHUP, SIGUSR1, SIGINT, SIGTERM};
constexpr auto kSignalStopLimit = std::chrono::seconds(30);
constexpr auto kReloadStopLimit = std::chrono::seconds(10);
constexpr auto kClusterLeaveLimit = std::chrono::seconds(5);
constexpr auto kHolePunchInterval = std::chrono::seconds(10);
constexpr int kDefaultWireGuardPort = 8587;
// While an older instance hands the database over, the wait for it is short:
// connections queue in the backlog until this instance serves.
constexpr auto kHandoverDbPollInterval = std::chrono::milliseconds(20);

// One queue per process: the handler only writes the signal number into it.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signal_write_fd{-1};

void ForwardSignal(int sig) {
  int saved = errno;
  int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Signals that came after the loop ended (a second stop, a late hand-over
// request) are dropped, not left for a later server of this process.
void DrainSignals() {
  unsigned char buf[64];
  while (g_signal_pipe[0] >= 0 && ::read(g_signal_pipe[0], buf, sizeof buf) > 0) {
  }
}

std::string ErrorList(const std::vector<std::string>& errors) { return fmt::format("[{}]", fmt::join(errors, " ")); }

}  // namespace

Status CaptureSignals() {
  static const Status result = []() -> Status {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
      return Failf("failed to create signal pipe: {}", ErrnoText(errno));
    g_signal_write_fd.store(g_signal_pipe[1]);
    struct sigaction sa {};
    sa.sa_handler = ForwardSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
    return Ok();
  }();
  return result;
}

std::string TlsVersionName(int version) {
  switch (version) {
    case 0x0301:
      return "1.0";
    case 0x0302:
      return "1.1";
    case 0x0303:
      return "1.2";
    case 0x0304:
      return "1.3";
    default:
      return "unknown";
  }
}

std::unique_ptr<Server> NewServer(ServerOptions options) {
  if (auto st = CaptureSignals(); !st) Fatal("{}", st.error());
  std::unique_ptr<Server> s(new Server());
  s->options_ = std::move(options);
  s->config_ = std::make_unique<Config>();
  if (auto st = s->config_->Load(); !st) Fatal("Failed to load config: {}", st.error());
  ConfigData cfg = s->config_->Snapshot();

  std::string cache_dir = s->options_.cache_dir.empty() ? JoinPath({cfg.dataDir, "cache"}) : s->options_.cache_dir;
  s->cache_ = store::NewCache(16, 104857600, cache_dir);

  if (auto st = s->config_->EnsureRuntimeDirs(); !st) Fatal("Failed to create runtime directories: {}", st.error());

  if (!s->options_.skip_handover) {
    if (auto pid = FindPidListeningOnPort(cfg.api.port); pid && *pid != ::getpid()) {
      if (IsSameExecutable(*pid)) {
        LogInfo("Detected another instance (PID: {}) on port {}. Signaling for handoff...", *pid, cfg.api.port);
        // Its sockets first, while it still accepts: they never close, so no
        // connection is refused during the switch.
        auto taken = TakeOverSockets(HandoverSocketPath(cfg.dataDir), *pid, SocketRegistry::Process());
        if (taken)
          LogInfo("Took over {} listening sockets from PID {}", *taken, *pid);
        else
          LogWarn("Listening sockets not taken over from PID {}: {} (binding new ones)", *pid, taken.error());
        s->handover_from_ = *pid;
        if (auto st = SignalProcess(*pid, SIGUSR1); !st)
          LogError("Failed to send switch signal (USR1) to sibling process: {}", st.error());
      } else {
        LogWarn("Process {} listening on API port {} is not this program; leaving it alone", *pid, cfg.api.port);
      }
    }
  }

  if (auto st = s->OpenDb(); !st) Fatal("Failed to initialize Pebble: {}", st.error());
  s->InitMesh();
  return s;
}

Server::~Server() {
  EndHandoverService();
  // Never stopped: its listening sockets go with it (a stop has closed them already).
  bool serving = api_tcp_server_ || api_socket_server_;
  if (api_tcp_server_) (void)api_tcp_server_->Shutdown(Duration::zero());
  if (api_socket_server_) (void)api_socket_server_->Shutdown(Duration::zero());
  if (serving) SocketRegistry::Process().CloseAll();
  if (mesh_ && hole_punching_) mesh_->StopHolePunching();
  if (auto c = cluster_.exchange(nullptr)) (void)c->Shutdown();
  if (auto db = std::atomic_load(&db_)) (void)db->Close();
}

Status Server::OpenDb() {
  ConfigData cfg = config_->Snapshot();
  store::DatabaseOptions o;
  o.path = config_->GetDbPath();
  o.server_id = cfg.id;
  o.sync_writes = cfg.dbSyncWrites;
  if (handover_from_ != 0) o.open_poll_interval = kHandoverDbPollInterval;
  auto db = store::OpenDatabase(std::move(o));
  if (!db) return std::unexpected(db.error());
  std::atomic_store(&db_, std::shared_ptr<store::Database>(std::move(*db)));
  return Ok();
}

void Server::InitMesh() {
  ConfigData cfg = config_->Snapshot();
  int port = cfg.wireGuardPort > 0 ? cfg.wireGuardPort : kDefaultWireGuardPort;
  mesh::MeshManager::Options mo;
  Config* c = config_.get();
  mo.onSectionSaved = [c](const WireGuardConfig& record) { c->SetWireGuard(record); };
  mesh_ = mesh::NewMeshManager(ConfigFilePath(), port, cfg.wireGuardIPv4, cfg.wireGuardIPv6, std::move(mo));
  if (auto st = mesh_->Initialize(cfg.id); !st)
    LogWarn("Failed to initialize WireGuard: {} (continuing without VPN)", st.error());
}

Server& Server::Use(std::shared_ptr<Plugin> plugin) {
  if (!plugin) return *this;
  LogInfo("Adding plugin: {}", plugin->Name());
  plugins_.push_back(std::move(plugin));
  return *this;
}

Result<std::shared_ptr<ServerCluster>> Server::MakeCluster() {
  if (options_.make_cluster) return options_.make_cluster(*this);
  return NewGossipCluster(*this);
}

void Server::SetCluster(std::shared_ptr<ServerCluster> c) {
  auto sink = c ? c->ChangeSink() : nullptr;
  cluster_.store(std::move(c));
  if (auto db = this->db()) db->SetCluster(std::move(sink));
}

void Server::StartCluster() {
  auto made = MakeCluster();
  if (!made) {
    LogError("Failed to initialize cluster: {} (continuing in single-node mode)", made.error());
    health_.SetState(kStateHealthy);
    return;
  }
  std::shared_ptr<ServerCluster> c = *made;
  SetCluster(c);
  ConfigData cfg = config_->Snapshot();
  LogInfo("Cluster initialized: {} ({}:{})", cfg.cluster.name, cfg.cluster.host, cfg.cluster.port);
  health_.SetState(kStateHealthy);
  if (mesh_) {
    auto members = c->MeshMembers();
    if (auto st = mesh::InitWireGuardPeers(mesh_.get(), &members, cfg.id); !st)
      LogWarn("Failed to initialize WireGuard network: {}", st.error());
    mesh_->StartHolePunching(kHolePunchInterval);
    hole_punching_ = true;
  }
  LogDebug("Sending Db pull on startup");
  c->RequestDataFromMembers();
}

void Server::InstallDbCallbacks() {
  auto db = this->db();
  if (!db) return;
  db->SetYieldCallbacks(
      [this] {
        // Runs while the database is being handed over: drop the member list at
        // once (no leave); the database's sink keeps the dead object until the
        // reacquire replaces it.
        if (auto c = cluster_.exchange(nullptr)) {
          if (auto st = c->Shutdown(); !st) LogWarn("Failed to shutdown cluster during DB yield: {}", st.error());
        }
      },
      [this] {
        auto made = MakeCluster();
        if (!made) {
          LogError("Failed to reinitialize cluster after DB reacquire: {}", made.error());
          return;
        }
        SetCluster(*made);
        LogInfo("Cluster reinitialized after DB reacquire");
      });
}

Status Server::StartServing() {
  // Whatever takes sockets from the process registry takes them from here on;
  // what nobody takes again is closed once the start is done.
  auto& sockets = SocketRegistry::Process();
  sockets.BeginGeneration();
  if (auto st = config_->Save(); !st) LogWarn("Failed to save config: {}", st.error());

  mesh::HostAddresses host;
  host.ipv4Addresses = ipv4_;
  host.ipv6Addresses = ipv6_;
  mesh::DiscoverHostIPs(host);
  ipv4_ = std::move(host.ipv4Addresses);
  ipv6_ = std::move(host.ipv6Addresses);
  local_ = std::move(host.local_addresses);

  for (const auto& p : plugins_) p->OnStart(*this);

  StartCluster();

  int http_port = config_->Read([](const ConfigData& c) { return c.proxy.httpPort; });
  // By now this process's own proxy listens there too: only another one counts.
  if (auto pid = FindPidListeningOnPort(http_port); pid && *pid != ::getpid())
    LogInfo("Detected another instance (PID: {}, Port: {}) on same port.", *pid, http_port);

  if (auto st = SetupApiTls(); !st) return WrapFail("failed to setup API TLS: ", st.error());
  if (auto st = StartApiListeners(); !st) return WrapFail("failed to start API server: ", st.error());
  for (const auto& key : sockets.CloseUnused()) LogInfo("Closed listening socket no longer in use: {}", key);
  StartHandoverService();

  (void)NotifySystemd(fmt::format("READY=1\nMAINPID={}", ::getpid()));
  InstallDbCallbacks();
  return Ok();
}

Status Server::Start() {
  // Queued since construction: a stop requested while this instance was still
  // starting (waiting for the database, say) is acted on once it serves.
  if (auto st = CaptureSignals(); !st) return st;
  Status started = StartServing();
  if (started) SignalLoop();
  // The handlers stay: a signal from here to the exit is ignored rather than
  // ending the process mid-cleanup.
  DrainSignals();
  return started;
}

void Server::EndHandoverService() {
  if (!handover_) return;
  if (handover_->handed_over()) handed_over_ = true;
  handover_.reset();
}

void Server::StartHandoverService() {
  if (handover_) return;
  std::string data_dir = config_->Read([](const ConfigData& c) { return c.dataDir; });
  auto h = HandoverService::Start(HandoverSocketPath(data_dir), SocketRegistry::Process());
  if (!h) {
    LogWarn("Hand-over socket not available: {} (a newer instance will bind its own listeners)", h.error());
    return;
  }
  handover_ = std::move(*h);
}

void Server::Raise(int signal) { ForwardSignal(signal); }

void Server::StopSequence() {
  if (auto st = GracefulStop(kSignalStopLimit); !st) {
    LogError("Server graceful shutdown failed: {}", st.error());
    LogInfo("Attempting immediate shutdown...");
    if (auto st2 = Stop(); !st2) LogError("Server forced to shutdown: {}", st2.error());
  }
}

void Server::SignalLoop() {
  // Between signals, this thread gives memory a burst left free back to the system.
  constexpr int kTrimIntervalMs = 5000;
  IdleTrimmer trimmer;
  LogDebug("Server: memory allocator {}", AllocatorName());
  while (true) {
    pollfd pfd{g_signal_pipe[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, kTrimIntervalMs);
    if (r == 0) {
      trimmer.Tick();  // it logs what it gave back
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      LogError("Signal wait failed: {}", ErrnoText(errno));
      StopSequence();
      return;
    }
    unsigned char b = 0;
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n != 1) continue;
    int sig = b;
    std::string name = SignalDescription(sig);
    if (sig == SIGHUP) {
      LogInfo("Received reload signal: {}", name);
      if (auto st = Reload(); !st) LogError("Server reload failed: {}", st.error());
      continue;
    }
    if (sig == SIGUSR1) {
      LogInfo("Received switch signal: {}", name);
    } else {
      LogInfo("Received shutdown signal: {}", name);
    }
    StopSequence();
    return;
  }
}

void Server::RemoveOwnSocket() {
  if (!socket_owned_) return;
  socket_owned_ = false;
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) LogWarn("Failed to remove socket file: {}", ErrnoText(errno));
    return;
  }
  // A newer instance may have put its own socket at the path meanwhile.
  if (st.st_dev != socket_dev_ || st.st_ino != socket_ino_) return;
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT)
    LogWarn("Failed to remove socket file: {}", ErrnoText(errno));
}

Status Server::GracefulStop(Duration limit) { return StopServing(limit, true); }

Status Server::StopServing(Duration limit, bool final_stop) {
  LogInfo("Gracefully stopping Tolvu server");
  health_.SetState(kStateDown);
  // No hand-over starts once this instance goes away; one being answered ends first.
  if (final_stop) EndHandoverService();
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto remaining = [&] {
    auto left = deadline - std::chrono::steady_clock::now();
    return left > Duration::zero() ? std::chrono::duration_cast<Duration>(left) : Duration::zero();
  };
  std::vector<std::string> errors;

  // The API drains first, so no request meets a stopped plugin or a closed database.
  if (api_tcp_server_) {
    if (auto st = api_tcp_server_->Shutdown(remaining()); !st)
      errors.push_back("API TCP server graceful shutdown error: " + st.error().message());
    api_tcp_server_.reset();
  }
  if (api_socket_server_) {
    if (auto st = api_socket_server_->Shutdown(remaining()); !st)
      errors.push_back("API socket server graceful shutdown error: " + st.error().message());
    api_socket_server_.reset();
  }
  // Nothing accepts here any more: a stop refuses new connections from now on
  // (after a hand-over the newer instance holds the same sockets and serves them).
  if (final_stop) SocketRegistry::Process().CloseAll();

  for (const auto& p : plugins_) {
    if (auto st = p->OnStop(*this); !st) errors.push_back("plugin stop error: " + st.error().message());
  }

  if (mesh_ && hole_punching_) {
    mesh_->StopHolePunching();
    hole_punching_ = false;
  }
  if (auto c = cluster_.exchange(nullptr)) {
    if (auto db = this->db()) db->SetCluster(nullptr);
    if (auto st = c->Leave(kClusterLeaveLimit); !st) errors.push_back("cluster leave error: " + st.error().message());
    (void)c->Shutdown();
  }

  if (auto db = this->db()) {
    if (!db->IsClosed()) {
      if (auto st = db->Close(); !st) errors.push_back("database close error: " + st.error().message());
    }
  }

  // The file names the socket a newer instance now serves on.
  if (final_stop && !handed_over_) RemoveOwnSocket();

  if (errors.empty()) {
    LogInfo("All servers stopped gracefully");
    return Ok();
  }
  return Failf("errors during graceful shutdown: {}", ErrorList(errors));
}

Status Server::Stop() { return StopNow(true); }

Status Server::StopNow(bool final_stop) {
  LogInfo("Immediately stopping Tolvu server");
  if (final_stop) EndHandoverService();
  std::vector<std::string> errors;
  // Requests cut short are what an immediate stop means, not a failure.
  auto cut = [](const Error& e) { return e.Is(ErrorKind::kDeadlineExceeded); };
  if (api_tcp_server_) {
    if (auto st = api_tcp_server_->Shutdown(Duration::zero()); !st && !cut(st.error()))
      errors.push_back("API TCP server immediate stop error: " + st.error().message());
    api_tcp_server_.reset();
  }
  if (api_socket_server_) {
    if (auto st = api_socket_server_->Shutdown(Duration::zero()); !st && !cut(st.error()))
      errors.push_back("API socket server immediate stop error: " + st.error().message());
    api_socket_server_.reset();
  }
  if (final_stop) {
    SocketRegistry::Process().CloseAll();
    if (!handed_over_) RemoveOwnSocket();
  }
  if (errors.empty()) {
    LogInfo("All servers stopped immediately");
    return Ok();
  }
  return Failf("errors during immediate stop: {}", ErrorList(errors));
}

Status Server::Reload() {
  LogInfo("Reloading Tolvu server...");
  if (auto st = config_->Reload(); st) {
    for (const auto& p : plugins_) p->OnConfigUpdate(*config_, *config_);
  } else {
    LogWarn("Failed to reload config from disk: {}", st.error());
  }

  // The listening sockets stay open across the restart: what arrives
  // meanwhile waits in the backlog and is served once the API is up again.
  if (auto st = StopServing(kReloadStopLimit, false); !st) {
    LogWarn("Graceful stop during reload failed, forcing stop: {}", st.error());
    if (auto st2 = StopNow(false); !st2) return WrapFail("failed to stop servers during reload: ", st2.error());
  }

  // The plugins stay registered and register their routes again on start.
  router_.Clear();
  if (auto st = OpenDb(); !st) return WrapFail("failed to restart servers during reload: ", st.error());
  if (auto st = StartServing(); !st) return WrapFail("failed to restart servers during reload: ", st.error());
  LogInfo("Server reloaded successfully");
  return Ok();
}

Result<bool> Server::SetPluginEnabled(Plugin& plugin, bool enabled) {
  std::string name = plugin.Name();
  std::lock_guard lock(plugin_switch_mu_);
  std::optional<bool> before = config_->Update([&](ConfigData& c) -> std::optional<bool> {
    bool* flag = PluginEnabledSetting(c, name);
    if (!flag) return std::nullopt;
    bool old = *flag;
    *flag = enabled;
    return old;
  });
  if (!before)
    return Fail(Error(fmt::format("plugin {} has no enabled setting to change", name), ErrorKind::kNotApplicable));
  if (auto st = config_->Save(); !st) {
    config_->Update([&](ConfigData& c) { *PluginEnabledSetting(c, name) = *before; });
    return WrapFail("failed to save config: ", st.error());
  }
  bool changed = *before != enabled;
  if (changed) {
    LogInfo("Plugin {} {} in config; restarting plugins", name, enabled ? "enabled" : "disabled");
    // The route table is read without a lock while requests run: only the
    // reload, which drains the API first, may rebuild it.
    Raise(SIGHUP);
  }
  return changed;
}

Status Server::ReloadCluster() {
  LogInfo("Reloading cluster mesh...");
  if (auto old = cluster_.exchange(nullptr)) {
    if (auto st = old->Shutdown(); !st) LogWarn("Failed to shutdown cluster during reload: {}", st.error());
  }
  auto made = MakeCluster();
  if (!made) return WrapFail("failed to re-initialize cluster: ", made.error());
  std::shared_ptr<ServerCluster> c = *made;
  SetCluster(c);
  if (mesh_) {
    auto members = c->MeshMembers();
    std::string id = config_->Read([](const ConfigData& d) { return d.id; });
    if (auto st = mesh::InitWireGuardPeers(mesh_.get(), &members, id); !st)
      LogWarn("Failed to re-initialize WireGuard network: {}", st.error());
  }
  c->RequestDataFromMembers();
  LogInfo("Cluster mesh reloaded successfully");
  return Ok();
}

}  // namespace tolvu::server
