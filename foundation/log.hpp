#pragma once
// The process-wide leveled logger. DEBUG/INFO/WARN go to standard output,
// ERROR/FATAL to standard error; text lines "[time] LEVEL: msg" (coloured on a
// terminal) or one JSON object per line. Messages use {fmt} format strings and
// are formatted only when the level is enabled.

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

namespace tolvu {

enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3, Fatal = 4 };

namespace logdetail {
extern std::atomic<int> g_level;
void Emit(LogLevel level, std::string_view message);
[[noreturn]] void EmitFatal(std::string_view message);
inline bool Enabled(LogLevel l) { return g_level.load(std::memory_order_relaxed) <= static_cast<int>(l); }
}  // namespace logdetail

// Start-up: binds the sinks, reads TOLVU_LOG_LEVEL/LOG_FORMAT, tests the terminal.
// LoadEnvFiles() must have run before (so .env can set the variables).
void InitLogger();
void ParseLevel(std::string_view name);
void SetLogFormat(std::string_view name);
void LoadLogSettings();
void SetColorEnabled(bool enabled);
int CurrentLogLevel();
bool LogFormatIsJson();

// Writes one line unconditionally at the given level (no threshold test).
void LogLine(LogLevel level, std::string_view message);

template <typename... A>
void LogDebug(fmt::format_string<A...> f, A&&... a) {
  if (logdetail::Enabled(LogLevel::Debug)) logdetail::Emit(LogLevel::Debug, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogInfo(fmt::format_string<A...> f, A&&... a) {
  if (logdetail::Enabled(LogLevel::Info)) logdetail::Emit(LogLevel::Info, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogWarn(fmt::format_string<A...> f, A&&... a) {
  if (logdetail::Enabled(LogLevel::Warn)) logdetail::Emit(LogLevel::Warn, fmt::format(f, std::forward<A>(a)...));
}
template <typename... A>
void LogError(fmt::format_string<A...> f, A&&... a) {
  if (logdetail::Enabled(LogLevel::Error)) logdetail::Emit(LogLevel::Error, fmt::format(f, std::forward<A>(a)...));
}
// Writes a FATAL line and ends the process with status 1 at once.
template <typename... A>
[[noreturn]] void Fatal(fmt::format_string<A...> f, A&&... a) {
  logdetail::EmitFatal(fmt::format(f, std::forward<A>(a)...));
}

// Logger with a fixed prefix (the database hands one to its storage engine).
class PrefixLogger {
 public:
  explicit PrefixLogger(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }
  void Debugf(std::string_view msg) const;
  void Infof(std::string_view msg) const;
  void Warnf(std::string_view msg) const;
  void Errorf(std::string_view msg) const;
  [[noreturn]] void Fatalf(std::string_view msg) const;

  // The same with {fmt} arguments, formatted only when the level is enabled.
  template <typename A0, typename... A>
  void Debugf(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    if (logdetail::Enabled(LogLevel::Debug)) Debugf(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <typename A0, typename... A>
  void Infof(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    if (logdetail::Enabled(LogLevel::Info)) Infof(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <typename A0, typename... A>
  void Warnf(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    if (logdetail::Enabled(LogLevel::Warn)) Warnf(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <typename A0, typename... A>
  void Errorf(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    if (logdetail::Enabled(LogLevel::Error)) Errorf(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }
  template <typename A0, typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) const {
    Fatalf(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
  }

 private:
  std::string prefix_;
};

// The HTTPS servers' error log: drops TLS handshake noise, re-logs the rest.
class HttpErrorLogWriter {
 public:
  // Always reports the full length as written.
  size_t Write(std::string_view bytes) const;
};

}  // namespace tolvu
