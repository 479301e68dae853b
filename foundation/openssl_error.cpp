/*
 * Takes the oldest error from the calling thread's OpenSSL queue, so call it on the thread that
 * failed.
 */
#include "foundation/openssl_error.hpp"

#include <openssl/err.h>

namespace tolvu {

std::string OpenSslErrorText(std::string_view if_none) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(if_none);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace tolvu
