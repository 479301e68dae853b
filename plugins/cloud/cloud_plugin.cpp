#include "plugins/cloud/cloud_plugin.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "api/api_context.hpp"
#include "cluster/cluster.hpp"
#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "models/api_token.hpp"
#include "models/request_validators.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::cloud {
namespace {

class ServerHost final : public CloudHost {
 public:
  explicit ServerHost(server::Server& s) : s_(s) {}
  Config& config() override { return s_.config(); }
  bool HasCluster() override { return s_.Cluster() != nullptr; }
  Result<int> JoinCluster(const std::vector<std::string>& peers) override {
    auto c = s_.Cluster();
    auto gossip = c ? c->Gossip() : nullptr;
    if (!gossip) return Fail("cluster not initialized");
    return gossip->Join(peers);
  }
  Status ReloadCluster() override { return s_.ReloadCluster(); }

 private:
  server::Server& s_;
};

// "Registered": the status task has something to report.
bool Registered(const CloudConfig& c) { return !c.apiUrl.empty() && !c.serverJoinToken.empty() && !c.serverId.empty(); }

void CopyServer(CloudConfig& c, const CloudServer& s) {
  c.serverId = s.id;
  c.serverName = s.name;
  c.serverDomain = s.domain;
  c.serverPeers = s.peers;
  c.serverCreatedAt = s.createdAt;
  c.serverUpdatedAt = s.updatedAt;
  c.serverSeenAt = s.seenAt;
  c.serverDeletedAt = s.deletedAt;
  c.regionId = s.region.id;
  c.regionName = s.region.name;
  c.regionDomain = s.region.domain;
}

Json PeersJson(const std::vector<std::string>& peers) {
  Json list = Json::array();
  for (const auto& p : peers) list.push_back(p);
  return list;
}

void Answer(api::ApiContext& ctx, int status, const Json& body) {
  auto& res = ctx.response();
  res.status = status;
  if (auto st = res.WriteJson(body); !st) ctx.Error("failed to write response: " + st.error().message(), 500);
}

void AnswerError(api::ApiContext& ctx, const std::string& text) {
  Json j = Json::object();
  j["error"] = text;
  Answer(ctx, 500, j);
}

// An absolute https URL with a host; nothing else may carry the tokens.
bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  if (!StartsWithIgnoreCase(url, kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest[0] == '/' || rest[0] == ':' || rest[0] == '?' || rest[0] == '#') return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

Duration IntervalFromEnv() {
  const char* text = std::getenv("TOLVU_CLOUD_STATUS_INTERVAL");
  if (!text || !*text) return kStatusInterval;
  auto d = ParseDuration(text);
  if (!d || *d <= Duration::zero()) {
    LogWarn("Ignoring TOLVU_CLOUD_STATUS_INTERVAL \"{}\": not a positive duration", text);
    return kStatusInterval;
  }
  return *d;
}

}  // namespace

PeerChange ComparePeers(const std::vector<std::string>& old_peers, const std::vector<std::string>& new_peers) {
  std::set<std::string> before(old_peers.begin(), old_peers.end());
  std::set<std::string> after(new_peers.begin(), new_peers.end());
  bool removed = std::any_of(before.begin(), before.end(), [&](const auto& p) { return !after.count(p); });
  if (removed) return PeerChange::kRemoved;
  bool added = std::any_of(after.begin(), after.end(), [&](const auto& p) { return !before.count(p); });
  return added ? PeerChange::kAdded : PeerChange::kNone;
}

bool MayJoinCloud(api::ApiContext& ctx) {
  if (ctx.request_ptr() && ctx.request().connection_kind == "socket") return true;
  const auto* t = std::any_cast<models::ApiToken>(&ctx.auth.token);
  return t && t->type == models::kTokenTypeMaster;
}

CloudPlugin::~CloudPlugin() { StopTask(); }

CloudClientOptions CloudPlugin::ClientOptions(std::stop_token stop) const {
  CloudClientOptions o;
  o.timeout = std::chrono::seconds(10);
  o.ca_file = ca_file_;
  o.stop = std::move(stop);
  return o;
}

void CloudPlugin::OnStart(server::Server& server) {
  auto cfg = server.config().Read([](const ConfigData& d) { return std::pair{d.cloud, d.api.masterToken}; });
  if (!cfg.first.enabled) {
    LogDebug("Cloud plugin is disabled in config");
    return;
  }
  interval_ = IntervalFromEnv();
  const char* ca = std::getenv("TOLVU_CLOUD_CA_FILE");
  ca_file_ = ca ? ca : "";
  RegisterCloudRoutes(server, *this);
  if (!Registered(cfg.first)) return;

  // A start after a stop (reload) runs a fresh task.
  StopTask();
  auto host = std::make_shared<ServerHost>(server);
  std::string base = cfg.first.apiUrl;
  std::string token = cfg.second;
  std::string id = cfg.first.serverId;
  // The first check runs on the task, so an unreachable control plane does
  // not hold up the daemon's start for the client's timeout.
  task_ = std::jthread([this, host, base, token, id](std::stop_token stop) {
    CloudClient client(base, token, ClientOptions(stop));
    if (!client.CheckConnection(id)) {
      LogDebug("Cloud API unavailable or server not registered");
      return;
    }
    LogInfo("Successfully connected to Molvex Cloud");
    StatusLoop(stop, host, std::move(client));
  });
}

Status CloudPlugin::OnStop(server::Server&) {
  StopTask();
  return Ok();
}

void CloudPlugin::StopTask() {
  if (!task_.joinable()) return;
  task_.request_stop();
  { std::lock_guard l(wait_mu_); }
  wake_.notify_all();
  task_.join();
  task_ = std::jthread();
}

void CloudPlugin::StatusLoop(std::stop_token stop, std::shared_ptr<CloudHost> host, CloudClient client) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!stop.stop_requested()) {
    {
      std::unique_lock l(wait_mu_);
      (void)wake_.wait_until(l, stop, next, [] { return false; });  // woken by time or by the stop
    }
    if (stop.stop_requested()) break;
    next += interval_;
    // A slow tick skips the beats it missed instead of firing them at once.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval_;
    UpdateCloudStatus(*host, client);
  }
}

void CloudPlugin::UpdateCloudStatus(CloudHost& host, const CloudClient& client) {
  Config& config = host.config();
  auto [id, url] = config.Read([](const ConfigData& d) { return std::pair{d.cloud.serverId, d.cloud.apiUrl}; });
  if (id.empty()) return;
  // After a leave and a join elsewhere, this task's client still points at the
  // old control plane: its answers must not become the new registration.
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url != client.base_url()) {
    LogDebug("Cloud API URL changed since the status task started; skipping the update");
    return;
  }
  LogDebug("Periodically updating cloud server status...");
  auto answer = client.UpdateServer(id);
  if (!answer) {
    LogWarn("Failed to periodically update cloud status: {}", answer.error());
    return;
  }

  std::vector<std::string> old_peers;
  {
    std::lock_guard l(config_mu_);
    // A leave (or another join) while the report was on its way wins: its
    // registration is not overwritten by an answer about the old one.
    bool same = config.Update([&](ConfigData& d) {
      if (d.cloud.serverId != id || d.cloud.apiUrl.empty() || d.cloud.serverJoinToken.empty()) return false;
      old_peers = d.cloud.serverPeers;
      CopyServer(d.cloud, *answer);
      return true;
    });
    if (!same) {
      LogDebug("Cloud registration changed during the status update; answer dropped");
      return;
    }
    if (auto st = config.Save(); !st) LogWarn("Failed to save config with updated cloud credentials: {}", st.error());
  }

  PeerChange change = ComparePeers(old_peers, answer->peers);
  if (change != PeerChange::kNone && host.HasCluster()) {
    if (change == PeerChange::kRemoved) {
      LogInfo("Cloud server peers removed, reloading cluster mesh...");
      if (auto st = host.ReloadCluster(); !st) LogWarn("Failed to reload cluster mesh: {}", st.error());
    } else {
      LogInfo("New cloud server peers added, joining...");
      auto n = host.JoinCluster(answer->peers);
      if (!n) {
        LogWarn("Failed to join updated cloud server peers: {}", n.error());
      } else if (*n > 0) {
        LogInfo("Joined {} new cloud server peers", *n);
      }
    }
  }
  LogDebug("Successfully updated cloud status");
}

void CloudPlugin::HandleCloudStatus(api::ApiContext& ctx, Config& config) {
  Json j = config.Read([](const ConfigData& d) {
    const CloudConfig& c = d.cloud;
    Json out = Json::object();
    out["connected"] = !c.apiUrl.empty() && !c.serverJoinToken.empty();
    out["apiUrl"] = c.apiUrl;
    out["serverId"] = c.serverId;
    out["serverName"] = c.serverName;
    out["serverDomain"] = c.serverDomain;
    out["serverPeers"] = PeersJson(c.serverPeers);
    out["regionId"] = c.regionId;
    out["regionName"] = c.regionName;
    out["regionDomain"] = c.regionDomain;
    return out;
  });
  Answer(ctx, 200, j);
}

void CloudPlugin::HandleCloudJoin(api::ApiContext& ctx, Config& config) {
  if (!MayJoinCloud(ctx)) {
    ctx.Error("Forbidden: joining the cloud needs the master token or the local socket", 403);
    return;
  }
  auto body = models::CloudJoinValidator().ValidateRequest(ctx.request());
  if (!body) {
    ctx.Error(body.error().message(), 400);
    return;
  }
  std::string api_url = (*body)["apiUrl"].get<std::string>();
  std::string join_token = (*body)["joinToken"].get<std::string>();
  if (!IsHttpsUrl(api_url)) {
    ctx.Error("apiUrl must be an https URL", 400);
    return;
  }

  ConfigData now = config.Snapshot();
  CloudClient client(api_url, now.api.masterToken, ClientOptions());
  CloudJoinRequest req{
      .joinToken = join_token,
      .apiHost = now.api.host,
      .apiPort = std::to_string(now.api.port),
      .apiToken = now.api.masterToken,
      .clusterHost = now.cluster.host,
      .clusterPort = std::to_string(now.cluster.port),
      .clusterToken = now.cluster.token,
  };
  auto joined = client.Join(req);
  if (!joined) {
    AnswerError(ctx, joined.error().message());
    return;
  }
  // The node's id comes from this answer: without one nothing is changed.
  if (joined->id.empty()) {
    AnswerError(ctx, "cloud API join failed: the answer has no server id");
    return;
  }

  CloudConfig saved;
  {
    std::lock_guard l(config_mu_);
    saved = config.Update([&](ConfigData& d) {
      d.id = joined->id;
      d.name = joined->name;
      d.domain = joined->domain;
      d.cloud.apiUrl = client.base_url();
      d.cloud.serverJoinToken = join_token;
      CopyServer(d.cloud, *joined);
      return d.cloud;
    });
    if (auto st = config.Save(); !st) LogWarn("Failed to save config with cloud credentials: {}", st.error());
  }
  LogInfo("Successfully joined cloud");
  LogInfo("Cloud API URL: {}", saved.apiUrl);
  Json out = Json::object();
  out["apiUrl"] = saved.apiUrl;
  out["serverId"] = saved.serverId;
  out["serverName"] = saved.serverName;
  out["serverDomain"] = saved.serverDomain;
  out["serverPeers"] = PeersJson(saved.serverPeers);
  out["regionId"] = saved.regionId;
  out["regionName"] = saved.regionName;
  out["regionDomain"] = saved.regionDomain;
  Answer(ctx, 200, out);
}

void CloudPlugin::HandleCloudLeave(api::ApiContext& ctx, Config& config) {
  auto now = config.Read([](const ConfigData& d) { return std::pair{d.cloud, d.api.masterToken}; });
  if (!Registered(now.first)) {
    ctx.Error("not connected to cloud cluster", 400);
    return;
  }
  CloudClient client(now.first.apiUrl, now.second, ClientOptions());
  if (auto st = client.Leave(now.first.serverId); !st) LogWarn("Failed to notify cloud API of leave: {}", st.error());

  std::lock_guard l(config_mu_);
  config.Update([](ConfigData& d) {
    CloudConfig& c = d.cloud;
    c.apiUrl.clear();
    c.serverJoinToken.clear();
    c.serverId.clear();
    c.serverName.clear();
    c.serverDomain.clear();
    c.regionId.clear();
    c.regionName.clear();
    c.regionDomain.clear();
    c.serverPeers.clear();
    c.serverCreatedAt.reset();
    c.serverUpdatedAt.reset();
    c.serverSeenAt.reset();
    c.serverDeletedAt.reset();
  });
  if (auto st = config.Save(); !st) {
    AnswerError(ctx, "failed to save config: " + st.error().message());
    return;
  }
  LogInfo("Successfully left cloud");
  Json out = Json::object();
  out["status"] = "success";
  Answer(ctx, 200, out);
}

void RegisterCloudRoutes(server::Server& server, CloudPlugin& plugin) {
  auto& r = server.router();
  Config* config = &server.config();
  auto doc = [](std::string summary, std::string description) {
    api::RouteDoc d;
    d.documented = true;
    d.summary = std::move(summary);
    d.description = std::move(description);
    d.tag = "Cloud";
    d.tag_description = "Joining and managing membership in a Molvex Cloud cluster";
    d.bearer = true;
    return d;
  };

  api::RouteDoc status = doc("Get cloud cluster status",
                             "Returns information about the server's cloud cluster connection and configuration");
  status.responses[200] = {.description = "The cloud link's state"};
  r.Get("/v2/cloud/status", [&plugin, config](api::ApiContext& ctx) {
     plugin.HandleCloudStatus(ctx, *config);
   }).Doc(status);

  api::RouteDoc join = doc("Join cloud cluster", "Joins a cloud cluster by contacting the cloud API");
  join.body = api::RequestBodyDoc{
      .description = "Where the control plane is and the join token it issued",
      .fields = {{"apiUrl", {.type = "string", .description = "The control plane's https base URL", .required = true}},
                 {"joinToken", {.type = "string", .description = "The join token", .required = true}}},
  };
  join.responses[200] = {.description = "Joined; the server and region the control plane assigned"};
  join.responses[400] = {.description = "Invalid body or URL", .schema = "ErrorResponse"};
  join.responses[403] = {.description = "Neither the master token nor the local socket", .schema = "ErrorResponse"};
  join.responses[500] = {.description = "The control plane refused or could not be reached"};
  r.Post("/v2/cloud/join", [&plugin, config](api::ApiContext& ctx) { plugin.HandleCloudJoin(ctx, *config); }).Doc(join);

  api::RouteDoc leave = doc("Leave cloud cluster", "Leaves the cloud cluster by clearing cloud credentials");
  leave.responses[200] = {.description = "Left"};
  leave.responses[400] = {.description = "Not connected", .schema = "ErrorResponse"};
  leave.responses[500] = {.description = "The configuration could not be saved"};
  r.Post("/v2/cloud/leave", [&plugin, config](api::ApiContext& ctx) {
     plugin.HandleCloudLeave(ctx, *config);
   }).Doc(leave);
}

}  // namespace tolvu::plugins::cloud
