#pragma once
// Inside http/ only: the OpenSSL context behind TlsContext.

#include <boost/asio/ssl/context.hpp>
#include <string>

#include "http/tls_context.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

struct TlsContext::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  std::string alpn_wire;
  size_t client_ca_count = 0;
};

}  // namespace tolvu::http
