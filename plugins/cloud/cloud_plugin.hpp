#pragma once
// The cloud plugin: links the server to the hosted control plane. Routes to
// join (with a join token), to show the link and to leave it; while the
// server is registered, a task reports it alive, keeps the control plane's
// server and region data in config.json and follows its peer changes.
// Ownership: the server owns the plugin; the routes and the task refer to the
// plugin and to the server's configuration, which outlive them. Threads: route
// handlers run on the API's worker threads, the status task on a thread of its
// own (started by OnStart, stopped and joined by OnStop); the cloud section's
// changes are serialised by one plugin lock.
//
// Test seams (environment, read at start): TOLVU_CLOUD_STATUS_INTERVAL (a
// duration such as "500ms"; default 20s) and TOLVU_CLOUD_CA_FILE (PEM roots
// trusted beside the system's for the control plane).

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.hpp"
#include "plugins/cloud/cloud_client.hpp"
#include "server/plugin.hpp"

namespace tolvu::plugins::cloud {

inline constexpr Duration kStatusInterval = std::chrono::seconds(20);

// How the peer list the control plane answers differs from the one kept.
enum class PeerChange {
  kNone,     // the same set (order and repeats do not count)
  kAdded,    // new peers, none gone: join them
  kRemoved,  // at least one peer gone: rebuild the cluster from the new list
};
PeerChange ComparePeers(const std::vector<std::string>& old_peers, const std::vector<std::string>& new_peers);

// What the status task needs of the server; the daemon's Server stands
// behind it, tests put their own in.
class CloudHost {
 public:
  virtual ~CloudHost() = default;
  virtual Config& config() = 0;
  virtual bool HasCluster() = 0;
  // Members contacted.
  virtual Result<int> JoinCluster(const std::vector<std::string>& peers) = 0;
  virtual Status ReloadCluster() = 0;
};

// True when the caller may join: the local socket, or a master token.
bool MayJoinCloud(api::ApiContext& ctx);

class CloudPlugin : public server::BasePlugin {
 public:
  CloudPlugin() = default;
  ~CloudPlugin() override;

  std::string Name() override { return "cloud"; }
  void OnStart(server::Server& server) override;
  Status OnStop(server::Server& server) override;

  // One status report: send, keep the answer, follow peer changes.
  void UpdateCloudStatus(CloudHost& host, const CloudClient& client);

  void HandleCloudStatus(api::ApiContext& ctx, Config& config);
  void HandleCloudJoin(api::ApiContext& ctx, Config& config);
  void HandleCloudLeave(api::ApiContext& ctx, Config& config);

  // Client options for calls to the control plane (timeout, trusted roots).
  CloudClientOptions ClientOptions(std::stop_token stop = {}) const;

 private:
  void StopTask();
  void StatusLoop(std::stop_token stop, std::shared_ptr<CloudHost> host, CloudClient client);

  // Held over each change of the cloud section together with its save, so a
  // status update, a join and a leave never interleave.
  std::mutex config_mu_;
  Duration interval_ = kStatusInterval;
  std::string ca_file_;

  std::mutex wait_mu_;
  std::condition_variable_any wake_;
  std::jthread task_;
};

void RegisterCloudRoutes(server::Server& server, CloudPlugin& plugin);

}  // namespace tolvu::plugins::cloud
