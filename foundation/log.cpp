/*
 * Turns log messages into single text or JSON records and writes them straight to descriptor 1 or
 * 2. The level threshold is tested by the callers, before they build a message, and not at the
 * point of writing. Level, format and colour are process-wide atomics, so they can change while
 * other threads log; the prefixed logger and the HTTP error filter end in the same write path.
 */
#include "foundation/log.hpp"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "foundation/json.hpp"
#include "foundation/strings.hpp"
#include "foundation/time.hpp"

namespace tolvu {
namespace logdetail {
std::atomic<int> g_level{1};
}  // namespace logdetail

namespace {

std::atomic<bool> g_json{false};
std::atomic<bool> g_color{false};

// One lock per descriptor, held for the whole line, keeps lines of different threads from mixing.
// The loop handles short writes: if 60 of 100 bytes are taken, the remaining 40 follow in the next
// call.
struct Sink {
  int fd;
  std::mutex mu;
  void Write(std::string_view line) {
    std::lock_guard lock(mu);
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n <= 0) return;  // failed writes are ignored
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

Sink& SinkFor(LogLevel l) {
  static Sink out{1, {}}, err{2, {}};
  return l >= LogLevel::Error ? err : out;
}

struct LevelInfo {
  const char* word;
  const char* lower;
  const char* color;
};

// The level's number is the index, so the rows must stay in the order of LogLevel, and a new level
// needs a row here.
const LevelInfo& InfoFor(LogLevel l) {
  static const LevelInfo table[] = {
      {"DEBUG", "debug", "\x1b[90m"}, {"INFO", "info", "\x1b[97m"},   {"WARN", "warn", "\x1b[33m"},
      {"ERROR", "error", "\x1b[31m"}, {"FATAL", "fatal", "\x1b[31m"},
  };
  return table[static_cast<int>(l)];
}

}  // namespace

void LogLine(LogLevel level, std::string_view message) {
  const LevelInfo& info = InfoFor(level);
  Time now = Time::Now();
  std::string line;
  if (g_json.load(std::memory_order_relaxed)) {
    line.reserve(message.size() + 128);
    line += "{\"level\":";
    // Strings go through JsonAppendString so that quotes and line breaks in them cannot split the
    // record, which must stay on one line.
    JsonAppendString(line, info.lower);
    line += ",\"time\":";
    JsonAppendString(line, Time::Now().ToRfc3339Nano());
    line += ",\"msg\":";
    JsonAppendString(line, message);
    line += ",\"pid\":0,\"hostname\":\"\",\"timestamp\":\"\"}\n";
  } else {
    std::string ts = now.FormatLocal("%Y-%m-%d %H:%M:%S");
    if (g_color.load(std::memory_order_relaxed)) {
      // The colour is reset before the line break so it does not run into the next line. The
      // message is an argument, not the format, so braces in it print as they are.
      line = fmt::format("{}[{}] {}: {}\x1b[0m\n", info.color, ts, info.word, message);
    } else {
      line = fmt::format("[{}] {}: {}\n", ts, info.word, message);
    }
  }
  SinkFor(level).Write(line);
}

namespace logdetail {
void Emit(LogLevel level, std::string_view message) { LogLine(level, message); }
// Applies no threshold. _Exit skips static destructors, atexit handlers and stdio flushing; the
// line is not lost, because the sink calls write directly.
void EmitFatal(std::string_view message) {
  LogLine(LogLevel::Fatal, message);
  std::_Exit(1);
}
}  // namespace logdetail

// Sets the threshold regardless of letter case. An unknown name such as "verbose" selects INFO; it
// does not keep the previous level.
void ParseLevel(std::string_view name) {
  std::string n = AsciiLower(name);
  int v = 1;
  if (n == "debug")
    v = 0;
  else if (n == "info")
    v = 1;
  else if (n == "warn")
    v = 2;
  else if (n == "error")
    v = 3;
  else if (n == "fatal")
    v = 4;
  logdetail::g_level.store(v);
}

void SetLogFormat(std::string_view name) { g_json.store(AsciiLower(name) == "json"); }

void LoadLogSettings() {
  const char* lvl = std::getenv("TOLVU_LOG_LEVEL");
  ParseLevel(lvl && *lvl ? lvl : "INFO");
  const char* f = std::getenv("LOG_FORMAT");
  SetLogFormat(f && *f ? f : "text");
}

void SetColorEnabled(bool enabled) { g_color.store(enabled); }
int CurrentLogLevel() { return logdetail::g_level.load(); }
bool LogFormatIsJson() { return g_json.load(); }

// tcgetattr succeeds only on a terminal, which makes it the colour test for standard output. It
// overwrites the flag, so SetColorEnabled has an effect only when called afterwards.
void InitLogger() {
  LoadLogSettings();
  termios t{};
  g_color.store(tcgetattr(1, &t) == 0);
}

// The level is tested here because LogLine does not test it, and the prefixed copy is built only
// if it will be written.
void PrefixLogger::Debugf(std::string_view m) const {
  if (logdetail::Enabled(LogLevel::Debug)) LogLine(LogLevel::Debug, prefix_ + std::string(m));
}
void PrefixLogger::Infof(std::string_view m) const {
  if (logdetail::Enabled(LogLevel::Info)) LogLine(LogLevel::Info, prefix_ + std::string(m));
}
void PrefixLogger::Warnf(std::string_view m) const {
  if (logdetail::Enabled(LogLevel::Warn)) LogLine(LogLevel::Warn, prefix_ + std::string(m));
}
void PrefixLogger::Errorf(std::string_view m) const {
  if (logdetail::Enabled(LogLevel::Error)) LogLine(LogLevel::Error, prefix_ + std::string(m));
}
void PrefixLogger::Fatalf(std::string_view m) const { logdetail::EmitFatal(prefix_ + std::string(m)); }

// The length returned is that of the original bytes, even for dropped or trimmed lines, so the
// caller does not see a short write.
size_t HttpErrorLogWriter::Write(std::string_view bytes) const {
  std::string_view s = bytes;
  static constexpr std::string_view kDrop[] = {
      "tls: bad certificate",
      "tls: unknown certificate",
      "tls: certificate required",
      "client sent an HTTP request to an HTTPS server",
      "tls: client offered only unsupported versions",
      "tls: first record does not look like a TLS handshake",
  };
  for (auto d : kDrop)
    if (s.find(d) != std::string_view::npos) return bytes.size();
  // Both phrases must occur: a handshake error with another cause goes on to the tests below and,
  // as it contains "error", can come out as a warning.
  if (s.find("TLS handshake error") != std::string_view::npos && s.find("i/o timeout") != std::string_view::npos)
    return bytes.size();
  if (s.find("EOF") != std::string_view::npos || s.find("connection reset") != std::string_view::npos)
    return bytes.size();
  s = Trim(s);
  if (s.find("error") != std::string_view::npos || s.find("Error") != std::string_view::npos) {
    LogWarn("HTTP Server: {}", s);
  } else {
    LogDebug("HTTP Server: {}", s);
  }
  return bytes.size();
}

}  // namespace tolvu
