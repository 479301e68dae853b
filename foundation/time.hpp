#pragma once
// Time: an instant as seconds + nanoseconds since the Unix epoch. The default
// value is the zero time "0001-01-01T00:00:00Z", which IsZero() reports.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromUnixMilli(int64_t ms);
  static Time Now();

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr int64_t Unix() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates outside the int64 range (years before 1678 or after 2262).
  int64_t UnixNano() const;
  int64_t UnixMilli() const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // this - other, saturating
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero time

  constexpr auto operator<=>(const Time&) const = default;

  // RFC 3339 with nanoseconds (trailing zeros dropped) and the local zone offset
  // ("Z" when the local zone is UTC). The zero time writes "0001-01-01T00:00:00Z".
  std::string ToRfc3339Nano() const;
  // RFC 3339 without the fraction, local offset.
  std::string ToRfc3339() const;
  // The same forms in UTC ("Z").
  std::string ToRfc3339NanoUtc() const;
  // strftime-style text in the local zone ("%Y-%m-%d %H:%M:%S").
  std::string FormatLocal(const char* strftime_format) const;
  std::string FormatUtc(const char* strftime_format) const;

  // Parses RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"; 'Z' or an offset).
  static Result<Time> ParseRfc3339(std::string_view text);

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Offset of the local zone from UTC at the given instant, in seconds.
int LocalOffsetSeconds(int64_t unix_sec);

// Building blocks for the fixed-layout time parsers.
// Exactly n ASCII digits of s at pos, into out; false when s is short or any is not a digit.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out);
// Whether day d of month m (1-12) exists in year y (proleptic Gregorian).
bool IsCalendarDay(int y, int m, int d);
// Days from 1970-01-01 to the given civil date (proleptic Gregorian), any year.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace tolvu
