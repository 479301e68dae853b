#include "proxy/exchange_log.hpp"

#include <time.h>

#include <boost/asio/awaitable.hpp>

#include "proxy/targets.hpp"

namespace tolvu::proxy {
namespace {

class CountingSource final : public http::BodySource {
 public:
  CountingSource(std::shared_ptr<http::BodySource> inner, TallyRef tally)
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
  TallyRef tally_;
};

class CountingReader final : public http::BodyReader {
 public:
  CountingReader(std::shared_ptr<http::BodyReader> inner, TallyRef tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto r = inner_->Read(buf);
    if (r) tally_->AddUp(*r);
    return r;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<http::BodyReader> inner_;
  TallyRef tally_;
};

class CountingAsyncReader final : public http::AsyncBodyReader {
 public:
  CountingAsyncReader(std::shared_ptr<http::AsyncBodyReader> inner, TallyRef tally)
      : inner_(std::move(inner)), tally_(std::move(tally)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    auto r = co_await inner_->Read(buf);
    if (r) tally_->AddUp(*r);
    co_return r;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<http::AsyncBodyReader> inner_;
  TallyRef tally_;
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

// The Host the log shows. Most carry no port: a last byte that cannot end
// ":80" or ":443" spares the look for a default one.
std::string_view LoggedHost(const http::IncomingRequest& req) {
  std::string_view host = req.host;
  if (host.empty() || (host.back() != '0' && host.back() != '3')) return host;
  return WithoutDefaultPort(host, req.tls);
}

// The log line shows whole seconds, read from the coarse clock at a fraction
// of the precise one's cost. That trails by up to a tick (more when ticks
// come late), so in a second's last few ticks it may still name the second
// before the real one: there the precise clock is read instead, and a line
// never shows a second before the one its entry was made in while the coarse
// clock trails by less than kLateTicks.
Time LogTimeNow() {
  constexpr long kLateTicks = 8;
  static const long edge = [] {
    timespec res{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0 || res.tv_nsec * kLateTicks >= 1'000'000'000)
      return 0L;  // no coarse clock worth the name: always the precise one
    return 1'000'000'000 - res.tv_nsec * kLateTicks;
  }();
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0 || ts.tv_nsec >= edge) clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec);
}

// steady_clock::now() without the library call around the clock read: the
// time taken is read twice per exchange.
std::chrono::steady_clock::time_point SteadyNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The request fields the log reads, found in one walk of the map (few
// fields, most of them not these) instead of a lookup each; "" when absent.
struct LoggedFields {
  std::string_view forwarded_for, user_agent, referer;
};
LoggedFields ReadLoggedFields(const http::Header& h) {
  LoggedFields f;
  for (const auto& [name, values] : h) {
    if (values.empty()) continue;
    switch (name.size()) {
      case 7:
        if (name == "Referer") f.referer = values.front();
        break;
      case 10:
        if (name == "User-Agent") f.user_agent = values.front();
        break;
      case 15:
        if (name == "X-Forwarded-For") f.forwarded_for = values.front();
        break;
      default:
        break;
    }
  }
  return f;
}

// Finished tallies a thread keeps for its next exchanges.
struct SpareTallies {
  std::vector<ExchangeTally*> spare;
  ~SpareTallies();
};
constexpr size_t kSpareTallies = 64;
thread_local SpareTallies t_spare_tallies;
thread_local bool t_spare_tallies_gone = false;  // a tally let go while its thread ends

SpareTallies::~SpareTallies() {
  t_spare_tallies_gone = true;
  for (ExchangeTally* t : spare) delete t;
}

}  // namespace

TallyRef::TallyRef(const TallyRef& o) : t_(o.t_) {
  if (t_) t_->refs_.fetch_add(1, std::memory_order_relaxed);
}

TallyRef::~TallyRef() {
  if (!t_ || t_->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  t_->Finish();
  if (!t_spare_tallies_gone && t_spare_tallies.spare.size() < kSpareTallies)
    t_spare_tallies.spare.push_back(t_);
  else
    delete t_;
}

TallyRef ExchangeTally::Begin(ProxyMetrics* metrics, const http::IncomingRequest& req) {
  ExchangeTally* t;
  if (!t_spare_tallies_gone && !t_spare_tallies.spare.empty()) {
    t = t_spare_tallies.spare.back();
    t_spare_tallies.spare.pop_back();
  } else {
    t = new ExchangeTally();
  }
  t->refs_.store(1, std::memory_order_relaxed);
  t->Reset(metrics, req);
  return TallyRef(t);
}

TallyRef ExchangeTally::Share() {
  refs_.fetch_add(1, std::memory_order_relaxed);
  return TallyRef(this);
}

void TallyRef::ReleaseWith(const http::IncomingRequest& req) {
  if (!t_) return;
  // Only holders make references: when this is the last one, none can appear
  // and the record is made right here, while the request is alive.
  if (t_->req_ == &req && t_->refs_.load(std::memory_order_acquire) != 1) t_->Detach();
  TallyRef gone(std::move(*this));
}

void ExchangeTally::Reset(ProxyMetrics* metrics, const http::IncomingRequest& req) {
  metrics_ = metrics;
  start_ = SteadyNow();
  proxy_id_ = kNoRecordProxyId;
  counters_ = true;
  client_set_ = false;
  status_.store(0, std::memory_order_relaxed);
  down_.store(0, std::memory_order_relaxed);
  up_.store(0, std::memory_order_relaxed);
  req_ = nullptr;
  if (!metrics_) return;
  // Read when the record is made: copied only if the request may be gone by then.
  req_ = &req;
}

void ExchangeTally::Detach() {
  const http::IncomingRequest& req = *req_;
  // Assigned, not built: the strings keep the room of the tally's last exchange.
  method_.assign(req.method);
  target_.assign(req.target);
  proto_.assign(req.proto);
  host_.assign(LoggedHost(req));
  if (!client_set_) {
    client_.assign(PeerHost(req.remote_addr));
    client_set_ = true;
  }
  LoggedFields f = ReadLoggedFields(*req.headers);
  forwarded_for_.assign(f.forwarded_for);
  user_agent_.assign(f.user_agent);
  referer_.assign(f.referer);
  req_ = nullptr;
}

void ExchangeTally::Finish() {
  if (!metrics_) return;
  if (!client_set_) {
    // Not detached (that sets the client), so the request is still here.
    client_.assign(PeerHost(req_->remote_addr));
    client_set_ = true;
  }
  int status = status_.load(std::memory_order_relaxed);
  if (status == 0) status = 200;  // the engine completes an answer without a head as 200
  uint64_t ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyNow() - start_).count());
  uint64_t down = down_.load(std::memory_order_relaxed);
  uint64_t up = up_.load(std::memory_order_relaxed);
  if (counters_) metrics_->RecordRequestWithTime(proxy_id_, status, client_, "", down, up, ms);
  const http::IncomingRequest* req = req_;
  req_ = nullptr;
  if (!metrics_->ShouldLogRequest()) return;
  RequestLog& log = metrics_->request_log();
  if (!log.Enabled()) return;
  // The line is formatted from where the values are, the request's own
  // while it is here. Every field is given at once: nothing is cleared first.
  const Time when = LogTimeNow();
  const ProxyLogLine line = [&]() -> ProxyLogLine {
    if (req) {
      LoggedFields f = ReadLoggedFields(*req->headers);
      return {when,   proxy_id_, LoggedHost(*req), req->method,  req->target, req->proto,
              status, client_,   f.forwarded_for,  f.user_agent, f.referer,   down};
    }
    return {when,   proxy_id_, host_,          method_,     target_,  proto_,
            status, client_,   forwarded_for_, user_agent_, referer_, down};
  }();
  log.Add(line);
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
  return inner_.SendBody(std::make_shared<CountingSource>(std::move(body), tally_->Share()));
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

std::optional<Result<size_t>> AsyncRecordingWriter::WriteNow(std::string_view data) {
  tally_->NoteStatus(200);
  auto r = inner_.WriteNow(data);
  if (r && *r) tally_->AddDown(**r);
  return r;
}

Status AsyncRecordingWriter::SendBody(std::shared_ptr<http::BodySource> body) {
  tally_->NoteStatus(200);
  if (!body) return inner_.SendBody(std::move(body));
  return inner_.SendBody(std::make_shared<CountingSource>(std::move(body), tally_->Share()));
}

std::shared_ptr<http::AsyncBodyReader> CountingAsyncBody(std::shared_ptr<http::AsyncBodyReader> body, TallyRef tally) {
  if (!body) return body;
  return std::make_shared<CountingAsyncReader>(std::move(body), std::move(tally));
}

std::shared_ptr<http::BodyReader> CountingBody(std::shared_ptr<http::BodyReader> body, TallyRef tally) {
  if (!body) return body;
  return std::make_shared<CountingReader>(std::move(body), std::move(tally));
}

}  // namespace tolvu::proxy
