/*
 * Reads fixed-width date and time text by byte position and turns it into Time values. The parsers
 * check the minimum length first, then the separators and digit groups, then the ranges, and last
 * the optional fraction and whatever must follow it. The fields become Unix seconds, counted in
 * UTC or the local zone, and are joined with the nanoseconds; text that does not fit gives nullopt
 * or false.
 */
#include "api/time_layouts.hpp"

#include <ctime>

namespace tolvu::api {
namespace {

// Reads ".123" at pos (optional); advances pos.
bool Fraction(std::string_view s, size_t& pos, int64_t& nsec) {
  nsec = 0;
  if (pos >= s.size() || (s[pos] != '.' && s[pos] != ',')) return true;
  size_t start = ++pos;
  // The first digit is worth 100000000 ns and each later one a tenth of the one before, so ".123"
  // gives 123000000. After nine digits the scale is 0, so a longer run adds nothing and cannot
  // overflow; the digit count below then refuses it, as it does a separator with no digit.
  int64_t scale = 100000000;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    nsec += (s[pos] - '0') * scale;
    scale /= 10;
    ++pos;
  }
  size_t digits = pos - start;
  return digits >= 1 && digits <= 9;
}

int64_t UnixUtc(int y, int mo, int d, int h, int mi, int s) {
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

int64_t UnixLocal(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  time_t r = mktime(&t);
  // mktime reports failure as -1; the same fields are then read as UTC.
  if (r == static_cast<time_t>(-1)) return UnixUtc(y, mo, d, h, mi, s);
  return static_cast<int64_t>(r);
}

}  // namespace

bool IsCalendarDate(std::string_view s) {
  int y, m, d;
  return s.size() == 10 && ReadDigits(s, 0, 4, y) && s[4] == '-' && ReadDigits(s, 5, 2, m) && s[7] == '-' &&
         ReadDigits(s, 8, 2, d) && IsCalendarDay(y, m, d);
}

std::optional<Time> ParseDateTimeNoZone(std::string_view s, char sep, ZoneRule zone) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 19 || !IsCalendarDate(s.substr(0, 10)) || s[10] != sep || !ReadDigits(s, 11, 2, h) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mi) || s[16] != ':' || !ReadDigits(s, 17, 2, sec))
    return std::nullopt;
  // IsCalendarDate has already proved these digits, so the results need no check.
  ReadDigits(s, 0, 4, y);
  ReadDigits(s, 5, 2, mo);
  ReadDigits(s, 8, 2, d);
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nsec;
  if (!Fraction(s, pos, nsec) || pos != s.size()) return std::nullopt;
  int64_t unix = zone == ZoneRule::Utc ? UnixUtc(y, mo, d, h, mi, sec) : UnixLocal(y, mo, d, h, mi, sec);
  return Time::FromUnix(unix, nsec);
}

std::optional<Time> ParseCommonLogTime(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int d, y, h, mi, sec, oh, om;
  if (s.size() < 26 || !ReadDigits(s, 0, 2, d) || s[2] != '/' || s[6] != '/' || !ReadDigits(s, 7, 4, y) ||
      s[11] != ':' || !ReadDigits(s, 12, 2, h) || s[14] != ':' || !ReadDigits(s, 15, 2, mi) || s[17] != ':' ||
      !ReadDigits(s, 18, 2, sec))
    return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(3, 3) == kMonths[i]) mo = i + 1;
  if (!mo || !IsCalendarDay(y, mo, d) || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 20;
  int64_t nsec;
  if (!Fraction(s, pos, nsec)) return std::nullopt;
  // The length test comes first, so the six characters of the zone can be indexed below.
  if (pos + 6 != s.size() || s[pos] != ' ' || (s[pos + 1] != '+' && s[pos + 1] != '-') ||
      !ReadDigits(s, pos + 2, 2, oh) || !ReadDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  // The text is local time, so the offset is subtracted: 15:04:05 with -0700 gives -25200 and
  // becomes 22:04:05 UTC.
  int offset = (oh * 3600 + om * 60) * (s[pos + 1] == '-' ? -1 : 1);
  return Time::FromUnix(UnixUtc(y, mo, d, h, mi, sec) - offset, nsec);
}

}  // namespace tolvu::api
