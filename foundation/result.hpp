#pragma once
// Failures are values: Result<T> carries either a T or an Error with its text.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tolvu {

// Error keeps the full message text (context prefixes included), an optional
// kind that survives wrapping (the way sentinel errors are matched), and an
// optional numeric code (an errno, an HTTP status, an exit status).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, int code = 0)
      : message_(std::move(message)), kind_(std::move(kind)), code_(code) {}

  const std::string& message() const noexcept { return message_; }
  const std::string& kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }

  // True when this error, or the one it wraps, is of the given kind.
  bool Is(std::string_view kind) const noexcept { return !kind_.empty() && kind_ == kind; }

  // "context: inner", keeping kind and code.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + message_;
    return e;
  }

  Error WithKind(std::string kind) const {
    Error e = *this;
    e.kind_ = std::move(kind);
    return e;
  }
  Error WithCode(int code) const {
    Error e = *this;
    e.code_ = code;
    return e;
  }

 private:
  std::string message_;
  std::string kind_;
  int code_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;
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
