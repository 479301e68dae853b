#pragma once
// Cache: the process-wide in-process key-value cache shared by the plugins.
//
// Keys are strings ("pcache:...", "metrics:dns:..."); values are CacheValue
// (store/cache_value.hpp). Entries may expire. The key space is split into
// sections (chosen by the 32-bit FNV-1a hash of the key), each with its own
// reader-writer locks, so lookups of different keys do not contend.
//
// Two tiers:
//   memory  a byte budget (estimated sizes). Past it, entries of at least
//           128 KiB that were idle longest move to the disk tier, one
//           MessagePack file each; a lookup brings them back when they fit.
//   disk    bounded by a fixed limit (1 GiB); entries that would pass it stay
//           in memory.
// Streamed values (StreamingSet/StreamingGet) up to 32 KiB live in memory;
// longer ones are plain files, written to a temporary name and renamed into
// place, so a reader sees either the old body or the new one, whole.
//
// Files live under the cache directory, created 0700; files are 0600 and are
// never opened through a symbolic link:
//   section_<n>/<2 hex>/<62 hex>.msgpack  a spilled entry (hex of the key's SHA-256)
//   section_<n>/<2 hex>/<62 hex>.cache    the body of a long streamed value
//   persistent/cache_snapshot.msgpack     the memory tier, saved every 30 s and on Stop
// The snapshot is loaded when the cache is created; spilled entries and
// stream files it does not reference are removed then.
//
// Background: a sweep thread (expired entries out, usage recount, spill
// check) and a snapshot thread, both owned by the cache and joined in Stop
// (also run by the destructor). Every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "store/cache_stream.hpp"
#include "store/cache_value.hpp"

namespace tolvu::store {

struct CacheOptions {
  int section_count = 16;            // <= 0: 16
  int64_t memory_limit = 104857600;  // bytes; <= 0: 100 MiB
  std::string dir;                   // empty: "/tmp/tolvu-cache"
  std::function<Time()> clock;       // empty: the system clock
  Duration sweep_interval = std::chrono::seconds(30);
  Duration snapshot_interval = std::chrono::seconds(30);
  bool background = true;           // run the sweep and snapshot threads
  int64_t disk_limit = 1073741824;  // bytes
};

// One live entry as ListByPrefix reports it.
struct CacheItem {
  std::string key;
  CacheValue value;
  Time expires_at;  // zero: never
};

struct CacheTtlValue {
  CacheValue value;
  Duration remaining{0};  // 0 for an entry without expiry
};

class Cache {
 public:
  static constexpr int kDefaultSectionCount = 16;
  static constexpr int64_t kDefaultMemoryLimit = 104857600;
  static constexpr int64_t kDefaultDiskLimit = 1073741824;
  static constexpr int64_t kSpillThreshold = 131072;
  static constexpr size_t kStreamMemoryMax = 32768;

  explicit Cache(CacheOptions options);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // A ttl of 0 or less never expires. Replaces any earlier value of the key,
  // in memory and on disk.
  void Set(std::string_view key, CacheValue value, Duration ttl);
  void SetWithExpiration(std::string_view key, CacheValue value, Time expires_at);
  // The value, or nothing when the key is missing or expired. A value found
  // on disk is moved back into memory when it fits the budget.
  std::optional<CacheValue> Get(std::string_view key);
  // The object stored under the key when it is a T, else null.
  template <typename T>
  std::shared_ptr<const T> GetObject(std::string_view key) {
    auto v = Get(key);
    return v ? v->template As<T>() : nullptr;
  }
  // Memory tier only.
  std::optional<CacheTtlValue> GetWithTTL(std::string_view key);
  bool Exists(std::string_view key);

  // Reads the stream to its end and stores it. Read errors and file failures
  // are returned; nothing is stored then.
  Status StreamingSet(std::string_view key, ByteReader& stream, Duration ttl);
  // A reader over a value stored by StreamingSet, or null when there is none.
  std::unique_ptr<ByteReader> StreamingGet(std::string_view key);

  // Returns whether anything was removed.
  bool Delete(std::string_view key);
  // Number of distinct keys (memory or disk) removed; expired ones included.
  size_t DeleteByPrefix(std::string_view prefix);
  // Unexpired memory entries whose key begins with the prefix, in no order.
  std::vector<CacheItem> ListByPrefix(std::string_view prefix);

  // The number under the key (integers; floats truncated; anything else or an
  // expired entry counts as 0) plus delta, stored as a signed 64-bit integer.
  // A ttl above 0 renews the expiry; otherwise the earlier entry's expiry stays.
  int64_t Increment(std::string_view key, int64_t delta, Duration ttl);
  int64_t Decrement(std::string_view key, int64_t delta, Duration ttl);

  void CleanupExpired();
  void RecalcMemoryUsage();
  void SpillToDisk();
  Status SaveSnapshot();
  void Clear();

  size_t Size();  // memory entries
  int64_t GetMemoryUsage() const;
  int64_t GetMaxMemorySize() const;
  int64_t GetDiskUsage() const;
  int64_t GetMaxDiskSize() const;
  std::map<std::string, double> GetStats();

  // Stops and joins the background threads, then writes a last snapshot.
  // The cache stays usable; later calls do nothing.
  void Stop();

  const std::string& Directory() const;
  int SectionCount() const;

  // Key families, for callers that ask for many keys that are mostly absent.
  // A family is the keys that begin with a prefix, grouped by the text after
  // it up to the first '/' (all of it when there is none). A group's mark is
  // set when one of its keys is stored, and stays set for the cache's life:
  // a clear mark means no key of the group is in either tier, and the lookup
  // can be skipped. Keys stored before the family was watched (a snapshot,
  // earlier users) are marked when it is. The same prefix gives the same
  // family; past kMaxFamilies the answer is -1, whose groups are all marked.
  static constexpr int kMaxFamilies = 4;
  int WatchFamily(std::string_view prefix);
  bool MayHoldGroup(int family, std::string_view group) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The cache with the given section count, memory limit and directory.
std::unique_ptr<Cache> NewCache(int section_count, int64_t memory_limit, std::string dir);

// Section of a key: FNV-1a (32-bit) of its bytes modulo the section count.
int CacheSectionFor(std::string_view key, int section_count);

// "ab/cdef...": lower-case hex SHA-256 of the key, split after two characters.
std::string CacheEntryFileStem(std::string_view key);

}  // namespace tolvu::store
