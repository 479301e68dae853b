#include "proxy/request_log.hpp"

#include <fmt/format.h>

#include "foundation/log.hpp"

namespace tolvu::proxy {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The queue is written out early once it is this full, so bursts between
// ticks are written rather than dropped while the file keeps up.
constexpr size_t kEarlyFlush = kRequestLogQueue / 2;

void AppendField(std::string& out, std::string_view v, bool bare) {
  if (v.empty()) {
    out.push_back('-');
    return;
  }
  AppendLogEscaped(out, v, bare);
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view v, bool bare) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x20 || c == 0x7f || c == '"' || (bare && (c == ' ' || c == '[' || c == ']'))) {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

std::string FormatAccessLogLine(const ProxyLogEntry& e) {
  std::string out;
  out.reserve(160 + e.path.size() + e.userAgent.size() + e.referer.size());
  AppendField(out, e.host, true);
  out.push_back(' ');
  AppendField(out, e.remoteIp, true);
  out.push_back(' ');
  AppendField(out, e.forwardedFor, true);
  out.append(" - [");
  Time t = e.timestamp.IsZero() ? Time::Now() : e.timestamp;
  out.append(t.FormatLocal("%d/%b/%Y:%H:%M:%S %z"));
  out.append("] \"");
  if (IsBlank(e.method)) {
    out.append("- - -");
  } else {
    AppendLogEscaped(out, e.method, true);
    out.push_back(' ');
    AppendField(out, e.path, true);
    out.push_back(' ');
    AppendLogEscaped(out, e.protocol.empty() ? std::string_view("HTTP/1.1") : std::string_view(e.protocol), true);
  }
  out.append("\" ");
  out.append(std::to_string(e.status));
  out.push_back(' ');
  if (e.bytesDown == 0)
    out.push_back('-');
  else
    out.append(std::to_string(e.bytesDown));
  out.append(" \"");
  AppendField(out, e.referer, false);
  out.append("\" \"");
  AppendField(out, e.userAgent, false);
  out.append("\" ");
  AppendField(out, e.proxyId, true);
  out.append("\r\n");
  return out;
}

std::string LogLineProxyId(std::string_view line) {
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  size_t start = line.size();
  while (start > 0 && !IsSpace(line[start - 1])) --start;
  std::string_view last = line.substr(start);
  if (last.empty() || last == "-") return "";
  return std::string(last);
}

bool LogLineHasProxyId(std::string_view line, std::string_view proxy_id) {
  if (line.empty()) return false;
  while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
  size_t start = line.size();
  while (start > 0 && !IsSpace(line[start - 1])) --start;
  return line.substr(start) == proxy_id && start < line.size();
}

RequestLog::~RequestLog() { Stop(); }

void RequestLog::Enable(std::string path, int64_t max_size, Duration flush_interval) {
  std::lock_guard l(mu_);
  path_ = std::move(path);
  max_size_ = max_size;
  flush_interval_ = flush_interval > Duration::zero() ? flush_interval : std::chrono::seconds(30);
  if (queue_.capacity() < kRequestLogQueue) queue_.reserve(kRequestLogQueue);
  enabled_.store(!path_.empty(), std::memory_order_relaxed);
}

std::string RequestLog::path() const {
  std::lock_guard l(mu_);
  return path_;
}

void RequestLog::Start() {
  std::lock_guard l(mu_);
  if (!path_.empty()) task_.StartLocked([this] { Run(); });
}

void RequestLog::Stop() { task_.Stop(); }

void RequestLog::Offer(ProxyLogEntry entry) {
  if (!Enabled()) return;
  bool wake = false;
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= kRequestLogQueue) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(entry));
    wake = queue_.size() == kEarlyFlush;
  }
  if (wake) cv_.notify_one();
}

void RequestLog::Flush() {
  std::vector<ProxyLogEntry> batch;
  {
    std::lock_guard l(mu_);
    batch.swap(queue_);
    queue_.reserve(kRequestLogQueue);
  }
  WriteBatch(batch);
}

RequestLogStats RequestLog::Stats() const {
  return {written_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          failed_.load(std::memory_order_relaxed)};
}

void RequestLog::Run() {
  std::vector<ProxyLogEntry> batch;
  batch.reserve(kRequestLogQueue);
  std::unique_lock l(mu_);
  auto next_flush = std::chrono::steady_clock::now() + flush_interval_;
  for (;;) {
    cv_.wait_until(l, next_flush, [&] { return task_.stopping() || queue_.size() >= kEarlyFlush; });
    bool stop = task_.stopping();
    // The batch's room becomes the queue's: memory stays at two queues' worth.
    batch.swap(queue_);
    l.unlock();
    WriteBatch(batch);
    batch.clear();
    l.lock();
    if (std::chrono::steady_clock::now() >= next_flush) next_flush = std::chrono::steady_clock::now() + flush_interval_;
    if (stop && queue_.empty()) break;
  }
  l.unlock();
  std::lock_guard w(write_mu_);
  if (writer_) (void)writer_->Close();  // every batch was synced by its own write
  writer_.reset();
}

void RequestLog::WriteBatch(std::vector<ProxyLogEntry>& batch) {
  std::lock_guard w(write_mu_);
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped != reported_drops_) {
    LogWarn("ProxyMetrics: request log queue full, {} lines dropped ({} in all)", dropped - reported_drops_, dropped);
    reported_drops_ = dropped;
  }
  if (batch.empty()) return;
  std::string path;
  int64_t max_size;
  {
    std::lock_guard l(mu_);
    path = path_;
    max_size = max_size_;
  }
  if (path.empty()) return;
  std::vector<std::string> lines;
  lines.reserve(batch.size());
  for (const auto& e : batch) lines.push_back(FormatAccessLogLine(e));
  if (!writer_ || writer_->path() != path) {
    writer_.reset();
    auto opened = api::RotatingLogWriter::Open(path, max_size, 1);
    if (!opened) {
      uint64_t all = failed_.fetch_add(lines.size(), std::memory_order_relaxed) + lines.size();
      LogWarn("ProxyMetrics: failed to flush request samples to {}: {} ({} lines lost, {} in all)", path,
              opened.error().message(), lines.size(), all);
      return;
    }
    writer_ = std::move(*opened);
  }
  size_t n = 0;
  auto st = writer_->WriteLines(lines, &n);
  written_.fetch_add(n, std::memory_order_relaxed);
  if (!st) {
    uint64_t lost = lines.size() - n;
    uint64_t all = failed_.fetch_add(lost, std::memory_order_relaxed) + lost;
    LogWarn("ProxyMetrics: failed to flush request samples to {}: {} ({} lines lost, {} in all)", path,
            st.error().message(), lost, all);
  }
}

}  // namespace tolvu::proxy
