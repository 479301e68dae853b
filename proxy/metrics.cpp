#include "proxy/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "foundation/log.hpp"
#include "models/metrics.hpp"
#include "store/cache.hpp"

namespace tolvu::proxy {
namespace {

constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

void RaiseTo(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void LowerTo(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while ((cur == 0 || cur > v) && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

uint64_t U64(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(0, it->get<int64_t>()));
  return static_cast<uint64_t>(std::max(0.0, it->get<double>()));
}

// Sums of one window or one bucket.
struct Tally {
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
    if (s.requests > 0 && (minRequests == 0 || minRequests > s.requests)) minRequests = s.requests;
    if (s.minRespTime > 0 && (minRespTime == 0 || minRespTime > s.minRespTime)) minRespTime = s.minRespTime;
  }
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

Json AggregateProxyWindow(const std::vector<ProxyMetricSample>& samples, Duration duration, size_t max_points) {
  Json out = Json::array();
  if (samples.empty()) return out;
  Time earliest = samples.front().timestamp;
  for (const auto& s : samples) earliest = std::min(earliest, s.timestamp);
  size_t buckets = std::max<size_t>(1, std::min(samples.size(), max_points));
  int64_t width =
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count() / static_cast<int64_t>(buckets);
  if (width <= 0) width = 1000000000;
  std::vector<Tally> tallies(buckets);
  for (const auto& s : samples) {
    int64_t off = std::chrono::duration_cast<std::chrono::nanoseconds>(s.timestamp.Sub(earliest)).count();
    size_t i = static_cast<size_t>(std::max<int64_t>(0, off) / width);
    tallies[std::min(i, buckets - 1)].Add(s);
  }
  for (size_t i = 0; i < buckets; ++i) {
    const Tally& t = tallies[i];
    if (t.samples == 0) continue;
    Json p = Json::object();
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

ProxyMetrics::ProxyMetrics(ProxyMetricsOptions options) : opt_(std::move(options)) {
  if (opt_.sync_interval <= Duration::zero()) opt_.sync_interval = std::chrono::seconds(30);
  events_.reserve(kCounterEventQueue);
}

ProxyMetrics::~ProxyMetrics() { Stop(); }

Time ProxyMetrics::Now() const { return opt_.clock ? opt_.clock() : Time::Now(); }

void ProxyMetrics::EnableRequestLogging(std::string path, int64_t max_size, Duration flush_interval) {
  log_.Enable(std::move(path), max_size, flush_interval);
  uint64_t zero = 0;
  sample_every_.compare_exchange_strong(zero, 1);
}

void ProxyMetrics::SetRequestLogSampleEvery(uint64_t n) { sample_every_.store(n == 0 ? 1 : n); }

bool ProxyMetrics::ShouldLogRequest() {
  if (!log_.Enabled()) return false;
  uint64_t n = sample_every_.load(std::memory_order_relaxed);
  if (n <= 1) return true;
  return (sample_counter_.fetch_add(1, std::memory_order_relaxed) + 1) % n == 0;
}

ProxyCounters& ProxyMetrics::GetOrCreateCounters(std::string_view proxy_id) {
  {
    std::shared_lock l(counters_mu_);
    if (auto it = counters_.find(std::string(proxy_id)); it != counters_.end()) return *it->second;
  }
  std::unique_lock l(counters_mu_);
  auto& slot = counters_[std::string(proxy_id)];
  if (!slot) {
    slot = std::make_unique<ProxyCounters>();
    slot->proxyId = std::string(proxy_id);
    slot->uniqueIps.reserve(64);
    slot->uniqueVisitors.reserve(64);
  }
  return *slot;
}

void ProxyMetrics::RecordRequestWithTime(std::string_view proxy_id, int status, std::string_view client_ip,
                                         std::string_view visitor_tag, uint64_t bytes_down, uint64_t bytes_up,
                                         uint64_t resp_ms) {
  ProxyCounters& c = GetOrCreateCounters(proxy_id);
  c.requests.fetch_add(1, std::memory_order_relaxed);
  switch (status / 100) {
    case 1:
      c.status1xx.fetch_add(1, std::memory_order_relaxed);
      break;
    case 2:
      c.status2xx.fetch_add(1, std::memory_order_relaxed);
      break;
    case 3:
      c.status3xx.fetch_add(1, std::memory_order_relaxed);
      break;
    case 4:
      c.status4xx.fetch_add(1, std::memory_order_relaxed);
      break;
    case 5:
      c.status5xx.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  c.bytesDown.fetch_add(bytes_down, std::memory_order_relaxed);
  c.bytesUp.fetch_add(bytes_up, std::memory_order_relaxed);
  if (resp_ms > 0) {
    c.totalRespTime.fetch_add(resp_ms, std::memory_order_relaxed);
    RaiseTo(c.maxRespTime, resp_ms);
    LowerTo(c.minRespTime, resp_ms);
  }
  Event e{std::string(proxy_id), std::string(client_ip),
          visitor_tag.empty() ? std::string() : fmt::format("{}|{}", client_ip, visitor_tag)};
  bool wake = false;
  {
    std::lock_guard l(events_mu_);
    if (events_.size() >= kCounterEventQueue) {
      dropped_events_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    events_.push_back(std::move(e));
    // The task takes the queue every 200 ms anyway: waking it for every request
    // (a futex call and a switch per UDP datagram) costs more than the counting.
    wake = events_.size() == kCounterEventQueue / 2;
  }
  if (wake) events_cv_.notify_one();
}

uint64_t ProxyMetrics::Requests(std::string_view proxy_id) {
  std::shared_lock l(counters_mu_);
  auto it = counters_.find(std::string(proxy_id));
  return it == counters_.end() ? 0 : it->second->requests.load();
}

uint64_t ProxyMetrics::BytesUp(std::string_view proxy_id) {
  std::shared_lock l(counters_mu_);
  auto it = counters_.find(std::string(proxy_id));
  return it == counters_.end() ? 0 : it->second->bytesUp.load();
}

void ProxyMetrics::Apply(std::vector<Event>& events) {
  for (auto& e : events) {
    ProxyCounters& c = GetOrCreateCounters(e.proxy_id);
    std::lock_guard l(c.setsLock);
    c.uniqueIps.insert(std::move(e.client_ip));
    if (!e.visitor_key.empty()) c.uniqueVisitors.insert(std::move(e.visitor_key));
  }
  events.clear();
}

void ProxyMetrics::DrainEvents() {
  std::vector<Event> taken;
  {
    std::lock_guard l(events_mu_);
    taken.swap(events_);
    events_.reserve(kCounterEventQueue);
  }
  Apply(taken);
}

void ProxyMetrics::EventLoop() {
  std::vector<Event> taken;
  taken.reserve(kCounterEventQueue);
  for (;;) {
    {
      std::unique_lock l(events_mu_);
      events_cv_.wait_for(l, std::chrono::milliseconds(200), [&] { return !events_.empty(); });
      taken.swap(events_);
    }
    Apply(taken);
    std::lock_guard s(stop_mu_);
    if (stopping_) break;
  }
}

void ProxyMetrics::SyncLoop() {
  std::unique_lock l(stop_mu_);
  while (!stop_cv_.wait_for(l, opt_.sync_interval, [this] { return stopping_; })) {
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
  event_task_ = std::thread([this] { EventLoop(); });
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
  events_cv_.notify_all();
  if (sync_task_.joinable()) sync_task_.join();
  if (event_task_.joinable()) event_task_.join();
  log_.Stop();
  DrainEvents();
  SyncMetrics();
}

void ProxyMetrics::SyncMetrics() {
  // The sets of the requests counted so far go into this sample with them.
  DrainEvents();
  std::vector<ProxyMetricSample> snaps;
  {
    std::shared_lock l(counters_mu_);
    if (counters_.empty()) return;
    for (auto& [id, c] : counters_) {
      if (c->requests.load(std::memory_order_relaxed) == 0) continue;
      ProxyMetricSample s;
      s.proxyId = id;
      s.serverId = opt_.server_id;
      s.requests = c->requests.exchange(0);
      uint64_t classes[5] = {c->status1xx.exchange(0), c->status2xx.exchange(0), c->status3xx.exchange(0),
                             c->status4xx.exchange(0), c->status5xx.exchange(0)};
      for (int i = 0; i < 5; ++i)
        if (classes[i] > 0) s.statusCodes.emplace_back(kClasses[i], classes[i]);
      s.bytesDown = c->bytesDown.exchange(0);
      s.bytesUp = c->bytesUp.exchange(0);
      s.totalRespTime = c->totalRespTime.exchange(0);
      s.maxRespTime = c->maxRespTime.exchange(0);
      s.minRespTime = c->minRespTime.exchange(0);
      {
        std::lock_guard sl(c->setsLock);
        s.uniqueIps = c->uniqueIps.size();
        s.uniqueVisitors = c->uniqueVisitors.size();
        c->uniqueIps = {};
        c->uniqueIps.reserve(64);
        c->uniqueVisitors = {};
        c->uniqueVisitors.reserve(64);
      }
      snaps.push_back(std::move(s));
    }
  }
  if (!opt_.cache) return;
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
