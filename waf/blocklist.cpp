/*
 * Blocks are kept as 16-byte keys in two tables, one for exact sources and one for masked
 * networks, and both are read through one published snapshot. Insert, Unblock and Cleanup each
 * lock write_mu_, copy the current tables, change the copy and store it, so a lookup sees the
 * state before or after a change and not a mix. Expiry is judged at read time: a stale entry stops
 * counting at once but keeps its place until Cleanup drops it or a new block overwrites it.
 */
#include "waf/blocklist.hpp"

#include <cstring>

#include "foundation/coarse_clock.hpp"
#include "foundation/log.hpp"

namespace tolvu::waf {

namespace {

mesh::IpAddr FromKey(const BlockKey& k) { return mesh::IpAddr::FromV6Bytes(k.data()); }

// Clears every bit after the first `bits` of a 16-byte key.
BlockKey MaskKey(BlockKey k, int bits) {
  // For 99 bits, bytes 0 to 11 stay whole, byte 12 has keep = 3 and is masked with 0xe0 after the
  // cast, and bytes 13 to 15 become zero.
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    k[i] = keep <= 0 ? 0 : static_cast<uint8_t>(k[i] & (0xff << (8 - keep)));
  }
  return k;
}

// IPv4 sits in the last four bytes, so its prefix shifts by 96: /24 becomes 120.
int KeyBits(const mesh::IpNet& n) { return n.ip.v4 ? 96 + n.prefix : n.prefix; }

bool Live(const BlockEntry& e, int64_t now) { return e.expires_at > now; }

}  // namespace

int64_t SystemNanos() { return Time::Now().UnixNano(); }

Duration ClampBlockDuration(Duration d) { return std::clamp(d, kMinBlockDuration, kMaxBlockDuration); }

BlockKey ExactBlockKey(const mesh::IpAddr& a) { return a.v4 ? a.bytes : MaskKey(a.bytes, 64); }

mesh::IpNet PrefixOf(const mesh::IpAddr& a) {
  mesh::IpNet n;
  n.prefix = a.v4 ? 24 : 48;
  n.ip = a;
  n.ip.bytes = MaskKey(a.bytes, a.v4 ? 120 : 48);
  return n;
}

bool IsExemptAddress(const mesh::IpAddr& a) { return a.IsLoopback() || a.IsPrivate(); }

// IPv4 keys share eight zero bytes in the first half and exact IPv6 keys have a zero second half,
// so both halves must enter the hash. The final shift folds high bits into the low ones.
size_t Blocklist::KeyHash::operator()(const BlockKey& k) const {
  uint64_t lo, hi;
  std::memcpy(&lo, k.data(), 8);
  std::memcpy(&hi, k.data() + 8, 8);
  uint64_t h = hi * 0x9e3779b97f4a7c15ULL ^ (lo + 0x632be59bd9b4e019ULL + (hi << 6) + (hi >> 2));
  return static_cast<size_t>(h ^ (h >> 29));
}

Blocklist::Blocklist(int64_t capacity, NanoClock clock)
    : capacity_(capacity), clock_(std::move(clock)), tables_(std::make_shared<const Tables>()) {}

int64_t Blocklist::CheckNow() const { return clock_ ? clock_() : CoarseUnixNanos(); }

std::optional<std::string> Blocklist::BlockReason(const mesh::IpAddr& a) const {
  const Tables* t = &tables_.Peek();
  if (t->exact.empty() && t->networks.empty()) return std::nullopt;  // no clock read for an empty list
  const int64_t now = CheckNow();
  if (!t->exact.empty()) {
    // An expired exact entry counts as absent, and the search goes on to the networks.
    if (auto it = t->exact.find(ExactBlockKey(a)); it != t->exact.end() && Live(*it->second, now))
      return it->second->reason;
  }
  // Only lengths that can hold this family: IPv4 keys sit under ::ffff:0:0/96.
  for (const auto& [bits, uses] : t->lengths) {
    (void)uses;
    if (a.v4 != (bits >= 96)) continue;
    // One lookup per distinct length is enough, because masking the address to that length gives
    // the only key that could cover it. With lengths 120 and 112 present, an IPv4 client is looked
    // up as its /24 first and then as its /16.
    auto it = t->networks.find(NetKey{bits, MaskKey(a.bytes, bits)});
    if (it != t->networks.end() && Live(*it->second, now)) return it->second->reason;
  }
  return std::nullopt;
}

// One of exact and net must be set; net is dereferenced whenever exact is empty.
void Blocklist::Insert(std::optional<BlockKey> exact, std::optional<NetKey> net, BlockEntry entry,
                       const std::string& shown) {
  auto e = std::make_shared<const BlockEntry>(std::move(entry));
  // The lock spans load, copy and store. Two writers starting from the same snapshot would
  // otherwise lose one of the changes.
  std::lock_guard lock(write_mu_);
  auto cur = tables_.Load();
  bool exists = exact ? cur->exact.contains(*exact) : cur->networks.contains(*net);
  // Size() includes expired entries, so they use up capacity until Cleanup runs.
  if (!exists && static_cast<int64_t>(cur->Size()) >= capacity_) {
    LogWarn("Blocklist: at capacity ({} entries), not adding new block for {} (reason: {})", capacity_, shown,
            e->reason);
    return;
  }
  auto next = std::make_shared<Tables>(*cur);
  if (exact) {
    next->exact[*exact] = std::move(e);
  } else {
    // Counted only for a new key. Counting a refresh too would leave the length behind after its
    // last network is gone.
    if (!exists) ++next->lengths[net->bits];
    next->networks[*net] = std::move(e);
  }
  tables_.Store(std::move(next));
}

void Blocklist::Block(const mesh::IpAddr& a, Duration d, std::string reason, std::string rule_id, int offense) {
  if (IsExemptAddress(a)) return;
  BlockEntry e{Now() + ClampBlockDuration(d).count(), std::move(reason), std::move(rule_id), offense};
  Insert(ExactBlockKey(a), std::nullopt, std::move(e), a.ToString());
}

void Blocklist::BlockPrefix(const mesh::IpNet& net, Duration d, std::string reason) {
  int max = net.ip.v4 ? 32 : 128;
  if (net.prefix < 0 || net.prefix > max) return;
  int bits = KeyBits(net);
  // Host bits are cleared before the key is built, so any address of a network given with the same
  // prefix refreshes the same entry.
  BlockKey masked = MaskKey(net.ip.bytes, bits);
  if (IsExemptAddress(FromKey(masked))) return;
  BlockEntry e{Now() + ClampBlockDuration(d).count(), std::move(reason), "", 0};
  mesh::IpNet shown{FromKey(masked), net.prefix};
  Insert(std::nullopt, NetKey{bits, masked}, std::move(e), shown.ToString());
}

void Blocklist::Unblock(const mesh::IpAddr& a) {
  std::lock_guard lock(write_mu_);
  auto cur = tables_.Load();
  auto next = std::make_shared<Tables>(*cur);
  bool changed = next->exact.erase(ExactBlockKey(a)) > 0;
  for (auto it = next->networks.begin(); it != next->networks.end();) {
    // Compares the unmasked address, so networks of different lengths that start at this address
    // all go, while a host inside a network does not lift its block.
    if (it->first.net == a.bytes) {
      // The length must be updated before the erase, which invalidates the iterator it is read
      // from.
      if (--next->lengths[it->first.bits] == 0) next->lengths.erase(it->first.bits);
      it = next->networks.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) tables_.Store(std::move(next));
}

size_t Blocklist::Count() const {
  const int64_t now = Now();
  auto t = tables_.Load();
  size_t n = 0;
  for (const auto& [k, e] : t->exact) n += Live(*e, now);
  for (const auto& [k, e] : t->networks) n += Live(*e, now);
  return n;
}

std::vector<BlockInfo> Blocklist::Entries() const {
  const int64_t now = Now();
  auto t = tables_.Load();
  std::vector<BlockInfo> out;
  auto add = [&](const BlockKey& k, const BlockEntry& e) {
    if (Live(e, now)) out.push_back({FromKey(k).ToString(), e.reason, e.rule_id, e.expires_at, e.offense_count});
  };
  for (const auto& [k, e] : t->exact) add(k, *e);
  for (const auto& [k, e] : t->networks) add(k.net, *e);
  return out;
}

size_t Blocklist::Cleanup() {
  const int64_t now = Now();
  size_t removed = 0;
  {
    std::lock_guard lock(write_mu_);
    auto cur = tables_.Load();
    auto next = std::make_shared<Tables>(*cur);
    // The increment yields a nonzero value, so the predicate is true for each expired entry while
    // also counting it.
    std::erase_if(next->exact, [&](const auto& kv) { return !Live(*kv.second, now) && ++removed; });
    for (auto it = next->networks.begin(); it != next->networks.end();) {
      if (!Live(*it->second, now)) {
        if (--next->lengths[it->first.bits] == 0) next->lengths.erase(it->first.bits);
        it = next->networks.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed) tables_.Store(std::move(next));
  }
  if (removed) LogDebug("Blocklist: Cleaned up {} expired entries", removed);
  return removed;
}

int OffenseTracker::RecordOffense(const std::string& source_key) {
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000000000;
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto [it, fresh] = records_.try_emplace(source_key);
  auto& r = it->second;
  // The gap is measured from the latest offense, not the first: offenses at hours 0, 20 and 40
  // count 1, 2 and 3. A gap of exactly 24 hours still continues the count.
  if (fresh || now - r.last > kDay) {
    r.count = 1;
  } else {
    ++r.count;
  }
  r.last = now;
  return r.count;
}

}  // namespace tolvu::waf
