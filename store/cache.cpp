// The cache's public operations and its memory tier: sections, expiry,
// usage accounting and the background sweep.
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "foundation/atomic_file.hpp"
#include "store/cache_internal.hpp"

namespace tolvu::store {

// 32-bit FNV-1a over the key bytes, reduced to a section index. section_count must be positive,
// since it is the divisor. An empty key leaves the start value 0x811C9DC5, which with 16 sections
// gives index 5.
int CacheSectionFor(std::string_view key, int section_count) {
  uint32_t h = 2166136261u;
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % static_cast<uint32_t>(section_count));
}

// SHA-256 of the key in lower-case hex, with a slash after the first byte: 64 digits become
// "ab/cdef...", 65 characters in all. Key text thus never reaches a path, and files spread over up
// to 256 subdirectories.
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

// Zero or negative limits and an empty directory select the defaults. A directory that cannot be
// prepared does not fail construction; it only clears disk_ok, and the cache goes on in memory.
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
    // After the first failure no further directory is tried, which keeps that error for the log.
    // The section itself is still added, because `count` is used as the number of valid indexes.
    if (st) st = EnsureSubdir(s->dir);
    sections.push_back(std::move(s));
  }
  disk_ok = st.has_value();
  if (!disk_ok) LogError("Cache: disk tier and snapshot disabled: {}", st.error());
}

// Drops expired entries from both tiers, one section at a time, judging them all by a single clock
// reading.
void Cache::Impl::CleanupExpired() {
  int64_t now = Now();
  for (auto& s : sections) {
    std::unique_lock ml(s->mem_mu);
    for (auto it = s->mem.begin(); it != s->mem.end();) {
      if (Expired(it->second->expires_at, now)) {
        // Must come before the erase, which ends the entry it works on.
        ReleaseMemEntryLocked(*s, *it->second);
        it = s->mem.erase(it);
      } else {
        ++it;
      }
    }
    // Expired disk entries would otherwise hold disk budget until looked up.
    if (s->disk_count.load(std::memory_order_relaxed) == 0) continue;
    // The memory lock is still held here. Code that needs both locks takes memory first, then
    // disk; the reverse order could deadlock against it.
    std::unique_lock dl(s->disk_mu);
    for (auto it = s->disk.begin(); it != s->disk.end();) {
      // Fetched before the removal, which may invalidate `it`.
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
    // Adds the difference instead of storing a new total, so concurrent changes by other sections
    // survive. If the section had 100 recorded and holds 80, the total moves by -20.
    mem_total.fetch_add(sum - old, std::memory_order_relaxed);
  }
}

void Cache::Impl::StartBackground() {
  // Expired entries go first and usage is recounted next, so the spill decides on current figures
  // and does not move entries that are already dead. The tasks capture `this` and have to be
  // stopped before the Impl goes away.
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

// Both pointers may be null, when background work is off or the disk is unusable, so this also
// works if nothing was started.
void Cache::Impl::StopBackground() {
  if (sweeper) sweeper->Stop();
  if (snapshotter) snapshotter->Stop();
  sweeper.reset();
  snapshotter.reset();
}

// ---------------------------------------------------------------------------

Cache::Cache(CacheOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The snapshot is loaded before the spill, so that restored entries are counted against the
  // memory limit too. The periodic tasks start last and do not run during the load.
  if (impl_->disk_ok) impl_->LoadSnapshot();
  impl_->SpillToDisk();
  if (impl_->opts.background) impl_->StartBackground();
}

Cache::~Cache() { Stop(); }

void Cache::Stop() {
  // Only the first call does the work. The destructor calls Stop as well, so an explicit Stop
  // followed by destruction writes one final snapshot, after the periodic one has ended.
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
  // A ttl of zero or less stores 0, the mark for no expiry. The saturating add keeps a huge ttl at
  // the far end of the range instead of wrapping into the past.
  int64_t exp = ttl.count() > 0 ? AddSaturating(now, ttl.count()) : 0;
  impl_->SetInternal(key, std::move(value), exp, now);
}

void Cache::SetWithExpiration(std::string_view key, CacheValue value, Time expires_at) {
  impl_->SetInternal(key, std::move(value), ExpiryFromTime(expires_at), impl_->Now());
}

// Returns the index to pass to MayHoldGroup: the existing one for a prefix already watched, or -1
// when the table is full. families_mu is held through the scan, so a second caller with the same
// prefix gets the index only once the present keys are marked.
int Cache::WatchFamily(std::string_view prefix) {
  Impl& m = *impl_;
  std::lock_guard l(m.families_mu);
  int n = m.family_count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i)
    if (m.families[static_cast<size_t>(i)]->prefix == prefix) return i;
  if (n >= kMaxFamilies) return -1;
  auto f = std::make_unique<KeyFamily>();
  f->prefix = std::string(prefix);
  KeyFamily& family = *f;
  m.families[static_cast<size_t>(n)] = std::move(f);
  // Release order pairs with the acquire load in MayHoldGroup: whoever sees the new count also
  // sees the pointer stored just before it.
  m.family_count.store(n + 1, std::memory_order_release);
  // The keys already there. A store after a section's scan takes its write
  // lock after the scan let go of it, so it sees the family and marks itself.
  for (auto& s : m.sections) {
    std::shared_lock ml(s->mem_mu);
    for (const auto& [key, e] : s->mem)
      if (std::string_view(key).starts_with(family.prefix)) family.Mark(key);
    // Disk entries are added only under the memory write lock held off here.
    std::shared_lock dl(s->disk_mu);
    for (const auto& [key, e] : s->disk)
      if (std::string_view(key).starts_with(family.prefix)) family.Mark(key);
  }
  return n;
}

bool Cache::MayHoldGroup(int family, std::string_view group) const {
  const Impl& m = *impl_;
  // An unknown index, including the -1 of a full table, answers true. That only costs the caller a
  // lookup, whereas a wrong false would hide an existing key.
  if (family < 0 || family >= m.family_count.load(std::memory_order_acquire)) return true;
  return m.families[static_cast<size_t>(family)]->Marked(group);
}

// Asks memory under the read lock, then disk. kRetry leaves the switch and starts again with
// memory; after four rounds without a result the key counts as missing.
std::optional<CacheValue> Cache::Get(std::string_view key) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int64_t now = m.Now();
    // 0 stands for "no expired entry seen". The id is carried out of the read lock because removal
    // happens after it is released, when the key may already hold a newer entry.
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
    // Entries reach the disk only under the memory write lock, so a miss
    // above that sees none there needs no disk lock: a hot missing key (the
    // response cache asked for every request) would bounce it between cores.
    if (s.disk_count.load(std::memory_order_relaxed) == 0) return std::nullopt;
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

// Answers from the memory tier alone; the disk tier is not consulted.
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
      // 0 means the entry has no expiry. Otherwise the remainder is reported: expiry 5000 at time
      // 2000 gives 3000.
      Duration left{e.expires_at == 0 ? 0 : std::max<int64_t>(e.expires_at - now, 0)};
      return CacheTtlValue{e.value, left};
    }
    expired_id = e.id;
  }
  m.RemoveExpiredMem(s, key, expired_id, now);
  return std::nullopt;
}

// Unlike Get, leaves the last access time alone, so asking does not count as use.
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
  // Exclusive although this is a lookup, because an expired entry found here is removed on the
  // spot.
  std::unique_lock dl(s.disk_mu);
  auto it = s.disk.find(key);
  if (it == s.disk.end()) return false;
  if (!Expired(it->second.expires_at, now)) return true;
  m.RemoveDiskEntryLocked(s, it);
  return false;
}

// Small streams become memory entries, larger ones a file. All reading and writing is done without
// the section lock, so a slow stream does not hold up other users; only the final rename and store
// need it.
Status Cache::StreamingSet(std::string_view key, ByteReader& stream, Duration ttl) {
  Impl& m = *impl_;
  Section& s = m.SectionOf(key);
  std::string head;
  // The extra byte tells a stream of exactly kStreamMemoryMax bytes, which stays in memory, from a
  // longer one without knowing its length beforehand.
  head.resize(kStreamMemoryMax + 1);
  size_t have = 0;
  while (have < head.size()) {
    // A read may return less than asked, so the loop goes on until the buffer is full or a read
    // gives 0, the end of the stream.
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
    // close can report a write error that came late, so it counts as a failed write. An earlier
    // error takes precedence.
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
  // Renaming under the write lock switches file and entry together: StreamingGet opens the path
  // under the read lock and cannot meet the new file with the old entry. `tmp` is empty for a
  // stream kept in memory.
  if (!tmp.empty() && ::rename(tmp.c_str(), e->disk_path.c_str()) != 0) {
    // Saved first, since removing the file may overwrite errno.
    int err = errno;
    RemoveFile(tmp);
    return Failf("failed to store {}: {}", e->disk_path, ErrnoText(err));
  }
  // Holding the result in `old` until after the unlock keeps the release of a replaced value out
  // of the locked stretch.
  auto old = m.StoreLocked(s, key, std::move(e));
  ml.unlock();
  return Ok();
}

// Null covers a missing key, an expired entry, one not stored by StreamingSet and a file that
// cannot be opened.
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
    // Opened while the read lock keeps the entry in place. Once open, the descriptor stays
    // readable even if the file is then deleted or replaced. O_NOFOLLOW refuses a symbolic link as
    // the final path component.
    int fd = ::open(e.disk_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<FileByteReader>(fd);
  }
  auto bytes = e.value.BytesPtr();
  if (!bytes) return nullptr;
  return std::make_unique<MemoryByteReader>(std::move(bytes));
}

// Keeps the memory lock while it clears the disk tier, so the key cannot move to disk between the
// two steps. Removing an entry that has expired but was not yet swept also returns true.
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

// Keys are copied out first because Delete takes the write lock of the same section, which would
// deadlock under the read lock held by the scan. A matching key stored after its section was
// scanned survives.
size_t Cache::DeleteByPrefix(std::string_view prefix) {
  std::vector<std::string> keys;
  for (auto& s : impl_->sections) {
    // Keeps a key present in both tiers from being listed twice. The views point into the map's
    // keys and hold only while the memory lock does.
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

// Lists live entries of the memory tier only, grouped by section and in no particular order;
// expired ones are skipped but left for the sweep.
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
  // One write lock spans reading and storing, so concurrent increments are not lost. A missing key
  // or a value that is not a number counts as 0.
  std::unique_lock ml(s.mem_mu);
  int64_t current = 0;
  int64_t exp = 0;
  auto it = s.mem.find(key);
  if (it != s.mem.end()) {
    exp = it->second->expires_at;
    if (!Expired(exp, now)) current = it->second->value.AsNumber().value_or(0);
  }
  // A positive ttl restarts the lifetime; without one, a live counter keeps the expiry it had.
  if (ttl.count() > 0) exp = AddSaturating(now, ttl.count());
  // Two's-complement wrap instead of signed overflow.
  int64_t next = static_cast<int64_t>(static_cast<uint64_t>(current) + static_cast<uint64_t>(delta));
  auto old = m.StoreLocked(s, key, m.NewEntry(CacheValue::Int(next), exp, now));
  ml.unlock();
  return next;
}

// Negates in unsigned arithmetic, because negating the smallest int64_t would overflow; that value
// maps to itself.
int64_t Cache::Decrement(std::string_view key, int64_t delta, Duration ttl) {
  return Increment(key, static_cast<int64_t>(0 - static_cast<uint64_t>(delta)), ttl);
}

void Cache::CleanupExpired() { impl_->CleanupExpired(); }

void Cache::RecalcMemoryUsage() { impl_->RecalcMemoryUsage(); }

void Cache::SpillToDisk() { impl_->SpillToDisk(); }

Status Cache::SaveSnapshot() { return impl_->SaveSnapshot(); }

// Empties one section after another, so entries stored meanwhile in a section already cleared
// remain.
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
    // exchange returns what the section had recorded, and exactly that leaves the total: with 300
    // here, 1000 becomes 700.
    impl_->mem_total.fetch_sub(s->mem_usage.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    impl_->disk_total.fetch_sub(s->disk_usage.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

// Counts the memory tier, including expired entries not yet swept.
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

// Sections are locked in turn, so the totals are no snapshot of one moment. Item, expired and
// active totals cover memory only: 10 items with 3 expired give 7 active. Disk entries are counted
// apart.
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
  // The constructor replaces limits of zero or less, so the divisor is positive; 50 of 200 bytes
  // gives 25.
  out["memory_usage_pct"] = static_cast<double>(mem) * 100.0 / static_cast<double>(impl_->memory_limit);
  out["disk_usage_bytes"] = static_cast<double>(disk);
  out["disk_limit_bytes"] = static_cast<double>(impl_->disk_limit);
  out["disk_usage_pct"] = static_cast<double>(disk) * 100.0 / static_cast<double>(impl_->disk_limit);
  return out;
}

}  // namespace tolvu::store
