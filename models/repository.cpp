#include "models/repository.hpp"

#include <array>
#include <cctype>
#include <functional>

#include "store/stored_value.hpp"

namespace tolvu::models::repository_detail {

std::mutex& KeyLock(std::string_view key) {
  // Striped: different keys may share a lock, which only costs a short wait.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>{}(key) % locks.size()];
}

Error NotFound() { return Error("record not found", ErrorKind::kNotFound); }
namespace {

bool GlobSafe(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '@' ||
         c == ':' || c == '=';
}

}  // namespace

Status ScanLive(store::Database& db, std::string_view prefix,
                const std::function<void(const std::string& key, const std::string& value)>& fn) {
  std::string want = store::NormalizeKey(prefix);
  if (want.back() != '/') want += '/';
  // The prefix is taken literally: an identity holding a glob character
  // ("/crons/*/executions/") must not list the children of other parents. Such
  // a prefix scans from its last plain segment and the keys are filtered.
  size_t unsafe = 0;
  while (unsafe < want.size() && GlobSafe(want[unsafe])) ++unsafe;
  std::string pattern = unsafe == want.size() ? want + "*" : want.substr(0, want.rfind('/', unsafe) + 1) + "**";
  Time now = Time::Now();
  return db.IterateRecords(pattern, [&](const std::string& key, const store::StoredValue& record) -> Status {
    if (!key.starts_with(want) || key.size() == want.size() || key.find('/', want.size()) != std::string::npos)
      return Ok();
    if (record.IsLive(now)) fn(key, *record.value);
    return Ok();
  });
}

Error AlreadyExists() { return Error("record already exists", ErrorKind::kAlreadyExists); }

}  // namespace tolvu::models::repository_detail
