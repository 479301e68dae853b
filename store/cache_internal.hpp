#pragma once
// Internals of Cache shared by its .cpp files: the memory tier's entries and
// sections, the disk tier's file helpers, and Cache::Impl. Only store/cache*.cpp
// include it. Threads: as Cache (every section under its own lock).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/log.hpp"
#include "foundation/periodic_task.hpp"
#include "foundation/sys_error.hpp"
#include "store/cache.hpp"
#include "store/cache_lock.hpp"

namespace tolvu::store {
namespace cache_internal {
namespace fs = std::filesystem;

constexpr const char* kDefaultDir = "/tmp/tolvu-cache";
constexpr const char* kSnapshotName = "cache_snapshot.msgpack";
constexpr const char* kEntryExt = ".msgpack";
constexpr const char* kStreamExt = ".cache";
constexpr int kSnapshotVersion = 1;

inline bool Expired(int64_t expires_at, int64_t now) { return expires_at != 0 && now > expires_at; }

inline int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// 0 means "never" inside the cache; an absolute time that happens to be the
// epoch itself is nudged so it still reads as a (past) deadline.
inline int64_t ExpiryFromTime(Time t) {
  if (t.IsZero()) return 0;
  int64_t ns = t.UnixNano();
  return ns == 0 ? -1 : ns;
}

inline Time TimeFromExpiry(int64_t ns) { return ns == 0 ? Time() : Time::FromUnixNano(ns); }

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

// The marks of one watched key family (Cache::WatchFamily). Written once per
// group, read on every lookup a caller may skip: on lines of their own.
struct alignas(64) KeyFamily {
  static constexpr size_t kWords = 4;  // 256 group marks
  std::string prefix;
  std::atomic<uint64_t> marks[kWords] = {};

  static size_t GroupBit(std::string_view group) { return std::hash<std::string_view>{}(group) % (kWords * 64); }
  static std::string_view GroupOf(std::string_view rest) { return rest.substr(0, rest.find('/')); }
  bool Marked(std::string_view group) const {
    size_t b = GroupBit(group);
    return (marks[b / 64].load(std::memory_order_acquire) >> (b % 64)) & 1;
  }
  void Mark(std::string_view key) {
    size_t b = GroupBit(GroupOf(key.substr(prefix.size())));
    uint64_t bit = uint64_t{1} << (b % 64);
    // Set once: later stores of the group read the line and leave it shared.
    if ((marks[b / 64].load(std::memory_order_relaxed) & bit) == 0) marks[b / 64].fetch_or(bit);
  }
};

// Only these may move to the disk tier.
inline bool Spillable(const MemEntry& e) { return !e.is_stream && e.size >= Cache::kSpillThreshold; }

// Lookups of a hot key from many threads would otherwise write its cache line
// on every hit; idle times only need millisecond precision.
inline void TouchLastAccess(MemEntry& e, int64_t now) {
  constexpr int64_t kGranularity = 1'000'000;
  int64_t la = e.last_access.load(std::memory_order_relaxed);
  if (now - la >= kGranularity || now < la) e.last_access.store(now, std::memory_order_relaxed);
}

inline void RemoveFile(const std::string& path) {
  if (path.empty()) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    LogDebug("Cache: failed to remove {}: {}", path, ErrnoText(errno));
}

// A directory we own, not a symbolic link, private to us.
inline Status EnsurePrivateDir(const std::string& path) {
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
inline Status EnsureSubdir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return Ok();
  if (errno != EEXIST) return Failf("failed to create directory {}: {}", path, ErrnoText(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Failf("failed to inspect {}: {}", path, ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a directory", path);
  return Ok();
}

inline Status WriteAllFd(int fd, const char* data, size_t n) {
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
inline Result<std::pair<int, std::string>> CreateTempFile(const std::string& final_path) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string tmp = fmt::format("{}.tmp.{}.{}", final_path, ::getpid(), counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return Failf("failed to create {}: {}", tmp, ErrnoText(errno));
  }
  return Failf("failed to create a temporary file for {}", final_path);
}

inline Json EncodeEntryMeta(std::string_view key, uint64_t id, Json value, int64_t expires_at, int64_t last_access,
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

inline std::vector<std::uint8_t> ToMsgpack(const Json& j) { return Json::to_msgpack(j); }

}  // namespace cache_internal

// Private header: the cache's own files share these names unqualified.
using namespace cache_internal;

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
    MarkFamilies(key);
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

  // Every key enters the cache through StoreLocked, under its section's write
  // lock: marked there before it can be found.
  void MarkFamilies(std::string_view key) {
    int n = family_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
      if (key.starts_with(families[static_cast<size_t>(i)]->prefix)) families[static_cast<size_t>(i)]->Mark(key);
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
  // Slots below family_count are set once, before the count shows them.
  std::mutex families_mu;
  std::unique_ptr<KeyFamily> families[Cache::kMaxFamilies];
  std::atomic<int> family_count{0};

  std::unique_ptr<PeriodicTask> sweeper;
  std::unique_ptr<PeriodicTask> snapshotter;
  std::atomic<bool> stopped{false};
};

}  // namespace tolvu::store
