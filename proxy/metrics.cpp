/*
 * Counts requests per proxy on the threads that serve them and turns the counts into stored
 * samples and window summaries. RecordRequestWithTime adds to the calling thread's Part;
 * SyncMetrics, run by the SyncLoop thread at each interval and once more by Stop, drains the
 * parts, merges them by proxy id and stores the samples in the cache. ReadProxyMetrics works from
 * those samples alone, so a request shows there only after a sync; AggregateProxyWindow supplies
 * its chart points. stop_mu_ guards the start and stop flags, and each Part has a lock of its own.
 */
#include "proxy/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "foundation/byte_words.hpp"
#include "foundation/log.hpp"
#include "models/metrics.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

uint64_t U64(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // Tested first because an unsigned value passes the integer test as well, and read as int64_t
  // one above 2^63 - 1 would be lost.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
  return static_cast<uint64_t>(std::max(0.0, it->get<double>()));
}

// Sums of one window or one bucket.
struct Tally {
  // The unique counts are sums of per-sample set sizes: an address seen in two samples counts
  // twice, as the samples no longer hold the addresses.
  uint64_t requests = 0, uniqueIps = 0, uniqueVisitors = 0, bytesDown = 0, bytesUp = 0;
  uint64_t totalRespTime = 0, maxRespTime = 0, minRespTime = 0;
  uint64_t maxRequests = 0, minRequests = 0;
  std::map<std::string, uint64_t> statusCodes;
  int64_t samples = 0;

  void Add(const ProxyMetricSample& s) {
    requests += s.requests;
    for (const auto& [k, v] : s.statusCodes) statusCodes[k] += v;
    bytesDown += s.bytesDown;
    bytesUp += s.bytesUp;
    uniqueIps += s.uniqueIps;
    uniqueVisitors += s.uniqueVisitors;
    totalRespTime += s.totalRespTime;
    ++samples;
    maxRequests = std::max(maxRequests, s.requests);
    maxRespTime = std::max(maxRespTime, s.maxRespTime);
    // 0 stands for "no minimum yet", so zeros are passed over here and in the next line: 12, 0, 5
    // leaves 5.
    if (s.requests > 0 && (minRequests == 0 || minRequests > s.requests)) minRequests = s.requests;
    if (s.minRespTime > 0 && (minRespTime == 0 || minRespTime > s.minRespTime)) minRespTime = s.minRespTime;
  }
  // Weighted by requests, not a mean of means: samples of 10 requests with 100 ms in total and 30
  // with 900 ms give 1000 / 40 = 25 ms.
  double AvgRespTime() const {
    return requests > 0 && totalRespTime > 0 ? static_cast<double>(totalRespTime) / static_cast<double>(requests) : 0;
  }
  Json Codes() const {
    Json j = Json::object();
    for (const auto& [k, v] : statusCodes) j[k] = v;
    return j;
  }
};

}  // namespace

Json ProxyMetricSample::ToJson() const {
  Json j = Json::object();
  j["proxyId"] = proxyId;
  j["serverId"] = serverId;
  j["timestamp"] = timestamp.ToRfc3339Nano();
  j["requests"] = requests;
  Json codes = Json::object();
  for (const auto& [k, v] : statusCodes) codes[k] = v;
  j["statusCodes"] = std::move(codes);
  j["uniqueIps"] = uniqueIps;
  j["uniqueVisitors"] = uniqueVisitors;
  j["bytesDown"] = bytesDown;
  j["bytesUp"] = bytesUp;
  j["totalRespTime"] = totalRespTime;
  j["maxRespTime"] = maxRespTime;
  j["minRespTime"] = minRespTime;
  return j;
}

// Only an object with a string proxyId and a parsable timestamp makes a sample. Other fields may
// be absent: counts then read as 0 and serverId stays empty.
std::optional<ProxyMetricSample> ProxyMetricSample::FromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto ts = j.find("timestamp");
  auto id = j.find("proxyId");
  if (ts == j.end() || !ts->is_string() || id == j.end() || !id->is_string()) return std::nullopt;
  auto t = Time::ParseRfc3339(ts->get<std::string>());
  if (!t) return std::nullopt;
  ProxyMetricSample s;
  s.proxyId = id->get<std::string>();
  if (auto sid = j.find("serverId"); sid != j.end() && sid->is_string()) s.serverId = sid->get<std::string>();
  s.timestamp = *t;
  s.requests = U64(j, "requests");
  if (auto c = j.find("statusCodes"); c != j.end() && c->is_object()) {
    for (auto it = c->begin(); it != c->end(); ++it)
      if (it.value().is_number()) s.statusCodes.emplace_back(it.key(), U64(*c, it.key().c_str()));
  }
  s.uniqueIps = U64(j, "uniqueIps");
  s.uniqueVisitors = U64(j, "uniqueVisitors");
  s.bytesDown = U64(j, "bytesDown");
  s.bytesUp = U64(j, "bytesUp");
  s.totalRespTime = U64(j, "totalRespTime");
  s.maxRespTime = U64(j, "maxRespTime");
  s.minRespTime = U64(j, "minRespTime");
  return s;
}

// Spreads the samples over equal buckets counted from the earliest sample, not from the window's
// start. Four samples in one hour give four buckets of 900 s; a sample 2000 s after the earliest
// falls in bucket 2000 / 900 = 2. The samples may come in any order.
Json AggregateProxyWindow(const std::vector<ProxyMetricSample>& samples, Duration duration, size_t max_points) {
  Json out = Json::array();
  if (samples.empty()) return out;
  Time earliest = samples.front().timestamp;
  for (const auto& s : samples) earliest = std::min(earliest, s.timestamp);
  size_t buckets = std::max<size_t>(1, std::min(samples.size(), max_points));
  int64_t width =
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / static_cast<int64_t>(buckets);
  // A zero or tiny duration divides down to 0, which could not serve as the divisor below.
  if (width <= 0) width = 1000000000;
  std::vector<Tally> tallies(buckets);
  for (const auto& s : samples) {
    int64_t off = std::chrono::duration_cast<std::chrono::nanoseconds>(s.timestamp.Sub(earliest)).count();
    size_t i = static_cast<size_t>(std::max<int64_t>(0, off) / width);
    // A sample exactly one duration after the earliest would land one past the end (3600 / 900 = 4
    // of 4 buckets), so it joins the last.
    tallies[std::min(i, buckets - 1)].Add(s);
  }
  for (size_t i = 0; i < buckets; ++i) {
    const Tally& t = tallies[i];
    // A bucket without samples yields no point, so the series can have gaps.
    if (t.samples == 0) continue;
    Json p = Json::object();
    // Points are stamped with their bucket's end: bucket 2 of width 900 s reads earliest + 2700 s.
    p["timestamp"] = earliest.Add(std::chrono::nanoseconds(width * static_cast<int64_t>(i + 1))).ToRfc3339Nano();
    p["requests"] = t.requests;
    p["statusCodes"] = t.Codes();
    p["uniqueIps"] = t.uniqueIps;
    p["uniqueVisitors"] = t.uniqueVisitors;
    p["bytesDown"] = t.bytesDown;
    p["bytesUp"] = t.bytesUp;
    p["avgRespTime"] = t.AvgRespTime();
    p["maxRespTime"] = t.maxRespTime;
    p["minRespTime"] = t.minRespTime;
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// With `is_transparent` here and in std::equal_to<>, a string_view can be looked up without
// building a std::string for it.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

constexpr size_t kSetRoom = 64;

// What one thread counted for one proxy id since the last sample.
struct Counts {
  uint64_t requests = 0;
  uint64_t classes[5] = {};
  uint64_t bytesDown = 0, bytesUp = 0;
  uint64_t totalRespTime = 0, maxRespTime = 0, minRespTime = 0;  // ms; min 0: none seen
  StringSet uniqueIps;
  StringSet uniqueVisitors;

  // Moves the counts of `from` into this one and leaves `from` zeroed in place, not erased, so a
  // Part's `last` pointer to it stays good. The caller holds the lock of the part that owns
  // `from`.
  void Take(Counts& from) {
    requests += from.requests;
    for (int i = 0; i < 5; ++i) classes[i] += from.classes[i];
    bytesDown += from.bytesDown;
    bytesUp += from.bytesUp;
    totalRespTime += from.totalRespTime;
    maxRespTime = std::max(maxRespTime, from.maxRespTime);
    if (from.minRespTime > 0 && (minRespTime == 0 || minRespTime > from.minRespTime)) minRespTime = from.minRespTime;
    TakeSet(uniqueIps, from.uniqueIps);
    TakeSet(uniqueVisitors, from.uniqueVisitors);
    from = Counts{};
    from.uniqueIps.reserve(kSetRoom);
  }

  static void TakeSet(StringSet& to, StringSet& from) {
    // The first part's set is taken over whole, without touching its members.
    if (to.empty()) {
      to.swap(from);
    } else {
      to.merge(from);  // members both parts saw stay behind in `from` and count once
    }
  }
};

}  // namespace

struct ProxyMetrics::Part {
  PartLock mu;  // its thread per record; a reader once per sample
  std::unordered_map<std::string, Counts, ViewHash, std::equal_to<>> counts;  // never erased: `last` stays valid
  // A loop mostly serves one site to the same clients: the counts it added
  // to last, and the client it last put in their addresses since the last
  // sample took them (empty: none), spare it both lookups.
  std::string last_id;
  // Changes together with last_id, under mu; null until the thread records its first request.
  Counts* last = nullptr;
  std::string last_client;
};

ProxyMetrics::ProxyMetrics(ProxyMetricsOptions options) : opt_(std::move(options)) {
  // With a zero or negative interval the wait in SyncLoop would time out at once and the loop
  // would spin.
  if (opt_.sync_interval <= Duration::zero()) opt_.sync_interval = std::chrono::seconds(30);
}

ProxyMetrics::~ProxyMetrics() { Stop(); }

Time ProxyMetrics::Now() const { return opt_.clock ? opt_.clock() : Time::Now(); }

void ProxyMetrics::EnableRequestLogging(std::string path, int64_t max_size, Duration flush_interval) {
  log_.Enable(std::move(path), max_size, flush_interval);
  // Sets the rate to 1 only while it is still 0, so one chosen earlier through
  // SetRequestLogSampleEvery is kept.
  uint64_t zero = 0;
  sample_every_.compare_exchange_strong(zero, 1);
}

void ProxyMetrics::SetRequestLogSampleEvery(uint64_t n) { sample_every_.store(n == 0 ? 1 : n); }

bool ProxyMetrics::ShouldLogRequest() {
  if (!log_.Enabled()) return false;
  uint64_t n = sample_every_.load(std::memory_order_relaxed);
  if (n <= 1) return true;
  // The counter is shared by all threads, so with n = 10 one call in ten passes overall, not one
  // in ten per thread.
  return (sample_counter_.fetch_add(1, std::memory_order_relaxed) + 1) % n == 0;
}

void ProxyMetrics::RecordRequestWithTime(std::string_view proxy_id, int status, std::string_view client_ip,
                                         std::string_view visitor_tag, uint64_t bytes_down, uint64_t bytes_up,
                                         uint64_t resp_ms) {
  Part& part = parts_.Local();
  std::lock_guard l(part.mu);
  if (!part.last || !SameText(part.last_id, proxy_id)) {
    auto it = part.counts.find(proxy_id);
    if (it == part.counts.end()) {
      it = part.counts.try_emplace(std::string(proxy_id)).first;
      it->second.uniqueIps.reserve(kSetRoom);
    }
    part.last = &it->second;
    part.last_id.assign(proxy_id);
    // The remembered client belongs to the previous proxy's address set; kept, it would hide that
    // client from this one's.
    part.last_client.clear();
  }
  Counts& c = *part.last;
  ++c.requests;
  // 204 / 100 = 2 goes to classes[1], "2xx". A status outside 100 to 599 counts as a request but
  // in no class.
  if (int cls = status / 100; cls >= 1 && cls <= 5) ++c.classes[cls - 1];
  c.bytesDown += bytes_down;
  c.bytesUp += bytes_up;
  // A time of 0 ms leaves the minimum alone, where 0 means none seen, though the request still
  // counts in the average's divisor.
  if (resp_ms > 0) {
    c.totalRespTime += resp_ms;
    c.maxRespTime = std::max(c.maxRespTime, resp_ms);
    if (c.minRespTime == 0 || c.minRespTime > resp_ms) c.minRespTime = resp_ms;
  }
  // An empty last_client means "none", so it can't vouch for an empty address; that one goes to
  // the set each time.
  if (client_ip.empty() || !SameText(part.last_client, client_ip)) {
    if (!c.uniqueIps.contains(client_ip)) c.uniqueIps.emplace(client_ip);
    part.last_client.assign(client_ip);
  }
  // The address is part of the key: one tag seen from two addresses makes two visitors.
  if (!visitor_tag.empty()) c.uniqueVisitors.insert(fmt::format("{}|{}", client_ip, visitor_tag));
}

namespace {

// One count of a proxy added up over every thread's part.
template <class Parts>
uint64_t SumOverParts(Parts& parts, std::string_view proxy_id, uint64_t Counts::*field) {
  // Covers only what was recorded since the last sync, as SyncMetrics zeroes the parts. They are
  // locked in turn, so the sum is not a snapshot of one instant.
  uint64_t n = 0;
  parts.ForEach([&](auto& part) {
    std::lock_guard l(part.mu);
    if (auto it = part.counts.find(proxy_id); it != part.counts.end()) n += it->second.*field;
  });
  return n;
}

}  // namespace

uint64_t ProxyMetrics::Requests(std::string_view proxy_id) { return SumOverParts(parts_, proxy_id, &Counts::requests); }

uint64_t ProxyMetrics::BytesUp(std::string_view proxy_id) { return SumOverParts(parts_, proxy_id, &Counts::bytesUp); }

void ProxyMetrics::SyncLoop() {
  std::unique_lock l(stop_mu_);
  while (!stop_cv_.wait_for(l, opt_.sync_interval, [this] { return stopping_; })) {
    // Released while sampling so that Stop can set its flag meanwhile. The wait tests the flag
    // before sleeping, so a notification sent during the sync isn't missed.
    l.unlock();
    SyncMetrics();
    l.lock();
  }
}

void ProxyMetrics::Start() {
  std::lock_guard l(stop_mu_);
  if (started_) return;
  started_ = true;
  stopping_ = false;
  sync_task_ = std::thread([this] { SyncLoop(); });
  log_.Start();
  LogDebug("ProxyMetrics: Collector started with sync interval: {}s",
           std::chrono::duration_cast<std::chrono::seconds>(opt_.sync_interval).count());
}

void ProxyMetrics::Stop() {
  {
    std::lock_guard l(stop_mu_);
    if (!started_) {
      log_.Stop();
      return;
    }
    started_ = false;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Joined without stop_mu_ held, since SyncLoop must take that mutex again to leave its wait.
  if (sync_task_.joinable()) sync_task_.join();
  log_.Stop();
  // Stores what came in after the loop's last sample.
  SyncMetrics();
}

void ProxyMetrics::SyncMetrics() {
  // Every part's counts of a proxy, and its sets, leave the part together,
  // so a sample never holds a request without its address or the reverse.
  std::map<std::string, Counts, std::less<>> merged;
  parts_.ForEach([&](Part& part) {
    std::lock_guard l(part.mu);
    part.last_client.clear();  // the address sets leave with the counts
    for (auto& [id, c] : part.counts) {
      // Each record raises `requests`, so 0 means nothing else was counted; an idle proxy gets no
      // sample.
      if (c.requests == 0) continue;
      auto m = merged.find(id);
      if (m == merged.end()) m = merged.try_emplace(id).first;
      m->second.Take(c);
    }
  });
  std::vector<ProxyMetricSample> snaps;
  snaps.reserve(merged.size());
  for (auto& [id, c] : merged) {
    ProxyMetricSample s;
    s.proxyId = id;
    s.serverId = opt_.server_id;
    s.requests = c.requests;
    for (int i = 0; i < 5; ++i)
      if (c.classes[i] > 0) s.statusCodes.emplace_back(kClasses[i], c.classes[i]);
    s.bytesDown = c.bytesDown;
    s.bytesUp = c.bytesUp;
    s.totalRespTime = c.totalRespTime;
    s.maxRespTime = c.maxRespTime;
    s.minRespTime = c.minRespTime;
    s.uniqueIps = c.uniqueIps.size();
    s.uniqueVisitors = c.uniqueVisitors.size();
    snaps.push_back(std::move(s));
  }
  // The parts are drained by now: without a cache these counts go nowhere.
  if (!opt_.cache) return;
  // A sample lives as long as the longest window that can still use it.
  const auto ttl = std::chrono::seconds(models::MaxMetricWindowSeconds());
  for (auto& s : snaps) {
    s.timestamp = Now();
    std::string key = fmt::format("metrics:proxies:{}:samples:{}", s.proxyId, Now().UnixNano());
    // Two samples of one proxy in one nanosecond (a fake clock): keep both.
    while (opt_.cache->Exists(key)) key += "_";
    opt_.cache->Set(key, store::CacheValue::FromJson(s.ToJson()), ttl);
  }
}

Json ProxyMetrics::ReadProxyMetrics(const std::string& proxy_id) {
  const std::string all_key = fmt::format("metrics:proxy:{}:all", proxy_id);
  if (opt_.cache) {
    // A summary built within the last ten seconds is returned as it is, so newer samples may take
    // that long to show.
    if (auto v = opt_.cache->Get(all_key))
      if (const Json* j = v->AsJson()) return *j;
  }
  std::vector<ProxyMetricSample> samples;
  if (opt_.cache) {
    for (const auto& item : opt_.cache->ListByPrefix(fmt::format("metrics:proxies:{}:samples:", proxy_id))) {
      const Json* j = item.value.AsJson();
      if (!j) continue;
      if (auto s = ProxyMetricSample::FromJson(*j); s && s->proxyId == proxy_id) samples.push_back(std::move(*s));
    }
  }
  std::sort(samples.begin(), samples.end(),
            [](const ProxyMetricSample& a, const ProxyMetricSample& b) { return a.timestamp < b.timestamp; });
  Time now = Now();
  Json out = Json::object();
  for (const auto& w : models::MetricWindows()) {
    Tally t;
    std::set<std::string> servers;
    std::vector<ProxyMetricSample> in_window;
    for (const auto& s : samples) {
      // The windows overlap: a sample counts in each one at least as long as its age.
      if (now.Sub(s.timestamp) > w.duration) continue;
      t.Add(s);
      servers.insert(s.serverId);
      in_window.push_back(s);
    }
    Json j = Json::object();
    j["proxyId"] = proxy_id;
    j["window"] = w.name;
    j["requests"] = t.requests;
    j["statusCodes"] = t.Codes();
    j["uniqueIps"] = t.uniqueIps;
    j["uniqueVisitors"] = t.uniqueVisitors;
    j["bytesDown"] = t.bytesDown;
    j["bytesUp"] = t.bytesUp;
    // An average per stored sample, not per unit of time: samples of 30 and 10 requests give 20.
    j["avgRequests"] =
        t.samples > 0 ? static_cast<double>(t.requests) / static_cast<double>(t.samples) : static_cast<double>(0);
    j["maxRequests"] = t.maxRequests;
    j["minRequests"] = t.minRequests;
    j["totalRespTime"] = t.totalRespTime;
    j["avgRespTime"] = t.AvgRespTime();
    j["maxRespTime"] = t.maxRespTime;
    j["minRespTime"] = t.minRespTime;
    j["serverCount"] = servers.size();
    j["sampleCount"] = t.samples;
    j["dataPoints"] = AggregateProxyWindow(in_window, w.duration, 100);
    j["timestamp"] = now.ToRfc3339Nano();
    out[w.name] = std::move(j);
  }
  if (opt_.cache) opt_.cache->Set(all_key, store::CacheValue::FromJson(out), std::chrono::seconds(10));
  return out;
}

}  // namespace tolvu::proxy
