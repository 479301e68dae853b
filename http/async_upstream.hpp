#pragma once
// Outgoing HTTP/1.1 and HTTP/2 exchanges as coroutines on the event loop that
// asks for them. Each loop has its own pools per target (host, port, TLS,
// verify mode), so an exchange never changes thread: HTTP/1.1 connections are
// kept alive and reused one exchange at a time; an https target that offers
// "h2" by ALPN gets one HTTP/2 connection whose streams carry many exchanges
// at once. Bodies move under flow control both ways: the target's answer is
// read only as fast as the caller takes it, the request body only as fast as
// the target accepts it.
//
// Everything of one loop (pools, connections, responses) is touched only from
// coroutines running on that loop; a loop is an io_context run by one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/answer_head.hpp"
#include "http/transport.hpp"
#include "http/upstream.hpp"

namespace tolvu::http {

// Request body bytes pulled by the client; 0 at the end.
class AsyncBodySource {
 public:
  virtual ~AsyncBodySource() = default;
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
};

// Which of a header map's fields go out with a request.
class FieldFilter {
 public:
  virtual ~FieldFilter() = default;
  virtual bool Passes(std::string_view canonical_name) const = 0;
};

// A field held elsewhere, by canonical name.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

struct UpstreamRequest {
  std::string_view method = "GET";
  std::string_view target = "/";  // origin form: path and query
  // The fields: `fields` first, then those of `headers` that `filter` (when
  // set) lets through and `fields` does not name, so a caller can pass a map
  // it does not own without copying it. Host included (it becomes
  // ":authority" over HTTP/2); framing and connection-specific fields are
  // left out: they follow the body and the protocol.
  std::span<const FieldView> fields;
  const Header* headers = nullptr;
  const FieldFilter* filter = nullptr;
  // The body: `prefix` (held by the caller until the exchange returns), then
  // everything `rest` yields. `body_length` is the whole length when `rest`
  // is set (-1: unknown, chunked over HTTP/1.1).
  std::string_view prefix;
  AsyncBodySource* rest = nullptr;
  int64_t body_length = -1;
};

class AsyncUpstreamResponse {
 public:
  virtual ~AsyncUpstreamResponse() = default;
  int status = 0;
  Header headers;
  int64_t content_length = -1;  // -1 when not declared
  std::string protocol;         // "HTTP/1.1" or "HTTP/2"
  // AnswerLacks bits: fields the head is known to be without (none known
  // for a head the general parser took). Whoever adds fields to `headers`
  // clears it.
  uint8_t lacks = 0;
  bool Lacks(AnswerLacks f) const { return (lacks & f) != 0; }
  // The head went through the answer scanner, whose bounds (kMaxScannedHead
  // bytes, ScannedHead::kMaxFields lines) hold its fields to; whoever adds
  // fields to `headers` clears it.
  bool scanned = false;

  // Body bytes; 0 at the end. Each wait is bounded by the body time limit.
  // Dropping the response before the end closes (HTTP/1.1) or resets
  // (HTTP/2) what carried it, so the target stops sending.
  virtual boost::asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
  // The same without a copy: up to `max` body bytes held by the response,
  // valid until the next read or the response's end; empty at the end.
  virtual boost::asio::awaitable<Result<std::string_view>> ReadView(size_t max);
  // True when the body has been read to the end its head declared, and then
  // what carried it is let go as a read of the end would (an HTTP/1.1
  // connection back to its pool): the caller needs no read to learn it.
  virtual bool EndIfRead() { return false; }

 private:
  std::string view_buf_;  // ReadView of a response that only reads by copy
};

// The client's counters, summed over its loops when read: each loop counts
// on lines of its own, so exchanges on different loops write nothing shared.
struct AsyncUpstreamStats {
  uint64_t dials = 0;            // connections opened (TCP connected)
  uint64_t reuses = 0;           // exchanges on an already open connection
  uint64_t retries = 0;          // exchanges sent again on a fresh connection
  int64_t idle_http1 = 0;        // pooled HTTP/1.1 connections waiting for work
  int64_t open_http2 = 0;        // live HTTP/2 connections
  int64_t active_exchanges = 0;  // responses not yet dropped
};

// Told of every answer head an exchange hands back, before the caller gets
// it (a transport above this client learns from the fields); `host` is the
// caller's and outlives the exchange.
struct AnswerWatch {
  void (*seen)(void* ctx, std::string_view host, const AsyncUpstreamResponse& answer) = nullptr;
  void* ctx = nullptr;
  std::string_view host;
  void operator()(const AsyncUpstreamResponse& answer) const {
    if (seen) seen(ctx, host, answer);
  }
};

class AsyncUpstreamClient {
 public:
  explicit AsyncUpstreamClient(UpstreamOptions options = {});
  ~AsyncUpstreamClient();
  AsyncUpstreamClient(const AsyncUpstreamClient&) = delete;
  AsyncUpstreamClient& operator=(const AsyncUpstreamClient&) = delete;

  // One exchange, run on `loop` (the caller's own executor). A pooled
  // HTTP/1.1 connection the target had closed is tried once more on a fresh
  // one when the method is idempotent and nothing of `rest` was taken.
  // Name-resolution errors read "lookup <host>: ...". `target`, `request`
  // and what they point at must outlive the exchange.
  boost::asio::awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> RoundTrip(boost::asio::any_io_executor loop,
                                                                                   const UpstreamTarget& target,
                                                                                   const UpstreamRequest& request,
                                                                                   AnswerWatch watch = {});

  AsyncUpstreamStats stats() const;
  const UpstreamOptions& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Every field the request sends, in order: fn(name, value).
template <class Fn>
void ForEachField(const UpstreamRequest& r, Fn&& fn) {
  for (const FieldView& f : r.fields) fn(f.name, std::string_view(f.value));
  if (!r.headers) return;
  for (const auto& [name, values] : *r.headers) {
    if (r.filter && !r.filter->Passes(name)) continue;
    bool named = false;
    for (const FieldView& f : r.fields) named = named || f.name == name;
    if (named) continue;
    for (const auto& v : values) fn(std::string_view(name), std::string_view(v));
  }
}

// The first value the request sends for a canonical name; empty when none.
std::string_view SentField(const UpstreamRequest& r, std::string_view canonical_name);

// The request's fields as one map (for a client that reads only `headers`).
Header MergedFields(const UpstreamRequest& r);

// True for methods whose repetition does no harm (a retry may resend them).
bool IsIdempotentMethod(std::string_view method);

}  // namespace tolvu::http
