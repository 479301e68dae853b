#pragma once
// OpenSSL's error queue as text for error messages.

#include <string>
#include <string_view>

namespace tolvu {

// The oldest queued OpenSSL error as text ("error:...:reason"), or `if_none`
// when the queue is empty. Empties the queue so no stale error is reported later.
std::string OpenSslErrorText(std::string_view if_none = "unknown OpenSSL error");

}  // namespace tolvu
