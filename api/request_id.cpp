/*
 * Vets a request id by length, then byte by byte, taking no space or control character.
 */
#include "api/request_id.hpp"

namespace tolvu::api {

bool IsAcceptableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace tolvu::api
