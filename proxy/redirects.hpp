#pragma once
// Redirects followed for proxies that ask for it: the next request after a
// redirect answer, as a standard HTTP client builds it. 301, 302 and 303
// turn into a GET without body (HEAD stays HEAD); 307 and 308 repeat the
// method and the body, or end the chase when the body cannot be sent again.
// Credentials (Authorization, Cookie) do not follow to another host; a Host
// chosen for the first request stays only across relative redirects.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/transport.hpp"

namespace tolvu::proxy {

inline constexpr int kMaxRedirects = 10;
inline constexpr Duration kFollowTimeLimit = std::chrono::seconds(100);  // the whole chase, body included

struct HopRequest {
  std::string url;  // absolute http(s) URL
  std::string method;
  http::Header headers;  // Host included
  bool with_body = false;
};

// Where `location` points from `base` (an absolute http(s) URL): the absolute
// URL without fragment, or an error for something that is no http(s) URL.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location);

// The request after an answer to `hop`: none when the answer is final (not a
// redirect status, no Location, or a 307/308 whose body cannot be repeated).
// `first`: the request that started the chase (its headers are the ones copied).
Result<std::optional<HopRequest>> NextHop(const HopRequest& first, const HopRequest& hop, int status,
                                          const http::Header& answer, bool body_repeatable);

}  // namespace tolvu::proxy
