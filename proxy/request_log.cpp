#include "proxy/request_log.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "foundation/byte_words.hpp"
#include "foundation/log.hpp"

namespace tolvu::proxy {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A thread's chunk is written out early once it holds this many lines, so
// bursts between ticks are written rather than dropped while the file keeps
// up. A quarter of the queue: each early write costs the loop a wake-up and
// the writer two switches, which at fewer lines a time cost more than the
// lines; early writes are not synced, so a few hundred kilobytes take the
// writer's core only briefly, and three quarters of the queue stay for the
// lines that come meanwhile.
constexpr size_t kEarlyFlush = kRequestLogQueue / 4;
// Lines a chunk keeps room for once written; what a burst
// grew beyond it is given back, so a quiet proxy does not hold its peak.
constexpr size_t kKeptRoom = 2 * kEarlyFlush;
// Bytes of a chunk's text kept per line of kKeptRoom: a line with a long
// path and user agent.
constexpr size_t kKeptLineRoom = 512;
// The writer thread's nice value: below the loops, still well above idle.
constexpr int kWriterNice = 10;

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Bytes a field keeps as they are, quoted (0) and bare (1): every line the
// writer formats runs through this, so plain runs are found by table and
// copied at once.
constexpr std::array<std::array<bool, 256>, 2> kPlainLogByte = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    bool plain = c != '\\' && c >= 0x20 && c != 0x7f && c != '"';
    t[0][c] = plain;
    t[1][c] = plain && c != ' ' && c != '[' && c != ']';
  }
  return t;
}();

// Whether none of eight bytes needs a look of its own: a control byte, 0x7f,
// '"', '\\', and for bare fields ' ', '[', ']'. A "no" only sends the bytes
// to the table, so the test may be coarse but never says "yes" wrongly.
template <bool kBare>
[[gnu::always_inline]] inline bool PlainLogWord(uint64_t v) {
  if constexpr (kBare) {
    // Controls and ' ' are the bytes below '!'; '[', '\\' and ']' are one run.
    return (WordHasByteBelow(v, 0x21) | WordHasByte(v, 0x7f) | WordHasByte(v, '"') | WordBytesIn(v, '[', ']')) == 0;
  }
  return (WordHasByteBelow(v, 0x20) | WordHasByte(v, 0x7f) | WordHasByte(v, '"') | WordHasByte(v, '\\')) == 0;
}

// The writers below put text at p, which has room for it, and return the end.
// A field's worst case: every byte written as "\xHH".
constexpr size_t kEscapedMax = 4;
// Room for a number, its sign included.
constexpr size_t kNumberMax = 24;
// "02/Jan/2006:15:04:05 -0700"
constexpr size_t kTimeTextSize = 26;

char* PutText(char* p, std::string_view v) {
  std::memcpy(p, v.data(), v.size());
  return p + v.size();
}

template <size_t N>
char* PutLiteral(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

// Sixteen bytes tested at once: the compiler's vectors, which the target's
// vector unit runs as a few instructions for all sixteen.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether none of sixteen bytes needs a look of its own; exact, like the table.
template <bool kBare>
[[gnu::always_inline]] inline bool PlainLogBytes(Bytes16 v) {
  auto odd = (v == 0x7f) | (v == '"');
  if constexpr (kBare) {
    // Controls and ' ' are the bytes up to ' '; '[', '\\' and ']' are one run.
    odd |= (v <= ' ') | (static_cast<Bytes16>(v - '[') <= 2);
  } else {
    odd |= (v < 0x20) | (v == '\\');
  }
  uint64_t half[2];
  std::memcpy(half, &odd, sizeof half);
  return (half[0] | half[1]) == 0;
}

template <bool kBare>
[[gnu::always_inline]] inline char* PutEscaped(char* p, std::string_view v) {
  const std::array<bool, 256>& plain = kPlainLogByte[kBare ? 1 : 0];
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  const size_t n = v.size();
  // Most fields are plain throughout: tested and stored sixteen bytes at a
  // time, the last ones as sixteen that overlap those before; a field of
  // eight to sixteen as two words that overlap, a shorter one of four or
  // more as two halves. Anything else starts over below, a byte at a time.
  if (n >= 16) {
    Bytes16 chunk;
    size_t i = 0;
    for (; n - i >= 16; i += 16) {
      std::memcpy(&chunk, b + i, 16);
      if (!PlainLogBytes<kBare>(chunk)) break;
      std::memcpy(p + i, &chunk, 16);
    }
    if (n - i < 16) {
      std::memcpy(&chunk, b + n - 16, 16);
      if (PlainLogBytes<kBare>(chunk)) {
        std::memcpy(p + n - 16, &chunk, 16);
        return p + n;
      }
    }
  } else if (n >= 8) {
    uint64_t half[2];
    std::memcpy(&half[0], b, 8);
    std::memcpy(&half[1], b + n - 8, 8);
    Bytes16 chunk;
    std::memcpy(&chunk, half, 16);
    if (PlainLogBytes<kBare>(chunk)) {
      std::memcpy(p, &half[0], 8);
      std::memcpy(p + n - 8, &half[1], 8);
      return p + n;
    }
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, b, 4);
    std::memcpy(&tail, b + n - 4, 4);
    if (PlainLogWord<kBare>(head | uint64_t{tail} << 32)) {
      std::memcpy(p, &head, 4);
      std::memcpy(p + n - 4, &tail, 4);
      return p + n;
    }
  } else if (n > 0) {
    // One to three bytes (a method, a path "/"): the first, middle and last
    // cover them all.
    const unsigned char first = b[0], mid = b[n / 2], last = b[n - 1];
    if (plain[first] & plain[mid] & plain[last]) {
      p[0] = static_cast<char>(first);
      p[n / 2] = static_cast<char>(mid);
      p[n - 1] = static_cast<char>(last);
      return p + n;
    }
  }
  size_t i = 0;
  for (;;) {
    // Plain words are stored as they were read: the room is there, since
    // each byte may take four.
    for (uint64_t word; n - i >= 8; i += 8, p += 8) {
      std::memcpy(&word, b + i, 8);
      if (!PlainLogWord<kBare>(word)) break;
      std::memcpy(p, &word, 8);
    }
    while (i < n && plain[b[i]]) *p++ = static_cast<char>(b[i++]);
    if (i == n) return p;
    unsigned char c = b[i++];
    if (c == '\\') {
      p = PutLiteral(p, "\\\\");
    } else {
      p = PutLiteral(p, "\\x");
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
  }
}

// An empty field is written "-".
template <bool kBare>
[[gnu::always_inline]] inline char* PutField(char* p, std::string_view v) {
  if (v.empty()) {
    *p++ = '-';
    return p;
  }
  return PutEscaped<kBare>(p, v);
}

template <class N>
char* PutNumber(char* p, N n) {
  return std::to_chars(p, p + kNumberMax, n).ptr;
}

// A status or a body size: most have three or four digits, written here
// digit by digit; the rest go through to_chars.
template <class N>
char* PutCount(char* p, N n) {
  if (n >= 100 && n < 10000) {
    const auto v = static_cast<uint32_t>(n);
    if (v < 1000) {
      p[0] = static_cast<char>('0' + v / 100);
      p[1] = static_cast<char>('0' + v / 10 % 10);
      p[2] = static_cast<char>('0' + v % 10);
      return p + 3;
    }
    p[0] = static_cast<char>('0' + v / 1000);
    p[1] = static_cast<char>('0' + v / 100 % 10);
    p[2] = static_cast<char>('0' + v / 10 % 10);
    p[3] = static_cast<char>('0' + v % 10);
    return p + 4;
  }
  return PutNumber(p, n);
}

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view v, bool bare) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + kEscapedMax * v.size(), [&](char* base, size_t) {
    return static_cast<size_t>((bare ? PutEscaped<true>(base + old, v) : PutEscaped<false>(base + old, v)) - base);
  });
}

void AppendAccessLogLine(std::string& out, const ProxyLogLine& e, LogTimeMemo& memo) {
  Time t = e.timestamp.IsZero() ? Time::Now() : e.timestamp;
  int64_t second = t.Unix();
  if (second != memo.second) {
    memo.text = t.FormatLocal("%d/%b/%Y:%H:%M:%S %z");
    memo.second = second;
  }
  // A method that starts with a byte other than white space is not blank.
  const bool no_request_line = e.method.empty() || (IsSpace(e.method[0]) && IsBlank(e.method));
  const std::string_view proto = e.protocol.empty() ? std::string_view("HTTP/1.1") : e.protocol;
  // One sizing for the whole line, then plain stores: the writer formats
  // every line, and an append per piece costs more than the bytes it copies.
  const size_t client_bytes = e.host.size() + e.remoteIp.size() + e.forwardedFor.size() + e.method.size() +
                              e.path.size() + proto.size() + e.referer.size() + e.userAgent.size() + e.proxyId.size();
  constexpr size_t kFixed = 64;  // separators, the "-" of empty fields, "- - -"
  const size_t old = out.size();
  out.resize_and_overwrite(old + kEscapedMax * client_bytes + memo.text.size() + 2 * kNumberMax + kFixed,
                           [&](char* base, size_t) {
                             char* p = base + old;
                             p = PutField<true>(p, e.host);
                             *p++ = ' ';
                             p = PutField<true>(p, e.remoteIp);
                             *p++ = ' ';
                             p = PutField<true>(p, e.forwardedFor);
                             p = PutLiteral(p, " - [");
                             // Every second's text has one length: copied as a constant size, without a call.
                             if (memo.text.size() == kTimeTextSize)
                               p = PutText(p, std::string_view(memo.text.data(), kTimeTextSize));
                             else
                               p = PutText(p, memo.text);
                             p = PutLiteral(p, "] \"");
                             if (no_request_line) {
                               p = PutLiteral(p, "- - -");
                             } else {
                               p = PutEscaped<true>(p, e.method);
                               *p++ = ' ';
                               p = PutField<true>(p, e.path);
                               *p++ = ' ';
                               p = PutEscaped<true>(p, proto);
                             }
                             p = PutLiteral(p, "\" ");
                             p = PutCount(p, e.status);
                             *p++ = ' ';
                             if (e.bytesDown == 0)
                               *p++ = '-';
                             else
                               p = PutCount(p, e.bytesDown);
                             p = PutLiteral(p, " \"");
                             p = PutField<false>(p, e.referer);
                             p = PutLiteral(p, "\" \"");
                             p = PutField<false>(p, e.userAgent);
                             p = PutLiteral(p, "\" ");
                             p = PutField<true>(p, e.proxyId);
                             p = PutLiteral(p, "\r\n");
                             return static_cast<size_t>(p - base);
                           });
}

std::string FormatAccessLogLine(const ProxyLogEntry& e) {
  std::string out;
  out.reserve(160 + e.path.size() + e.userAgent.size() + e.referer.size());
  LogTimeMemo memo;  // a line alone may meet another time zone than the last one
  AppendAccessLogLine(out, e, memo);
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

// One thread's lines waiting for the writer, formatted by that thread and
// laid end to end; `ends[i]` is the offset just past line i.
struct RequestLog::Chunk {
  std::string text;
  std::vector<size_t> ends;
};

// Two chunks per thread: the one it fills, published in `filling` (or marked
// busy while it adds a line), and the one the writer holds. The time memo
// is its thread's alone: the writer reads only finished text, so nothing
// the loop fills per request is read on another core and then written
// again here.
struct alignas(64) RequestLog::Part {
  LogTimeMemo memo;
  alignas(64) std::atomic<Chunk*> filling{&one};
  Chunk* spare = &two;  // the writer's (under write_mu_)
  Chunk one, two;
  // In `filling` while its thread adds a line.
  static constexpr Chunk* kBusy = nullptr;
};

RequestLog::RequestLog() = default;

RequestLog::~RequestLog() { Stop(); }

void RequestLog::Enable(std::string path, int64_t max_size, Duration flush_interval) {
  std::lock_guard l(mu_);
  path_ = std::move(path);
  max_size_ = max_size;
  flush_interval_ = flush_interval > Duration::zero() ? flush_interval : std::chrono::seconds(30);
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

void RequestLog::Add(const ProxyLogLine& line) {
  if (!Enabled()) return;
  Part& part = parts_.Local();
  Chunk* c = part.filling.exchange(Part::kBusy, std::memory_order_acquire);
  if (c->ends.size() >= kRequestLogQueue) {
    part.filling.store(c, std::memory_order_release);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  AppendAccessLogLine(c->text, line, part.memo);
  c->ends.push_back(c->text.size());
  bool wake = c->ends.size() == kEarlyFlush;
  part.filling.store(c, std::memory_order_release);
  if (wake) {
    {
      std::lock_guard l(mu_);
      wake_ = true;
    }
    cv_.notify_one();
  }
}

void RequestLog::Collect() {
  taken_.clear();
  parts_.ForEach([&](Part& part) {
    // The thread's chunk comes out once it is not busy (a line takes a
    // moment to add), the writer's goes in.
    Chunk* taken = part.filling.load(std::memory_order_acquire);
    for (;;) {
      if (taken == Part::kBusy) {
        std::this_thread::yield();
        taken = part.filling.load(std::memory_order_acquire);
        continue;
      }
      if (part.filling.compare_exchange_weak(taken, part.spare, std::memory_order_acq_rel, std::memory_order_acquire))
        break;
    }
    part.spare = taken;
    if (!taken->ends.empty()) taken_.push_back(taken);
  });
}

void RequestLog::Flush() { WriteQueued(true); }

void RequestLog::WriteQueued(bool sync) {
  std::lock_guard w(write_mu_);
  Collect();
  WriteCollected(sync);
}

RequestLogStats RequestLog::Stats() const {
  return {written_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          failed_.load(std::memory_order_relaxed)};
}

void RequestLog::Run() {
  // The writer gives way to the event loops it may share a core with: a
  // request waits on the loop, a chunk can wait a moment (its room holds
  // thousands of lines). Only this thread is lowered.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice) != 0)
    LogDebug("ProxyMetrics: request log writer keeps its priority: {}", std::strerror(errno));
  std::unique_lock l(mu_);
  auto next_flush = std::chrono::steady_clock::now() + flush_interval_;
  for (;;) {
    cv_.wait_until(l, next_flush, [&] { return task_.stopping() || wake_; });
    bool stop = task_.stopping();
    wake_ = false;
    bool due = stop || std::chrono::steady_clock::now() >= next_flush;
    l.unlock();
    // A chunk written early because a thread's lines piled up is synced
    // with the next one on the flush interval: one sync per interval.
    WriteQueued(due);
    l.lock();
    if (std::chrono::steady_clock::now() >= next_flush) next_flush = std::chrono::steady_clock::now() + flush_interval_;
    if (stop) break;
  }
  l.unlock();
  std::lock_guard w(write_mu_);
  if (writer_) (void)writer_->Close();  // the last chunk was synced by its own write
  writer_.reset();
}

void RequestLog::WriteCollected(bool sync) {
  uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped != reported_drops_) {
    LogWarn("ProxyMetrics: request log queue full, {} lines dropped ({} in all)", dropped - reported_drops_, dropped);
    reported_drops_ = dropped;
  }
  if (taken_.empty()) {
    // What early chunks left unsynced is synced on the interval all the same.
    if (sync && writer_) {
      if (auto st = writer_->WriteLines({}, nullptr, true); !st)
        LogWarn("ProxyMetrics: failed to flush request samples to {}: {}", writer_->path(), st.error().message());
    }
    return;
  }
  std::string path;
  int64_t max_size;
  {
    std::lock_guard l(mu_);
    path = path_;
    max_size = max_size_;
  }
  size_t lines = 0;
  for (const Chunk* c : taken_) lines += c->ends.size();
  if (!path.empty() && (!writer_ || writer_->path() != path)) {
    writer_.reset();
    auto opened = api::RotatingLogWriter::Open(path, max_size, 1);
    if (!opened) {
      uint64_t all = failed_.fetch_add(lines, std::memory_order_relaxed) + lines;
      LogWarn("ProxyMetrics: failed to flush request samples to {}: {} ({} lines lost, {} in all)", path,
              opened.error().message(), lines, all);
      path.clear();
    } else {
      writer_ = std::move(*opened);
    }
  }
  if (!path.empty()) {
    // Each thread's chunk is written from where that thread put it; the last
    // write syncs the lot.
    for (size_t i = 0; i < taken_.size(); ++i) {
      const Chunk& c = *taken_[i];
      size_t n = 0;
      auto st = writer_->WriteText(c.text, c.ends, &n, sync && i + 1 == taken_.size());
      written_.fetch_add(n, std::memory_order_relaxed);
      lines -= n;
      if (!st) {
        // What follows would meet the same fault: all of it counts as lost.
        uint64_t all = failed_.fetch_add(lines, std::memory_order_relaxed) + lines;
        LogWarn("ProxyMetrics: failed to flush request samples to {}: {} ({} lines lost, {} in all)", path,
                st.error().message(), lines, all);
        break;
      }
    }
  }
  for (Chunk* c : taken_) {
    c->text.clear();
    c->ends.clear();
    // What a burst grew beyond the kept room is given back.
    if (c->ends.capacity() > kKeptRoom) c->ends.shrink_to_fit();
    if (c->text.capacity() > kKeptRoom * kKeptLineRoom) c->text.shrink_to_fit();
  }
  taken_.clear();
}

}  // namespace tolvu::proxy
