#pragma once
// Repository<T>: the only way records reach the database. Cheap to make (it
// holds a reference to the server's Database and nothing else); make one
// wherever it is needed.
//
//   models::Repository<models::Proxy> proxies(db);
//   auto p = models::NewProxy("example.com", "http", "127.0.0.1:8080");
//   if (auto s = proxies.Create(p); !s) ...       // "record already exists"
//   auto got = proxies.Get("/proxies/example.com"); // Result<Proxy>
//   auto all = proxies.List("/proxies/");           // one segment below the prefix
//
// Writes never expire. A record's id is filled (NewId) before Create and
// Upsert take its key, and a key with an empty identity segment is refused.
// Create, Update and Upsert of one key are serialised within the process, so
// two concurrent Creates cannot both succeed here (other servers still can).
// Errors of kind ErrorKind::kNotFound carry "record not found",
// ErrorKind::kAlreadyExists "record already exists".

#include <concepts>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ids.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/result.hpp"
#include "models/base_model.hpp"
#include "store/database.hpp"

namespace tolvu::models {

// What the repository needs of a record type.
template <typename T>
concept Model = std::derived_from<T, BaseModel> && std::default_initializable<T> && std::copyable<T> &&
    requires(T& m, const T& c, std::string_view text) {
  { c.Key() } -> std::same_as<std::string>;
  { c.CheckedKey() } -> std::same_as<Result<std::string>>;
  { c.ToJsonText() } -> std::same_as<Result<std::string>>;
  { m.FromJsonText(text) } -> std::same_as<Status>;
  { m.BeforeCreate() } -> std::same_as<Status>;
  { m.AfterCreate() } -> std::same_as<Status>;
  { m.BeforeUpdate() } -> std::same_as<Status>;
  { m.AfterUpdate() } -> std::same_as<Status>;
  {m.MarkClean()};
};

namespace repository_detail {
// One of a fixed set of process-wide locks, chosen by the key.
std::mutex& KeyLock(std::string_view key);
Error NotFound();
Error AlreadyExists();
// Live (not deleted, not expired, non-empty) values exactly one segment below
// the prefix, in key order.
Status ScanLive(store::Database& db, std::string_view prefix,
                const std::function<void(const std::string& key, const std::string& value)>& fn);
}  // namespace repository_detail

template <Model T>
class Repository {
 public:
  explicit Repository(store::Database& db) : db_(&db) {}

  Status Create(T& m) { return Write(m, Mode::kCreate); }
  Status Update(T& m) { return Write(m, Mode::kUpdate); }
  Status Upsert(T& m) { return Write(m, Mode::kUpsert); }
  Status Save(T& m) { return Upsert(m); }

  Result<T> Get(std::string_view key) {
    if (key.empty()) return Fail("key cannot be empty");
    auto v = db_->Get(key);
    if (!v) return Fail(v.error());
    if (!*v) return Fail(repository_detail::NotFound());
    T m;
    if (auto s = m.FromJsonText(**v); !s) {
      LogDebug("Db - Get (key: {}) - failed to unmarshal: {}", key, s.error());
      return WrapFail("failed to unmarshal model: ", s.error());
    }
    return m;
  }
  Result<T> Get(const T& m) {
    auto key = m.CheckedKey();
    if (!key) return Fail(key.error());
    return Get(*key);
  }

  Result<bool> Exists(std::string_view key) {
    if (key.empty()) return Fail("key cannot be empty");
    auto v = db_->Get(key);
    if (!v) return Fail(v.error());
    return v->has_value();
  }

  Status Delete(std::string_view key) {
    if (key.empty()) return Fail("key or instance cannot be nil or empty");
    return db_->Delete(key);
  }
  Status Delete(const T& m) {
    auto key = m.CheckedKey();
    if (!key) return Fail(key.error());
    return Delete(*key);
  }

  // Live records exactly one segment below the prefix, in key order; values
  // that do not decode are skipped.
  Result<std::vector<T>> List(std::string_view prefix) {
    if (prefix.empty()) return Fail("prefix cannot be empty");
    std::vector<T> out;
    auto s = repository_detail::ScanLive(*db_, prefix, [&](const std::string&, const std::string& value) {
      T m;
      if (m.FromJsonText(value)) out.push_back(std::move(m));
    });
    if (!s) return Failf("failed to list records with prefix {}: {}", prefix, s.error());
    return out;
  }

  Result<std::vector<std::string>> Keys(std::string_view prefix) {
    if (prefix.empty()) return Fail("prefix cannot be empty");
    std::vector<std::string> out;
    auto s = repository_detail::ScanLive(*db_, prefix,
                                         [&](const std::string& key, const std::string&) { out.push_back(key); });
    if (!s) return Failf("failed to list keys with prefix {}: {}", prefix, s.error());
    return out;
  }

  // Seconds left: -1 absent or expired, 0 no expiry.
  Result<int64_t> GetTTL(std::string_view key) {
    if (key.empty()) return Fail("key cannot be empty");
    return db_->GetTTL(key);
  }

  // A record from a map of JSON values (a validator's cleaned object); no
  // hook runs and nothing is written.
  Result<T> New(const Json& data) {
    std::string text;
    try {
      text = JsonWrite(data);
    } catch (const std::exception& e) {
      return Failf("failed to marshal data: {}", e.what());
    }
    T m;
    if (auto s = m.FromJsonText(text); !s) return WrapFail("failed to create model from data: ", s.error());
    return m;
  }

 private:
  enum class Mode { kCreate, kUpdate, kUpsert };

  Status Write(T& m, Mode mode) {
    if (mode != Mode::kUpdate && m.id.empty()) m.id = NewId();
    if (m.Key().empty()) return Fail("key cannot be empty");
    auto key = m.CheckedKey();
    if (!key) return Fail(key.error());
    {
      std::lock_guard lock(repository_detail::KeyLock(*key));
      if (mode != Mode::kUpsert) {
        auto found = Exists(*key);
        if (!found) return WrapFail("failed to check record existence: ", found.error());
        if (mode == Mode::kCreate && *found) return Fail(repository_detail::AlreadyExists());
        if (mode == Mode::kUpdate && !*found) return Fail(repository_detail::NotFound());
      }
      if (auto s = mode == Mode::kUpdate ? m.BeforeUpdate() : m.BeforeCreate(); !s) return s;
      auto value = m.ToJsonText();
      if (!value) return WrapFail("failed to marshal model: ", value.error());
      if (value->empty()) return Fail("model serialization produced empty value");
      if (auto s = db_->SetWithTTL(*key, *value, 0); !s) return s;
    }
    if (auto s = mode == Mode::kUpdate ? m.AfterUpdate() : m.AfterCreate(); !s) return s;
    if (mode == Mode::kUpdate) m.MarkClean();
    return Ok();
  }

  store::Database* db_;
};

template <Model T>
Repository<T> NewRepository(store::Database& db) {
  return Repository<T>(db);
}

}  // namespace tolvu::models
