#pragma once
// Accounting of one proxied exchange for the metrics and the request log:
// the status the client got, the body bytes actually handed to the client
// (written bytes and bytes the engine pulled from a handed-over body), the
// request body bytes read, and the time taken. The record is made once, when
// the exchange has really ended: when the handler has returned and the engine
// has let go of any handed-over body.
//
// Ownership: an ExchangeTally is shared through TallyRef handles by the
// RecordingWriter, the counting body wrappers and the entry; the last one to
// let go makes the record and gives the tally back to its thread's spares,
// whose strings keep their room for the next exchange. The ProxyMetrics it
// records into must outlive every exchange.
// Threads: the counters are atomics; a handed-over body may be pulled (and
// the record made) on an engine I/O thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/strings.hpp"
#include "http/async_handler.hpp"
#include "http/transport.hpp"
#include "proxy/metrics.hpp"

namespace tolvu::proxy {

namespace asio = boost::asio;

class ExchangeTally;

// A counted reference to a tally.
class TallyRef {
 public:
  TallyRef() = default;
  TallyRef(const TallyRef& o);
  TallyRef(TallyRef&& o) noexcept : t_(o.t_) { o.t_ = nullptr; }
  TallyRef& operator=(TallyRef o) noexcept {
    std::swap(t_, o.t_);
    return *this;
  }
  ~TallyRef();

  // Lets go of the handler's reference while `req` (the request Begin was
  // given) is still alive: the record reads the request's fields from it when
  // this is the last reference, and from copies made now when it is not.
  void ReleaseWith(const http::IncomingRequest& req);

  ExchangeTally* get() const { return t_; }
  ExchangeTally* operator->() const { return t_; }
  explicit operator bool() const { return t_ != nullptr; }

 private:
  friend class ExchangeTally;
  explicit TallyRef(ExchangeTally* t) : t_(t) {}
  ExchangeTally* t_ = nullptr;
};

class ExchangeTally {
 public:
  // The tally of a new exchange; metrics null: nothing is recorded.
  static TallyRef Begin(ProxyMetrics* metrics, const http::IncomingRequest& req);
  ExchangeTally(const ExchangeTally&) = delete;
  ExchangeTally& operator=(const ExchangeTally&) = delete;

  void SetProxyId(std::string_view id) {
    AssignInPlace(proxy_id_copy_, id);
    proxy_id_ = proxy_id_copy_;
  }
  // The client address the proxy decided (the log shows it, not the connection's peer).
  void SetClient(std::string_view client) {
    AssignInPlace(client_, client);
    client_set_ = true;
  }
  // The ACME answers go into the log only.
  void SkipCounters() { counters_ = false; }
  // The status the exchange ends with when no head was written (a refusal).
  void SetStatus(int status) { status_.store(status, std::memory_order_relaxed); }
  void NoteStatus(int status) {
    int zero = 0;
    status_.compare_exchange_strong(zero, status, std::memory_order_relaxed);
  }
  void AddDown(uint64_t n) { down_.fetch_add(n, std::memory_order_relaxed); }
  void AddUp(uint64_t n) { up_.fetch_add(n, std::memory_order_relaxed); }

  // One more reference, for a holder that may outlive the caller's.
  TallyRef Share();

  int status() const { return status_.load(std::memory_order_relaxed); }
  uint64_t bytes_down() const { return down_.load(std::memory_order_relaxed); }

 private:
  friend class TallyRef;
  ExchangeTally() = default;
  void Reset(ProxyMetrics* metrics, const http::IncomingRequest& req);
  // Copies what the record reads of the request: it may outlive it.
  void Detach();
  // Makes the record: the last reference has let go.
  void Finish();

  std::atomic<uint32_t> refs_{0};
  ProxyMetrics* metrics_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  // Until set, the constant every exchange starts with: not copied per exchange.
  std::string_view proxy_id_ = kNoRecordProxyId;
  std::string proxy_id_copy_;
  std::string client_;
  bool client_set_ = false;  // else it is the request's peer address
  // The request while its handler runs; once detached, null, and the copies below hold its fields.
  const http::IncomingRequest* req_ = nullptr;
  std::string method_, target_, proto_, host_, forwarded_for_, user_agent_, referer_;
  bool counters_ = true;
  std::atomic<int> status_{0};
  std::atomic<uint64_t> down_{0};
  std::atomic<uint64_t> up_{0};
};

// The writer the entry answers through: passes everything on to the
// engine's writer and tells the tally what went out. The tally is borrowed
// (the caller's reference outlives the writer); a body handed over takes a
// reference of its own.
class RecordingWriter final : public http::ResponseWriter {
 public:
  RecordingWriter(http::ResponseWriter& inner, ExchangeTally& tally) : inner_(inner), tally_(&tally) {}

  http::Header& header() override { return inner_.header(); }
  void SetFixedFields(const std::shared_ptr<const http::FixedFields>& fields) override {
    inner_.SetFixedFields(fields);
  }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Status SendBody(std::shared_ptr<http::BodySource> body) override;
  Status Flush() override { return inner_.Flush(); }
  bool CanFlush() const override { return inner_.CanFlush(); }
  bool CanHijack() const override { return inner_.CanHijack(); }
  Result<std::unique_ptr<http::Connection>> Hijack() override;
  bool Refuse() override;
  bool Abort() override { return inner_.Abort(); }

 private:
  http::ResponseWriter& inner_;
  ExchangeTally* tally_;
};

// The same over the asynchronous writer of the event-loop path.
class AsyncRecordingWriter final : public http::AsyncResponseWriter {
 public:
  AsyncRecordingWriter(http::AsyncResponseWriter& inner, ExchangeTally& tally) : inner_(inner), tally_(&tally) {}

  http::Header& header() override { return inner_.header(); }
  void SetFixedFields(const std::shared_ptr<const http::FixedFields>& fields) override {
    inner_.SetFixedFields(fields);
  }
  bool TakeFields(http::Header& fields) override { return inner_.TakeFields(fields); }
  bool TakesFields() override { return inner_.TakesFields(); }
  void WriteHeader(int status) override;
  asio::awaitable<Result<size_t>> Write(std::string_view data) override;
  std::optional<Result<size_t>> WriteNow(std::string_view data) override;
  asio::awaitable<Status> Flush() override { return inner_.Flush(); }
  Status SendBody(std::shared_ptr<http::BodySource> body) override;
  http::AsyncResponseWriter* wrapped() override { return &inner_; }
  bool Refuse() override { return inner_.Refuse(); }
  bool Abort() override { return inner_.Abort(); }
  asio::any_io_executor executor() const override { return inner_.executor(); }

 private:
  http::AsyncResponseWriter& inner_;
  ExchangeTally* tally_;
};

// The request body as the handlers see it, counting what they read.
std::shared_ptr<http::BodyReader> CountingBody(std::shared_ptr<http::BodyReader> body, TallyRef tally);
std::shared_ptr<http::AsyncBodyReader> CountingAsyncBody(std::shared_ptr<http::AsyncBodyReader> body, TallyRef tally);

}  // namespace tolvu::proxy
