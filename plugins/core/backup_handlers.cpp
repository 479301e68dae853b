#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/atomic_file.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/log.hpp"
#include "foundation/time.hpp"
#include "plugins/core/core_internal.hpp"
#include "plugins/core/core_plugin.hpp"
#include "server/server.hpp"
#include "store/backup_name.hpp"
#include "store/database.hpp"

namespace tolvu::plugins::core {

namespace fs = std::filesystem;

namespace {

// A whole file's bytes; none when it does not exist.
Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
  auto bytes = ReadWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

// Parses an optional JSON object body; false (answered) on a refusal.
bool ReadObjectBody(api::ApiContext& ctx, Json& out, bool empty_ok) {
  auto body = ctx.request().Body(kBodyLimit);
  if (!body) {
    ctx.Error("failed to read request body", 400);
    return false;
  }
  if (body->empty() && empty_ok) {
    out = Json::object();
    return true;
  }
  auto parsed = JsonParse(*body);
  if (!parsed || !parsed->is_object()) {
    ctx.Error("invalid JSON request", 400);
    return false;
  }
  out = std::move(*parsed);
  return true;
}

std::string TextField(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Status BackupConfigFile(const std::string& config_path, const std::string& backup_dir) {
  auto bytes = ReadIfExists(config_path);
  if (!bytes || !*bytes) return Ok();  // nothing to copy
  // The copy holds the sealed master token and the gossip key: owner only.
  if (auto st = WriteFileAtomic(backup_dir + "/config.json", **bytes, 0600); !st)
    return WrapFail("failed to create backup config file: ", st.error());
  return Ok();
}

Status RestoreConfigFile(const std::string& backup_dir, const std::string& config_path) {
  auto bytes = ReadIfExists(backup_dir + "/config.json");
  if (!bytes) return WrapFail("failed to open backup config: ", bytes.error());
  if (!*bytes) return Ok();
  std::error_code ec;
  if (fs::exists(config_path, ec)) {
    fs::rename(config_path, fs::path(config_path).parent_path() / "config.old.json", ec);
    if (ec) return Failf("failed to rename old config: {}", ec.message());
  }
  if (auto st = WriteFileAtomic(config_path, **bytes, 0600); !st)
    return WrapFail("failed to create config file: ", st.error());
  return Ok();
}

void CorePlugin::HandleDbBackup(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return;
  Json body;
  if (!ReadObjectBody(ctx, body, true)) return;
  std::string name = TextField(body, "backupName");
  if (!name.empty()) {
    if (auto st = store::ValidateBackupName(name); !st) return ErrorObject(ctx, 400, st.error().message());
  }
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  // An unnamed backup gets a directory of its own, named like the scheduled
  // ones (and pruned with them), so it can be loaded by that name.
  std::string dir_name = name.empty() ? "backup_" + Time::Now().FormatLocal("%Y-%m-%d_%H-%M-%S") : name;
  std::string dir = (fs::path(db->BackupRoot()) / dir_name).string();
  if (auto st = db->Backup(dir); !st)
    return ErrorObject(ctx, 500, fmt::format("failed to create backup: {}", st.error()));
  if (auto st = BackupConfigFile(ConfigFilePath(), dir); !st)
    return ErrorObject(ctx, 500, fmt::format("failed to backup config: {}", st.error()));
  Json out = Json::object();
  out["status"] = "success";
  out["backupName"] = name;
  out["backupPath"] = dir;
  (void)ctx.response().WriteJson(out);
}

void CorePlugin::HandleDbLoad(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return;
  Json body;
  if (!ReadObjectBody(ctx, body, false)) return;
  std::string name = TextField(body, "backupName");
  if (name.empty()) return ErrorObject(ctx, 400, "backupName required");
  if (auto st = store::ValidateBackupName(name); !st) return ErrorObject(ctx, 400, st.error().message());
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  std::string dir = (fs::path(db->BackupRoot()) / name).string();
  if (auto st = db->Load(dir); !st) return ErrorObject(ctx, 500, fmt::format("failed to load backup: {}", st.error()));
  std::string config_path = ConfigFilePath();
  if (auto st = RestoreConfigFile(dir, config_path); !st)
    return ErrorObject(ctx, 500, fmt::format("failed to restore config: {}", st.error()));
  // Read the restored file back, so the next save writes it and not what
  // this process held before.
  {
    std::lock_guard lock(config_edit_mu_);
    if (auto st = server_->config().Reload(); !st)
      return ErrorObject(ctx, 500, fmt::format("failed to restore config: {}", st.error()));
  }
  LogInfo("Core: database and config loaded from backup {}", dir);
  Json out = Json::object();
  out["status"] = "success";
  out["backupName"] = name;
  (void)ctx.response().WriteJson(out);
}

void CorePlugin::HandleDbWipe(api::ApiContext& ctx) {
  if (!RequireMaster(ctx)) return;
  Json body = Json::object();
  if (auto raw = ctx.request().Body(kBodyLimit); raw && !raw->empty()) {
    if (auto parsed = JsonParse(*raw); parsed && parsed->is_object()) body = std::move(*parsed);
  }
  auto confirmed = body.find("confirmed");
  if (confirmed == body.end() || !confirmed->is_boolean() || !confirmed->get<bool>()) {
    auto& res = ctx.response();
    res.status = 400;
    Json out = Json::object();
    out["error"] = "wipe confirmation required";
    out["hint"] = "send confirmed: true to proceed";
    (void)res.WriteJson(out);
    res.End();
    return;
  }
  auto db = DatabaseOrError(ctx);
  if (!db) return;
  int64_t deleted = 0;
  auto st = db->Iterate("/**", [&](const std::string& key, const std::string&) -> Status {
    if (auto d = db->Delete(key); !d) return d;
    ++deleted;
    return Ok();
  });
  if (!st) return ErrorObject(ctx, 500, fmt::format("failed to wipe database: {}", st.error()));
  LogInfo("Core: database wiped, {} keys deleted", deleted);
  Json out = Json::object();
  out["status"] = "success";
  out["deleted_keys"] = deleted;
  (void)ctx.response().WriteJson(out);
}

}  // namespace tolvu::plugins::core
