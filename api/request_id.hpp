#pragma once
// Request ids a client may hand us.

#include <string_view>

namespace tolvu::api {

// True for 1 to 128 visible ASCII characters; anything else gets a new id.
bool IsAcceptableRequestId(std::string_view id);

}  // namespace tolvu::api
