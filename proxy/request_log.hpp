#pragma once
// The access log "proxy.log": one line per sampled proxied request, in a
// fixed field layout the WAF analyzer and the log routes read back. Values a
// client controls are escaped ("\xHH", "\\") so that no request can add or
// shift a field or a line. The calling thread formats each entry at once into
// a bounded chunk of text of its own (a full chunk drops and counts it):
// threads share no lock per entry, and nothing a thread fills per request is
// read by another thread but the finished text. One writer thread takes
// every thread's chunk in turn and writes it through the shared
// rotating-file writer (one old copy, ".1").
//
// Ownership: RequestLog owns its chunks, its thread and its file writer.
// Threads: Offer/Add may be called from any number of threads at once; the
// settings calls and Start/Stop from one controlling thread.

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/rotating_log_writer.hpp"
#include "foundation/time.hpp"
#include "foundation/writer_thread.hpp"
#include "proxy/thread_parts.hpp"

namespace tolvu::proxy {

struct ProxyLogEntry {
  Time timestamp;
  std::string proxyId;
  std::string host;
  std::string method;
  std::string path;
  std::string protocol;
  int status = 0;
  std::string remoteIp;  // the client address the proxy decided
  std::string forwardedFor;
  std::string userAgent;
  std::string referer;
  uint64_t bytesDown = 0;
  uint64_t bytesUp = 0;
  uint64_t respTimeMs = 0;
};

// What a line shows of an entry, borrowed from wherever the values are.
struct ProxyLogLine {
  Time timestamp;
  std::string_view proxyId, host, method, path, protocol;
  int status = 0;
  std::string_view remoteIp, forwardedFor, userAgent, referer;
  uint64_t bytesDown = 0;

  static ProxyLogLine Of(const ProxyLogEntry& e) {
    return {e.timestamp, e.proxyId,  e.host,         e.method,    e.path,    e.protocol,
            e.status,    e.remoteIp, e.forwardedFor, e.userAgent, e.referer, e.bytesDown};
  }
};

// Lines one thread may have waiting for the writer.
inline constexpr size_t kRequestLogQueue = 8192;

// Appends v with every byte below 0x20, 0x7f, '"' and '\' written as "\xHH"
// ("\\" for the backslash); with `bare` also ' ', '[' and ']' (fields that
// are not inside quotes, and the parts of the request line).
void AppendLogEscaped(std::string& out, std::string_view v, bool bare);

// One line, CR LF included:
// host client xff - [time] "method path proto" status bytes "referer" "agent" proxyId
// The second field is the client address the proxy decided.
std::string FormatAccessLogLine(const ProxyLogEntry& e);

// The "[time]" text of one second, remembered while lines of that second follow.
struct LogTimeMemo {
  int64_t second = INT64_MIN;
  std::string text;
};
// FormatAccessLogLine appended to `out`.
void AppendAccessLogLine(std::string& out, const ProxyLogLine& e, LogTimeMemo& memo);
inline void AppendAccessLogLine(std::string& out, const ProxyLogEntry& e, LogTimeMemo& memo) {
  AppendAccessLogLine(out, ProxyLogLine::Of(e), memo);
}

// The last white-space separated field of a line, "" when there is none or it is "-".
std::string LogLineProxyId(std::string_view line);
bool LogLineHasProxyId(std::string_view line, std::string_view proxy_id);

struct RequestLogStats {
  uint64_t written = 0;  // lines handed to the file
  uint64_t dropped = 0;  // lines refused because the queue was full
  uint64_t failed = 0;   // lines lost with a failed write
};

class RequestLog {
 public:
  RequestLog();
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // An empty path disables the log; max_size <= 0 never rotates;
  // flush_interval <= 0 means 30 s.
  void Enable(std::string path, int64_t max_size, Duration flush_interval);
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void Start();
  // Writes what is queued, then ends the writer.
  void Stop();

  // Never waits: a full chunk drops the entry and counts it.
  void Offer(const ProxyLogEntry& entry) { Add(ProxyLogLine::Of(entry)); }
  // The same for values that stay where they are: the line is formatted
  // before this returns. Nothing when the log is disabled.
  void Add(const ProxyLogLine& line);
  // Writes every queued entry now, on the caller's thread.
  void Flush();

  RequestLogStats Stats() const;
  std::string path() const;

 private:
  void Run();
  // Flush, synced or left for the next synced write.
  void WriteQueued(bool sync);
  void WriteCollected(bool sync);

  std::atomic<bool> enabled_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  int64_t max_size_ = 0;
  Duration flush_interval_ = std::chrono::seconds(30);
  WriterThread task_{mu_, cv_};

  std::mutex write_mu_;  // one write at a time
  std::unique_ptr<api::RotatingLogWriter> writer_;
  uint64_t reported_drops_ = 0;

  struct Chunk;
  struct Part;
  // Takes every thread's chunk that holds lines into taken_ (the caller
  // holds write_mu_).
  void Collect();

  ThreadParts<Part> parts_;
  bool wake_ = false;          // a chunk is filling up; under mu_
  std::vector<Chunk*> taken_;  // the writer's, under write_mu_

  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> failed_{0};
};

}  // namespace tolvu::proxy
