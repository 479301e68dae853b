// The cache snapshot: what survives a restart, saved periodically and loaded
// when the cache starts.
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "foundation/atomic_file.hpp"
#include "store/cache_internal.hpp"

namespace tolvu::store {

Status Cache::Impl::SaveSnapshot() {
  if (!disk_ok) return Fail("cache directory is not usable");
  std::lock_guard guard(snapshot_mu);
  uint64_t version = Changes();
  if (version == saved_changes) return Ok();
  struct Item {
    std::string key;
    CacheValue value;
    int64_t expires_at, last_access, size;
    bool is_stream;
    std::string disk_path;
  };
  std::vector<Item> items;
  int64_t now = Now();
  for (auto& sp : sections) {
    std::shared_lock ml(sp->mem_mu);
    for (auto& [k, e] : sp->mem) {
      if (Expired(e->expires_at, now)) continue;
      items.push_back({k, e->value, e->expires_at, e->last_access.load(std::memory_order_relaxed), e->size,
                       e->is_stream, e->disk_path});
    }
  }
  std::string final_path = persistent_dir + "/" + kSnapshotName;
  if (items.empty()) {
    // An emptied cache must not come back from an older snapshot.
    RemoveFile(final_path);
    saved_changes = version;
    return Ok();
  }
  // A name of its own: during a hand-over the outgoing process writes its last
  // snapshot while the new one may be writing its first.
  auto created = CreateTempFile(final_path);
  if (!created) return std::unexpected(created.error());
  int fd = created->first;
  std::string tmp = created->second;
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    RemoveFile(tmp);
    return std::unexpected(std::move(e));
  };
  // {"version": 1, "entries": [entry...]}, written entry by entry so a large
  // memory tier is never copied whole into one encoding buffer.
  std::vector<std::uint8_t> head{0x82};
  for (const Json& j : {Json("version"), Json(kSnapshotVersion), Json("entries")}) {
    auto b = ToMsgpack(j);
    head.insert(head.end(), b.begin(), b.end());
  }
  head.push_back(0xdd);  // array 32, count filled in at the end
  size_t count_at = head.size();
  head.resize(head.size() + 4);
  if (auto w = WriteAllFd(fd, reinterpret_cast<const char*>(head.data()), head.size()); !w) return fail(w.error());
  uint32_t written = 0;
  size_t skipped = 0;
  for (auto& it : items) {
    auto v = EncodeCacheValue(it.value);
    if (!v) {
      ++skipped;  // objects without a codec live in memory only
      continue;
    }
    std::vector<std::uint8_t> b;
    try {
      b = ToMsgpack(EncodeEntryMeta(it.key, 0, std::move(*v), it.expires_at, it.last_access, it.size, it.is_stream,
                                    it.disk_path));
    } catch (const std::exception& e) {
      ++skipped;
      continue;
    }
    if (auto w = WriteAllFd(fd, reinterpret_cast<const char*>(b.data()), b.size()); !w) return fail(w.error());
    ++written;
  }
  unsigned char cnt[4] = {static_cast<unsigned char>(written >> 24), static_cast<unsigned char>(written >> 16),
                          static_cast<unsigned char>(written >> 8), static_cast<unsigned char>(written)};
  if (::pwrite(fd, cnt, 4, static_cast<off_t>(count_at)) != 4)
    return fail(Error("failed to write snapshot: " + ErrnoText(errno)));
  if (::fsync(fd) != 0) return fail(Error("failed to sync snapshot: " + ErrnoText(errno)));
  if (::close(fd) != 0) {
    RemoveFile(tmp);
    return Failf("failed to write snapshot: {}", ErrnoText(errno));
  }
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    RemoveFile(tmp);
    return Failf("failed to replace {}: {}", final_path, ErrnoText(e));
  }
  if (skipped > 0) LogDebug("Cache: snapshot left out {} values that cannot be encoded", skipped);
  saved_changes = version;
  return Ok();
}

void Cache::Impl::LoadSnapshot() {
  std::unordered_set<std::string> keep;
  std::string path = persistent_dir + "/" + kSnapshotName;
  auto data = ReadWholeFile(path, {.regular_file_only = true});
  if (!data) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) LogWarn("Cache: ignoring snapshot: {}", data.error());
    RemoveLeftovers(keep);
    return;
  }
  Json root;
  try {
    root = Json::from_msgpack(*data);
    if (!root.is_object() || root.at("version").get<int>() != kSnapshotVersion || !root.at("entries").is_array())
      throw std::runtime_error("not a cache snapshot");
  } catch (const std::exception& e) {
    LogWarn("Cache: ignoring undecodable snapshot {}: {}", path, e.what());
    RemoveLeftovers(keep);
    return;
  }
  int64_t now = Now();
  size_t restored = 0, dropped = 0;
  for (const Json& j : root.at("entries")) {
    try {
      std::string key = j.at("key").get<std::string>();
      auto v = DecodeCacheValue(j.at("value"));
      if (!v) throw std::runtime_error(v.error().message());
      int64_t expires_at = j.at("expiresAt").get<int64_t>();
      // Idle times are differences from now; keep them in range whatever the file says.
      int64_t last_access = std::clamp<int64_t>(j.at("lastAccess").get<int64_t>(), 0, now);
      bool is_stream = j.at("isStream").get<bool>();
      std::string disk_path = j.at("diskPath").get<std::string>();
      if (Expired(expires_at, now)) {
        ++dropped;
        continue;
      }
      Section& s = SectionOf(key);
      auto e = std::make_unique<MemEntry>();
      e->value = std::move(*v);
      e->size = EstimateCacheValueSize(e->value);
      e->expires_at = expires_at;
      e->last_access.store(last_access, std::memory_order_relaxed);
      e->is_stream = is_stream;
      if (!disk_path.empty()) {
        // Only the file this key's stream would have, and only a plain file.
        struct stat st {};
        if (!is_stream || disk_path != StreamPath(s, key) || ::lstat(disk_path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode)) {
          ++dropped;
          continue;
        }
        e->disk_path = disk_path;
        e->file_size = st.st_size;
      } else if (is_stream && !e->value.AsBytes()) {
        ++dropped;
        continue;
      }
      if (!e->disk_path.empty()) keep.insert(e->disk_path);
      std::unique_lock ml(s.mem_mu);
      auto old = StoreLocked(s, key, std::move(e));
      ++restored;
    } catch (const std::exception& e) {
      ++dropped;
    }
  }
  {
    std::lock_guard guard(snapshot_mu);
    saved_changes = Changes();  // the file holds what was just loaded
  }
  if (dropped > 0)
    LogWarn("Cache: snapshot restored {} entries, dropped {}", restored, dropped);
  else
    LogDebug("Cache: snapshot restored {} entries", restored);
  RemoveLeftovers(keep);
}

}  // namespace tolvu::store
