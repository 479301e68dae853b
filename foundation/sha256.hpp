#pragma once
// SHA-256 digests as text.

#include <string>
#include <string_view>

namespace tolvu {

// The 64 lower-case hex digits of the SHA-256 of data; "" when OpenSSL fails.
std::string Sha256Hex(std::string_view data);

}  // namespace tolvu
