#pragma once
// ApiContext: what every party to one API (or proxied) request works on —
// request id, Request, Response, the Server, route parameters and the
// authentication result. Pooled; an ApiContextHandle returns the context, and
// the request and response it owns, to their pools.

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/request.hpp"
#include "api/response.hpp"
#include "foundation/time.hpp"
// The daemon object is only passed through; it is defined above this layer.
namespace tolvu::server {
class Server;
}

namespace tolvu::api {

using server::Server;

// The authentication result: the ApiToken record after a successful check.
struct ApiAuth {
  std::any token;
  bool Authenticated() const { return token.has_value(); }
};

class ApiContext;
struct ApiContextReleaser {
  void operator()(ApiContext* c) const;
};
using ApiContextHandle = std::unique_ptr<ApiContext, ApiContextReleaser>;

// Takes a pooled context, owning the request and response. The id is the
// request's X-Request-Id when it is 1..128 visible ASCII characters, else a
// new time-ordered id; it is set on both the request and the response.
ApiContextHandle AcquireApiContext(RequestHandle request, ResponseHandle response, Server* server);

class ApiContext {
 public:
  std::string id;
  Server* server = nullptr;
  int status = 0;  // the status of the last Error, 0 until then
  std::map<std::string, std::string, std::less<>> params;
  ApiAuth auth;
  std::string client_address;  // set by the proxy road; empty on the API road
  Time start;
  std::atomic<uint64_t> bytes_sent{0};      // to the client (proxy request log)
  std::atomic<uint64_t> bytes_received{0};  // from the client

  // A blank context (the proxy builds one holding only the server).
  ApiContext() = default;
  explicit ApiContext(Server* s) : server(s) {}
  ApiContext(const ApiContext&) = delete;
  ApiContext& operator=(const ApiContext&) = delete;

  Request& request() { return *request_; }
  Response& response() { return *response_; }
  Request* request_ptr() const { return request_.get(); }
  Response* response_ptr() const { return response_.get(); }

  // The route parameter, "" when absent.
  std::string Param(std::string_view name) const;
  // Replaces whatever the response holds by the error answer (JSON or HTML by
  // Accept) with that status, and ends the response. After a streamed head
  // the error body follows what was sent; after End it only records the status.
  void Error(std::string_view message, int status_code = 500);
  // Empties every field and releases the owned request and response.
  void Reset();

 private:
  friend ApiContextHandle AcquireApiContext(RequestHandle, ResponseHandle, Server*);
  RequestHandle request_;
  ResponseHandle response_;
};

}  // namespace tolvu::api
