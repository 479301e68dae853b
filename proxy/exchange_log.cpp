#include "proxy/exchange_log.hpp"

#include <boost/asio/awaitable.hpp>

#include "proxy/targets.hpp"

namespace tolvu::proxy {
namespace {

class CountingSource final : public http::BodySource {
 public:
  CountingSource(std::shared_ptr<http::BodySource> inner, std::shared_ptr<ExchangeTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  int64_t Size() const override { return inner_->Size(); }
  size_t OwnedBytes() const override { return inner_->OwnedBytes(); }
  // What the engine pulls is what it writes to the client next; a client
  // that leaves mid-way stops the pulls.
  Result<std::string_view> Pull(size_t max) override {
    auto r = inner_->Pull(max);
    if (r) tally_->AddDown(r->size());
    return r;
  }
  std::optional<FileRest> File() const override { return inner_->File(); }
  void Sent(size_t n) override {
    tally_->AddDown(n);
    inner_->Sent(n);
  }

 private:
  std::shared_ptr<http::BodySource> inner_;
  std::shared_ptr<ExchangeTally> tally_;
};

class CountingReader final : public http::BodyReader {
 public:
  CountingReader(std::shared_ptr<http::BodyReader> inner, std::shared_ptr<ExchangeTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto r = inner_->Read(buf);
    if (r) tally_->AddUp(*r);
    return r;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<http::BodyReader> inner_;
  std::shared_ptr<ExchangeTally> tally_;
};

class CountingAsyncReader final : public http::AsyncBodyReader {
 public:
  CountingAsyncReader(std::shared_ptr<http::AsyncBodyReader> inner, std::shared_ptr<ExchangeTally> tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r) tally_->AddUp(*r);
    co_return r;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<http::AsyncBodyReader> inner_;
  std::shared_ptr<ExchangeTally> tally_;
};

std::string_view PeerHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto e = addr.find(']');
    return e == std::string_view::npos ? addr : addr.substr(1, e - 1);
  }
  auto c = addr.rfind(':');
  if (c != std::string_view::npos && addr.find(':') == c) return addr.substr(0, c);
  return addr;
}

}  // namespace

ExchangeTally::ExchangeTally(ProxyMetrics* metrics, const http::IncomingRequest& req) : metrics_(metrics) {
  if (!metrics_) return;
  method_ = req.method;
  target_ = req.target;
  proto_ = req.proto;
  host_ = StripDefaultPort(req.host, req.tls);
  connection_ = std::string(PeerHost(req.remote_addr));
  client_ = connection_;
  forwarded_for_ = req.headers->Get("X-Forwarded-For");
  user_agent_ = req.headers->Get("User-Agent");
  referer_ = req.headers->Get("Referer");
}

ExchangeTally::~ExchangeTally() {
  if (!metrics_) return;
  int status = status_.load(std::memory_order_relaxed);
  if (status == 0) status = 200;  // the engine completes an answer without a head as 200
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count());
  uint64_t down = down_.load(std::memory_order_relaxed);
  uint64_t up = up_.load(std::memory_order_relaxed);
  if (counters_) metrics_->RecordRequestWithTime(proxy_id_, status, client_, "", down, up, ms);
  if (!metrics_->ShouldLogRequest()) return;
  ProxyLogEntry e;
  e.timestamp = Time::Now();
  e.proxyId = std::move(proxy_id_);
  e.host = std::move(host_);
  e.method = std::move(method_);
  e.path = std::move(target_);
  e.protocol = std::move(proto_);
  e.status = status;
  e.remoteIp = std::move(client_);
  e.actualRemoteIp = std::move(connection_);
  e.forwardedFor = std::move(forwarded_for_);
  e.userAgent = std::move(user_agent_);
  e.referer = std::move(referer_);
  e.bytesDown = down;
  e.bytesUp = up;
  e.respTimeMs = ms;
  metrics_->LogRequest(std::move(e));
}

void RecordingWriter::WriteHeader(int status) {
  tally_->NoteStatus(status);
  inner_.WriteHeader(status);
}

Result<size_t> RecordingWriter::Write(std::string_view data) {
  tally_->NoteStatus(200);
  auto r = inner_.Write(data);
  if (r) tally_->AddDown(*r);
  return r;
}

Status RecordingWriter::SendBody(std::shared_ptr<http::BodySource> body) {
  tally_->NoteStatus(200);
  if (!body) return inner_.SendBody(std::move(body));
  return inner_.SendBody(std::make_shared<CountingSource>(std::move(body), tally_));
}

Result<std::unique_ptr<http::Connection>> RecordingWriter::Hijack() {
  auto c = inner_.Hijack();
  if (c) tally_->NoteStatus(101);
  return c;
}

bool RecordingWriter::Refuse() { return inner_.Refuse(); }

void AsyncRecordingWriter::WriteHeader(int status) {
  tally_->NoteStatus(status);
  inner_.WriteHeader(status);
}

asio::awaitable<Result<size_t>> AsyncRecordingWriter::Write(std::string_view data) {
  tally_->NoteStatus(200);
  auto r = co_await inner_.Write(data);
  if (r) tally_->AddDown(*r);
  co_return r;
}

Status AsyncRecordingWriter::SendBody(std::shared_ptr<http::BodySource> body) {
  tally_->NoteStatus(200);
  if (!body) return inner_.SendBody(std::move(body));
  return inner_.SendBody(std::make_shared<CountingSource>(std::move(body), tally_));
}

std::shared_ptr<http::AsyncBodyReader> CountingAsyncBody(std::shared_ptr<http::AsyncBodyReader> body,
                                                         std::shared_ptr<ExchangeTally> tally) {
  if (!body) return body;
  return std::make_shared<CountingAsyncReader>(std::move(body), std::move(tally));
}

std::shared_ptr<http::BodyReader> CountingBody(std::shared_ptr<http::BodyReader> body,
                                               std::shared_ptr<ExchangeTally> tally) {
  if (!body) return body;
  return std::make_shared<CountingReader>(std::move(body), std::move(tally));
}

}  // namespace tolvu::proxy
