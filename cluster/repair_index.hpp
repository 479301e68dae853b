#pragma once
// What the periodic repair exchange compares: the version (update time,
// origin server, deleted or not) of every record this server holds, spread
// over a fixed number of buckets by a hash of the key, with one 64-bit digest
// per bucket (the XOR of its entries' hashes) and a root digest over all.
// Digests move incrementally as versions are observed, so an idle exchange
// costs one root comparison whatever the size of the database. Observing is
// newest-wins (like applying a change), which makes it order-independent:
// a full scan may run while writes are observed. The index owns copies of
// the keys; every call may run from any thread (one internal lock).

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvu::cluster {

struct RecordVersion {
  int64_t timestamp = 0;  // update time, ns since the epoch
  std::string server_id;  // origin
  bool deleted = false;
  bool operator==(const RecordVersion&) const = default;
};

// Newest wins; equal times go to the higher origin server id.
bool VersionNewer(const RecordVersion& a, const RecordVersion& b);

class RepairIndex {
 public:
  static constexpr size_t kBuckets = 256;

  static size_t BucketOf(std::string_view key);
  // The hash one entry adds to its bucket's digest.
  static uint64_t EntryHash(std::string_view key, const RecordVersion& v);

  // Records the version unless the one held is newer or equal. Returns whether it changed.
  bool Observe(std::string_view key, const RecordVersion& v);
  std::optional<RecordVersion> Find(std::string_view key) const;

  uint64_t Root() const;
  size_t Size() const;
  // Every bucket's digest, 8 bytes big-endian each, in bucket order.
  std::string BucketDigests() const;
  // The buckets whose digest differs from `other` (as BucketDigests writes
  // them); every bucket when `other` is malformed.
  std::vector<size_t> DifferingBuckets(std::string_view other) const;
  // Every entry of the given buckets.
  std::vector<std::pair<std::string, RecordVersion>> EntriesIn(const std::vector<size_t>& buckets) const;

 private:
  mutable std::mutex mu_;
  std::array<std::unordered_map<std::string, RecordVersion>, kBuckets> entries_;
  std::array<uint64_t, kBuckets> digests_{};
  uint64_t root_ = 0;
  size_t size_ = 0;
};

}  // namespace tolvu::cluster
