#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <limits>

#include "foundation/base64.hpp"
#include "foundation/time.hpp"
#include "plugins/core/core_internal.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"
#include "store/database.hpp"

namespace tolvu::plugins::core {

namespace {

constexpr int kDefaultKeysLimit = 100;
constexpr int kMaxKeysLimit = 1000;
// 9999-12-31T23:59:59Z: the last moment an expiry can be written as a time.
constexpr int64_t kLastWritableSecond = 253402300799;

// Values travel as JSON text; bytes that are not UTF-8 would not survive
// that, so they go as base64 with "encoding" saying so.
void PutValue(Json& out, const std::string& bytes) {
  if (SanitizeUtf8(bytes) == bytes) {
    out["value"] = bytes;
  } else {
    out["value"] = Base64StdEncode(bytes);
    out["encoding"] = "base64";
  }
}

std::optional<int> IntQuery(api::ApiContext& ctx, const char* name) {
  std::string v = ctx.request().GetQuery(name);
  if (v.empty()) return std::nullopt;
  size_t used = 0;
  try {
    long long n = std::stoll(v, &used, 10);
    if (used != v.size() || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return std::nullopt;
    return static_cast<int>(n);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json KeyAnswer(const std::string& key) {
  Json out = Json::object();
  out["key"] = key;
  return out;
}

void Answer(api::ApiContext& ctx, const Json& out) {
  (void)ctx.response().WriteJson(out);  // a client that has gone needs no answer
}

// The database for a master caller; otherwise the refusal is answered and null returned.
std::shared_ptr<store::Database> MasterDatabase(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return nullptr;
  return DatabaseOrError(ctx);
}

// The ":key" of a master caller's request; otherwise the refusal is answered.
std::optional<std::string> MasterKeyParam(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return std::nullopt;
  std::string key = ctx.Param("key");
  if (key.empty()) {
    ctx.Error("Key parameter is required", 400);
    return std::nullopt;
  }
  return key;
}

void AnswerStats(api::ApiContext& ctx, const std::function<void(const store::DbStats&, Json&)>& fill) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  auto st = db->GetStats();
  if (!st) return ctx.Error(fmt::format("Database error: {}", st.error()), 500);
  Json out = Json::object();
  fill(*st, out);
  Answer(ctx, out);
}

}  // namespace

void ErrorObject(api::ApiContext& ctx, int status, std::string_view message) {
  auto& res = ctx.response();
  res.status = status;
  Json out = Json::object();
  out["error"] = message;
  (void)res.WriteJson(out);
  res.End();
}

std::shared_ptr<store::Database> DatabaseOrError(api::ApiContext& ctx) {
  auto db = ctx.server ? ctx.server->db() : nullptr;
  if (!db) ctx.Error("Database error: database is not available", 500);
  return db;
}

bool RequireMaster(api::ApiContext& ctx) {
  if (IsMasterCaller(ctx)) return true;
  ctx.Error("Forbidden: the database routes need a master token or the local socket", 403);
  return false;
}

void CorePlugin::HandleListDbKeys(api::ApiContext& ctx) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  std::string pattern = ctx.request().GetQuery("prefix");
  if (pattern.empty() || pattern == "/") pattern = "/**";
  auto limit = IntQuery(ctx, "limit");
  int lim = limit && *limit >= 1 && *limit <= kMaxKeysLimit ? *limit : kDefaultKeysLimit;
  auto offset = IntQuery(ctx, "offset");
  int off = offset && *offset > 0 ? *offset : 0;
  auto keys = db->Keys(pattern, lim, off);
  if (!keys) return ctx.Error(fmt::format("Database error: {}", keys.error()), 500);
  auto total = db->Count(pattern);
  Json out = Json::object();
  out["keys"] = *keys;
  out["total"] = total ? *total : static_cast<int64_t>(keys->size()) + off;
  out["limit"] = lim;
  out["offset"] = off;
  Answer(ctx, out);
}

void CorePlugin::HandleDbStatus(api::ApiContext& ctx) {
  AnswerStats(ctx, [](const store::DbStats& st, Json& out) {
    out["levels"] = st.levels;
    out["total_size"] = st.total_size;
    out["blob_size"] = st.blob_size;
    out["memtable_size"] = st.memtable_size;
    out["estimated_keys"] = st.estimated_keys;
  });
}

void CorePlugin::HandleDbSize(api::ApiContext& ctx) {
  // The table files are the tree; values kept apart from it are the blob files.
  AnswerStats(ctx, [](const store::DbStats& st, Json& out) {
    out["lsm_size_bytes"] = st.total_size;
    out["vlog_size_bytes"] = st.blob_size;
    out["total_size_mb"] = static_cast<double>(st.total_size + st.blob_size) / (1024.0 * 1024.0);
  });
}

void CorePlugin::HandleGetDbValue(api::ApiContext& ctx) {
  auto key_param = MasterKeyParam(ctx);
  if (!key_param) return;
  const std::string& key = *key_param;
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  auto v = db->Get(key);
  if (!v) return ctx.Error(fmt::format("Database error: {}", v.error()), 500);
  if (!*v) return ctx.Error("Key not found", 404);
  Json out = KeyAnswer(key);
  PutValue(out, **v);
  Answer(ctx, out);
}

void CorePlugin::HandlePutDbValue(api::ApiContext& ctx) {
  auto key_param = MasterKeyParam(ctx);
  if (!key_param) return;
  const std::string& key = *key_param;
  auto body = ctx.request().Body(kBodyLimit);
  if (!body) return ctx.Error(fmt::format("Failed to read request body: {}", body.error()), 400);
  if (body->empty()) return ctx.Error("Request body is required", 400);
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  if (auto st = db->SetWithTTL(key, *body, 0); !st) return ctx.Error(fmt::format("Database error: {}", st.error()));
  Json out = KeyAnswer(key);
  out["status"] = "stored";
  Answer(ctx, out);
}

void CorePlugin::HandleDeleteDbValue(api::ApiContext& ctx) {
  auto key_param = MasterKeyParam(ctx);
  if (!key_param) return;
  const std::string& key = *key_param;
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  if (auto st = db->Delete(key); !st) return ctx.Error(fmt::format("Database error: {}", st.error()));
  Json out = KeyAnswer(key);
  out["status"] = "deleted";
  Answer(ctx, out);
}

void CorePlugin::HandleDbKeyExists(api::ApiContext& ctx) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  std::string key = ctx.Param("key");
  auto v = db->Get(key);
  if (!v) return ErrorObject(ctx, 500, fmt::format("failed to check key: {}", v.error()));
  Json out = KeyAnswer(key);
  out["exists"] = v->has_value();
  Answer(ctx, out);
}

void CorePlugin::HandleDbKeyTtl(api::ApiContext& ctx) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  std::string key = ctx.Param("key");
  auto ttl = db->GetTTL(key);
  if (!ttl) return ErrorObject(ctx, 500, fmt::format("failed to get TTL: {}", ttl.error()));
  // A tombstone carries no expiry, which the engine reports as 0; a deleted
  // key has no time to live.
  if (*ttl == 0) {
    auto live = db->Exists(key);
    if (!live) return ErrorObject(ctx, 500, fmt::format("failed to get TTL: {}", live.error()));
    if (!*live) *ttl = -1;
  }
  Json out = KeyAnswer(key);
  out["ttl"] = *ttl;
  out["status"] = *ttl < 0 ? "not_found_or_expired" : *ttl == 0 ? "never_expires" : "expires";
  Answer(ctx, out);
}

void CorePlugin::HandleGetDbKey(api::ApiContext& ctx) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  std::string key = ctx.Param("key");
  auto v = db->Get(key);
  if (!v) return ErrorObject(ctx, 500, fmt::format("failed to get key: {}", v.error()));
  if (!*v) return ErrorObject(ctx, 404, "key not found");
  Json out = KeyAnswer(key);
  PutValue(out, **v);
  if (auto ttl = db->GetTTL(key)) {
    if (*ttl > 0)
      out["ttl"] = *ttl;
    else if (*ttl == 0)
      out["expires"] = "never";
  }
  Answer(ctx, out);
}

void CorePlugin::HandleSetDbKey(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return;
  auto body = ctx.request().Body(kBodyLimit);
  if (!body) return ctx.Error("failed to read request body", 400);
  auto parsed = JsonParse(*body);
  if (!parsed || !parsed->is_object()) return ctx.Error("invalid JSON request", 400);
  auto value = parsed->find("value");
  if (value == parsed->end() || !value->is_string()) return ErrorObject(ctx, 400, "value required");
  std::string bytes = value->get<std::string>();
  if (auto enc = parsed->find("encoding"); enc != parsed->end() && enc->is_string() && *enc == "base64") {
    auto decoded = Base64StdDecode(bytes);
    if (!decoded) return ErrorObject(ctx, 400, "value is not valid base64");
    bytes = std::move(*decoded);
  }
  int64_t ttl = 0;
  auto ttl_field = parsed->find("ttl");
  bool has_ttl = ttl_field != parsed->end() && ttl_field->is_number() && ttl_field->get<double>() > 0;
  if (has_ttl) {
    double secs = std::trunc(ttl_field->get<double>());
    if (secs > static_cast<double>(kLastWritableSecond - Time::Now().Unix()))
      return ErrorObject(ctx, 400, "ttl is too large: the expiry must fall before the year 10000");
    ttl = static_cast<int64_t>(secs);
  }
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  std::string key = ctx.Param("key");
  if (auto st = db->SetWithTTL(key, bytes, ttl); !st)
    return ErrorObject(ctx, 500, fmt::format("failed to set key: {}", st.error()));
  Json out = Json::object();
  out["status"] = "success";
  out["key"] = key;
  if (has_ttl) out["ttl"] = *ttl_field;
  Answer(ctx, out);
}

void CorePlugin::HandleDeleteDbKey(api::ApiContext& ctx) {
  auto db = MasterDatabase(ctx);
  if (!db) return;
  std::string key = ctx.Param("key");
  if (auto st = db->Delete(key); !st) return ErrorObject(ctx, 500, fmt::format("failed to delete key: {}", st.error()));
  Json out = Json::object();
  out["status"] = "success";
  out["key"] = key;
  Answer(ctx, out);
}

}  // namespace tolvu::plugins::core
