#include "waf/waf_engine.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/byte_words.hpp"
#include "foundation/coarse_clock.hpp"
#include "foundation/go_quote.hpp"
#include "foundation/log.hpp"

namespace tolvu::waf {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The decoded form of a query component without a copy when nothing needs decoding.
std::string_view Decoded(std::string_view in, std::string& buf) {
  // A loop of its own: find_first_of searches its set once per byte.
  if (std::none_of(in.begin(), in.end(), [](char c) { return c == '%' || c == '+'; })) return in;
  buf = UnescapeOrSelf(in);
  return buf;
}

// The last texts this thread's scan found no inline rule in, and the
// snapshot it ran against: a loop is asked about the same request over and
// over (polls, health checks, a client that retries), and the scan of the
// four texts costs more than comparing them.
struct CleanScan {
  using Stamp = SnapshotSlot<Ruleset>::Stamp;
  static constexpr size_t kKeptBytes = 512;  // longer texts are scanned each time

  bool Holds(Stamp s, std::string_view h, std::string_view p, std::string_view q, std::string_view ua) const {
    return stamp == s && stamp.slot != 0 && SameText(h, host) && SameText(p, path) && SameText(q, query) &&
           SameText(ua, user_agent);
  }
  void Keep(Stamp s, std::string_view h, std::string_view p, std::string_view q, std::string_view ua) {
    if (h.size() + p.size() + q.size() + ua.size() > kKeptBytes) {
      stamp = {};
      return;
    }
    stamp = s;
    host.assign(h);
    path.assign(p);
    query.assign(q);
    user_agent.assign(ua);
  }

  Stamp stamp;
  std::string host, path, query, user_agent;
};

thread_local CleanScan t_clean_scan;

}  // namespace

std::vector<mesh::IpNet> ParseAllowlist(const std::vector<std::string>& entries) {
  std::vector<mesh::IpNet> out;
  for (const auto& e : entries) {
    if (auto net = mesh::ParseCidr(e)) {
      out.push_back(*net);
    } else if (auto ip = mesh::IpAddr::Parse(e)) {
      out.push_back({*ip, ip->v4 ? 32 : 128});
    } else {
      LogWarn("waf: ignoring invalid allowlist entry {}", GoQuote(e));
    }
  }
  return out;
}

mesh::IpAddr Unmapped(const mesh::IpAddr& a) {
  if (!a.v4 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0) return mesh::IpAddr::FromV6Bytes(a.bytes.data());
  return a;
}

WafEngine::WafEngine(WafSettings s, NanoClock clock)
    : clock_(clock),
      blocking_(s.blocking),
      threshold_(s.scan_sample_threshold),
      allowlist_(std::move(s.allowlist)),
      blocklist_(s.max_block_entries, clock),
      ruleset_(EmptyRuleset()) {}

bool WafEngine::IsAllowlisted(const mesh::IpAddr& a) const {
  for (const auto& n : allowlist_) {
    if (n.Contains(a)) return true;
  }
  return false;
}

WafCounters WafEngine::Counters() const {
  WafCounters c;
  for (const Stripe& s : stripes_) {
    c.checks += s.checks.load(std::memory_order_relaxed);
    c.blocked += s.blocked.load(std::memory_order_relaxed);
    c.suspect += s.suspect.load(std::memory_order_relaxed);
    c.scanned += s.scanned.load(std::memory_order_relaxed);
  }
  return c;
}

WafEngine::Stripe& WafEngine::LocalStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripes_[index];
}

int64_t WafEngine::NowSecond() const { return (clock_ ? clock_() : CoarseUnixNanos()) / 1'000'000'000; }

bool WafEngine::ShouldScan() {
  Stripe& own = LocalStripe();
  const int64_t now = NowSecond();
  int64_t seen = second_.load(std::memory_order_relaxed);
  if (now != seen && second_.compare_exchange_strong(seen, now, std::memory_order_acq_rel)) {
    // Counts a thread adds while the stripes are summed land in one second
    // or the other: the rate is a rough figure by nature.
    int64_t count = 0;
    for (Stripe& s : stripes_) count += s.second_count.exchange(0, std::memory_order_acq_rel);
    int64_t every = 1;
    if (threshold_ > 0 && count > threshold_) every = std::max<int64_t>(1, count / threshold_);
    sample_every_.store(every, std::memory_order_relaxed);
  }
  own.second_count.fetch_add(1, std::memory_order_relaxed);
  int64_t every = sample_every_.load(std::memory_order_relaxed);
  if (every <= 1) return true;
  uint64_t n = own.sample_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return n % static_cast<uint64_t>(every) == 0;
}

proxy::WafVerdict WafEngine::Check(const mesh::IpAddr& client_in, std::string_view method, std::string_view host,
                                   std::string_view path, std::string_view raw_query, std::string_view user_agent) {
  Stripe& own = LocalStripe();
  own.checks.fetch_add(1, std::memory_order_relaxed);
  const mesh::IpAddr client = Unmapped(client_in);
  const bool blocking = blocking_.load(std::memory_order_relaxed);

  // Not sampled, and not subject to the allowlist: a listed address is refused.
  if (auto reason = blocklist_.BlockReason(client)) {
    own.blocked.fetch_add(1, std::memory_order_relaxed);
    if (!blocking) return {};
    if (log_) {
      WafLogEntry e;
      e.client_ip = client.ToString();
      e.method = method;
      e.host = host;
      e.path = path;
      e.action = "block";
      e.reason = *reason;
      log_->Record(std::move(e));
    }
    proxy::WafVerdict v;
    v.action = static_cast<uint8_t>(proxy::WafAction::kBlocklisted);
    v.reason = std::move(*reason);
    return v;
  }

  if (!ShouldScan()) return {};
  own.scanned.fetch_add(1, std::memory_order_relaxed);

  // Peek: no reference count is touched; nothing else loads a ruleset on this thread meanwhile.
  CleanScan::Stamp stamp;
  const Ruleset& rules = ruleset_.Peek(stamp);
  if (t_clean_scan.Holds(stamp, host, path, raw_query, user_agent)) return {};
  // The proxy hands a decoded path; it is decoded once more on purpose, so
  // a double-encoded token is still seen.
  std::string pbuf, qbuf;
  std::string_view p = Decoded(path, pbuf);
  std::string_view q = Decoded(raw_query, qbuf);
  const CompiledWafRule* rule = rules.MatchInline(host, p, q, user_agent);
  if (!rule) {
    t_clean_scan.Keep(stamp, host, path, raw_query, user_agent);
    return {};
  }
  own.suspect.fetch_add(1, std::memory_order_relaxed);
  if (IsAllowlisted(client)) return {};

  const uint64_t n = decisions_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!blocking) {
    if (n % 20 == 1)
      LogInfo("waf: [detect-only] would block {} for rule {} ({} {})", client.ToString(), rule->rule_id, method, path);
    return {};
  }
  if (n % 20 == 1)
    LogDebug("waf: inline rule {} matched for {} ({} {})", rule->rule_id, client.ToString(), method, path);
  if (log_) {
    WafLogEntry e;
    e.client_ip = client.ToString();
    e.method = method;
    e.host = host;
    e.path = path;
    e.action = "suspect";
    e.rule_id = rule->rule_id;
    e.category = rule->category;
    log_->Record(std::move(e));
  }
  proxy::WafVerdict v;
  v.action = static_cast<uint8_t>(proxy::WafAction::kRule);
  v.rule_id = rule->rule_id;
  v.category = rule->category;
  v.description = rule->description;
  return v;
}

}  // namespace tolvu::waf
