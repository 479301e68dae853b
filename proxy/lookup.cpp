#include "proxy/lookup.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/byte_words.hpp"
#include "foundation/coarse_clock.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {
constexpr int64_t kMemoLifetimeNs = 5'000'000'000;
constexpr size_t kMemoCap = 100000;
constexpr size_t kLocalMemoCap = 4096;

std::atomic<uint64_t> next_lookup_id{1};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct LocalMemo {
  uint64_t owner = 0;
  uint64_t generation = 0;
  // The records are this thread's own references (see Remembered), so the
  // answers it hands out count on a block no other loop writes.
  std::unordered_map<std::string, std::pair<std::shared_ptr<const models::Proxy>, int64_t>, NameHash, std::equal_to<>>
      entries;
  std::string lowered;  // room for a host that came in with capitals
  // The entry the last answer came from, and its name: a loop asked for one
  // host over and over finds it again without hashing the name. Null
  // whenever that entry may have gone.
  const std::pair<std::shared_ptr<const models::Proxy>, int64_t>* last = nullptr;
  std::string last_name;
};

// Asked of every request's host: a word of eight at a time, then the rest.
bool HasUpper(std::string_view s) {
  const char* p = s.data();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (WordBytesIn(w, 'A', 'Z') != 0) return true;
  }
  for (; i < s.size(); ++i)
    if (p[i] >= 'A' && p[i] <= 'Z') return true;
  return false;
}

}  // namespace

ProxyLookup::ProxyLookup(Reader reader, Clock clock)
    : reader_(std::move(reader)), clock_(std::move(clock)), id_(next_lookup_id.fetch_add(1)) {}

std::optional<std::shared_ptr<const models::Proxy>> ProxyLookup::Remembered(std::string_view host) {
  thread_local LocalMemo local;
  // The entry hands hosts over lower-cased already: copied only when not.
  std::string_view name = host;
  if (HasUpper(host)) {
    local.lowered.assign(host);
    AsciiLowerInPlace(local.lowered);
    name = local.lowered;
  }
  const int64_t now = Now();
  uint64_t gen = generation_.load(std::memory_order_acquire);
  if (local.owner != id_ || local.generation != gen) {
    local.owner = id_;
    local.generation = gen;
    local.entries.clear();
    local.last = nullptr;
  }
  if (local.last && local.last->second > now && SameText(local.last_name, name)) return local.last->first;
  if (auto it = local.entries.find(name); it != local.entries.end()) {
    if (it->second.second > now) {
      local.last = &it->second;
      local.last_name.assign(name);
      return it->second.first;
    }
    if (local.last == &it->second) local.last = nullptr;
    local.entries.erase(it);
  }
  std::shared_ptr<const models::Proxy> record;
  int64_t expires = 0;
  {
    std::shared_lock l(mu_);
    if (generation_.load(std::memory_order_relaxed) != gen) return std::nullopt;
    auto it = memo_.find(std::string(name));
    if (it == memo_.end() || it->second.expires <= now) return std::nullopt;
    record = it->second.record;
    expires = it->second.expires;
  }
  if (record) {
    // One reference of the shared record held by a control block of this
    // thread's own: copies of the answer count there, not on the record's
    // block, which every loop serving the site would write per request.
    auto own = std::make_shared<std::shared_ptr<const models::Proxy>>(std::move(record));
    record = std::shared_ptr<const models::Proxy>(own, own->get());
  }
  if (local.entries.size() >= kLocalMemoCap) {
    local.entries.clear();  // host names come from clients
    local.last = nullptr;
  }
  local.entries.emplace(std::string(name), std::make_pair(record, expires));
  return record;
}

int64_t ProxyLookup::Now() const {
  if (clock_) return clock_();
  // Against a five-second lifetime a tick of error does not matter.
  return CoarseUnixNanos();
}

std::optional<models::Proxy> ProxyLookup::Read(const std::string& key) { return reader_(key); }

std::shared_ptr<const models::Proxy> ProxyLookup::Find(std::string_view host) {
  std::string name = AsciiLower(host);
  const int64_t now = Now();
  uint64_t gen;
  {
    std::shared_lock l(mu_);
    gen = generation_.load(std::memory_order_relaxed);
    auto it = memo_.find(name);
    if (it != memo_.end() && it->second.expires > now) return it->second.record;
  }

  std::shared_ptr<const models::Proxy> found;
  if (auto r = Read("/proxies/" + name)) {
    found = std::make_shared<const models::Proxy>(std::move(*r));
  } else {
    for (size_t dot = name.find('.'); dot != std::string::npos && !found; dot = name.find('.', dot + 1)) {
      if (dot + 1 >= name.size()) break;
      std::string parent = name.substr(dot + 1);
      if (auto w = Read("/proxies/." + parent)) {
        found = std::make_shared<const models::Proxy>(std::move(*w));
      } else {
        LogDebug("Proxy: Wildcard lookup for *.{} failed, trying next level", parent);
      }
    }
    if (!found) {
      if (auto c = Read("/proxies/.*")) found = std::make_shared<const models::Proxy>(std::move(*c));
    }
  }

  // The record fills its targets list on first use: filled here, before
  // any other loop can see it, it is only ever read afterwards.
  if (found) (void)found->GetTargets();

  std::unique_lock l(mu_);
  if (gen == generation_.load(std::memory_order_relaxed)) {
    // Host names come from clients: keep the memo bounded by dropping expired entries, then all.
    if (memo_.size() >= kMemoCap) {
      std::erase_if(memo_, [&](const auto& kv) { return kv.second.expires <= now; });
      if (memo_.size() >= kMemoCap) memo_.clear();
    }
    memo_[name] = Memo{found, now + kMemoLifetimeNs};
  }
  return found;
}

void ProxyLookup::Forget() {
  std::unique_lock l(mu_);
  generation_.fetch_add(1, std::memory_order_release);
  memo_.clear();
}

}  // namespace tolvu::proxy
