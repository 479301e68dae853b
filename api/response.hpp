#pragma once
// Response: the program's writer of one HTTP response. Buffered by default
// (sent with an exact Content-Length by End); EnableStreaming sends every
// write straight to the client. Pooled; a ResponseHandle returns the record.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::api {

class Response;

struct ResponseReleaser {
  void operator()(Response* r) const;
};
using ResponseHandle = std::unique_ptr<Response, ResponseReleaser>;

// A pooled record around the writer: "Content-Type: text/plain", empty body.
ResponseHandle AcquireResponse(http::ResponseWriter* writer = nullptr);

class Response {
 public:
  int status = 200;
  http::Header headers;  // copied onto the writer when the head goes out
  std::string body;
  bool ended = false;
  bool streaming = false;
  bool headers_written = false;

  Response() = default;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  void Reset();
  void SetResponseWriter(http::ResponseWriter* w) { writer_ = w; }
  // Runs once, just before the head of a buffered response; an empty function removes it.
  void SetBeforeWriteHook(std::function<void()> hook) { before_write_ = std::move(hook); }
  void EnableStreaming(bool on = true) { streaming = on; }
  // The body (after what `body` holds) comes from `source`, which End hands
  // to the engine: sent as the client takes it, with no copy and no worker
  // waiting on a slow client. Its size, when known, counts in Content-Length.
  void SetBodySource(std::shared_ptr<http::BodySource> source) { body_source_ = std::move(source); }

  Result<size_t> Write(std::string_view bytes);
  // Two-space indented JSON, "Content-Type: application/json".
  Status WriteJson(const Json& value);
  Status WriteJson(const nlohmann::json& value);
  void WriteHead(int status_code);
  // Sends a buffered response; true when it went out without error.
  bool End();
  void Flush();
  // Writes the head first when it has not gone out; for handlers that take over.
  http::ResponseWriter* GetRawResponseWriter();
  http::ResponseWriter* writer() const { return writer_; }

  // "a" + "b" -> "a,b".
  void AppendHeader(std::string_view name, std::string_view value);
  void Clear();
  void ClearHeaders();
  void ClearBody() { body.clear(); }
  // Keeps only "Molvex-*" and "Allow" headers (plus "Content-Type: text/plain").
  void ClearUpstreamHeaders();

 private:
  friend struct ResponseReleaser;
  friend ResponseHandle AcquireResponse(http::ResponseWriter*);
  http::ResponseWriter* writer_ = nullptr;
  std::function<void()> before_write_;
  std::shared_ptr<http::BodySource> body_source_;
};

}  // namespace tolvu::api
