/*
 * Answers for the state of this server, the members of its cluster and changes to its name and
 * domain. State and patch requests must name the local server, or they get a 404. Listing works
 * without a cluster too and then gives an empty member array.
 */
#include <fmt/format.h>

#include "api/api_context.hpp"
#include "cluster/cluster.hpp"
#include "cluster/membership.hpp"
#include "foundation/log.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"

namespace tolvu::plugins::core {

namespace {
constexpr int64_t kPatchBodyLimit = 10 * 1024 * 1024;
}

void CorePlugin::HandleServerState(api::ApiContext& ctx) {
  if (!IsLocalServer(*server_, ctx.Param("serverId"))) return ctx.Error("Unknown server Id", 404);
  (void)ctx.response().WriteJson(server_->health().GetState());
}

void CorePlugin::HandleListServers(api::ApiContext& ctx) {
  auto c = server_->Cluster();
  Json out = Json::object();
  out["enabled"] = c != nullptr;
  out["members"] = Json::array();
  if (c) {
    // A cluster may have no gossip layer; then "enabled" is true and the array stays empty.
    if (auto gossip = c->Gossip()) {
      for (const auto& m : gossip->Members()) {
        Json entry = Json::object();
        entry["Id"] = m.name;
        entry["addr"] = m.addr;
        entry["port"] = m.port;
        auto meta = JsonParse(m.meta);
        // Metadata that does not parse or is not an object is shown as null, so one odd member
        // does not spoil the list.
        entry["meta"] = meta && meta->is_object() ? *meta : Json(nullptr);
        out["members"].push_back(std::move(entry));
      }
    }
  }
  (void)ctx.response().WriteJson(out);
}

void CorePlugin::HandlePatchServer(api::ApiContext& ctx) {
  if (!IsLocalServer(*server_, ctx.Param("serverId"))) return ctx.Error("Unknown server Id", 404);
  auto body = ctx.request().Body(kPatchBodyLimit);
  if (!body) return ctx.Error("Failed to read request body", 400);
  Json patch = Json::object();
  // An empty body counts as an empty patch, which changes nothing and returns the current values.
  if (!body->empty()) {
    auto parsed = JsonParse(*body);
    if (!parsed || !parsed->is_object()) return ctx.Error("Invalid request body", 400);
    patch = std::move(*parsed);
  }
  // The key alone is refused, even when its value equals the current id.
  if (patch.contains("id")) return ctx.Error("id is immutable and cannot be changed", 400);

  // Held through update, save and read-back, so patches cannot interleave and each answer shows
  // its own result.
  std::lock_guard lock(config_edit_mu_);
  server_->config().Update([&](ConfigData& c) {
    // Values that are not strings are ignored without an error.
    if (auto it = patch.find("name"); it != patch.end() && it->is_string()) c.name = it->get<std::string>();
    if (auto it = patch.find("domain"); it != patch.end() && it->is_string()) c.domain = it->get<std::string>();
  });
  if (auto st = server_->config().Save(); !st) return ctx.Error(fmt::format("Failed to save config: {}", st.error()));
  Json out = server_->config().Read([](const ConfigData& c) {
    Json j = Json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["domain"] = c.domain;
    return j;
  });
  (void)ctx.response().WriteJson(out);
}

}  // namespace tolvu::plugins::core
