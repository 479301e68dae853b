#include "store/cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "foundation/atomic_file.hpp"
#include "foundation/log.hpp"
#include "foundation/periodic_task.hpp"
#include "store/cache_lock.hpp"

namespace tolvu::store {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultDir = "/tmp/tolvu-cache";
constexpr const char* kSnapshotName = "cache_snapshot.msgpack";
constexpr const char* kEntryExt = ".msgpack";
constexpr const char* kStreamExt = ".cache";
constexpr int kSnapshotVersion = 1;

std::string ErrnoText(int e) { return std::generic_category().message(e); }

bool Expired(int64_t expires_at, int64_t now) { return expires_at != 0 && now > expires_at; }

int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// 0 means "never" inside the cache; an absolute time that happens to be the
// epoch itself is nudged so it still reads as a (past) deadline.
int64_t ExpiryFromTime(Time t) {
  if (t.IsZero()) return 0;
  int64_t ns = t.UnixNano();
  return ns == 0 ? -1 : ns;
}

Time TimeFromExpiry(int64_t ns) { return ns == 0 ? Time() : Time::FromUnixNano(ns); }

// Map keys carry their hash: libstdc++ does not cache hash codes for custom
// hashers, and a bucket walk would otherwise hash every key it passes.
struct HashedKey : std::string {
  HashedKey(std::string s) : std::string(std::move(s)), hash(std::hash<std::string_view>{}(*this)) {}
  size_t hash;
};

struct KeyHash {
  using is_transparent = void;
  size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  size_t operator()(const std::string& s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

struct MemEntry {
  CacheValue value;
  int64_t expires_at = 0;  // Unix ns; 0: never
  std::atomic<int64_t> last_access{0};
  int64_t size = 0;  // counted in the memory usage
  bool is_stream = false;
  std::string disk_path;  // the file of a long streamed value
  int64_t file_size = 0;  // its bytes, counted in the disk usage
  uint64_t id = 0;        // tells a replaced entry from the one a spill or promotion saw
};

// The disk map keeps only what decides about the entry; the value stays in its file.
struct DiskEntry {
  int64_t expires_at = 0;
  int64_t last_access = 0;
  int64_t size = 0;
  uint64_t id = 0;
};

using MemMap = std::unordered_map<HashedKey, std::unique_ptr<MemEntry>, KeyHash, KeyEq>;
using DiskMap = std::unordered_map<HashedKey, DiskEntry, KeyHash, KeyEq>;

// Each lock and its counters on their own cache lines, so sections do not
// slow each other down through false sharing.
struct alignas(64) Section {
  CacheSectionLock mem_mu;
  MemMap mem;
  std::atomic<int64_t> mem_usage{0};
  // Bumped by every change of the memory map; an unchanged tier is not snapshotted again.
  std::atomic<uint64_t> changes{0};
  uint64_t next_id = 1;  // under the memory write lock
  alignas(64) std::shared_mutex disk_mu;
  DiskMap disk;
  // Disk entries are only added under the section's memory write lock (spill),
  // so a writer holding that lock may trust a zero here and skip the disk lock.
  std::atomic<int64_t> disk_count{0};
  std::atomic<int64_t> disk_usage{0};
  std::string dir;
};

// What a spilled entry file holds.
struct FileEntry {
  std::string key;
  uint64_t id = 0;
  CacheValue value;
  int64_t expires_at = 0;
  int64_t last_access = 0;
  int64_t size = 0;
};

// Only these may move to the disk tier.
bool Spillable(const MemEntry& e) { return !e.is_stream && e.size >= Cache::kSpillThreshold; }

// Lookups of a hot key from many threads would otherwise write its cache line
// on every hit; idle times only need millisecond precision.
void TouchLastAccess(MemEntry& e, int64_t now) {
  constexpr int64_t kGranularity = 1'000'000;
  int64_t la = e.last_access.load(std::memory_order_relaxed);
  if (now - la >= kGranularity || now < la) e.last_access.store(now, std::memory_order_relaxed);
}

void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    LogDebug("Cache: failed to remove {}: {}", path, ErrnoText(errno));
}

// A directory we own, not a symbolic link, private to us.
Status EnsurePrivateDir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Failf("failed to inspect {}: {}", path, ErrnoText(errno));
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
      auto r = EnsurePrivateDir(parent.string());
      if (!r) return r;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return Failf("failed to create {}: {}", path, ErrnoText(errno));
    if (::lstat(path.c_str(), &st) != 0) return Failf("failed to inspect {}: {}", path, ErrnoText(errno));
  }
  if (S_ISLNK(st.st_mode)) return Failf("{} is a symbolic link", path);
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", path);
  if (st.st_uid != ::geteuid()) return Failf("{} belongs to another user", path);
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
    return Failf("failed to make {} private: {}", path, ErrnoText(errno));
  return Ok();
}

// Subdirectory inside the private cache directory.
Status EnsureSubdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Ok();
  if (errno != EEXIST) return Failf("failed to create directory {}: {}", path, ErrnoText(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failf("failed to inspect {}: {}", path, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", path);
  return Ok();
}

Status WriteAllFd(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Failf("write failed: {}", ErrnoText(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// A fresh 0600 file next to `final_path`; the caller renames it into place.
Result<std::pair<int, std::string>> CreateTempFile(const std::string& final_path) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = fmt::format("{}.tmp.{}.{}", final_path, ::getpid(), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return Failf("failed to create {}: {}", tmp, ErrnoText(errno));
  }
  return Failf("failed to create a temporary file for {}", final_path);
}

Json EncodeEntryMeta(std::string_view key, uint64_t id, Json value, int64_t expires_at, int64_t last_access,
                     int64_t size, bool is_stream, std::string_view disk_path) {
  Json j = Json::object();
  j["key"] = std::string(key);
  j["id"] = id;
  j["value"] = std::move(value);
  j["expiresAt"] = expires_at;
  j["lastAccess"] = last_access;
  j["size"] = size;
  j["isStream"] = is_stream;
  j["diskPath"] = std::string(disk_path);
  return j;
}

std::vector<std::uint8_t> ToMsgpack(const Json& j) { return Json::to_msgpack(j); }

}  // namespace

int CacheSectionFor(std::string_view key, int section_count) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % static_cast<uint32_t>(section_count));
}

std::string CacheEntryFileStem(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2 + 1);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
    if (i == 0) out.push_back('/');
  }
  return out;
}

struct Cache::Impl {
  explicit Impl(CacheOptions o);

  int64_t Now() const { return clock ? clock().UnixNano() : Time::Now().UnixNano(); }
  Section& SectionOf(std::string_view key) { return *sections[static_cast<size_t>(CacheSectionFor(key, count))]; }
  int SectionIndex(std::string_view key) const { return CacheSectionFor(key, count); }
  std::string EntryPath(const Section& s, std::string_view key) const {
    return s.dir + "/" + CacheEntryFileStem(key) + kEntryExt;
  }
  std::string StreamPath(const Section& s, std::string_view key) const {
    return s.dir + "/" + CacheEntryFileStem(key) + kStreamExt;
  }
  // Totals are kept beside the per-section counters so the spill check after
  // every Set reads one counter instead of one cache line per section.
  int64_t MemoryUsage() const { return mem_total.load(std::memory_order_relaxed); }
  int64_t DiskUsage() const { return disk_total.load(std::memory_order_relaxed); }
  uint64_t Changes() const {
    uint64_t sum = 0;
    for (auto& s : sections) sum += s->changes.load(std::memory_order_relaxed);
    return sum;
  }
  void AddMem(Section& s, int64_t d) {
    if (d == 0) return;
    s.mem_usage.fetch_add(d, std::memory_order_relaxed);
    mem_total.fetch_add(d, std::memory_order_relaxed);
  }
  void CountSpillable(const MemEntry& e, int64_t d) {
    if (Spillable(e)) spillable.fetch_add(d, std::memory_order_relaxed);
  }
  void AddDisk(Section& s, int64_t d) {
    if (d == 0) return;
    s.disk_usage.fetch_add(d, std::memory_order_relaxed);
    disk_total.fetch_add(d, std::memory_order_relaxed);
  }

  std::unique_ptr<MemEntry> NewEntry(CacheValue v, int64_t expires_at, int64_t now) {
    auto e = std::make_unique<MemEntry>();
    e->size = EstimateCacheValueSize(v);
    e->value = std::move(v);
    e->expires_at = expires_at;
    e->last_access.store(now, std::memory_order_relaxed);
    return e;
  }

  // Usage and the streamed file of an entry leaving the memory tier. Caller holds the memory write lock.
  void ReleaseMemEntryLocked(Section& s, const MemEntry& e) {
    s.changes.fetch_add(1, std::memory_order_relaxed);
    AddMem(s, -(e.size));
    CountSpillable(e, -1);
    if (!e.disk_path.empty()) {
      RemoveFile(e.disk_path);
      AddDisk(s, -(e.file_size));
    }
  }

  // Removes the key's disk copy. Caller holds the section's memory write lock.
  void DropDiskCopyLocked(Section& s, std::string_view key) {
    if (s.disk_count.load(std::memory_order_relaxed) == 0) return;
    std::unique_lock dl(s.disk_mu);
    auto it = s.disk.find(key);
    if (it == s.disk.end()) return;
    RemoveDiskEntryLocked(s, it);
  }

  // Caller holds the disk write lock.
  void RemoveDiskEntryLocked(Section& s, DiskMap::iterator it) {
    RemoveFile(EntryPath(s, it->first));
    AddDisk(s, -(it->second.size));
    s.disk_count.fetch_sub(1, std::memory_order_relaxed);
    s.disk.erase(it);
  }

  // Stores an entry in memory, replacing the key's earlier value in both tiers.
  // Returns the replaced entry, so the caller frees it after releasing the lock.
  [[nodiscard]] std::unique_ptr<MemEntry> StoreLocked(Section& s, std::string_view key, std::unique_ptr<MemEntry> e) {
    std::unique_ptr<MemEntry> old;
    s.changes.fetch_add(1, std::memory_order_relaxed);
    e->id = s.next_id++;
    int64_t file_bytes = e->disk_path.empty() ? 0 : e->file_size;
    CountSpillable(*e, 1);
    auto it = s.mem.find(key);
    if (it == s.mem.end()) {
      AddMem(s, e->size);
      AddDisk(s, file_bytes);
      s.mem.emplace(std::string(key), std::move(e));
    } else {
      const MemEntry& o = *it->second;
      // A long stream renamed over the same path has already replaced the old file.
      if (!o.disk_path.empty() && o.disk_path != e->disk_path) RemoveFile(o.disk_path);
      AddMem(s, e->size - o.size);
      CountSpillable(o, -1);
      AddDisk(s, file_bytes - (o.disk_path.empty() ? 0 : o.file_size));
      old = std::exchange(it->second, std::move(e));
    }
    DropDiskCopyLocked(s, key);
    return old;
  }

  void SetInternal(std::string_view key, CacheValue value, int64_t expires_at, int64_t now) {
    auto e = NewEntry(std::move(value), expires_at, now);
    Section& s = SectionOf(key);
    std::unique_ptr<MemEntry> old;
    {
      std::unique_lock ml(s.mem_mu);
      old = StoreLocked(s, key, std::move(e));
    }
    old.reset();
    SpillToDisk();
  }

  // Removes the key's memory entry when it is still the one seen and has expired.
  void RemoveExpiredMem(Section& s, std::string_view key, uint64_t id, int64_t now) {
    std::unique_lock ml(s.mem_mu);
    auto it = s.mem.find(key);
    if (it == s.mem.end() || it->second->id != id || !Expired(it->second->expires_at, now)) return;
    ReleaseMemEntryLocked(s, *it->second);
    s.mem.erase(it);
  }

  Result<FileEntry> ReadEntryFile(const std::string& path, std::string_view key);
  bool WriteEntryFile(Section& s, const FileEntry& e, std::string* tmp_path);

  enum class DiskResult { kMiss, kFound, kRetry };
  DiskResult DiskLookup(Section& s, std::string_view key, int64_t now, CacheValue* out);

  void SpillToDisk();
  void CleanupExpired();
  void RecalcMemoryUsage();
  void LoadSnapshot();
  Status SaveSnapshot();
  void RemoveLeftovers(const std::unordered_set<std::string>& keep);
  void StartBackground();
  void StopBackground();

  CacheOptions opts;
  std::function<Time()> clock;
  int count;
  int64_t memory_limit;
  int64_t disk_limit;
  std::string dir;
  std::string persistent_dir;
  bool disk_ok = false;  // the directory is ours and private; otherwise memory only
  std::vector<std::unique_ptr<Section>> sections;
  uint64_t saved_changes = UINT64_MAX;  // under snapshot_mu
  alignas(64) std::atomic<int64_t> mem_total{0};
  alignas(64) std::atomic<int64_t> disk_total{0};
  // Memory entries that may move to disk. Past the budget with none of them
  // (a tier of small entries), the spill check after every Set would otherwise
  // walk every entry to find nothing.
  alignas(64) std::atomic<int64_t> spillable{0};
  std::mutex spill_mu;
  std::mutex snapshot_mu;

  std::unique_ptr<PeriodicTask> sweeper;
  std::unique_ptr<PeriodicTask> snapshotter;
  std::atomic<bool> stopped{false};
};

Cache::Impl::Impl(CacheOptions o) : opts(std::move(o)) {
  clock = opts.clock;
  count = opts.section_count > 0 ? opts.section_count : kDefaultSectionCount;
  memory_limit = opts.memory_limit > 0 ? opts.memory_limit : kDefaultMemoryLimit;
  disk_limit = opts.disk_limit > 0 ? opts.disk_limit : kDefaultDiskLimit;
  dir = opts.dir.empty() ? std::string(kDefaultDir) : opts.dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  persistent_dir = dir + "/persistent";

  auto st = EnsurePrivateDir(dir);
  if (st) st = EnsureSubdir(persistent_dir);
  sections.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<Section>();
    s->dir = fmt::format("{}/section_{}", dir, i);
    if (st) st = EnsureSubdir(s->dir);
    sections.push_back(std::move(s));
  }
  disk_ok = st.has_value();
  if (!disk_ok) LogError("Cache: disk tier and snapshot disabled: {}", st.error());
}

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

void Cache::Impl::CleanupExpired() {
  int64_t now = Now();
  for (auto& s : sections) {
    std::unique_lock ml(s->mem_mu);
    for (auto it = s->mem.begin(); it != s->mem.end();) {
      if (Expired(it->second->expires_at, now)) {
        ReleaseMemEntryLocked(*s, *it->second);
        it = s->mem.erase(it);
      } else {
        ++it;
      }
    }
    // Expired disk entries would otherwise hold disk budget until looked up.
    if (s->disk_count.load(std::memory_order_relaxed) == 0) continue;
    std::unique_lock dl(s->disk_mu);
    for (auto it = s->disk.begin(); it != s->disk.end();) {
      auto next = std::next(it);
      if (Expired(it->second.expires_at, now)) RemoveDiskEntryLocked(*s, it);
      it = next;
    }
  }
}

void Cache::Impl::RecalcMemoryUsage() {
  for (auto& s : sections) {
    // Writers hold the section's write lock while they change its usage, so
    // the sum taken under the read lock is exact for this section.
    std::shared_lock ml(s->mem_mu);
    int64_t sum = 0;
    for (auto& [k, e] : s->mem) sum += e->size;
    int64_t old = s->mem_usage.exchange(sum, std::memory_order_relaxed);
    mem_total.fetch_add(sum - old, std::memory_order_relaxed);
  }
}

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

void Cache::Impl::StartBackground() {
  sweeper = std::make_unique<PeriodicTask>(opts.sweep_interval, [this] {
    CleanupExpired();
    RecalcMemoryUsage();
    SpillToDisk();
  });
  sweeper->Start();
  if (disk_ok) {
    snapshotter = std::make_unique<PeriodicTask>(opts.snapshot_interval, [this] {
      if (auto r = SaveSnapshot(); !r) LogWarn("Cache: failed to save snapshot: {}", r.error());
    });
    snapshotter->Start();
  }
}

void Cache::Impl::StopBackground() {
  if (sweeper) sweeper->Stop();
  if (snapshotter) snapshotter->Stop();
  sweeper.reset();
  snapshotter.reset();
}

// ---------------------------------------------------------------------------

Cache::Cache(CacheOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->disk_ok) impl_->LoadSnapshot();
  impl_->SpillToDisk();
  if (impl_->opts.background) impl_->StartBackground();
}

Cache::~Cache() { Stop(); }

void Cache::Stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->StopBackground();
  if (impl_->disk_ok) {
    if (auto r = impl_->SaveSnapshot(); !r) LogWarn("Cache: failed to save snapshot: {}", r.error());
  }
}

std::unique_ptr<Cache> NewCache(int section_count, int64_t memory_limit, std::string dir) {
  CacheOptions o;
  o.section_count = section_count;
  o.memory_limit = memory_limit;
  o.dir = std::move(dir);
  return std::make_unique<Cache>(std::move(o));
}

void Cache::Set(std::string_view key, CacheValue value, Duration ttl) {
  int64_t now = impl_->Now();
  int64_t exp = ttl.count() > 0 ? AddSaturating(now, ttl.count()) : 0;
  impl_->SetInternal(key, std::move(value), exp, now);
}

void Cache::SetWithExpiration(std::string_view key, CacheValue value, Time expires_at) {
  impl_->SetInternal(key, std::move(value), ExpiryFromTime(expires_at), impl_->Now());
}

std::optional<CacheValue> Cache::Get(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int64_t now = m.Now();
    uint64_t expired_id = 0;
    {
      std::shared_lock ml(s.mem_mu);
      auto it = s.mem.find(key);
      if (it != s.mem.end()) {
        MemEntry& e = *it->second;
        if (!Expired(e.expires_at, now)) {
          TouchLastAccess(e, now);
          return e.value;
        }
        expired_id = e.id;
      }
    }
    if (expired_id != 0) {
      m.RemoveExpiredMem(s, key, expired_id, now);
      return std::nullopt;
    }
    CacheValue out;
    switch (m.DiskLookup(s, key, now, &out)) {
      case Impl::DiskResult::kMiss:
        return std::nullopt;
      case Impl::DiskResult::kFound:
        return out;
      case Impl::DiskResult::kRetry:
        break;
    }
  }
  return std::nullopt;
}

std::optional<CacheTtlValue> Cache::GetWithTTL(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  int64_t now = m.Now();
  uint64_t expired_id = 0;
  {
    std::shared_lock ml(s.mem_mu);
    auto it = s.mem.find(key);
    if (it == s.mem.end()) return std::nullopt;
    MemEntry& e = *it->second;
    if (!Expired(e.expires_at, now)) {
      TouchLastAccess(e, now);
      Duration left{e.expires_at == 0 ? 0 : std::max<int64_t>(e.expires_at - now, 0)};
      return CacheTtlValue{e.value, left};
    }
    expired_id = e.id;
  }
  m.RemoveExpiredMem(s, key, expired_id, now);
  return std::nullopt;
}

bool Cache::Exists(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  int64_t now = m.Now();
  uint64_t expired_id = 0;
  {
    std::shared_lock ml(s.mem_mu);
    auto it = s.mem.find(key);
    if (it != s.mem.end()) {
      if (!Expired(it->second->expires_at, now)) return true;
      expired_id = it->second->id;
    }
  }
  if (expired_id != 0) m.RemoveExpiredMem(s, key, expired_id, now);
  if (s.disk_count.load(std::memory_order_relaxed) == 0) return false;
  std::unique_lock dl(s.disk_mu);
  auto it = s.disk.find(key);
  if (it == s.disk.end()) return false;
  if (!Expired(it->second.expires_at, now)) return true;
  m.RemoveDiskEntryLocked(s, it);
  return false;
}

Status Cache::StreamingSet(std::string_view key, ByteReader& stream, Duration ttl) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  std::string head;
  head.resize(kStreamMemoryMax + 1);
  size_t have = 0;
  while (have < head.size()) {
    auto n = stream.Read(std::span<char>(head.data() + have, head.size() - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  head.resize(have);
  int64_t now = m.Now();
  int64_t exp = ttl.count() > 0 ? AddSaturating(now, ttl.count()) : 0;

  std::unique_ptr<MemEntry> e;
  std::string tmp;
  if (have <= kStreamMemoryMax) {
    e = m.NewEntry(CacheValue::Binary(std::move(head)), exp, now);
  } else {
    if (!m.disk_ok) return Fail("cache directory is not usable");
    std::string path = m.StreamPath(s, key);
    if (auto d = EnsureSubdir(fs::path(path).parent_path().string()); !d) return std::unexpected(d.error());
    auto t = CreateTempFile(path);
    if (!t) return std::unexpected(t.error());
    int fd = t->first;
    tmp = t->second;
    int64_t total = static_cast<int64_t>(have);
    Status st = WriteAllFd(fd, head.data(), head.size());
    if (st) {
      std::string buf(131072, '\0');
      for (;;) {
        auto n = stream.Read(std::span<char>(buf.data(), buf.size()));
        if (!n) {
          st = std::unexpected(n.error());
          break;
        }
        if (*n == 0) break;
        st = WriteAllFd(fd, buf.data(), *n);
        if (!st) break;
        total += static_cast<int64_t>(*n);
      }
    }
    if (::close(fd) != 0 && st) st = Failf("failed to write {}: {}", tmp, ErrnoText(errno));
    if (!st) {
      RemoveFile(tmp);
      return st;
    }
    e = m.NewEntry(CacheValue(), exp, now);
    e->disk_path = std::move(path);
    e->file_size = total;
  }
  e->is_stream = true;

  std::unique_lock ml(s.mem_mu);
  if (!tmp.empty() && ::rename(tmp.c_str(), e->disk_path.c_str()) != 0) {
    int err = errno;
    RemoveFile(tmp);
    return Failf("failed to store {}: {}", e->disk_path, ErrnoText(err));
  }
  auto old = m.StoreLocked(s, key, std::move(e));
  ml.unlock();
  return Ok();
}

std::unique_ptr<ByteReader> Cache::StreamingGet(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  int64_t now = m.Now();
  std::shared_lock ml(s.mem_mu);
  auto it = s.mem.find(key);
  if (it == s.mem.end()) return nullptr;
  const MemEntry& e = *it->second;
  if (!e.is_stream || Expired(e.expires_at, now)) return nullptr;
  if (!e.disk_path.empty()) {
    int fd = ::open(e.disk_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FileByteReader>(fd);
  }
  auto bytes = e.value.BytesPtr();
  if (!bytes) return nullptr;
  return std::make_unique<MemoryByteReader>(std::move(bytes));
}

bool Cache::Delete(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  bool removed = false;
  std::unique_lock ml(s.mem_mu);
  auto it = s.mem.find(key);
  if (it != s.mem.end()) {
    m.ReleaseMemEntryLocked(s, *it->second);
    s.mem.erase(it);
    removed = true;
  }
  if (s.disk_count.load(std::memory_order_relaxed) == 0) return removed;
  std::unique_lock dl(s.disk_mu);
  auto dit = s.disk.find(key);
  if (dit != s.disk.end()) {
    m.RemoveDiskEntryLocked(s, dit);
    removed = true;
  }
  return removed;
}

size_t Cache::DeleteByPrefix(std::string_view prefix) {
  std::vector<std::string> keys;
  for (auto& s : impl_->sections) {
    std::unordered_set<std::string_view> seen;
    std::shared_lock ml(s->mem_mu);
    for (auto& [k, e] : s->mem)
      if (k.starts_with(prefix)) {
        keys.push_back(k);
        seen.insert(k);
      }
    std::shared_lock dl(s->disk_mu);
    for (auto& [k, e] : s->disk)
      if (k.starts_with(prefix) && !seen.contains(k)) keys.push_back(k);
  }
  size_t n = 0;
  for (auto& k : keys)
    if (Delete(k)) ++n;
  return n;
}

std::vector<CacheItem> Cache::ListByPrefix(std::string_view prefix) {
  std::vector<CacheItem> out;
  int64_t now = impl_->Now();
  for (auto& s : impl_->sections) {
    std::shared_lock ml(s->mem_mu);
    for (auto& [k, e] : s->mem)
      if (k.starts_with(prefix) && !Expired(e->expires_at, now))
        out.push_back(CacheItem{k, e->value, TimeFromExpiry(e->expires_at)});
  }
  return out;
}

int64_t Cache::Increment(std::string_view key, int64_t delta, Duration ttl) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  int64_t now = m.Now();
  std::unique_lock ml(s.mem_mu);
  int64_t current = 0;
  int64_t exp = 0;
  auto it = s.mem.find(key);
  if (it != s.mem.end()) {
    exp = it->second->expires_at;
    if (!Expired(exp, now)) current = it->second->value.AsNumber().value_or(0);
  }
  if (ttl.count() > 0) exp = AddSaturating(now, ttl.count());
  // Two's-complement wrap instead of signed overflow.
  int64_t next = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(delta));
  auto old = m.StoreLocked(s, key, m.NewEntry(CacheValue::Int(next), exp, now));
  ml.unlock();
  return next;
}

int64_t Cache::Decrement(std::string_view key, int64_t delta, Duration ttl) {
  return Increment(key, static_cast<int64_t>(0 - static_cast<uint64_t>(delta)), ttl);
}

void Cache::CleanupExpired() { impl_->CleanupExpired(); }

void Cache::RecalcMemoryUsage() { impl_->RecalcMemoryUsage(); }

void Cache::SpillToDisk() { impl_->SpillToDisk(); }

Status Cache::SaveSnapshot() { return impl_->SaveSnapshot(); }

void Cache::Clear() {
  for (auto& s : impl_->sections) {
    std::unique_lock ml(s->mem_mu);
    for (auto& [k, e] : s->mem) {
      RemoveFile(e->disk_path);
      impl_->CountSpillable(*e, -1);
    }
    s->mem.clear();
    std::unique_lock dl(s->disk_mu);
    for (auto& [k, d] : s->disk) RemoveFile(impl_->EntryPath(*s, k));
    s->disk.clear();
    s->disk_count.store(0, std::memory_order_relaxed);
    s->changes.fetch_add(1, std::memory_order_relaxed);
    impl_->mem_total.fetch_sub(s->mem_usage.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    impl_->disk_total.fetch_sub(s->disk_usage.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

size_t Cache::Size() {
  size_t n = 0;
  for (auto& s : impl_->sections) {
    std::shared_lock ml(s->mem_mu);
    n += s->mem.size();
  }
  return n;
}

int64_t Cache::GetMemoryUsage() const { return impl_->MemoryUsage(); }
int64_t Cache::GetMaxMemorySize() const { return impl_->memory_limit; }
int64_t Cache::GetDiskUsage() const { return impl_->DiskUsage(); }
int64_t Cache::GetMaxDiskSize() const { return impl_->disk_limit; }
const std::string& Cache::Directory() const { return impl_->dir; }
int Cache::SectionCount() const { return impl_->count; }

std::map<std::string, double> Cache::GetStats() {
  std::map<std::string, double> out;
  int64_t now = impl_->Now();
  int64_t total = 0, expired = 0, disk_total = 0;
  for (int i = 0; i < impl_->count; ++i) {
    Section& s = *impl_->sections[static_cast<size_t>(i)];
    int64_t items = 0, exp = 0, disk = 0;
    {
      std::shared_lock ml(s.mem_mu);
      items = static_cast<int64_t>(s.mem.size());
      for (auto& [k, e] : s.mem)
        if (Expired(e->expires_at, now)) ++exp;
    }
    {
      std::shared_lock dl(s.disk_mu);
      disk = static_cast<int64_t>(s.disk.size());
    }
    out[fmt::format("section_{}_items", i)] = static_cast<double>(items);
    out[fmt::format("section_{}_expired", i)] = static_cast<double>(exp);
    out[fmt::format("section_{}_disk_items", i)] = static_cast<double>(disk);
    total += items;
    expired += exp;
    disk_total += disk;
  }
  int64_t mem = GetMemoryUsage(), disk = GetDiskUsage();
  out["total_items"] = static_cast<double>(total);
  out["total_disk_items"] = static_cast<double>(disk_total);
  out["total_expired"] = static_cast<double>(expired);
  out["section_count"] = impl_->count;
  out["active_items"] = static_cast<double>(total - expired);
  out["memory_usage_bytes"] = static_cast<double>(mem);
  out["memory_limit_bytes"] = static_cast<double>(impl_->memory_limit);
  out["memory_usage_pct"] = static_cast<double>(mem) * 100.0 / static_cast<double>(impl_->memory_limit);
  out["disk_usage_bytes"] = static_cast<double>(disk);
  out["disk_limit_bytes"] = static_cast<double>(impl_->disk_limit);
  out["disk_usage_pct"] = static_cast<double>(disk) * 100.0 / static_cast<double>(impl_->disk_limit);
  return out;
}

}  // namespace tolvu::store
