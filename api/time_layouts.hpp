#pragma once
// Parsing of the fixed date and time layouts that request bodies and log
// lines use. Every form takes an optional fraction of a second after the
// seconds (up to nine digits).

#include <optional>
#include <string_view>

#include "foundation/time.hpp"

namespace tolvu::api {

enum class ZoneRule { Utc, Local };

// "2006-01-02" (a real calendar day).
bool IsCalendarDate(std::string_view s);
// "2006-01-02" + sep + "15:04:05" without a zone, read in UTC or the local zone.
std::optional<Time> ParseDateTimeNoZone(std::string_view s, char sep, ZoneRule zone);
// Common log format time: "02/Jan/2006:15:04:05 -0700".
std::optional<Time> ParseCommonLogTime(std::string_view s);

}  // namespace tolvu::api
