/*
 * Folds a hash of every key and version into a bucket digest and the root by XOR, so replacing an
 * entry means removing its old hash and adding the new one, without a rescan. Root, BucketDigests,
 * DifferingBuckets and EntriesIn narrow a comparison step by step. Each takes the lock by itself,
 * so writes may fall between two calls.
 */
#include "cluster/repair_index.hpp"

namespace tolvu::cluster {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Taking the running hash as a parameter lets EntryHash chain several fields into one value.
uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

// A finaliser so that near-equal inputs spread over all 64 bits before XOR.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

bool VersionNewer(const RecordVersion& a, const RecordVersion& b) {
  if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
  return a.server_id > b.server_id;
}

// Two servers can compare digests only if they place keys alike, so the hash and the bucket count
// must match on both sides.
size_t RepairIndex::BucketOf(std::string_view key) { return Mix(Fnv(kFnvOffset, key)) % kBuckets; }

uint64_t RepairIndex::EntryHash(std::string_view key, const RecordVersion& v) {
  uint64_t h = Fnv(kFnvOffset, key);
  h = Fnv(h, std::string_view("\0", 1));
  char ts[8];
  // Shifting writes the timestamp high byte first whatever the machine's byte order; 258 ends in
  // the bytes 1 and 2.
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<char>(static_cast<uint64_t>(v.timestamp) >> (56 - 8 * i));
  h = Fnv(h, std::string_view(ts, 8));
  h = Fnv(h, v.server_id);
  h = Fnv(h, v.deleted ? std::string_view("\1", 1) : std::string_view("\0", 1));
  return Mix(h);
}

bool RepairIndex::Observe(std::string_view key, const RecordVersion& v) {
  const size_t b = BucketOf(key);
  std::lock_guard lk(mu_);
  auto& bucket = entries_[b];
  auto it = bucket.find(std::string(key));
  if (it != bucket.end()) {
    if (!VersionNewer(v, it->second)) return false;
    // The old hash has to be taken before the version is overwritten, or it could no longer be
    // removed from the digests.
    const uint64_t old = EntryHash(key, it->second);
    digests_[b] ^= old;
    root_ ^= old;
    it->second = v;
  } else {
    bucket.emplace(std::string(key), v);
    ++size_;
  }
  const uint64_t h = EntryHash(key, v);
  // If a digest is A ^ B and A was just removed, B remains, and this makes it B ^ A'.
  digests_[b] ^= h;
  root_ ^= h;
  return true;
}

std::optional<RecordVersion> RepairIndex::Find(std::string_view key) const {
  const size_t b = BucketOf(key);
  std::lock_guard lk(mu_);
  auto it = entries_[b].find(std::string(key));
  if (it == entries_[b].end()) return std::nullopt;
  return it->second;
}

uint64_t RepairIndex::Root() const {
  std::lock_guard lk(mu_);
  return root_;
}

size_t RepairIndex::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

std::string RepairIndex::BucketDigests() const {
  std::string out;
  out.reserve(kBuckets * 8);
  std::lock_guard lk(mu_);
  for (uint64_t d : digests_) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(d >> (56 - 8 * i));
  }
  return out;
}

std::vector<size_t> RepairIndex::DifferingBuckets(std::string_view other) const {
  std::vector<size_t> out;
  // Only the length is checked: 256 buckets of 8 bytes make 2048. Any other size reports every
  // bucket, which costs a fuller comparison but misses no difference.
  const bool malformed = other.size() != kBuckets * 8;
  std::lock_guard lk(mu_);
  for (size_t b = 0; b < kBuckets; ++b) {
    if (!malformed) {
      uint64_t d = 0;
      for (int i = 0; i < 8; ++i) d = (d << 8) | static_cast<uint8_t>(other[b * 8 + static_cast<size_t>(i)]);
      if (d == digests_[b]) continue;
    }
    out.push_back(b);
  }
  return out;
}

std::vector<std::pair<std::string, RecordVersion>> RepairIndex::EntriesIn(const std::vector<size_t>& buckets) const {
  std::vector<std::pair<std::string, RecordVersion>> out;
  std::lock_guard lk(mu_);
  for (size_t b : buckets) {
    // Bucket numbers out of range are skipped. A number given twice yields its entries twice, and
    // the order within a bucket is unspecified.
    if (b >= kBuckets) continue;
    for (auto& [k, v] : entries_[b]) out.emplace_back(k, v);
  }
  return out;
}

}  // namespace tolvu::cluster
