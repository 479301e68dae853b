#pragma once
// Request ids: time-ordered (version 7) UUID texts, so ids sort by creation time.

#include <string>
#include <string_view>

namespace tolvu::server {

std::string NewRequestId();
// True for an id a client may hand us: 1 to 128 visible ASCII characters.
bool IsAcceptableRequestId(std::string_view id);

}  // namespace tolvu::server
