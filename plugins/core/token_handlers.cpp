#include <fmt/format.h>

#include "api/api_context.hpp"
#include "api/time_layouts.hpp"
#include "foundation/log.hpp"
#include "models/api_token.hpp"
#include "models/repository.hpp"
#include "models/request_validators.hpp"
#include "plugins/core/core_internal.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"
#include "store/database.hpp"

namespace tolvu::plugins::core {

namespace {

constexpr std::string_view kTokenPrefix = "/api-tokens/";

// The date-time layouts of request bodies, in their order; the two without
// an offset are read as UTC.
std::optional<Time> ReadExpiry(std::string_view text) {
  if (auto t = Time::ParseRfc3339(text)) return *t;
  if (auto t = api::ParseDateTimeNoZone(text, 'T', api::ZoneRule::Utc)) return t;
  return api::ParseDateTimeNoZone(text, ' ', api::ZoneRule::Utc);
}

std::string StringField(const Json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The record as clients see it: the stored digest never leaves the daemon;
// the secret appears only in the creation answer, as "id-secret".
Json Presented(const models::ApiToken& t, const std::string& shown_token) {
  models::ApiToken copy = t;
  copy.token = shown_token;
  return copy.ToJson();
}

// Whether a stored token already has the type "master"; an error when the
// tokens cannot be listed (the caller refuses rather than guess).
Result<bool> StoredMasterExists(store::Database& db) {
  models::Repository<models::ApiToken> repo(db);
  auto all = repo.List(kTokenPrefix);
  if (!all) return std::unexpected(all.error());
  for (const auto& t : *all)
    if (t.type == models::kTokenTypeMaster) return true;
  return false;
}

// Answers the refusal and returns false when a new master token may not arise.
bool MasterMayArise(api::ApiContext& ctx, store::Database& db) {
  if (!IsMasterCaller(ctx)) {
    ctx.Error("Forbidden: only a master token or the local socket may grant the master type", 403);
    return false;
  }
  auto exists = StoredMasterExists(db);
  if (!exists) {
    LogError("Core: failed to list API tokens for the master check: {}", exists.error());
    ctx.Error(fmt::format("Failed to check for a master token: {}", exists.error()), 500);
    return false;
  }
  if (*exists) {
    ctx.Error("a master token already exists", 409);
    return false;
  }
  return true;
}

}  // namespace

void CorePlugin::HandleCreateApiToken(api::ApiContext& ctx) {
  auto body = models::ApiTokenCreateValidator().ValidateRequest(ctx.request());
  if (!body) return ctx.Error(body.error().message(), 400);
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  std::string type = StringField(*body, "type");
  if (type == models::kTokenTypeMaster && !MasterMayArise(ctx, *db)) return;
  auto token = models::NewApiToken(StringField(*body, "name"), type);
  if (std::string at = StringField(*body, "expiresAt"); !at.empty()) {
    auto t = ReadExpiry(at);
    if (!t) return ctx.Error("expiresAt must be a valid datetime (RFC3339 format)", 400);
    token.expiresAt = *t;
  }
  models::Repository<models::ApiToken> repo(*db);
  if (auto st = repo.Create(token); !st) return ctx.Error(fmt::format("Failed to create token: {}", st.error()));
  (void)ctx.response().WriteJson(Presented(token, token.GetFormattedToken()));
}

void CorePlugin::HandleListApiTokens(api::ApiContext& ctx) {
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  models::Repository<models::ApiToken> repo(*db);
  auto all = repo.List(kTokenPrefix);
  if (!all) return ctx.Error(fmt::format("Failed to list tokens: {}", all.error()));
  Json out = Json::array();
  for (const auto& t : *all) out.push_back(Presented(t, ""));
  (void)ctx.response().WriteJson(out);
}

void CorePlugin::HandleGetApiToken(api::ApiContext& ctx) {
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  models::Repository<models::ApiToken> repo(*db);
  auto t = repo.Get(std::string(kTokenPrefix) + ctx.Param("Id"));
  if (!t) return ctx.Error("Token not found", 404);
  (void)ctx.response().WriteJson(Presented(*t, ""));
}

void CorePlugin::HandleUpdateApiToken(api::ApiContext& ctx) {
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  models::Repository<models::ApiToken> repo(*db);
  auto t = repo.Get(std::string(kTokenPrefix) + ctx.Param("Id"));
  if (!t) return ctx.Error("Token not found", 404);
  auto body = models::ApiTokenUpdateValidator().ValidateRequest(ctx.request());
  if (!body) return ctx.Error(body.error().message(), 400);

  std::optional<Time> expiry;
  if (std::string at = StringField(*body, "expiresAt"); !at.empty()) {
    expiry = ReadExpiry(at);
    if (!expiry) return ctx.Error("expiresAt must be a valid datetime (RFC3339 format)", 400);
  }
  std::string type = StringField(*body, "type");
  if (type == models::kTokenTypeMaster && t->type != models::kTokenTypeMaster && !MasterMayArise(ctx, *db)) return;

  if (std::string name = StringField(*body, "name"); !name.empty()) t->name = name;
  if (!type.empty()) t->type = type;
  if (expiry) t->expiresAt = *expiry;
  t->updatedAt = Time::Now();
  if (auto st = repo.Update(*t); !st) return ctx.Error(fmt::format("Failed to update token: {}", st.error()));
  (void)ctx.response().WriteJson(Presented(*t, ""));
}

void CorePlugin::HandleDeleteApiToken(api::ApiContext& ctx) {
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  models::Repository<models::ApiToken> repo(*db);
  if (auto st = repo.Delete(std::string(kTokenPrefix) + ctx.Param("Id")); !st)
    return ctx.Error(fmt::format("Failed to delete token: {}", st.error()));
  Json out = Json::object();
  out["status"] = "success";
  (void)ctx.response().WriteJson(out);
}

}  // namespace tolvu::plugins::core
