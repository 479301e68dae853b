#pragma once
// Failures are values: Result<T> carries either a T or an Error with its text.
// Result and Status are [[nodiscard]]: a dropped failure is a compile error
// under -Werror. Where dropping one is right, say why beside a (void) cast.
// Plain values; no threads or ownership beyond their members.

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvu {

// What a caller may branch on. Everything else is told apart by its text only.
enum class ErrorKind : std::uint8_t {
  kNone,
  kNotFound,          // a key or record that does not exist
  kAlreadyExists,     // a record created twice
  kStorageEngine,     // the storage engine failed
  kConfigRead,        // the configuration file could not be read
  kConfigParse,       // the configuration file does not hold a JSON object
  kConfigWrite,       // locking, encoding or writing the configuration failed
  kInvalidWafRule,    // a WAF rule that fails its checks
  kStunNotOurs,       // a datagram that is not an answer to our STUN request
  kExitStatus,        // a command's own exit status, in code()
  kChildExit,         // a child process exited non-zero or by a signal; code() its exit status
  kTimedOut,          // a child process was killed at its time limit
  kJsonParse,         // text that is not valid JSON
  kStopped,           // a wait given up because its owner is stopping
  kApiAnswer,         // the daemon answered with an error status: code() the status, detail() the body JSON
  kUnauthorized,      // no credentials; code() is the HTTP status
  kForbidden,         // credentials refused; code() is the HTTP status
  kNotApplicable,     // the thing asked for has no such setting or part (a plugin without an "enabled" switch)
  kDeadlineExceeded,  // a shutdown that had to cut work short at its deadline
};

// Error keeps the full message text (context prefixes included), a kind that
// survives wrapping, an optional numeric code (an errno, an HTTP status, an
// exit status) and, for kinds that need one, a machine-readable detail.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  const std::string& detail() const noexcept { return detail_; }

  // True when this error, or the one it wraps, is of the given kind.
  bool Is(ErrorKind kind) const noexcept { return kind != ErrorKind::kNone && kind_ == kind; }

  // "context: inner", keeping kind, code and detail.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + message_;
    return e;
  }

  Error WithKind(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  Error WithCode(int code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }
  Error WithDetail(std::string detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  int code_ = 0;
  std::string detail_;
};

// std::expected of libstdc++ 12 is not [[nodiscard]]; this thin derivation is.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& b) : Base(b) {}
  constexpr Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps an error with a context prefix: WrapFail("failed to open DB: ", r.error()).
inline std::unexpected<Error> WrapFail(std::string_view context, const Error& inner) {
  return std::unexpected<Error>(inner.Wrap(context));
}

inline Status Ok() { return {}; }

}  // namespace tolvu

template <>
struct fmt::formatter<tolvu::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tolvu::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
