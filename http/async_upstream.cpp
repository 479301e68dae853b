#include "http/async_upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/byte_words.hpp"
#include "foundation/coarse_clock.hpp"
#include "foundation/strings.hpp"
#include "http/answer_head.hpp"

namespace tolvu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kIoChunk = 65536;
// Per-stream receive window: what one HTTP/2 answer may have in flight
// towards a caller that is not reading.
constexpr int32_t kH2StreamWindow = 256 * 1024;
constexpr int32_t kH2ConnectionWindow = 16 * 1024 * 1024;
constexpr auto kTcpKeepAlive = std::chrono::seconds(30);
// How long a pooled HTTP/1.1 connection waits unwatched.
constexpr auto kWatchAfter = std::chrono::milliseconds(10);

// One-shot wake-up for a single waiter; a notification before the wait is kept.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  void Notify() {
    fired_ = true;
    timer_.cancel();
  }
  // False when the deadline passed first.
  awaitable<bool> Wait(Clock::time_point deadline) {
    if (!fired_) {
      timer_.expires_at(deadline);
      (void)co_await timer_.async_wait(kTuple);  // cancellation is the wake-up
    }
    bool got = fired_;
    fired_ = false;
    co_return got;
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// async_write's own rule hands the socket at most 64 KiB per send: a 64 KiB
// chunk behind its size line would go out in two sends. All that is left, each time.
std::size_t WholeWrites(const error_code& ec, std::size_t) { return ec ? 0 : SIZE_MAX; }

Clock::time_point After(Duration d) { return CoarseSteadyNow() + std::chrono::duration_cast<Clock::duration>(d); }

// The target's answer head parsed straight into a Header (canonical names),
// body bytes straight into the caller's buffer: no field list of the
// parser's own to copy from.
class AnswerParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Header headers;

  // Where body bytes go next; null: no room (the read ends with need_buffer).
  void SetOutput(char* p, size_t n) {
    out_ = p;
    out_size_ = n;
    out_len_ = 0;
    view_max_ = 0;
  }
  // The next body piece is left where it lies (the read buffer) and pointed
  // at: at most `max` bytes, one piece per read.
  void SetView(size_t max) {
    SetOutput(nullptr, 0);
    view_max_ = max;
    view_ = nullptr;
  }
  size_t taken() const { return out_len_; }
  std::string_view view() const { return {view_, out_len_}; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    headers.AddUnsorted(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { headers.Seal(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t Take(beast::string_view body, error_code& ec) {
    if (view_max_ > 0) {
      if (out_len_ > 0) {
        ec = bhttp::error::need_buffer;
        return 0;
      }
      size_t n = std::min(view_max_, body.size());
      view_ = body.data();
      out_len_ = n;
      if (n < body.size()) ec = bhttp::error::need_buffer;
      return n;
    }
    size_t room = out_ ? out_size_ - out_len_ : 0;
    size_t n = std::min(room, body.size());
    if (n) std::memcpy(out_ + out_len_, body.data(), n);
    out_len_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}

  char* out_ = nullptr;
  size_t out_size_ = 0;
  size_t out_len_ = 0;
  size_t view_max_ = 0;
  const char* view_ = nullptr;
};

// The time limits of one connection's waits without a timer set for every
// read and write: a wait only writes down when it must end, and one timer,
// set again only when it fires before that time or a shorter limit comes,
// closes the socket once a wait outlives its limit. Shared with the timer's
// handler, which may run after the connection is gone.
struct Deadline : std::enable_shared_from_this<Deadline> {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  tcp::socket* sock = nullptr;                         // null once the connection is gone
  Clock::time_point due = Clock::time_point::max();    // max: no wait under a limit
  Clock::time_point armed = Clock::time_point::max();  // when the pending timer fires; max: none
  bool expired = false;  // the socket was closed for a wait that ran out: every later error is that
  // The connection's stay in the pool that its read wait belongs to; 0: not
  // in the pool. A wait that ends in another stay (or none) is left alone.
  uint32_t idle_stay = 0;
  uint32_t stays = 0;
  bool watched = false;  // a peek is pending on the socket
  char peeked = 0;       // where it peeks

  void Until(Clock::time_point t) {
    due = t;
    if (armed > t) Arm(t);
  }
  void Arm(Clock::time_point t) {
    armed = t;
    timer.expires_at(t);
    timer.async_wait([self = shared_from_this(), t](error_code ec) { self->Fired(ec, t); });
  }
  void Fired(error_code ec, Clock::time_point t) {
    // A handler already due when a shorter limit replaced it is not the current one.
    if (ec || armed != t) return;
    armed = Clock::time_point::max();
    if (!sock || due == Clock::time_point::max()) return;
    if (Clock::now() < due) {
      Arm(due);
      return;
    }
    expired = true;
    error_code ignored;
    sock->close(ignored);  // the pending operation ends with operation_aborted
  }
};

// A connected socket, TLS or not.
struct Wire {
  tcp::socket sock;
  std::shared_ptr<Deadline> deadline;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::optional<AnswerParser> parser;
  // An answer whose head the scanner took is framed here, without the
  // parser: body bytes left (-1: the parser frames it) and whether the
  // connection may carry another exchange after it.
  int64_t left = -1;
  bool keep = false;
  Header scanned;  // the scanned head's fields, until the answer takes them
  std::string key;
  // The pool's queue for `key`, once known: the pool's map keeps its queues
  // in place, so putting the connection back needs no lookup.
  std::deque<std::unique_ptr<Wire>>* home = nullptr;
  std::string head;  // the request head being sent: its room is kept for the connection's next request
  // What the first write of an exchange sends, here rather than in the
  // exchange's frame, which must stay small enough to be recycled.
  std::array<asio::const_buffer, 3> first_write;
  Clock::time_point idle_since;
  explicit Wire(const asio::any_io_executor& ex) : sock(ex), deadline(std::make_shared<Deadline>(ex)) {
    deadline->sock = &sock;
  }
  ~Wire() {
    deadline->sock = nullptr;
    deadline->due = Clock::time_point::max();
    deadline->timer.cancel();
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // The waits that follow, until NoLimit, must end by `t`.
  void Until(Clock::time_point t) { deadline->Until(t); }
  void Within(Duration limit) { Until(CoarseSteadyNow() + std::chrono::duration_cast<Clock::duration>(limit)); }
  // Called once the limited waits are over, before any wait of another kind
  // (the caller's body, the client): the limit must not run on through it.
  void NoLimit() { deadline->due = Clock::time_point::max(); }
  // A failed wait's error, naming the time limit when that is what ended it.
  error_code Why(error_code ec) const { return ec && deadline->expired ? error_code(beast::error::timeout) : ec; }

  // Plain functions handing back the operation's own awaitable: a coroutine
  // of ours around each would be one more frame per read and write.
  template <class Buffers>
  awaitable<std::tuple<error_code, size_t>> Write(const Buffers& b, Duration limit) {
    Within(limit);
    if (tls) return asio::async_write(*tls, b, WholeWrites, kTuple);
    return asio::async_write(sock, b, WholeWrites, kTuple);
  }
  awaitable<std::tuple<error_code, size_t>> ReadSome() {
    if (tls) return bhttp::async_read_some(*tls, buf, *parser, kTuple);
    return bhttp::async_read_some(sock, buf, *parser, kTuple);
  }
  awaitable<std::tuple<error_code, size_t>> ReadRaw(std::span<char> into) {
    auto b = asio::buffer(into.data(), into.size());
    if (tls) return tls->async_read_some(b, kTuple);
    return sock.async_read_some(b, kTuple);
  }
  // An idle connection with anything readable (data, end of stream, a TLS
  // close) is no longer fit for a request.
  bool LooksClosed() {
    char c;
    ssize_t n = ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void Close() {
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }
};

// Whether an exchange that meets a connection the target had closed is sent
// again on a fresh one (see H1Exchange): nothing of it may be lost.
bool CanRetry(const UpstreamRequest& r) { return !r.rest && IsIdempotentMethod(r.method); }

bool IsStaleError(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

bool IsConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "content-length";
}

// Asked of every field line a request sends: a name may not hold a line
// break, a colon or a space, a value no line break or NUL.
inline bool HeaderTextSafe(std::string_view name, std::string_view value) {
  return !name.empty() && !HasAnyByteOf<'\r', '\n', ':', ' '>(name) && !HasAnyByteOf<'\r', '\n', '\0'>(value);
}

}  // namespace

awaitable<Result<std::string_view>> AsyncUpstreamResponse::ReadView(size_t max) {
  if (view_buf_.size() < max) view_buf_.resize(max);
  auto n = co_await Read(std::span<char>(view_buf_.data(), max));
  if (!n) co_return std::unexpected(n.error());
  co_return std::string_view(view_buf_.data(), *n);
}

bool IsIdempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

struct H2Conn;
struct LoopPool;

// One loop's counters, on lines of their own. Changed mostly by their loop;
// a connection or answer let go elsewhere still counts down where it counted up.
struct alignas(64) LoopCounts {
  std::atomic<uint64_t> dials{0};
  std::atomic<uint64_t> reuses{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<int64_t> idle_http1{0};
  std::atomic<int64_t> open_http2{0};
  std::atomic<int64_t> active_exchanges{0};

  static void Add(std::atomic<uint64_t>& c, uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
  static void Add(std::atomic<int64_t>& c, int64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
};

// What every loop's pools share: settings, TLS contexts, the loops' counters.
struct Shared {
  UpstreamOptions options;
  asio::ssl::context verify_ctx{asio::ssl::context::tls_client};
  asio::ssl::context insecure_ctx{asio::ssl::context::tls_client};

  explicit Shared(UpstreamOptions o) : options(o) {
    verify_ctx.set_default_verify_paths();
    verify_ctx.set_verify_mode(asio::ssl::verify_peer);
    insecure_ctx.set_verify_mode(asio::ssl::verify_none);
  }

  // A new loop's counters; they stay (and count) as long as the client.
  LoopCounts& NewCounts() {
    std::lock_guard l(counts_mu);
    return counts.emplace_back();
  }
  AsyncUpstreamStats Sum() {
    AsyncUpstreamStats out;
    std::lock_guard l(counts_mu);
    for (const LoopCounts& c : counts) {
      out.dials += c.dials.load(std::memory_order_relaxed);
      out.reuses += c.reuses.load(std::memory_order_relaxed);
      out.retries += c.retries.load(std::memory_order_relaxed);
      out.idle_http1 += c.idle_http1.load(std::memory_order_relaxed);
      out.open_http2 += c.open_http2.load(std::memory_order_relaxed);
      out.active_exchanges += c.active_exchanges.load(std::memory_order_relaxed);
    }
    return out;
  }

 private:
  std::mutex counts_mu;
  std::deque<LoopCounts> counts;  // never shrinks: the references handed out stay valid
};

struct AsyncUpstreamClient::Impl {
  std::shared_ptr<Shared> shared;
  uint64_t generation;
  std::mutex mu;
  std::unordered_map<asio::execution_context*, std::shared_ptr<LoopPool>> loops;

  explicit Impl(UpstreamOptions o) : shared(std::make_shared<Shared>(o)) {
    static std::atomic<uint64_t> next{1};
    generation = next.fetch_add(1);
  }
  static std::shared_ptr<LoopPool> PoolFor(const std::shared_ptr<Impl>& self, const asio::any_io_executor& ex);
};

// ---- HTTP/2 ----

struct H2Stream {
  explicit H2Stream(const asio::any_io_executor& ex) : sig(ex) {}
  int32_t id = -1;
  Signal sig;
  int status = 0;
  Header headers;
  size_t header_bytes = 0;
  bool head_done = false;
  bool end_stream = false;  // the target's side ended cleanly
  bool closed = false;
  uint32_t close_code = 0;
  std::string error;  // the connection failed under this stream
  bool too_big = false;
  std::string data;
  size_t data_off = 0;
  bool abandoned = false;
  // Request body.
  std::string_view prefix;
  size_t prefix_off = 0;
  AsyncBodySource* rest = nullptr;
  std::string pending;
  size_t pending_off = 0;
  bool rest_eof = false;
  bool rest_taken = false;
  bool pumping = false;
  std::string body_error;
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(std::unique_ptr<Wire> w, std::shared_ptr<Shared> s, std::weak_ptr<LoopPool> p, LoopCounts& c, bool tls_)
      : wire(std::move(w)),
        shared(std::move(s)),
        counts(c),
        pool(std::move(p)),
        write_sig(wire->sock.get_executor()),
        tls(tls_) {
    LoopCounts::Add(counts.open_http2, 1);
  }
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
    LoopCounts::Add(counts.open_http2, -1);
  }
  std::unique_ptr<Wire> wire;
  std::shared_ptr<Shared> shared;  // keeps `counts` alive
  LoopCounts& counts;              // of the loop it was opened on
  std::weak_ptr<LoopPool> pool;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams;
  Signal write_sig;
  bool tls;
  bool dead = false;
  bool goaway = false;
  uint32_t peer_max_streams = 100;
  uint64_t exchanges = 0;
  Clock::time_point idle_since = Clock::now();

  bool Usable() const { return !dead && !goaway && streams.size() < peer_max_streams; }
  void Start();
  void Fail(const std::string& why);
  awaitable<void> ReadLoop();
  awaitable<void> WriteLoop();
  awaitable<void> Pump(std::shared_ptr<H2Stream> s);
  void Kick() { write_sig.Notify(); }
};

struct LoopPool : std::enable_shared_from_this<LoopPool> {
  LoopPool(asio::any_io_executor e, std::shared_ptr<Shared> s)
      : ex(std::move(e)), shared(std::move(s)), counts(shared->NewCounts()) {}
  ~LoopPool();
  asio::any_io_executor ex;
  std::shared_ptr<Shared> shared;
  LoopCounts& counts;  // this loop's
  using Queue = std::deque<std::unique_ptr<Wire>>;
  std::unordered_map<std::string, Queue> idle;  // entries stay while the pool does: wires point at theirs
  // The plain target asked for last and its queue: a loop mostly asks for
  // one target again and again, which then costs neither a key nor a hash.
  struct LastPlain {
    std::string host;
    uint16_t port = 0;
    bool verify = false;
    Queue* queue = nullptr;
  } last_plain;
  // Pooled connections without a watch yet, and the stay each was put back for.
  struct Unwatched {
    Wire* wire;
    std::shared_ptr<Deadline> deadline;
    uint32_t stay;
    Clock::time_point since;
  };
  std::vector<Unwatched> unwatched;  // oldest first
  bool sweep_due = false;
  std::unique_ptr<asio::steady_timer> sweep_timer;
  std::unordered_map<std::string, std::vector<std::shared_ptr<H2Conn>>> h2;
  // https targets that chose HTTP/1.1 by ALPN; the others are asked for "h2" first.
  std::unordered_map<std::string, bool> http1_only;
  // An https dial whose protocol is not known yet: later exchanges wait for
  // it instead of opening a connection each.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> dialing;

  // A connection for the next exchange. A pooled connection the target
  // closed or wrote on leaves the pool by itself once watched (see Sweep); one
  // taken before that, or before the loop saw what came, fails on its first
  // read, which an exchange that `can_retry` survives. Any other exchange
  // asks the socket itself first.
  std::unique_ptr<Wire> TakeIdle(const std::string& key, bool can_retry) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    return TakeIdle(it->second, can_retry);
  }
  // The queue of a plain (not TLS) target.
  Queue& PlainQueue(const UpstreamTarget& t) {
    LastPlain& last = last_plain;
    if (last.queue && last.port == t.port && last.verify == t.verify && last.host == t.host) return *last.queue;
    std::string key;
    t.AppendKey(key);
    Queue& q = idle[key];
    last.host = t.host;
    last.port = t.port;
    last.verify = t.verify;
    last.queue = &q;
    return q;
  }
  std::unique_ptr<Wire> TakeIdle(Queue& q, bool can_retry) {
    if (q.empty()) return nullptr;
    auto now = Clock::now();
    while (!q.empty()) {
      auto w = std::move(q.back());
      q.pop_back();
      LoopCounts::Add(counts.idle_http1, -1);
      Deadline& d = *w->deadline;
      d.idle_stay = 0;
      if (d.watched) {
        // Left, the peek would run again when the answer comes.
        d.watched = false;
        error_code ignored;
        w->sock.cancel(ignored);
      }
      if (now - w->idle_since < shared->options.idle_lifetime && (can_retry || !w->LooksClosed())) return w;
      w->Close();
    }
    return nullptr;
  }
  void PutIdle(std::unique_ptr<Wire> w) {
    auto now = Clock::now();
    w->idle_since = now;
    w->parser.reset();
    Deadline& d = *w->deadline;
    if (++d.stays == 0) d.stays = 1;
    d.idle_stay = d.stays;
    unwatched.push_back({w.get(), w->deadline, d.stays, now});
    if (!sweep_due) {
      sweep_due = true;
      ArmSweep(now + kWatchAfter);
    }
    if (!w->home) w->home = &idle[w->key];
    auto& q = *w->home;
    // Expired ones sit at the front: the oldest go first.
    while (!q.empty() && (q.size() >= shared->options.max_idle_per_target ||
                          now - q.front()->idle_since >= shared->options.idle_lifetime)) {
      q.front()->Close();
      q.pop_front();
      LoopCounts::Add(counts.idle_http1, -1);
    }
    q.push_back(std::move(w));
    LoopCounts::Add(counts.idle_http1, 1);
  }
  // A connection put back is watched once it stayed pooled a while: under
  // load most are taken again before, and each watch costs a call (the
  // reactor's first read try, or a wait that registers the socket again).
  void Sweep() {
    auto now = Clock::now();
    size_t kept = 0;
    for (auto& u : unwatched) {
      if (!u.deadline->sock || u.deadline->idle_stay != u.stay || u.deadline->watched) continue;
      if (now - u.since < kWatchAfter)
        unwatched[kept++] = std::move(u);
      else
        Watch(*u.wire);
    }
    unwatched.resize(kept);
    if (unwatched.empty()) {
      sweep_due = false;
      return;
    }
    ArmSweep(unwatched.front().since + kWatchAfter);
  }
  void ArmSweep(Clock::time_point at) {
    if (!sweep_timer) sweep_timer = std::make_unique<asio::steady_timer>(ex);
    sweep_timer->expires_at(at);
    sweep_timer->async_wait([p = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = p.lock()) self->Sweep();
    });
  }
  // Readable while pooled (the target's end of stream, a reset, bytes no
  // request asked for): the connection leaves the pool without waiting for
  // an exchange to find out.
  void Watch(Wire& w) {
    Deadline& d = *w.deadline;
    d.watched = true;
    w.sock.async_receive(asio::buffer(&d.peeked, 1), tcp::socket::message_peek,
                         [this, wp = &w, dp = w.deadline, stay = d.idle_stay](error_code ec, size_t) {
                           // Cancelled when taken; the wire is gone once its deadline has no socket.
                           if (ec == asio::error::operation_aborted || !dp->sock || dp->idle_stay != stay) return;
                           dp->watched = false;
                           Retire(*wp);
                         });
  }
  void Retire(Wire& w) {
    if (!w.home) return;
    auto& q = *w.home;
    for (auto i = q.begin(); i != q.end(); ++i) {
      if (i->get() != &w) continue;
      auto gone = std::move(*i);
      q.erase(i);
      LoopCounts::Add(counts.idle_http1, -1);
      gone->deadline->idle_stay = 0;
      gone->Close();
      return;
    }
  }
  std::shared_ptr<H2Conn> FindH2(const std::string& key) {
    auto it = h2.find(key);
    if (it == h2.end()) return nullptr;
    for (auto& c : it->second)
      if (c->Usable()) return c;
    return nullptr;
  }
  void DropH2(H2Conn* c) {
    for (auto it = h2.begin(); it != h2.end(); ++it) {
      auto& v = it->second;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].get() == c) {
          v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
          if (v.empty()) h2.erase(it);
          return;
        }
      }
    }
  }
};

LoopPool::~LoopPool() {
  for (auto& [k, q] : idle) LoopCounts::Add(counts.idle_http1, -static_cast<int64_t>(q.size()));
  // Their loops end with the sockets closed.
  auto conns = std::move(h2);
  for (auto& [k, v] : conns)
    for (auto& c : v) c->Fail("client closed");
}

std::shared_ptr<LoopPool> AsyncUpstreamClient::Impl::PoolFor(const std::shared_ptr<Impl>& self,
                                                             const asio::any_io_executor& ex) {
  uint64_t generation = self->generation;
  auto* ctx = &asio::query(ex, asio::execution::context);
  // Each loop thread asks for its own pool over and over: keep it at hand.
  thread_local uint64_t cached_generation = 0;
  thread_local asio::execution_context* cached_ctx = nullptr;
  thread_local std::weak_ptr<LoopPool> cached_pool;
  if (cached_generation == generation && cached_ctx == ctx)
    if (auto p = cached_pool.lock()) return p;
  std::lock_guard l(self->mu);
  auto& slot = self->loops[ctx];
  if (!slot) slot = std::make_shared<LoopPool>(ex, self->shared);
  cached_generation = generation;
  cached_ctx = ctx;
  cached_pool = slot;
  return slot;
}

namespace {

H2Stream* StreamOf(nghttp2_session* session, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = StreamOf(session, frame->hd.stream_id);
  if (!s || s->head_done) return 0;  // trailers are not passed on
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > conn->shared->options.max_header_bytes) {
    s->too_big = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int st = 0;
    for (char c : v) st = st * 10 + (c - '0');
    s->status = st;
  } else if (!n.empty() && n.front() != ':') {
    s->headers.AddUnsorted(n, std::string(v));
  }
  return 0;
}

int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      conn->peer_max_streams =
          std::max<uint32_t>(1, nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
      return 0;
    case NGHTTP2_GOAWAY:
      conn->goaway = true;
      return 0;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  H2Stream* s = StreamOf(session, frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
    if (s->status >= 100 && s->status < 200) {
      // An interim answer: the real head follows.
      s->status = 0;
      s->headers.Clear();
      s->header_bytes = 0;
    } else {
      s->headers.Seal();
      s->head_done = true;
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->end_stream = true;
  s->sig.Notify();
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  H2Stream* s = StreamOf(session, id);
  if (!s || s->abandoned) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  if (s->data_off == s->data.size()) {
    s->data.clear();
    s->data_off = 0;
  }
  s->data.append(reinterpret_cast<const char*>(data), len);
  s->sig.Notify();
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  auto it = conn->streams.find(id);
  if (it == conn->streams.end()) return 0;
  auto s = it->second;
  conn->streams.erase(it);
  s->closed = true;
  s->close_code = code;
  s->sig.Notify();
  if (conn->streams.empty()) conn->idle_since = Clock::now();
  return 0;
}

ssize_t ReadRequestBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  size_t n = 0;
  if (s->prefix_off < s->prefix.size()) {
    size_t k = std::min(length, s->prefix.size() - s->prefix_off);
    std::memcpy(buf, s->prefix.data() + s->prefix_off, k);
    s->prefix_off += k;
    n += k;
  }
  if (n < length && s->pending_off < s->pending.size()) {
    size_t k = std::min(length - n, s->pending.size() - s->pending_off);
    std::memcpy(buf + n, s->pending.data() + s->pending_off, k);
    s->pending_off += k;
    n += k;
  }
  bool drained = s->prefix_off == s->prefix.size() && s->pending_off == s->pending.size();
  if (drained && !s->body_error.empty()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (drained && (!s->rest || s->rest_eof)) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n > 0) return static_cast<ssize_t>(n);
  if (!s->pumping) {
    s->pumping = true;
    auto self = conn->shared_from_this();
    std::shared_ptr<H2Stream> held;
    if (auto it = conn->streams.find(s->id); it != conn->streams.end()) held = it->second;
    if (!held) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    asio::co_spawn(conn->wire->sock.get_executor(), self->Pump(std::move(held)), asio::detached);
  }
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace

awaitable<void> H2Conn::Pump(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  s->pending.resize(kIoChunk);
  auto r = co_await s->rest->Read(std::span<char>(s->pending.data(), s->pending.size()));
  s->pumping = false;
  s->pending_off = 0;
  if (!r) {
    s->pending.clear();
    s->body_error = r.error().message();
  } else {
    s->rest_taken = true;
    s->pending.resize(*r);
    if (*r == 0) s->rest_eof = true;
  }
  if (dead || s->closed) co_return;
  nghttp2_session_resume_data(session, s->id);
  Kick();
}

void H2Conn::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open only as the caller takes the bytes: that is the back-pressure.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2StreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(shared->options.max_header_bytes)}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  wire->NoLimit();
  auto ex = wire->sock.get_executor();
  asio::co_spawn(ex, shared_from_this()->ReadLoop(), asio::detached);
  asio::co_spawn(ex, shared_from_this()->WriteLoop(), asio::detached);
}

void H2Conn::Fail(const std::string& why) {
  if (dead) return;
  dead = true;
  wire->Close();
  auto held = std::move(streams);
  streams.clear();
  for (auto& [id, s] : held) {
    s->closed = true;
    if (s->error.empty()) s->error = why;
    s->sig.Notify();
  }
  if (auto p = pool.lock()) p->DropH2(this);
  Kick();
}

awaitable<void> H2Conn::ReadLoop() {
  auto self = shared_from_this();
  std::vector<char> buf(kIoChunk);
  while (!dead) {
    auto [ec, n] = co_await wire->ReadRaw(std::span<char>(buf.data(), buf.size()));
    if (dead) break;
    if (ec) {
      Fail(ec == asio::error::eof ? "connection closed by the target" : "reading from the target: " + ec.message());
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(buf.data()), n);
    if (rv < 0) {
      Fail(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    Kick();
  }
}

awaitable<void> H2Conn::WriteLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!dead) {
    out.clear();
    while (out.size() < kIoChunk) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        Fail(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(static_cast<int>(n))));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      if (auto [ec, n] = co_await wire->Write(asio::buffer(out), shared->options.io_timeout); ec) {
        Fail("writing to the target: " + wire->Why(ec).message());
        co_return;
      }
      wire->NoLimit();
      continue;
    }
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
      Fail("connection finished");
      co_return;
    }
    // Nothing to send: wait for work, or close once idle too long.
    Clock::time_point deadline = Clock::time_point::max();
    if (streams.empty())
      deadline = idle_since + std::chrono::duration_cast<Clock::duration>(shared->options.idle_lifetime);
    if (!co_await write_sig.Wait(deadline) && streams.empty() && !dead) {
      goaway = true;
      nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n > 0) {
        out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        (void)co_await wire->Write(asio::buffer(out), std::chrono::seconds(1));  // closing anyway
      }
      Fail("idle");
      co_return;
    }
  }
}

namespace {

class H2Response final : public AsyncUpstreamResponse {
 public:
  H2Response(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s) : conn_(std::move(c)), s_(std::move(s)) {
    LoopCounts::Add(conn_->counts.active_exchanges, 1);
  }
  ~H2Response() override {
    LoopCounts::Add(conn_->counts.active_exchanges, -1);
    s_->abandoned = true;
    if (conn_->dead) return;
    size_t unread = s_->data.size() - s_->data_off;
    if (!s_->closed) {
      nghttp2_submit_rst_stream(conn_->session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
      if (unread) nghttp2_session_consume(conn_->session, s_->id, unread);
    } else if (unread) {
      nghttp2_session_consume_connection(conn_->session, unread);
    }
    conn_->Kick();
  }

  awaitable<Result<size_t>> Read(std::span<char> buf) override {
    auto& opts = conn_->shared->options;
    while (true) {
      if (s_->data_off < s_->data.size()) {
        size_t n = std::min(buf.size(), s_->data.size() - s_->data_off);
        std::memcpy(buf.data(), s_->data.data() + s_->data_off, n);
        s_->data_off += n;
        if (!conn_->dead) {
          if (s_->closed)
            nghttp2_session_consume_connection(conn_->session, n);
          else
            nghttp2_session_consume(conn_->session, s_->id, n);
          conn_->Kick();
        }
        co_return n;
      }
      if (s_->end_stream) co_return size_t{0};
      if (!s_->error.empty()) co_return Fail("reading backend body: " + s_->error);
      if (s_->closed) co_return Failf("reading backend body: stream reset by the target ({})", s_->close_code);
      if (!co_await s_->sig.Wait(After(opts.io_timeout))) {
        if (!s_->closed && !conn_->dead) {
          nghttp2_submit_rst_stream(conn_->session, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_CANCEL);
          conn_->Kick();
        }
        co_return Fail("reading backend body: timed out");
      }
    }
  }

 private:
  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> s_;
};

constexpr size_t kBodyReadRoom = 65536;
// The answer head's reads: room for a 64 KiB body beside a head.
constexpr size_t kHeadReadRoom = 65536 + 16384;
constexpr size_t kSmallRest = 4096;

class H1Response final : public AsyncUpstreamResponse {
 public:
  H1Response(std::shared_ptr<LoopPool> pool, std::unique_ptr<Wire> w) : pool_(std::move(pool)), w_(std::move(w)) {
    LoopCounts::Add(pool_->counts.active_exchanges, 1);
  }
  ~H1Response() override {
    LoopCounts::Add(pool_->counts.active_exchanges, -1);
    if (w_) w_->Close();  // the answer was not read to its end: the connection cannot carry another
  }
  Wire& wire() { return *w_; }

  awaitable<Result<size_t>> Read(std::span<char> buf) override {
    // Two plain awaits: a co_await in each arm of a conditional loses its
    // result's temporary under GCC 12.
    if (w_ && w_->left >= 0) {
      auto got = co_await PullCounted(buf.data(), buf.size());
      if (!got) co_return std::unexpected(got.error());
      co_return got->size();
    }
    auto got = co_await Pull(buf.data(), buf.size());
    if (!got) co_return std::unexpected(got.error());
    co_return got->size();
  }

  // The bytes stay in the wire's buffer until the next read; a plain
  // function, so a piece costs one frame, not two: a counted answer's
  // pieces go straight to the counted reader.
  awaitable<Result<std::string_view>> ReadView(size_t max) override {
    if (w_ && w_->left >= 0) return PullCounted(nullptr, max);
    return Pull(nullptr, max);
  }

  bool EndIfRead() override {
    if (!w_ || w_->left != 0) return false;
    EndCounted();
    return true;
  }

 private:
  // Into `into` (copied), or, when null, pointed at in the wire's buffer;
  // empty at the end.
  awaitable<Result<std::string_view>> Pull(char* into, size_t size) {
    if (!w_) co_return std::string_view();
    if (w_->left >= 0) co_return co_await PullCounted(into, size);
    auto& p = *w_->parser;
    // Reads take what fits the buffer's free room: one left at the size of
    // the head would move the body 512 bytes per read. Bytes already held
    // (the body that came with the head) go out before any read.
    if (w_->buf.size() < kSmallRest && w_->buf.capacity() - w_->buf.size() < kBodyReadRoom)
      w_->buf.reserve(w_->buf.size() + kBodyReadRoom);
    while (true) {
      if (p.is_done()) {
        if (p.keep_alive() && w_->buf.size() == 0)
          Idle();
        else
          w_->Close();
        w_.reset();
        co_return std::string_view();
      }
      if (into)
        p.SetOutput(into, size);
      else
        p.SetView(size);
      w_->Within(pool_->shared->options.io_timeout);
      error_code ec = w_->Why(std::get<0>(co_await w_->ReadSome()));
      w_->NoLimit();
      size_t n = p.taken();
      std::string_view got = into ? std::string_view(into, n) : p.view();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::end_of_stream) {
        w_->Close();
        w_.reset();
        co_return Fail(fmt::format("reading backend body: {}",
                                   ec == beast::error::timeout ? std::string("timed out") : ec.message()));
      }
      if (n > 0) co_return got;
      if (ec == bhttp::error::end_of_stream) {
        w_->Close();
        w_.reset();
        co_return std::string_view();
      }
    }
  }

  // The same for an answer framed by its declared length: bytes held since
  // the head go first, then reads of at most what is left, straight into
  // `into` when there is one. Nothing past the body is read.
  awaitable<Result<std::string_view>> PullCounted(char* into, size_t size) {
    Wire& w = *w_;
    while (true) {
      if (w.left == 0) {
        EndCounted();
        co_return std::string_view();
      }
      size_t want = static_cast<size_t>(std::min<int64_t>(w.left, static_cast<int64_t>(size)));
      if (w.buf.size() > 0) {
        size_t n = std::min(want, w.buf.size());
        const char* held = static_cast<const char*>(w.buf.data().data());
        // Consumed bytes stay in place until the buffer's next read: a view of them holds till then.
        w.buf.consume(n);
        w.left -= static_cast<int64_t>(n);
        if (!into) co_return std::string_view(held, n);
        std::memcpy(into, held, n);
        co_return std::string_view(into, n);
      }
      char* at = into;
      if (!into) {
        want = std::min(want, kBodyReadRoom);
        at = static_cast<char*>(w.buf.prepare(want).data());
      }
      w.Within(pool_->shared->options.io_timeout);
      auto [rec, n] = co_await w.ReadRaw(std::span<char>(at, want));
      error_code ec = w.Why(rec);
      w.NoLimit();
      if (n > 0) {
        if (!into) {
          w.buf.commit(n);
          continue;
        }
        w.left -= static_cast<int64_t>(n);
        co_return std::string_view(into, n);
      }
      if (!ec || ec == asio::error::eof) ec = bhttp::error::partial_message;  // ended before its length
      w.Close();
      w_.reset();
      co_return Fail(fmt::format("reading backend body: {}",
                                 ec == beast::error::timeout ? std::string("timed out") : ec.message()));
    }
  }

  // A counted body read whole: the connection serves again unless told
  // otherwise. Bytes beyond the declared body mean the target does not frame
  // as it says.
  void EndCounted() {
    if (w_->keep && w_->buf.size() == 0)
      Idle();
    else
      w_->Close();
    w_.reset();
  }

  // The connection goes back to the pool. A field map the caller has
  // emptied (its fields taken over) goes with it: the next answer's head is
  // scanned into its room.
  void Idle() {
    if (headers.empty()) std::swap(w_->scanned, headers);
    pool_->PutIdle(std::move(w_));
  }

 private:
  std::shared_ptr<LoopPool> pool_;
  std::unique_ptr<Wire> w_;
};

struct Dialed {
  std::unique_ptr<Wire> wire;
  bool h2 = false;
};

awaitable<Result<Dialed>> Dial(std::shared_ptr<LoopPool> pool, const UpstreamTarget& t, bool offer_h2) {
  auto& st = *pool->shared;
  auto w = std::make_unique<Wire>(pool->ex);
  w->key = t.Key();
  tcp::resolver resolver(pool->ex);
  asio::steady_timer guard(pool->ex);
  guard.expires_after(st.options.connect_timeout);
  bool timed_out = false;
  guard.async_wait([&](error_code ec) {
    if (!ec) {
      timed_out = true;
      resolver.cancel();
    }
  });
  auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), kTuple);
  guard.cancel();
  if (rec) co_return Failf("lookup {}: {}", t.host, timed_out ? std::string("timed out") : rec.message());
  // One limit for the connection and the TLS handshake, as before.
  w->Within(st.options.connect_timeout);
  auto [connect_ec, ep] = co_await asio::async_connect(w->sock, results, kTuple);
  error_code cec = w->Why(connect_ec);
  if (cec)
    co_return Failf("dial tcp {}:{}: {}", t.host, t.port,
                    cec == beast::error::timeout ? std::string("i/o timeout") : cec.message());
  LoopCounts::Add(pool->counts.dials, 1);
  error_code ignored;
  auto& sock = w->sock;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(kTcpKeepAlive.count());
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  bool h2 = false;
  if (t.tls) {
    w->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(w->sock, t.verify ? st.verify_ctx : st.insecure_ctx);
    SSL* ssl = w->tls->native_handle();
    error_code addr_ec;
    (void)asio::ip::make_address(t.host, addr_ec);  // only whether it is an address
    // Names go in SNI; address literals may not.
    if (addr_ec) SSL_set_tlsext_host_name(ssl, t.host.c_str());
    if (t.verify && addr_ec) SSL_set1_host(ssl, t.host.c_str());
    if (t.verify && !addr_ec) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    static const unsigned char kBoth[] = "\x02h2\x08http/1.1";
    static const unsigned char kOne[] = "\x08http/1.1";
    if (offer_h2)
      SSL_set_alpn_protos(ssl, kBoth, sizeof kBoth - 1);
    else
      SSL_set_alpn_protos(ssl, kOne, sizeof kOne - 1);
    w->Within(st.options.connect_timeout);
    auto [handshake_ec] = co_await w->tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    error_code hec = w->Why(handshake_ec);
    if (hec)
      co_return Failf("tls handshake with {}:{}: {}", t.host, t.port,
                      hec == beast::error::timeout ? std::string("timed out") : hec.message());
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
  }
  w->NoLimit();
  co_return Dialed{std::move(w), h2};
}

}  // namespace

std::string_view SentField(const UpstreamRequest& r, std::string_view canonical_name) {
  // The request's own fields, then one lookup in the map: not a walk over all of them.
  for (const FieldView& f : r.fields)
    if (f.name == canonical_name) return f.value;
  if (!r.headers || (r.filter && !r.filter->Passes(canonical_name))) return {};
  const auto* values = r.headers->Values(canonical_name);
  return values && !values->empty() ? std::string_view(values->front()) : std::string_view();
}

Header MergedFields(const UpstreamRequest& r) {
  if (r.fields.empty() && !r.filter && r.headers) return *r.headers;
  Header h;
  ForEachField(r, [&](std::string_view name, std::string_view v) { h.Add(name, std::string(v)); });
  return h;
}

namespace {

// `s` at `p`; the end of it.
inline char* Put(char* p, std::string_view s) {
  MoveBytes(p, s.data(), s.size());
  return p + s.size();
}

void RequestHead(const UpstreamRequest& r, bool chunked, std::string& head) {
  using namespace std::string_view_literals;
  // The lines that go out, each field checked once; then the head is
  // written in one step, at its size.
  boost::container::small_vector<FieldView, 24> lines;
  size_t size = r.method.size() + 1 + r.target.size() + " HTTP/1.1\r\n"sv.size() + 2;
  ForEachField(r, [&](std::string_view name, std::string_view v) {
    // A field holding a line break would split the request: leave it out.
    if (!HeaderTextSafe(name, v)) return;
    lines.push_back({name, v});
    size += name.size() + v.size() + 4;
  });
  bool has_body = !r.prefix.empty() || r.rest;
  std::string_view framing;
  char digits[24];
  std::string_view length;
  if (chunked) {
    framing = "Transfer-Encoding: chunked\r\n"sv;
  } else if (has_body || (r.method != "GET" && r.method != "HEAD")) {
    framing = "Content-Length: "sv;
    int64_t n = r.rest ? r.body_length : static_cast<int64_t>(r.prefix.size());
    length = std::string_view(digits, static_cast<size_t>(std::to_chars(digits, std::end(digits), n).ptr - digits));
    size += length.size() + 2;
  }
  size += framing.size();
  head.clear();
  head.resize_and_overwrite(size, [&](char* b, size_t) {
    char* p = Put(b, r.method);
    *p++ = ' ';
    p = Put(p, r.target);
    p = Put(p, " HTTP/1.1\r\n"sv);
    for (const FieldView& f : lines) {
      p = Put(p, f.name);
      *p++ = ':';
      *p++ = ' ';
      p = Put(p, f.value);
      *p++ = '\r';
      *p++ = '\n';
    }
    p = Put(p, framing);
    if (!length.empty()) {
      p = Put(p, length);
      *p++ = '\r';
      *p++ = '\n';
    }
    *p++ = '\r';
    *p = '\n';
    return size;
  });
}

// The rest of a streamed request body, as the target takes it. A failed
// read of the client's body is put in `read_error`.
awaitable<error_code> SendRest(Wire& w, const UpstreamRequest& r, bool chunked, bool& rest_taken, Duration limit,
                               std::string& read_error) {
  std::string chunk(kIoChunk, '\0');
  error_code ec;
  while (true) {
    auto n = co_await r.rest->Read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) {
      read_error = n.error().message();
      co_return ec;
    }
    rest_taken = true;
    if (*n == 0) break;
    std::string size_line = chunked ? fmt::format("{:x}\r\n", *n) : std::string();
    std::array<asio::const_buffer, 3> b{asio::buffer(size_line), asio::buffer(chunk.data(), *n),
                                        asio::buffer("\r\n", chunked ? 2 : 0)};
    ec = w.Why(std::get<0>(co_await w.Write(b, limit)));
    w.NoLimit();  // the next wait is for the caller's body
    if (ec) co_return ec;
  }
  if (chunked) ec = w.Why(std::get<0>(co_await w.Write(asio::buffer("0\r\n\r\n", 5), limit)));
  w.NoLimit();
  co_return ec;
}

using Answer = Result<std::unique_ptr<AsyncUpstreamResponse>>;

awaitable<Answer> Exchange(std::shared_ptr<LoopPool> pool, const UpstreamTarget& target, const UpstreamRequest& request,
                           AnswerWatch watch, bool retrying);

// The first write of an exchange: the head, with the body's first part.
void FirstWrite(Wire& w, const UpstreamRequest& r, bool chunked) {
  bool framed = chunked && !r.prefix.empty();
  if (framed) fmt::format_to(std::back_inserter(w.head), "{:x}\r\n", r.prefix.size());
  w.first_write = {asio::buffer(w.head), asio::buffer(r.prefix.data(), r.prefix.size()),
                   asio::buffer("\r\n", framed ? 2 : 0)};
}

// The answer whose head arrived on `w`: `scanned` holds it when the scanner
// took it, else the parser does.
std::unique_ptr<AsyncUpstreamResponse> H1Answered(const std::shared_ptr<LoopPool>& pool, std::unique_ptr<Wire> w,
                                                  bool reused, const ScannedAnswer* scanned, const AnswerWatch& watch) {
  auto resp = std::make_unique<H1Response>(pool, std::move(w));
  auto& wire = resp->wire();
  resp->protocol = "HTTP/1.1";
  if (scanned) {
    resp->status = scanned->status;
    resp->headers = std::move(wire.scanned);
    resp->content_length = scanned->content_length;
    resp->lacks = scanned->lacks;
    resp->scanned = true;
    wire.left = std::max<int64_t>(scanned->content_length, 0);
    wire.keep = scanned->keep_alive;
  } else {
    auto& p = *wire.parser;
    resp->status = p.status;
    resp->headers = std::move(p.headers);
    if (auto len = p.content_length()) resp->content_length = static_cast<int64_t>(*len);
    wire.left = -1;
  }
  if (reused) LoopCounts::Add(pool->counts.reuses, 1);
  watch(*resp);
  return resp;
}

Answer HeadFailed(const UpstreamTarget& t, error_code ec) {
  std::string why = ec == beast::error::timeout ? std::string("timeout awaiting response headers") : ec.message();
  return Failf("exchange with {}:{}: {}", t.host, t.port, why);
}

// The exchange again on a fresh connection; the arguments' temporaries are
// made here, not in the caller's frame.
awaitable<Answer> Retry(std::shared_ptr<LoopPool> pool, const UpstreamTarget& t, const UpstreamRequest& r,
                        AnswerWatch watch) {
  return Exchange(std::move(pool), t, r, watch, true);
}

// One exchange on `w`, whose head is built. The common exchange (a pooled
// connection) is this one coroutine; a pooled connection the target had
// closed goes again through Exchange on a fresh one.
awaitable<Answer> H1Exchange(std::shared_ptr<LoopPool> pool, std::unique_ptr<Wire> w, bool reused,
                             const UpstreamTarget& t, const UpstreamRequest& r, AnswerWatch watch) {
  auto& opts = pool->shared->options;
  const bool chunked = r.rest && r.body_length < 0;
  bool rest_taken = false;
  error_code ec;
  FirstWrite(*w, r, chunked);
  ec = w->Why(std::get<0>(co_await w->Write(w->first_write, opts.io_timeout)));
  w->NoLimit();
  if (!ec && r.rest) {
    std::string read_error;
    ec = co_await SendRest(*w, r, chunked, rest_taken, opts.io_timeout, read_error);
    if (!read_error.empty()) {
      w->Close();
      co_return Fail("reading request body: " + read_error);
    }
  }
  bool got_bytes = false;
  bool scanned = false;
  bool at_eof = false;  // the target ended the stream while the scanner waited for more
  ScannedAnswer head;
  if (!ec) {
    // One limit for the whole head, interim answers included.
    w->Within(opts.header_timeout);
    // The common head goes through the strict scanner; one it declines goes
    // to the parser below from the same bytes, none of them consumed.
    if (r.method != "HEAD") {
      w->scanned.Clear();
      while (true) {
        if (w->buf.size() > 0) {
          auto got = ScanAnswerHead(std::string_view(static_cast<const char*>(w->buf.data().data()), w->buf.size()),
                                    w->scanned, head);
          if (got == AnswerScan::kAccepted) {
            w->buf.consume(head.head_size);
            scanned = true;
            break;
          }
          if (got == AnswerScan::kDeclined) break;
        }
        auto room = w->buf.prepare(kHeadReadRoom);
        auto [rec, n] = co_await w->ReadRaw(std::span<char>(static_cast<char*>(room.data()), room.size()));
        w->buf.commit(n);
        if (n > 0) got_bytes = true;
        if (rec == asio::error::eof && n == 0) {
          at_eof = true;
          break;
        }
        if (rec) {
          ec = w->Why(rec);
          break;
        }
      }
    }
    while (!ec && !scanned) {
      w->parser.emplace();
      w->parser->header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
      w->parser->body_limit(boost::none);
      if (r.method == "HEAD") w->parser->skip(true);
      // Reads of our own rather than Beast's, which stop at 64 KiB: a
      // 64 KiB answer comes with its head in one read and goes on in one piece.
      w->parser->SetOutput(nullptr, 0);
      while (!w->parser->is_header_done()) {
        if (w->buf.size() > 0) {
          size_t used = w->parser->put(w->buf.data(), ec);
          w->buf.consume(used);
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec != bhttp::error::need_more) {
            if (ec) break;
            continue;
          }
          ec = {};
        }
        error_code rec = asio::error::eof;
        size_t n = 0;
        if (!at_eof) {
          auto room = w->buf.prepare(kHeadReadRoom);
          std::tie(rec, n) = co_await w->ReadRaw(std::span<char>(static_cast<char*>(room.data()), room.size()));
          w->buf.commit(n);
        }
        if (n > 0) got_bytes = true;
        if (rec == asio::error::eof && n == 0) {
          if (w->parser->got_some())
            w->parser->put_eof(ec);  // a head cut short
          else
            ec = bhttp::error::end_of_stream;
          if (!ec) ec = bhttp::error::partial_message;
          break;
        }
        if (rec) {
          ec = w->Why(rec);
          break;
        }
      }
      if (ec) break;
      int status = w->parser->status;
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answer
      break;
    }
    w->NoLimit();
  }
  if (ec) {
    w->Close();
    if (reused && !got_bytes && !rest_taken && IsIdempotentMethod(r.method) && IsStaleError(ec))
      co_return co_await Retry(std::move(pool), t, r, watch);
    co_return HeadFailed(t, ec);
  }
  co_return H1Answered(pool, std::move(w), reused, scanned ? &head : nullptr, watch);
}

struct H2Outcome {
  Result<std::unique_ptr<AsyncUpstreamResponse>> result;
  bool retry = false;
};

awaitable<H2Outcome> H2Exchange(std::shared_ptr<H2Conn> c, const UpstreamTarget& t, const UpstreamRequest& r) {
  auto& opts = c->shared->options;
  bool reused = c->exchanges++ > 0;
  auto s = std::make_shared<H2Stream>(c->wire->sock.get_executor());
  s->prefix = r.prefix;
  s->rest = r.rest;
  std::string authority(SentField(r, "Host"));
  if (authority.empty()) authority = t.port == 443 ? t.host : fmt::format("{}:{}", t.host, t.port);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(8 + r.fields.size() + (r.headers ? r.headers->size() : 0));
  fields.emplace_back(":method", std::string(r.method));
  fields.emplace_back(":scheme", t.tls ? "https" : "http");
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", std::string(r.target));
  ForEachField(r, [&](std::string_view name, std::string_view v) {
    std::string lower = AsciiLower(name);
    if (IsConnectionSpecific(lower)) return;
    if (!HeaderTextSafe(name, v)) return;
    if (lower == "te" && AsciiLower(v) != "trailers") return;
    fields.emplace_back(std::move(lower), std::string(v));
  });
  bool has_body = !r.prefix.empty() || r.rest;
  if (r.rest && r.body_length >= 0)
    fields.emplace_back("content-length", std::to_string(r.body_length));
  else if (!r.rest && (has_body || (r.method != "GET" && r.method != "HEAD")))
    fields.emplace_back("content-length", std::to_string(r.prefix.size()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider prd{};
  prd.source.ptr = s.get();
  prd.read_callback = ReadRequestBody;
  int32_t id = nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr, s.get());
  if (id < 0) {
    c->goaway = true;  // out of stream ids or shutting down: no more streams here
    co_return H2Outcome{Failf("exchange with {}:{}: {}", t.host, t.port, nghttp2_strerror(id)), true};
  }
  s->id = id;
  c->streams[id] = s;
  c->Kick();
  auto deadline = After(opts.header_timeout);
  while (!s->head_done && !s->closed) {
    if (!co_await s->sig.Wait(deadline)) {
      if (!s->closed && !c->dead) {
        nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        c->Kick();
      }
      s->abandoned = true;
      co_return H2Outcome{Failf("exchange with {}:{}: timeout awaiting response headers", t.host, t.port)};
    }
  }
  if (!s->head_done) {
    s->abandoned = true;
    bool retry = !s->rest_taken && IsIdempotentMethod(r.method) &&
                 (s->close_code == NGHTTP2_REFUSED_STREAM || (reused && !s->error.empty()));
    std::string why = s->too_big          ? std::string("response headers too large")
                      : !s->error.empty() ? s->error
                                          : fmt::format("stream reset by the target ({})", s->close_code);
    co_return H2Outcome{Failf("exchange with {}:{}: {}", t.host, t.port, why), retry};
  }
  if (reused) LoopCounts::Add(c->counts.reuses, 1);
  auto resp = std::make_unique<H2Response>(c, s);
  resp->status = s->status;
  resp->headers = std::move(s->headers);
  resp->protocol = "HTTP/2";
  if (auto v = resp->headers.Get("Content-Length"); !v.empty()) {
    int64_t n = 0;
    bool ok = true;
    for (char ch : v) {
      if (ch < '0' || ch > '9' || n > (int64_t{1} << 50)) {
        ok = false;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    if (ok) resp->content_length = n;
  }
  co_return H2Outcome{std::unique_ptr<AsyncUpstreamResponse>(std::move(resp))};
}

}  // namespace

AsyncUpstreamClient::AsyncUpstreamClient(UpstreamOptions options) : impl_(std::make_shared<Impl>(options)) {}
AsyncUpstreamClient::~AsyncUpstreamClient() = default;
AsyncUpstreamStats AsyncUpstreamClient::stats() const { return impl_->shared->Sum(); }
const UpstreamOptions& AsyncUpstreamClient::options() const { return impl_->shared->options; }

namespace {

// Every exchange but the common one: HTTP/2, dials, the retry on a fresh
// connection (`retrying`).
awaitable<Answer> Exchange(std::shared_ptr<LoopPool> pool, const UpstreamTarget& target, const UpstreamRequest& request,
                           AnswerWatch watch, bool retrying) {
  auto impl = pool->shared;
  const std::string key = target.Key();
  Answer last = Fail("exchange failed");
  for (int attempt = retrying ? 1 : 0; attempt < 2; ++attempt) {
    if (attempt == 1) LoopCounts::Add(pool->counts.retries, 1);
    // An open HTTP/2 connection takes the exchange as one more stream.
    std::shared_ptr<H2Conn> c;
    if (target.tls) {
      c = pool->FindH2(key);
      while (!c && !pool->http1_only.contains(key)) {
        auto it = pool->dialing.find(key);
        if (it == pool->dialing.end()) break;
        auto timer = it->second;
        (void)co_await timer->async_wait(kTuple);  // woken when that dial ends
        c = pool->FindH2(key);
      }
    }
    bool fresh_h2 = false;
    std::unique_ptr<Wire> w;
    if (!c) w = attempt == 0 ? pool->TakeIdle(key, CanRetry(request)) : nullptr;
    bool reused = w != nullptr;
    if (!c && !w) {
      bool offer_h2 = target.tls && !pool->http1_only.contains(key);
      std::shared_ptr<asio::steady_timer> gate;
      if (offer_h2 && !pool->dialing.contains(key)) {
        gate = std::make_shared<asio::steady_timer>(pool->ex, Clock::time_point::max());
        pool->dialing[key] = gate;
      }
      auto d = co_await Dial(pool, target, offer_h2);
      if (gate) {
        pool->dialing.erase(key);
        gate->cancel();
      }
      if (!d) co_return Fail(d.error());
      if (d->h2) {
        c = std::make_shared<H2Conn>(std::move(d->wire), impl, pool, pool->counts, target.tls);
        pool->h2[key].push_back(c);
        c->Start();
        fresh_h2 = true;
      } else {
        if (target.tls) pool->http1_only[key] = true;
        w = std::move(d->wire);
      }
    }
    if (!c) {
      // A reused connection the target had closed comes back here once.
      RequestHead(request, request.rest && request.body_length < 0, w->head);
      co_return co_await H1Exchange(pool, std::move(w), reused, target, request, watch);
    }
    auto out = co_await H2Exchange(c, target, request);
    if (out.result) watch(**out.result);
    if (fresh_h2 || out.result || !out.retry || attempt == 1) co_return std::move(out.result);
    last = std::move(out.result);
  }
  co_return std::move(last);
}

}  // namespace

awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> AsyncUpstreamClient::RoundTrip(asio::any_io_executor loop,
                                                                                         const UpstreamTarget& target,
                                                                                         const UpstreamRequest& request,
                                                                                         AnswerWatch watch) {
  auto pool = Impl::PoolFor(impl_, loop);
  if (!target.tls) {
    // The usual exchange, on a pooled plain connection, is one coroutine.
    if (auto w = pool->TakeIdle(pool->PlainQueue(target), CanRetry(request))) {
      RequestHead(request, request.rest && request.body_length < 0, w->head);
      return H1Exchange(std::move(pool), std::move(w), true, target, request, watch);
    }
  }
  return Exchange(std::move(pool), target, request, watch, false);
}

}  // namespace tolvu::http
