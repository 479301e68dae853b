/*
 * Queues WAF log entries and writes them as text lines from one background task. Record stamps and
 * queues an entry under mu_; Run swaps the queue out, formats it with the lock released and hands
 * batches to Flush, which opens the rotating writer when first needed. Enable must set a path
 * before Start has any effect. ParseWafLogLine reads back the layout FormatWafLogLine writes, so
 * the two must change together.
 */
#include "waf/waf_log.hpp"

#include "api/rotating_log_writer.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "waf/analyzer.hpp"

namespace tolvu::waf {

namespace {
std::string_view OrDash(std::string_view s) { return s.empty() ? std::string_view("-") : s; }
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}
}  // namespace

std::string FormatWafLogLine(const WafLogEntry& e) {
  Time t = e.time.IsZero() ? Time::Now() : e.time;
  return fmt::format("{} {} - - [{}] \"{} {}\" {} \"{}\" \"{}\" {}", OrDash(e.host), OrDash(e.client_ip),
                     t.FormatLocal("%d/%b/%Y:%H:%M:%S %z"), OrDash(e.method), OrDash(e.path), e.action,
                     OrDash(e.rule_id), OrDash(e.category), OrDash(e.reason));
}

std::optional<WafLogRecord> ParseWafLogLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto f = SplitLogFields(line);
  if (f.size() < 10) return std::nullopt;
  // The bracketed time and the quoted request must each count as one field, which puts the action
  // at index 6. A "-" written for an empty value stays "-" here.
  return WafLogRecord{std::string(f[0]),
                      std::string(f[1]),
                      std::string(f[6]),
                      std::string(TrimQuotes(f[7])),
                      std::string(TrimQuotes(f[8])),
                      std::string(f[9])};
}

bool WafLogLineMatchesDomain(std::string_view line, std::string_view domain) {
  auto r = ParseWafLogLine(line);
  return r && EqualsIgnoreCase(r->host, domain);
}

WafLog::~WafLog() { Stop(); }

void WafLog::Enable(std::string path, int64_t max_size, Duration flush_interval) {
  std::lock_guard l(mu_);
  path_ = std::move(path);
  max_size_ = max_size;
  flush_interval_ = flush_interval;
}

void WafLog::Start() {
  std::lock_guard l(mu_);
  if (task_.running() || path_.empty()) return;
  // With a zero interval every wake-up would find the flush due.
  if (flush_interval_ <= Duration::zero()) flush_interval_ = std::chrono::seconds(30);
  task_.StartLocked([this] { Run(); });
}

void WafLog::Stop() { task_.Stop(); }

void WafLog::Record(WafLogEntry e) {
  if (e.time.IsZero()) e.time = Time::Now();
  {
    std::lock_guard l(mu_);
    // A full queue refuses the new entry and keeps those already waiting.
    if (queue_.size() >= kWafLogQueue) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(e));
  }
}

uint64_t WafLog::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

void WafLog::Run() {
  std::vector<std::string> batch;
  size_t bytes = 0;
  auto next_flush = std::chrono::steady_clock::now() + flush_interval_;
  std::unique_lock l(mu_);
  for (;;) {
    // Entries are formatted as they come; the file is touched at the tick,
    // at the batch limit and at the stop.
    cv_.wait_until(l, std::min(next_flush, std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
                   [this] { return task_.stopping(); });
    std::deque<WafLogEntry> taken;
    // Swapping keeps mu_ held only briefly, so formatting and disk writes do not hold up Record.
    taken.swap(queue_);
    bool stop = task_.stopping();
    l.unlock();
    for (const auto& e : taken) {
      batch.push_back(FormatWafLogLine(e));
      bytes += batch.back().size() + 2;
      if (bytes >= kWafLogBatchBytes) {
        Flush(batch);
        bytes = 0;
      }
    }
    if (stop || std::chrono::steady_clock::now() >= next_flush) {
      Flush(batch);
      bytes = 0;
      next_flush = std::chrono::steady_clock::now() + flush_interval_;
    }
    l.lock();
    // Entries recorded during the final flush get another round, whose wait returns at once
    // because stopping() still holds.
    if (stop && queue_.empty()) break;
  }
  l.unlock();
  if (writer_) (void)writer_->Close();  // every batch was synced by its own writes
}

// Takes mu_ itself, so it must be called with the lock released. The batch is empty on every
// return, so a failing disk cannot make it grow; lines lost this way are not counted in Dropped().
void WafLog::Flush(std::vector<std::string>& batch) {
  if (batch.empty()) return;
  std::string path;
  int64_t max_size;
  {
    std::lock_guard l(mu_);
    path = path_;
    max_size = max_size_;
  }
  if (path.empty()) {
    batch.clear();
    return;
  }
  // A path changed by Enable takes effect here; a changed size alone waits until a writer is next
  // opened.
  if (!writer_ || writer_->path() != path) {
    auto w = api::RotatingLogWriter::Open(path, max_size, 1);
    if (!w) {
      LogWarn("WAF log flush failed for {}: {}", path, w.error().message());
      batch.clear();
      return;
    }
    writer_ = std::move(*w);
  }
  for (const auto& line : batch) {
    if (auto st = writer_->Write(line); !st) {
      LogWarn("WAF log flush failed for {}: {}", path, st.error().message());
      break;
    }
  }
  batch.clear();
}

}  // namespace tolvu::waf
