#include "foundation/time.hpp"

#include <fmt/format.h>

#include <ctime>
#include <limits>

namespace tolvu {
namespace {

constexpr int64_t kNanos = 1'000'000'000;
__extension__ typedef __int128 Int128;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to civil date (proleptic Gregorian), valid for any year.
Civil CivilFromUnix(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Civil c{};
  c.year = y + (m <= 2 ? 1 : 0);
  c.month = m;
  c.day = d;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>((rem % 3600) / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

std::string Strftime(const char* f, const tm& t) {
  char buf[128];
  size_t n = strftime(buf, sizeof buf, f, &t);
  return std::string(buf, n);
}

std::string FormatRfc(int64_t sec, int32_t nsec, int offset, bool fraction) {
  Civil c = CivilFromUnix(sec + offset);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (fraction && nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    int a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return out;
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool IsCalendarDay(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / kNanos;
  nsec %= kNanos;
  if (nsec < 0) {
    nsec += kNanos;
    sec -= 1;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
Time Time::FromUnixMilli(int64_t ms) { return FromUnix(ms / 1000, (ms % 1000) * 1'000'000); }

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanos - 1;
  if (sec_ > kMax) return std::numeric_limits<int64_t>::max();
  if (sec_ < -kMax) return std::numeric_limits<int64_t>::min();
  return sec_ * kNanos + nsec_;
}

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  return FromUnix(sec_ + n / kNanos, nsec_ + n % kNanos);
}

Duration Time::Sub(Time o) const {
  Int128 diff = (static_cast<Int128>(sec_) - o.sec_) * kNanos + (nsec_ - o.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  Int128 since = (static_cast<Int128>(sec_) - kZeroUnix) * kNanos + nsec_;
  since -= since % d.count();
  Int128 s = since / kNanos + kZeroUnix;
  return FromUnix(static_cast<int64_t>(s), static_cast<int64_t>(since % kNanos));
}

int LocalOffsetSeconds(int64_t unix_sec) {
  time_t t = static_cast<time_t>(unix_sec);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

std::string Time::ToRfc3339Nano() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  return FormatRfc(sec_, nsec_, LocalOffsetSeconds(sec_), true);
}

std::string Time::ToRfc3339() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  return FormatRfc(sec_, nsec_, LocalOffsetSeconds(sec_), false);
}

std::string Time::ToRfc3339NanoUtc() const { return FormatRfc(sec_, nsec_, 0, true); }

std::string Time::FormatLocal(const char* f) const {
  time_t t = static_cast<time_t>(sec_);
  tm local{};
  localtime_r(&t, &local);
  return Strftime(f, local);
}

std::string Time::FormatUtc(const char* f) const {
  time_t t = static_cast<time_t>(sec_);
  tm utc{};
  gmtime_r(&t, &utc);
  return Strftime(f, utc);
}

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\": not an RFC 3339 time", s); };
  int year, mon, day, hh, mm, ss;
  if (!ReadDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, mon) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, hh) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, mm) || s[16] != ':' || !ReadDigits(s, 17, 2, ss))
    return bad();
  if (!IsCalendarDay(year, mon, day) || hh > 23 || mm > 59 || ss > 59) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!ReadDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !ReadDigits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return FromUnix(secs, nsec);
}

}  // namespace tolvu
