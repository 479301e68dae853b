/*
 * Samples the machine's load figures on a background thread and turns the stored samples into
 * per-window summaries. Small parsers turn the text of /proc files into numbers and return nothing
 * when the text does not fit. The collector combines them into one sample, flags which figures
 * were read and puts it in the cache under a time-based key. The route side lists those samples by
 * prefix, summarizes them for each window and caches the answer briefly. The cache is the only
 * link between the two sides, so answers can be built without a running collector.
 */
#include "plugins/core/node_metrics.hpp"

#include <dirent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "foundation/atomic_file.hpp"
#include "foundation/duration.hpp"
#include "foundation/format_duration.hpp"
#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"
#include "store/cache.hpp"

namespace tolvu::plugins::core {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Upper bound on the data points of one window, however many samples fall in it.
constexpr int kMaxPoints = 240;
constexpr auto kAnswerTtl = std::chrono::seconds(10);

// Splits on runs of blanks and tabs, so no field is empty. The fields are views into `line` and
// are valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field must be consumed: "12" parses, "12kB" does not. Numbers too large for T are
  // refused as well.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". The results are views into `text`.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

}  // namespace

std::optional<CpuTimes> ParseProcStatCpu(std::string_view text) {
  for (auto line : Lines(text)) {
    auto f = Fields(line);
    // Only the line for all processors together matches; "cpu0" and the like are different words.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest times are inside user and nice)
    if (f.size() < 5) return std::nullopt;
    uint64_t v[8] = {};
    // Columns absent from a short line stay zero, and those after the eighth are ignored because
    // adding guest time would count it twice.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto n = Number<uint64_t>(f[i]);
      if (!n) return std::nullopt;
      v[i - 1] = *n;
    }
    CpuTimes t;
    // For "cpu 10 0 10 70 10" the total is 100, idle is 70 + 10 = 80 and busy is 20.
    uint64_t idle = v[3] + v[4];
    for (uint64_t x : v) t.total += x;
    t.busy = t.total - idle;
    return t;
  }
  return std::nullopt;
}

std::optional<double> CpuPercentBetween(const CpuTimes& a, const CpuTimes& b) {
  // The counters are unsigned, so a reading that went backwards would wrap to a huge difference.
  // It yields no figure instead.
  if (b.total <= a.total || b.busy < a.busy) return std::nullopt;
  double busy = static_cast<double>(b.busy - a.busy);
  double total = static_cast<double>(b.total - a.total);
  // From busy 20 of 100 to busy 50 of 200 gives 30 / 100, or 30 percent.
  return std::clamp(busy / total * 100.0, 0.0, 100.0);
}

int64_t CountCpuLines(std::string_view text) {
  int64_t n = 0;
  for (auto line : Lines(text)) {
    // The digit after "cpu" separates the lines of single processors from the combined one.
    if (line.size() > 3 && line.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(line[3]))) ++n;
  }
  return n;
}

std::optional<MemoryFigures> ParseMeminfo(std::string_view text) {
  // The keys are views into `text`, which outlives this local map.
  std::map<std::string_view, uint64_t> kb;
  for (auto line : Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    if (f.empty()) continue;
    auto n = Number<uint64_t>(f[0]);
    // Lines whose value is not a plain number are skipped; only a missing or zero MemTotal fails
    // the whole parse.
    if (!n) continue;
    kb[line.substr(0, colon)] = *n;
  }
  auto total = kb.find("MemTotal");
  if (total == kb.end() || total->second == 0) return std::nullopt;
  MemoryFigures m;
  // The file gives kilobytes: a MemTotal of 1000 is stored as 1024000 bytes.
  m.total = total->second * 1024;
  if (auto a = kb.find("MemAvailable"); a != kb.end()) {
    m.available = a->second * 1024;
  } else {
    // A missing entry counts as zero here, because the map's index operator inserts one.
    m.available = (kb["MemFree"] + kb["Buffers"] + kb["Cached"]) * 1024;
  }
  // Keeps the unsigned subtraction below from wrapping. With 1000 kB total and 250 kB available,
  // 750 kB is used, or 75 percent.
  m.available = std::min(m.available, m.total);
  m.used = m.total - m.available;
  m.percent = static_cast<double>(m.used) / static_cast<double>(m.total) * 100.0;
  return m;
}

std::optional<std::array<double, 3>> ParseLoadavg(std::string_view text) {
  // The fields point into `text`, not into the temporary vector of lines, so they stay valid after
  // this statement. Empty text gives no fields and fails the size check.
  auto f = Fields(Lines(text).empty() ? std::string_view() : Lines(text)[0]);
  if (f.size() < 3) return std::nullopt;
  std::array<double, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    auto v = Number<double>(f[i]);
    if (!v || *v < 0) return std::nullopt;
    out[i] = *v;
  }
  return out;
}

std::optional<int64_t> ParseUptime(std::string_view text) {
  auto f = Fields(Lines(text).empty() ? std::string_view() : Lines(text)[0]);
  if (f.empty()) return std::nullopt;
  auto v = Number<double>(f[0]);
  if (!v || *v < 0) return std::nullopt;
  // The fraction is cut off, not rounded: "350.97" gives 350.
  return static_cast<int64_t>(*v);
}

std::optional<models::StorageUsage> DiskUsageFromStatfs(std::string_view mount, uint64_t bsize, uint64_t blocks,
                                                        uint64_t bfree, uint64_t bavail) {
  // More free blocks than blocks would wrap the used figure below, so such numbers are refused
  // along with an empty file system.
  if (bsize == 0 || blocks == 0 || bfree > blocks) return std::nullopt;
  models::StorageUsage u;
  u.mountPoint = std::string(mount);
  u.totalBytes = blocks * bsize;
  u.availableBytes = bavail * bsize;
  u.usedBytes = (blocks - bfree) * bsize;
  // As df: used against what users may fill (used + available to users).
  uint64_t usable = u.usedBytes + u.availableBytes;
  // With 100 blocks, 30 free and 20 open to users, 70 are used and 90 are usable, giving 77.8
  // percent rather than 70.
  u.percent = usable ? static_cast<double>(u.usedBytes) / static_cast<double>(usable) * 100.0 : 0;
  return u;
}

// Returns nothing when the directory cannot be opened, which keeps a failure apart from a count of
// zero.
std::optional<int64_t> CountProcessDirs(const std::string& proc_dir) {
  DIR* d = ::opendir(proc_dir.c_str());
  if (!d) return std::nullopt;
  int64_t n = 0;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Some file systems do not report an entry's type, so an unknown type is accepted on the
    // strength of the numeric name.
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) ++n;
  }
  ::closedir(d);
  return n;
}

Json NodeMetricsPoint::ToJson() const {
  Json j = Json::object();
  j["timestamp"] = timestamp.ToRfc3339Nano();
  j["cpuPercent"] = cpuPercent;
  j["ramPercent"] = ramPercent;
  j["ramMb"] = ramMb;
  j["ramAvailableMb"] = ramAvailableMb;
  j["ioRead"] = ioRead;
  j["ioWrite"] = ioWrite;
  j["netRx"] = netRx;
  j["netTx"] = netTx;
  j["loadAvg1"] = loadAvg1;
  return j;
}

// Buckets are laid out from the earliest sample, not from the start of the window, and their
// number never exceeds the number of samples. Samples may come in any order. Buckets that received
// none give no point, so the result can have gaps.
std::vector<NodeMetricsPoint> DownsampleNodeSamples(const std::vector<const NodeSample*>& samples, Duration duration,
                                                    int max_buckets) {
  if (samples.empty()) return {};
  Time earliest = samples.front()->metric.timestamp, latest = earliest;
  for (const auto* s : samples) {
    earliest = std::min(earliest, s->metric.timestamp);
    latest = std::max(latest, s->metric.timestamp);
  }
  int64_t n = std::clamp<int64_t>(static_cast<int64_t>(samples.size()), 1, std::max(1, max_buckets));
  // 120 samples over one hour make 120 buckets of 30 seconds. A sample 95 seconds after the
  // earliest lands in bucket 3, whose point is stamped at 120 seconds.
  Duration width = duration / n;
  // A zero width would make the division below undefined.
  if (width <= Duration::zero()) width = std::chrono::seconds(1);
  struct Bucket {
    double cpu = 0, ram = 0, ram_mb = 0, avail_mb = 0, load = 0;
    uint64_t io_r = 0, io_w = 0, rx = 0, tx = 0;
    int count = 0;
    // Figures a sample could not read are left out of their average only.
    int cpu_n = 0, ram_n = 0, load_n = 0;
  };
  std::vector<Bucket> buckets(static_cast<size_t>(n));
  for (const auto* s : samples) {
    int64_t i = s->metric.timestamp.Sub(earliest) / width;
    // A sample a full duration after the earliest would index one past the end, so it joins the
    // last bucket.
    if (i >= n) i = n - 1;
    if (i < 0) i = 0;
    auto& b = buckets[static_cast<size_t>(i)];
    const auto& m = s->metric;
    if (s->has_cpu) {
      b.cpu += m.cpuPercent;
      ++b.cpu_n;
    }
    if (s->has_ram) {
      b.ram += m.ramPercent;
      b.ram_mb += static_cast<double>(m.ramBytes) / kMiB;
      b.avail_mb += static_cast<double>(m.ramAvailable) / kMiB;
      ++b.ram_n;
    }
    if (s->has_load) {
      b.load += m.loadAvg1;
      ++b.load_n;
    }
    b.io_r += m.ioRead;
    b.io_w += m.ioWrite;
    b.rx += m.netRxBytes;
    b.tx += m.netTxBytes;
    ++b.count;
  }
  std::vector<NodeMetricsPoint> out;
  for (int64_t i = 0; i < n; ++i) {
    const auto& b = buckets[static_cast<size_t>(i)];
    if (!b.count) continue;
    NodeMetricsPoint p;
    // A point carries the time at which its bucket ends.
    p.timestamp = earliest.Add(width * (i + 1));
    if (b.cpu_n) p.cpuPercent = b.cpu / b.cpu_n;
    if (b.ram_n) {
      p.ramPercent = b.ram / b.ram_n;
      p.ramMb = b.ram_mb / b.ram_n;
      p.ramAvailableMb = b.avail_mb / b.ram_n;
    }
    if (b.load_n) p.loadAvg1 = b.load / b.load_n;
    p.ioRead = b.io_r;
    p.ioWrite = b.io_w;
    p.netRx = b.rx;
    p.netTx = b.tx;
    out.push_back(p);
  }
  return out;
}

// Each window makes its own pass over all samples. A window without samples still gets an entry,
// with zero figures and null data points.
Json SummarizeNodeSamples(const std::vector<NodeSample>& samples, Time now) {
  Json out = Json::object();
  for (const auto& w : models::MetricWindows()) {
    // These pointers refer to the caller's vector, which must stay unchanged while they are in
    // use.
    std::vector<const NodeSample*> in;
    for (const auto& s : samples)
      if (now.Sub(s.metric.timestamp) <= w.duration) in.push_back(&s);
    double cpu_sum = 0, cpu_max = 0, cpu_min = 0, ram_sum = 0, ram_max = 0, ram_min = 0, mb_sum = 0, mb_max = 0,
           mb_min = 0, load_sum = 0, load_max = 0, st_sum = 0, st_max = 0, st_min = 0;
    uint64_t av_sum = 0, av_max = 0, av_min = 0, io_r = 0, io_w = 0, rx = 0, tx = 0, used_max = 0, sav_sum = 0,
             sav_max = 0, sav_min = 0;
    int64_t cores = 0, uptime = 0, cpu_n = 0, ram_n = 0, load_n = 0, st_n = 0;
    for (const auto* s : in) {
      const auto& m = s->metric;
      if (s->has_cpu) {
        // The count so far tells whether this is the first reading. The first one sets the
        // extremes, since a minimum started at zero would stay there.
        cpu_max = cpu_n ? std::max(cpu_max, m.cpuPercent) : m.cpuPercent;
        cpu_min = cpu_n ? std::min(cpu_min, m.cpuPercent) : m.cpuPercent;
        cpu_sum += m.cpuPercent;
        ++cpu_n;
      }
      if (s->has_ram) {
        double mb = static_cast<double>(m.ramBytes) / kMiB;
        ram_max = ram_n ? std::max(ram_max, m.ramPercent) : m.ramPercent;
        ram_min = ram_n ? std::min(ram_min, m.ramPercent) : m.ramPercent;
        mb_max = ram_n ? std::max(mb_max, mb) : mb;
        mb_min = ram_n ? std::min(mb_min, mb) : mb;
        av_max = ram_n ? std::max(av_max, m.ramAvailable) : m.ramAvailable;
        av_min = ram_n ? std::min(av_min, m.ramAvailable) : m.ramAvailable;
        ram_sum += m.ramPercent;
        mb_sum += mb;
        av_sum += m.ramAvailable;
        ++ram_n;
      }
      if (s->has_load) {
        load_max = load_n ? std::max(load_max, m.loadAvg1) : m.loadAvg1;
        load_sum += m.loadAvg1;
        ++load_n;
      }
      // Storage has no flag of its own; the optional being set plays that part.
      if (m.storage) {
        const auto& d = *m.storage;
        st_max = st_n ? std::max(st_max, d.percent) : d.percent;
        st_min = st_n ? std::min(st_min, d.percent) : d.percent;
        sav_max = st_n ? std::max(sav_max, d.availableBytes) : d.availableBytes;
        sav_min = st_n ? std::min(sav_min, d.availableBytes) : d.availableBytes;
        // Each sample is cut to whole MiB before the comparison.
        used_max = std::max(used_max, d.usedBytes / (1024 * 1024));
        st_sum += d.percent;
        sav_sum += d.availableBytes;
        ++st_n;
      }
      io_r += m.ioRead;
      io_w += m.ioWrite;
      rx += m.netRxBytes;
      tx += m.netTxBytes;
      // The last sample in input order that knows its core count decides, so a zero does not erase
      // a known value.
      if (m.cpuCores > 0) cores = m.cpuCores;
      if (s->has_uptime) uptime = std::max(uptime, m.uptime);
    }
    // Each average divides by the number of samples that had that figure, and gives 0 when none
    // had.
    auto avg = [](double sum, int64_t n) { return n ? sum / static_cast<double>(n) : 0.0; };
    Json sm = Json::object();
    sm["window"] = w.name;
    sm["avgCpuPercent"] = avg(cpu_sum, cpu_n);
    sm["maxCpuPercent"] = cpu_max;
    sm["minCpuPercent"] = cpu_min;
    sm["cpuCoresAvailable"] = cores;
    sm["avgRamPercent"] = avg(ram_sum, ram_n);
    sm["maxRamPercent"] = ram_max;
    sm["minRamPercent"] = ram_min;
    sm["avgRamMb"] = avg(mb_sum, ram_n);
    sm["maxRamMb"] = mb_max;
    sm["minRamMb"] = mb_min;
    sm["avgRamAvailable"] = ram_n ? av_sum / static_cast<uint64_t>(ram_n) : 0;
    sm["maxRamAvailable"] = av_max;
    sm["minRamAvailable"] = av_min;
    sm["totalIoRead"] = io_r;
    sm["totalIoWrite"] = io_w;
    sm["totalNetRx"] = rx;
    sm["totalNetTx"] = tx;
    sm["avgLoadAvg1"] = avg(load_sum, load_n);
    sm["maxLoadAvg1"] = load_max;
    sm["uptime"] = uptime;
    sm["sampleCount"] = static_cast<int64_t>(in.size());
    auto points = DownsampleNodeSamples(in, w.duration, kMaxPoints);
    if (points.empty()) {
      sm["dataPoints"] = nullptr;
    } else {
      Json list = Json::array();
      for (const auto& p : points) list.push_back(p.ToJson());
      sm["dataPoints"] = std::move(list);
    }
    sm["timestamp"] = now.ToRfc3339Nano();
    Json st = Json::object();
    st["avgPercent"] = avg(st_sum, st_n);
    st["maxPercent"] = st_max;
    st["minPercent"] = st_min;
    st["maxUsedMb"] = used_max;
    st["avgAvailableBytes"] = st_n ? sav_sum / static_cast<uint64_t>(st_n) : 0;
    st["maxAvailableBytes"] = sav_max;
    st["minAvailableBytes"] = sav_min;
    sm["storage"] = std::move(st);
    out[w.name] = std::move(sm);
  }
  return out;
}

Duration NodeMetricsInterval() {
  const char* v = std::getenv("TOLVU_NODE_METRICS_INTERVAL");
  if (v && *v) {
    // An unset or empty variable falls back to the default silently, whereas text that does not
    // parse, zero or a negative duration is also logged.
    if (auto d = ParseDuration(v); d && *d > Duration::zero()) return *d;
    LogWarn("Core: ignoring TOLVU_NODE_METRICS_INTERVAL={} (not a positive duration)", v);
  }
  return std::chrono::seconds(30);
}

// The cache is only pointed to, so it must outlive the collector.
NodeMetricsCollector::NodeMetricsCollector(store::Cache& cache, Duration interval, Sources sources)
    : cache_(&cache), interval_(interval), sources_(std::move(sources)) {}

// The thread uses this object and must be joined before the members go; destroying a joinable
// std::thread ends the program.
NodeMetricsCollector::~NodeMetricsCollector() { Stop(); }

void NodeMetricsCollector::Start() {
  std::lock_guard l(mu_);
  // A second call while the thread is still joinable does nothing. After Stop has joined it, Start
  // can run again.
  if (thread_.joinable()) return;
  stopping_ = false;
  // The first CPU figure is measured against this reading.
  if (auto text = ReadWholeFile(sources_.proc_dir + "/stat")) last_cpu_ = ParseProcStatCpu(*text);
  thread_ = std::thread([this] { Loop(); });
  LogDebug("NodeMetrics: Collector started with sync interval: {}", FormatDuration(interval_));
}

void NodeMetricsCollector::Stop() {
  {
    // The lock is held only to set the flag. Loop needs the same mutex to wake and see it, so
    // joining under the lock would deadlock.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // A thread cannot join itself, so a call from the loop's own thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NodeMetricsCollector::Loop() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    // The wait comes first, so the first sample is taken one interval after Start. It returns true
    // only when stopping, which also covers spurious wakeups.
    if (cv_.wait_for(l, interval_, [this] { return stopping_; })) break;
    // Sampling runs unlocked so that Stop can set its flag meanwhile; its join still waits for the
    // sample to finish.
    l.unlock();
    (void)CollectMetrics();
    l.lock();
  }
}

// Remembers failures by figure, not by reason, and never forgets them: a later failure of the same
// figure stays silent even if its cause differs.
void NodeMetricsCollector::Failed(const std::string& what, const std::string& why) {
  if (logged_[what]) return;
  logged_[what] = true;
  LogWarn("NodeMetrics: cannot read {} ({}); it is left out of the samples", what, why);
}

NodeSample NodeMetricsCollector::CollectMetrics() {
  NodeSample s;
  s.metric = models::NewServerMetric();
  auto& m = s.metric;
  const std::string& proc = sources_.proc_dir;
  if (auto stat = ReadWholeFile(proc + "/stat")) {
    m.cpuCores = CountCpuLines(*stat);
    // Falls back to the system's count of online processors when the text has no per-processor
    // lines.
    if (m.cpuCores == 0) m.cpuCores = static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
    auto now = ParseProcStatCpu(*stat);
    if (!now) {
      Failed("CPU", proc + "/stat has no readable cpu line");
    } else {
      // Usage is a difference between two readings, so without an earlier one the sample has no
      // CPU figure.
      if (last_cpu_) {
        if (auto p = CpuPercentBetween(*last_cpu_, *now)) {
          m.cpuPercent = *p;
          s.has_cpu = true;
        }
      }
      // Replaced even when no percentage came out, so after a counter reset the next sample
      // compares against fresh numbers.
      last_cpu_ = now;
    }
  } else {
    Failed("CPU", stat.error().message());
  }
  if (auto mem = ReadWholeFile(proc + "/meminfo"); mem && ParseMeminfo(*mem)) {
    auto f = *ParseMeminfo(*mem);
    m.ramTotal = f.total;
    m.ramAvailable = f.available;
    m.ramBytes = f.used;
    m.ramPercent = f.percent;
    s.has_ram = true;
  } else {
    Failed("memory", proc + "/meminfo is missing or unreadable");
  }
  struct statfs fs {};
  if (::statfs(sources_.root.c_str(), &fs) == 0) {
    m.storage =
        DiskUsageFromStatfs(sources_.root, static_cast<uint64_t>(fs.f_bsize), fs.f_blocks, fs.f_bfree, fs.f_bavail);
    if (!m.storage) Failed("disk usage", "statfs of " + sources_.root + " reports an empty file system");
  } else {
    Failed("disk usage", "statfs " + sources_.root + ": " + ErrnoText(errno));
  }
  if (auto text = ReadWholeFile(proc + "/loadavg"); text && ParseLoadavg(*text)) {
    auto l = *ParseLoadavg(*text);
    m.loadAvg1 = l[0];
    m.loadAvg5 = l[1];
    m.loadAvg15 = l[2];
    s.has_load = true;
  } else {
    Failed("load averages", proc + "/loadavg is missing or unreadable");
  }
  if (auto text = ReadWholeFile(proc + "/uptime"); text && ParseUptime(*text)) {
    m.uptime = *ParseUptime(*text);
    s.has_uptime = true;
  } else {
    Failed("uptime", proc + "/uptime is missing or unreadable");
  }
  if (auto n = CountProcessDirs(proc)) {
    m.processes = *n;
    s.has_processes = true;
  } else {
    Failed("process count", proc + " cannot be listed");
  }
  // Nanoseconds since the epoch keep the keys of samples taken at different instants apart: 5 s
  // and 7 ns give 5000000007.
  int64_t nanos = m.timestamp.Unix() * 1000000000 + m.timestamp.Nanosecond();
  // A sample is kept for as long as the longest window can still use it.
  cache_->Set(std::string(kNodeSamplePrefix) + std::to_string(nanos), store::CacheValue::Object(s),
              std::chrono::seconds(models::MaxMetricWindowSeconds()));
  LogDebug("NodeMetrics: Collected metrics - CPU: {:.1f}%, RAM: {:.1f}%, Uptime: {}s", m.cpuPercent, m.ramPercent,
           m.uptime);
  return s;
}

// The answer covers all windows; the name only selects the cache entry, and an empty one shares
// the entry of "1h".
Json GetNodeMetrics(store::Cache& cache, std::string window) {
  if (window.empty()) window = "1h";
  std::string key = "metrics:node:" + window;
  if (auto hit = cache.GetObject<Json>(key)) return *hit;
  std::vector<NodeSample> samples;
  for (const auto& item : cache.ListByPrefix(kNodeSamplePrefix))
    if (auto s = item.value.As<NodeSample>()) samples.push_back(*s);
  Json answer = SummarizeNodeSamples(samples, Time::Now());
  cache.Set(key, store::CacheValue::Object(answer), kAnswerTtl);
  return answer;
}

}  // namespace tolvu::plugins::core
