/*
 * Builds one HTTP response and passes it to an http::ResponseWriter. A record comes from the pool
 * through AcquireResponse and goes back when its handle is destroyed. In buffered mode Write
 * gathers bytes in `body`, and End sends the head and then the body; in streaming mode the first
 * Write sends the head and the bytes go straight out. WriteHead and End check `ended` and
 * `headers_written` and do nothing once either is set.
 */
#include "api/response.hpp"

#include "api/object_pool.hpp"
#include "foundation/build_info.hpp"
#include "foundation/log.hpp"

namespace tolvu::api {
namespace {

// Bodies up to this size are written directly; beyond it handed over.
constexpr size_t kHandOverBytes = 64 * 1024;

ObjectPool<Response>& Pool() {
  static ObjectPool<Response> pool;
  return pool;
}

Status WriteEncoded(Response& r, std::string_view text) {
  auto w = r.Write(text);
  if (!w) {
    LogError("Failed to write JSON response: {}", w.error());
    return Fail(w.error());
  }
  return Ok();
}

}  // namespace

void ResponseReleaser::operator()(Response* r) const {
  if (!r) return;
  r->Reset();
  Pool().Give(std::unique_ptr<Response>(r));
}

ResponseHandle AcquireResponse(http::ResponseWriter* writer) {
  // The plain pointer moves into a handle whose deleter gives the record back to the pool instead
  // of freeing it.
  ResponseHandle r(Pool().Take().release());
  r->Reset();
  r->headers.Set("Content-Type", "text/plain");
  r->body.clear();
  r->writer_ = writer;
  return r;
}

void Response::Reset() {
  status = 200;
  headers.Clear();
  body.clear();
  if (body.capacity() > 65536) body.shrink_to_fit();  // keep small buffers for reuse, not big ones
  ended = streaming = headers_written = false;
  writer_ = nullptr;
  before_write_ = nullptr;
  body_source_.reset();
}

Result<size_t> Response::Write(std::string_view bytes) {
  if (ended) return Fail("response already ended");
  if (!streaming) {
    body.append(bytes);
    return bytes.size();
  }
  if (!writer_) {
    LogWarn("Attempted to stream response with nil ResponseWriter");
    body.append(bytes);
    return bytes.size();
  }
  // The head goes out with the first streamed bytes, so status and headers must be set before this
  // point.
  if (!headers_written) WriteHead(status);
  auto n = writer_->Write(bytes);
  if (!n) LogDebug("Failed to stream the response. Client is gone: {}", n.error());
  return n;
}

Status Response::WriteJson(const Json& value) {
  // Set before the write, because a streamed write may send the head.
  headers.Set("Content-Type", "application/json");
  return WriteEncoded(*this, JsonWrite(value, 2));
}

Status Response::WriteJson(const nlohmann::json& value) {
  headers.Set("Content-Type", "application/json");
  return WriteEncoded(*this, JsonWrite(value, 2));
}

void Response::WriteHead(int status_code) {
  if (ended || headers_written) return;
  if (status_code == 0) status_code = 200;
  status = status_code;
  headers_written = true;
  headers.Set("Server", BuildInfo.ServerHeader);
  headers.Set("Molvex-Server", BuildInfo.ServerHeader);
  if (!writer_) return;
  auto& out = writer_->header();
  for (const auto& [name, values] : headers)
    for (const auto& v : values) out.Add(name, v);
  writer_->WriteHeader(status);
}

bool Response::End() {
  if (ended || headers_written || !writer_) return false;
  // The hook runs before the length is counted, so it can still change the body, status and
  // headers.
  if (before_write_) {
    auto hook = std::move(before_write_);
    before_write_ = nullptr;
    hook();
  }
  // HTTP does not allow Transfer-Encoding together with the Content-Length set below.
  if (!headers.Get("Transfer-Encoding").empty()) headers.Del("Transfer-Encoding");
  // A negative size means unknown, and then no length is set here. With 10 bytes in `body` and a
  // source of 90, Content-Length is 100.
  int64_t source_size = body_source_ ? body_source_->Size() : 0;
  if (headers.Get("Content-Length").empty() && source_size >= 0)
    headers.Set("Content-Length", std::to_string(body.size() + static_cast<size_t>(source_size)));
  // Must come before `ended` is set, since WriteHead does nothing on an ended response.
  WriteHead(status);
  bool ok = true;
  ended = true;
  if (body_source_) {
    if (!body.empty()) ok = writer_->Write(body).has_value();
    if (ok) ok = writer_->SendBody(std::move(body_source_)).has_value();
    body_source_.reset();
  } else if (body.size() > kHandOverBytes) {
    // A large body goes to the engine as it is: the handler returns at once
    // instead of waiting, with a copy, for a slow client to take it all.
    ok = writer_->SendBody(http::OwnedBytesBody(std::move(body))).has_value();
    body.clear();
  } else if (!body.empty()) {
    ok = writer_->Write(body).has_value();
  }
  return ok;
}

void Response::Flush() {
  if (writer_ && writer_->CanFlush()) (void)writer_->Flush();
}

// Once the head is out End returns false at once, so the caller must write the whole body itself.
http::ResponseWriter* Response::GetRawResponseWriter() {
  if (!headers_written && writer_) WriteHead(status);
  return writer_;
}

void Response::AppendHeader(std::string_view name, std::string_view value) {
  std::string first = headers.Get(name);
  if (!first.empty())
    headers.Set(name, first + "," + std::string(value));
  else
    headers.Set(name, std::string(value));
}

// Unlike Reset, this keeps the writer, the hook and the body source.
void Response::Clear() {
  status = 200;
  ended = streaming = headers_written = false;
  ClearHeaders();
  body.clear();
}

void Response::ClearHeaders() {
  headers = http::Header();
  headers.Set("Content-Type", "text/plain");
}

void Response::ClearUpstreamHeaders() {
  http::Header kept;
  kept.Set("Content-Type", "text/plain");
  for (const auto& [name, values] : headers) {
    if (name.starts_with("Molvex-") || name == "Allow") kept.At(name) = values;
  }
  headers = std::move(kept);
}

}  // namespace tolvu::api
