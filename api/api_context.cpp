/*
 * Recycles per-request contexts through one process-wide pool and writes a request's error answer.
 * Acquiring settles the request id, stamps it on both sides and moves the request and response
 * into the context. Dropping the handle runs the releaser, which empties the context before
 * offering it to the pool again. Error gets its body from RenderErrorBody.
 */
#include "api/api_context.hpp"

#include "api/error_response.hpp"
#include "api/object_pool.hpp"
#include "api/request_id.hpp"
#include "foundation/ids.hpp"
#include "foundation/log.hpp"

namespace tolvu::api {
namespace {

ObjectPool<ApiContext>& Pool() {
  static ObjectPool<ApiContext> pool;
  return pool;
}

}  // namespace

void ApiContextReleaser::operator()(ApiContext* c) const {
  if (!c) return;
  // Emptying comes first, so that an idle context holds no request or response while it waits in
  // the pool.
  c->Reset();
  Pool().Give(std::unique_ptr<ApiContext>(c));
}

ApiContextHandle AcquireApiContext(RequestHandle request, ResponseHandle response, Server* server) {
  ApiContextHandle c(Pool().Take().release());
  c->Reset();
  std::string id = request ? request->GetHeader("X-Request-Id") : std::string();
  if (!IsAcceptableRequestId(id)) id = NewTimeOrderedId();
  // The headers are set while the local handles still own their objects; the moves below leave
  // both null.
  if (request) request->SetHeader("X-Request-Id", id);
  if (response) response->headers.Set("X-Request-Id", id);
  c->id = std::move(id);
  c->request_ = std::move(request);
  c->response_ = std::move(response);
  c->server = server;
  c->auth = ApiAuth{};
  c->start = Time::Now();
  return c;
}

std::string ApiContext::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

void ApiContext::Error(std::string_view message, int status_code) {
  // Recorded ahead of the early returns, so it holds even with no response or an ended one.
  status = status_code;
  if (!response_) return;
  if (response_->ended) {
    // The whole answer already went out with its length; more bytes would
    // corrupt the connection for the next response.
    LogDebug("Error after the response ended ({}): {}", status_code, message);
    return;
  }
  std::string accept = request_ ? request_->GetHeader("Accept") : std::string();
  auto& r = *response_;
  r.status = 200;
  r.ended = r.streaming = r.headers_written = false;
  r.ClearUpstreamHeaders();
  r.body.clear();
  r.status = status_code;
  auto rendered = RenderErrorBody(status_code, message, accept, id, request_ ? request_->client_ip : std::string());
  r.headers.Set("Content-Type", rendered.content_type);
  r.body = std::move(rendered.body);
  r.End();
}

void ApiContext::Reset() {
  // Contexts are reused, so a new field must be cleared here too, or its value reaches the next
  // request.
  id.clear();
  request_.reset();
  response_.reset();
  server = nullptr;
  status = 0;
  params.clear();
  auth = ApiAuth{};
  client_address.clear();
  start = Time();
  bytes_sent = 0;
  bytes_received = 0;
}

}  // namespace tolvu::api
