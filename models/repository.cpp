#include "models/repository.hpp"

#include <array>
#include <functional>

#include "store/stored_value.hpp"

namespace tolvu::models::repository_detail {

std::mutex& KeyLock(std::string_view key) {
  // Striped: different keys may share a lock, which only costs a short wait.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

Error NotFound() { return Error("record not found", std::string(kNotFound)); }
Status ScanLive(store::Database& db, std::string_view prefix,
                const std::function<void(const std::string& key, const std::string& value)>& fn) {
  std::string pattern = store::NormalizeKey(prefix);
  if (pattern.back() != '/') pattern += '/';
  pattern += '*';
  Time now = Time::Now();
  return db.IterateRecords(pattern, [&](const std::string& key, const store::StoredValue& record) -> Status {
    if (record.IsLive(now)) fn(key, *record.value);
    return Ok();
  });
}

Error AlreadyExists() { return Error("record already exists", std::string(kAlreadyExists)); }

}  // namespace tolvu::models::repository_detail
