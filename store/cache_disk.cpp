// The cache's disk tier: entry files written beside their final name and
// renamed in, lookups that read them back, spilling from memory, and the
// removal of files an earlier process left.
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "foundation/atomic_file.hpp"
#include "store/cache_internal.hpp"

namespace tolvu::store {

Result<FileEntry> Cache::Impl::ReadEntryFile(const std::string& path, std::string_view key) {
  auto data = ReadWholeFile(path, {.regular_file_only = true});
  if (!data) return std::unexpected(data.error());
  try {
    Json j = Json::from_msgpack(*data);
    FileEntry fe;
    fe.key = j.at("key").get<std::string>();
    if (fe.key != key) return Fail("entry file holds another key");
    fe.id = j.at("id").get<uint64_t>();
    auto v = DecodeCacheValue(j.at("value"));
    if (!v) return std::unexpected(v.error());
    fe.value = std::move(*v);
    fe.expires_at = j.at("expiresAt").get<int64_t>();
    fe.last_access = j.at("lastAccess").get<int64_t>();
    fe.size = j.at("size").get<int64_t>();
    return fe;
  } catch (const std::exception& e) {
    return Failf("undecodable entry file {}: {}", path, e.what());
  }
}

// Encodes the entry into a temporary file beside its final name.
bool Cache::Impl::WriteEntryFile(Section& s, const FileEntry& e, std::string* tmp_path) {
  auto value = EncodeCacheValue(e.value);
  if (!value) return false;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = ToMsgpack(EncodeEntryMeta(e.key, e.id, std::move(*value), e.expires_at, e.last_access, e.size, false, ""));
  } catch (const std::exception& ex) {
    LogDebug("Cache: failed to encode entry {}: {}", e.key, ex.what());
    return false;
  }
  std::string final_path = EntryPath(s, e.key);
  if (!EnsureSubdir(fs::path(final_path).parent_path().string())) return false;
  auto tmp = CreateTempFile(final_path);
  if (!tmp) return false;
  auto w = WriteAllFd(tmp->first, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool ok = w.has_value();
  if (::close(tmp->first) != 0) ok = false;
  if (!ok) {
    RemoveFile(tmp->second);
    return false;
  }
  *tmp_path = tmp->second;
  return true;
}

Cache::Impl::DiskResult Cache::Impl::DiskLookup(Section& s, std::string_view key, int64_t now, CacheValue* out) {
  DiskEntry d;
  {
    std::shared_lock dl(s.disk_mu);
    auto it = s.disk.find(key);
    if (it == s.disk.end()) return DiskResult::kMiss;
    d = it->second;
  }
  std::string path = EntryPath(s, key);
  auto drop = [&] {
    std::unique_lock dl(s.disk_mu);
    auto it = s.disk.find(key);
    if (it != s.disk.end() && it->second.id == d.id) RemoveDiskEntryLocked(s, it);
  };
  if (Expired(d.expires_at, now)) {
    drop();
    return DiskResult::kMiss;
  }
  auto fe = ReadEntryFile(path, key);
  if (!fe || fe->id != d.id) {
    // Rewritten or removed meanwhile: look again. A file that does not decode is dropped.
    std::shared_lock dl(s.disk_mu);
    auto it = s.disk.find(key);
    bool same = it != s.disk.end() && it->second.id == d.id;
    dl.unlock();
    if (!same) return DiskResult::kRetry;
    if (!fe) LogWarn("Cache: dropping unreadable disk entry: {}", fe.error());
    drop();
    return DiskResult::kMiss;
  }
  if (Expired(fe->expires_at, now)) {
    drop();
    return DiskResult::kMiss;
  }
  if (MemoryUsage() + d.size > memory_limit) {
    *out = std::move(fe->value);
    return DiskResult::kFound;
  }
  std::unique_lock ml(s.mem_mu);
  if (s.mem.find(key) != s.mem.end()) return DiskResult::kRetry;  // a newer value arrived
  std::unique_lock dl(s.disk_mu);
  auto it = s.disk.find(key);
  if (it == s.disk.end() || it->second.id != d.id) return DiskResult::kRetry;
  auto e = std::make_unique<MemEntry>();
  e->value = fe->value;
  e->expires_at = fe->expires_at;
  e->last_access.store(now, std::memory_order_relaxed);
  e->size = d.size;
  e->id = s.next_id++;
  // The file goes with the disk entry; a later spill writes a new one.
  RemoveDiskEntryLocked(s, it);
  AddMem(s, e->size);
  CountSpillable(*e, 1);
  s.changes.fetch_add(1, std::memory_order_relaxed);
  s.mem.emplace(std::string(key), std::move(e));
  *out = std::move(fe->value);
  return DiskResult::kFound;
}

void Cache::Impl::SpillToDisk() {
  if (!disk_ok || MemoryUsage() <= memory_limit) return;
  // Every candidate is at least the threshold: none would fit a full disk tier.
  if (spillable.load(std::memory_order_relaxed) == 0 || DiskUsage() + kSpillThreshold > disk_limit) return;
  // One spill at a time; a spill already running frees enough for both.
  std::unique_lock guard(spill_mu, std::try_to_lock);
  if (!guard.owns_lock()) return;
  int64_t mem = MemoryUsage();
  if (mem <= memory_limit) return;
  int64_t target = std::max<int64_t>(mem - memory_limit, 0) + memory_limit / 5;
  int64_t now = Now();

  struct Candidate {
    std::string key;
    int section;
    int64_t idle;
    uint64_t id;
    int64_t size;
  };
  std::vector<Candidate> cands;
  for (int i = 0; i < count; ++i) {
    Section& s = *sections[static_cast<size_t>(i)];
    std::shared_lock ml(s.mem_mu);
    for (auto& [k, e] : s.mem) {
      if (e->is_stream || e->size < kSpillThreshold) continue;
      int64_t la = e->last_access.load(std::memory_order_relaxed);
      cands.push_back({k, i, la == 0 ? 0 : now - la, e->id, e->size});
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.idle > b.idle; });

  int64_t freed = 0;
  for (auto& c : cands) {
    if (freed >= target) break;
    if (DiskUsage() + c.size > disk_limit) continue;  // the disk tier is full for this one
    Section& s = *sections[static_cast<size_t>(c.section)];
    FileEntry fe;
    {
      std::shared_lock ml(s.mem_mu);
      auto it = s.mem.find(c.key);
      if (it == s.mem.end() || it->second->id != c.id) continue;
      const MemEntry& e = *it->second;
      fe = FileEntry{c.key, e.id, e.value, e.expires_at, e.last_access.load(std::memory_order_relaxed), e.size};
    }
    // Values never change in place, so the copy can be written without a lock;
    // the id check below tells whether the entry was replaced meanwhile.
    std::string tmp;
    if (!WriteEntryFile(s, fe, &tmp)) continue;
    std::unique_lock ml(s.mem_mu);
    auto it = s.mem.find(c.key);
    if (it == s.mem.end() || it->second->id != c.id) {
      RemoveFile(tmp);
      continue;
    }
    std::unique_lock dl(s.disk_mu);
    std::string final_path = EntryPath(s, c.key);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
      LogDebug("Cache: failed to move {} into place: {}", final_path, ErrnoText(errno));
      RemoveFile(tmp);
      continue;
    }
    MemEntry& e = *it->second;
    DiskEntry d{e.expires_at, e.last_access.load(std::memory_order_relaxed), e.size, e.id};
    auto [dit, inserted] = s.disk.insert_or_assign(c.key, d);
    (void)dit;
    if (inserted) s.disk_count.fetch_add(1, std::memory_order_relaxed);
    AddDisk(s, e.size);
    AddMem(s, -(e.size));
    CountSpillable(e, -1);
    s.changes.fetch_add(1, std::memory_order_relaxed);
    s.mem.erase(it);
    freed += c.size;
  }
}

// Files of an earlier process that nothing references any more: spilled
// entries (the disk tier starts empty), unreferenced stream bodies, and
// temporary files of interrupted writes.
void Cache::Impl::RemoveLeftovers(const std::unordered_set<std::string>& keep) {
  std::error_code ec;
  const std::string snapshot_tmp = std::string(kSnapshotName) + ".tmp";
  for (auto f = fs::directory_iterator(persistent_dir, ec); !ec && f != fs::directory_iterator(); f.increment(ec))
    if (f->path().filename().string().starts_with(snapshot_tmp)) RemoveFile(f->path().string());
  ec.clear();
  for (auto sec = fs::directory_iterator(dir, ec); !ec && sec != fs::directory_iterator(); sec.increment(ec)) {
    std::string name = sec->path().filename().string();
    if (name.rfind("section_", 0) != 0 || !sec->is_directory(ec) || sec->is_symlink(ec)) continue;
    std::error_code ec2;
    for (auto sub = fs::directory_iterator(sec->path(), ec2); !ec2 && sub != fs::directory_iterator();
         sub.increment(ec2)) {
      if (sub->path().filename().string().size() != 2 || sub->is_symlink(ec2) || !sub->is_directory(ec2)) continue;
      std::error_code ec3;
      for (auto f = fs::directory_iterator(sub->path(), ec3); !ec3 && f != fs::directory_iterator(); f.increment(ec3)) {
        std::string p = f->path().string();
        std::string fname = f->path().filename().string();
        bool ours =
            fname.ends_with(kEntryExt) || fname.ends_with(kStreamExt) || fname.find(".tmp.") != std::string::npos;
        if (!ours || keep.contains(p)) continue;
        RemoveFile(p);
      }
    }
  }
}

}  // namespace tolvu::store
