#pragma once
// Inside http/ only: what the server core and the protocol sessions share.
// Heavy headers (Asio, Beast, OpenSSL) live here and in the engine's .cpp files.

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set_hook.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "foundation/coarse_clock.hpp"
#include "foundation/notification.hpp"
#include "foundation/thread_own.hpp"
#include "http/server.hpp"
#include "http/tls_context_impl.hpp"
#include "http/tls_stream_internal.hpp"
#include "http/worker_pool.hpp"

namespace tolvu::http {

namespace beast = boost::beast;
using Socket = LoopSocket;
using Clock = std::chrono::steady_clock;

// Fixed fields kept aside from an answer's map, for their lines to go into
// the head as they are; those a later set replaces all of stay aside no
// longer. The last two sets handed over stay held past the exchange, so
// later ones handed the same (a loop gives its answers one or two, over and
// over) take no reference count and no second look at which covers which.
class FixedAside {
 public:
  // `fields` aside; what was aside goes into `map` first unless `fields`
  // replaces all of it.
  void Keep(const std::shared_ptr<const FixedFields>& fields, Header& map) {
    const FixedFields* f = fields.get();
    if (aside_ && aside_ != f && !Covers(f, aside_)) aside_->SetInto(map);
    if (held_[0].get() != f && held_[1].get() != f) {
      // The one this exchange had is no longer needed either way.
      held_[held_[0].get() == aside_ ? 1 : 0] = fields;
      covers_ = {};  // its pointers may name a set let go of
    }
    aside_ = f;
  }
  // What is aside goes into `map`, and nothing stays aside.
  void SpillInto(Header& map) {
    if (aside_) std::exchange(aside_, nullptr)->SetInto(map);
  }
  // Nothing aside; the held sets and what is known of them stay.
  void Clear() { aside_ = nullptr; }
  explicit operator bool() const { return aside_ != nullptr; }
  const FixedFields* get() const { return aside_; }
  const FixedFields* operator->() const { return aside_; }
  // A hold on what is aside (empty when nothing is).
  std::shared_ptr<const FixedFields> Hold() const {
    if (!aside_) return nullptr;
    return held_[held_[0].get() == aside_ ? 0 : 1];
  }

 private:
  bool Covers(const FixedFields* f, const FixedFields* old) {
    if (covers_.of != f || covers_.old != old) covers_ = {f, old, f->Covers(*old)};
    return covers_.yes;
  }

  const FixedFields* aside_ = nullptr;  // one of held_
  std::array<std::shared_ptr<const FixedFields>, 2> held_;
  struct {
    const FixedFields* of = nullptr;
    const FixedFields* old = nullptr;
    bool yes = false;
  } covers_;  // the last answer of Covers, for two held sets
};

// One-shot result a worker thread waits for while an I/O thread does the work.
template <class T>
using Waiter = OneShotValue<T>;

// A completion called once on the I/O thread with the outcome of a session
// operation: it wakes a blocked worker or resumes an asynchronous handler.
template <class T>
using Completion = std::function<void(T)>;

// Calls a stored completion once and clears it.
template <class T, class V>
void Complete(Completion<T>& c, V&& v) {
  auto fn = std::move(c);
  c = nullptr;
  if (fn) fn(T(std::forward<V>(v)));
}

// Awaits an operation that reports through a Completion. `start` runs now, on
// the caller's loop; the coroutine resumes by a post, never inside the
// callback that completes it (those run inside protocol libraries' callbacks).
template <class T, class Start>
asio::awaitable<T> AwaitCompletion(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, Start start) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto ex = asio::get_associated_executor(*h);
        start(Completion<T>([h, ex](T v) mutable {
          asio::post(ex, [h, v = std::move(v)]() mutable { std::move (*h)(std::move(v)); });
        }));
      },
      asio::use_awaitable, std::move(start));
}

// Response bytes the engines of this process hold in memory (queued writes,
// frames waiting for the socket, bodies owned by one response), against the
// cap in ServerOptions.
std::atomic<int64_t>& BufferedResponseBytes();

// One holder's share of BufferedResponseBytes, given back when it ends.
class BufferHold {
 public:
  BufferHold() = default;
  BufferHold(const BufferHold&) = delete;
  BufferHold& operator=(const BufferHold&) = delete;
  ~BufferHold() { Set(0); }
  void Set(size_t n) {
    auto now = static_cast<int64_t>(n);
    if (now != held_) BufferedResponseBytes().fetch_add(now - held_, std::memory_order_relaxed);
    held_ = now;
  }

 private:
  int64_t held_ = 0;
};

// Exactly `limit` bytes of another source: its own size when it has one.
class LimitedSource final : public BodySource {
 public:
  LimitedSource(std::shared_ptr<BodySource> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  int64_t Size() const override { return left_; }
  Result<std::string_view> Pull(size_t max) override {
    if (left_ <= 0) return std::string_view();
    auto piece = inner_->Pull(std::min<size_t>(max, static_cast<size_t>(left_)));
    if (!piece) return piece;
    if (piece->empty()) return Fail("http: body ended before its declared Content-Length");
    auto out = piece->substr(0, static_cast<size_t>(left_));
    left_ -= static_cast<int64_t>(out.size());
    return out;
  }
  size_t OwnedBytes() const override { return inner_->OwnedBytes(); }
  std::optional<FileRest> File() const override {
    auto f = inner_->File();
    if (f) f->length = std::min(f->length, left_);
    return f;
  }
  void Sent(size_t n) override {
    left_ -= static_cast<int64_t>(n);
    inner_->Sent(n);
  }

 private:
  std::shared_ptr<BodySource> inner_;
  int64_t left_;
};

// Counts one connection on the loop serving it for as long as it is held;
// moves along with the connection from session to session.
class LoopShare {
 public:
  LoopShare() = default;
  explicit LoopShare(std::atomic<size_t>& count) : count_(&count) { count_->fetch_add(1, std::memory_order_relaxed); }
  LoopShare(LoopShare&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  LoopShare& operator=(LoopShare&& o) noexcept {
    if (this != &o) {
      Drop();
      count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
  }
  LoopShare(const LoopShare&) = delete;
  LoopShare& operator=(const LoopShare&) = delete;
  ~LoopShare() { Drop(); }

 private:
  void Drop() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    count_ = nullptr;
  }
  std::atomic<size_t>* count_ = nullptr;
};

// What a connection knows of itself, kept for its whole life: every idle
// connection holds one, so what only some need is held apart.
struct ConnInfo {
  LoopShare share;
  std::string remote_addr;
  // The listener's address, one string shared by all its connections.
  std::shared_ptr<const std::string> local_addr;
  uint32_t io = 0;  // index of the I/O thread serving the connection
  bool tls = false;

  const std::string& LocalAddr() const { return local_addr ? *local_addr : Empty(); }
  const std::string& ServerName() const { return tls_names_ ? tls_names_->server_name : Empty(); }
  const std::string& Alpn() const { return tls_names_ ? tls_names_->alpn : Empty(); }
  // After the handshake; a connection without either holds nothing for them.
  void SetTlsNames(std::string server_name, std::string alpn) {
    if (server_name.empty() && alpn.empty()) return tls_names_.reset();
    tls_names_ = std::make_unique<TlsNames>(TlsNames{std::move(server_name), std::move(alpn)});
  }

 private:
  struct TlsNames {
    std::string server_name;
    std::string alpn;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::unique_ptr<TlsNames> tls_names_;
};

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Finish what is in flight, then close. Both may be called from any thread.
  virtual void GracefulClose() = 0;
  // Close now, failing whatever waits on the connection.
  virtual void ForceClose() = 0;

  // The registry's (ServerCore, under its mu): the link in its list, and the
  // reference that keeps a registered session alive until it is let go.
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> registry_hook;
  std::shared_ptr<SessionBase> registered;
};

using SessionList = boost::intrusive::list<
    SessionBase,
    boost::intrusive::member_hook<SessionBase, decltype(SessionBase::registry_hook), &SessionBase::registry_hook>,
    boost::intrusive::constant_time_size<false>>;

// A count of things in flight that every loop changes per request and
// Shutdown alone reads: each thread counts on a line of its own, and a thing
// is counted down on the slot it was counted up on, so no slot goes below
// zero and a sum of zero means nothing was in flight all through the read.
class SpreadCount {
 public:
  // The calling thread's slot, for the matching Sub.
  static size_t Slot();
  size_t Add(size_t n = 1) {
    size_t slot = Slot();
    slots_[slot].n.fetch_add(n, std::memory_order_relaxed);
    return slot;
  }
  void Sub(size_t slot, size_t n = 1) { slots_[slot].n.fetch_sub(n, std::memory_order_acq_rel); }
  size_t Load() const {
    size_t sum = 0;
    for (const auto& s : slots_) sum += s.n.load(std::memory_order_acquire);
    return sum;
  }

  static constexpr size_t kSlots = 16;

 private:
  struct alignas(64) Counter {
    std::atomic<size_t> n{0};
  };
  Counter slots_[kSlots];
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerOptions options;
  // One pool per I/O thread: handlers of a connection run on its thread's pool,
  // so hand-offs do not all meet on one lock.
  std::vector<std::unique_ptr<WorkerPool>> workers;
  std::vector<asio::io_context*> ios;  // the server's own loops, or the shared ones
  // Live connections per loop (of `ios`): the shared loops' counts, or own_connections.
  std::vector<std::atomic<size_t>*> connections;
  std::unique_ptr<std::atomic<size_t>[]> own_connections;

  std::mutex mu;  // guards sessions and the counters below
  std::condition_variable cv;
  // Live sessions: intrusive, so registering one allocates nothing.
  SessionList sessions;
  SessionList hijacked;  // handed to handlers; not waited for when draining
  SpreadCount running_handlers;
  SpreadCount busy_exchanges;  // requests whose response is not yet complete
  std::atomic<bool> closing{false};
  // Shutdown has stopped waiting and cuts what is left: no new session may start.
  std::atomic<bool> cutting{false};
  std::shared_mutex post_mu;
  bool io_stopped = false;  // under post_mu: posts after this would never run

  void ErrorLog(std::string_view line) const;
  // True when the process already holds more response bytes than allowed:
  // new requests are refused rather than queued.
  bool OverResponseBudget() const {
    return BufferedResponseBytes().load(std::memory_order_relaxed) >
           static_cast<int64_t>(options.max_buffered_response_bytes);
  }
  // Calls the handler; true when it threw, which is logged as
  // "<proto>: panic serving <client>: <what>".
  bool CallHandler(ResponseWriter& w, IncomingRequest& req, std::string_view proto) const;
  // The same for the asynchronous form, on the connection's loop, in two
  // steps: Start runs the part that answers at once and returns the
  // coroutine still to await (none when answered; `failed` set as above),
  // AwaitAsyncRest awaits it and returns whether it threw.
  AsyncRest StartAsyncHandler(AsyncResponseWriter& w, IncomingRequest& req, std::string_view proto, bool& failed) const;
  asio::awaitable<bool> AwaitAsyncRest(asio::awaitable<void> rest, IncomingRequest& req, std::string_view proto) const;
  // For a rest spawned on its own: whether what it threw (null: nothing) is
  // a failure, logged as above.
  bool AsyncRestFailed(const std::exception_ptr& thrown, const IncomingRequest& req, std::string_view proto) const;
  bool async() const { return options.async_start || options.async_handler; }
  // Counts an asynchronous handler as running (Shutdown waits for them too);
  // both on the loop thread of its connection.
  void AsyncHandlerStarted() { running_handlers.Add(); }
  void AsyncHandlerDone() {
    running_handlers.Sub(SpreadCount::Slot());
    NotifyIfClosing();
  }
  void Register(const std::shared_ptr<SessionBase>& s);
  void Unregister(const std::shared_ptr<SessionBase>& s);
  void MoveToHijacked(const std::shared_ptr<SessionBase>& s);
  // Under mu: strong references to the registered sessions (and the hijacked ones).
  std::vector<std::shared_ptr<SessionBase>> LiveSessions(bool with_hijacked) const;
  // Both on the loop thread of the exchange's connection.
  void ExchangeStarted();
  void ExchangeDone();
  // Wakes Shutdown's waits; counters change without the lock while serving.
  void NotifyIfClosing() {
    if (closing.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  // Runs a handler on the pool of I/O thread `io`.
  void RunHandler(size_t io, std::function<void()> fn);
  // Same for several handlers gathered on one I/O thread.
  void RunHandlers(size_t io, std::vector<std::function<void()>>& fns);
  // Posts work to an executor unless the I/O threads are gone.
  template <class Executor, class F>
  bool Post(const Executor& ex, F&& f) {
    std::shared_lock lock(post_mu);
    if (io_stopped) return false;
    asio::post(ex, std::forward<F>(f));
    return true;
  }
};

// For an operation that may stay pending long (a connection waiting in
// silence): it takes exactly its own size from the heap, where Asio's
// per-thread cache would hand it a recycled block as large as the largest
// operation seen before.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

class DeadlineQueue;

// The time for placing a deadline (see CoarseSteadyNow): a deadline from it
// comes due up to two ticks late, not early.
inline Clock::time_point DeadlineNow() { return CoarseSteadyNow(); }

// Closes a connection when its current deadline passes. Moving the deadline
// is only a store: the entry in its loop's queue is re-placed when it comes
// due early or when the deadline comes sooner than it is placed for, so the
// several moves of every request cost nothing. The queue holds one timer per
// event loop, so a connection waiting in silence holds no timer and no
// pending operation of its own, and the entry itself is a few words: the
// owner is reached through a plain pointer and one function per owner type.
class Deadline {
 public:
  template <class Executor>
  explicit Deadline(const Executor& ex) : queue_(&QueueFor(asio::any_io_executor(ex))) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline();
  // `OnExpire` is a member of `owner`, called on the loop while the owner is
  // kept alive (through its weak_from_this) for the call.
  template <auto OnExpire, class Owner>
  void Start(Owner* owner) {
    owner_ = owner;
    call_ = &Call<Owner, OnExpire>;
    started_ = true;
    if (due_ != Clock::time_point::max()) Arm();
  }
  void Set(Duration d) {
    auto now = DeadlineNow();
    auto step = std::chrono::duration_cast<Clock::duration>(d);
    due_ = step >= Clock::time_point::max() - now ? Clock::time_point::max() : now + step;
    if (started_ && !stopped_ && due_ < placed_) Arm();
  }
  void Clear() { due_ = Clock::time_point::max(); }
  // Final: the deadline never fires after this.
  void Stop();

 private:
  friend class DeadlineQueue;
  // With `run` false: a strong reference to the owner, empty once it is going
  // away. With `run` true: the expiry itself.
  using CallFn = std::shared_ptr<void> (*)(void* owner, bool run);
  template <class Owner, auto OnExpire>
  static std::shared_ptr<void> Call(void* owner, bool run) {
    auto* o = static_cast<Owner*>(owner);
    if (!run) return o->weak_from_this().lock();
    (o->*OnExpire)();
    return nullptr;
  }
  static DeadlineQueue& QueueFor(const asio::any_io_executor& ex);
  void Arm();

  // Packed: the node's colour rides in its parent pointer.
  boost::intrusive::set_member_hook<boost::intrusive::optimize_size<true>> hook_;
  DeadlineQueue* queue_;
  void* owner_ = nullptr;
  CallFn call_ = nullptr;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point placed_ = Clock::time_point::max();  // its key in the queue; max when not queued
  bool started_ = false;
  bool stopped_ = false;
};

// A connection taken over for code that runs on the connection's own event
// loop (the upgrade pumps): exactly one of `plain` and `tls` is set, and both,
// like Close, are used on `executor` only. Holding it keeps the stream alive.
class LoopConnection {
 public:
  virtual ~LoopConnection() = default;
  asio::any_io_executor executor;
  Socket* plain = nullptr;
  TlsStream* tls = nullptr;
  std::string leftover;  // bytes the engine had read past the request
  std::string remote_addr;
  // Closes the socket and lets the server forget the connection; idempotent.
  virtual void Close() = 0;
};

// Implemented by the response writers whose connection can be taken over that
// way (HTTP/1.1). Both calls come from the handler's thread.
class LoopUpgradable {
 public:
  virtual ~LoopUpgradable() = default;
  // Runs `fn` on the connection's loop, given that loop's executor; false
  // when the loop is gone.
  virtual bool RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) = 0;
  // After success the engine neither reads nor writes the connection again.
  virtual Result<std::shared_ptr<LoopConnection>> HijackToLoop() = 0;
  // The same from the connection's own loop (an asynchronous handler, which
  // must not wait for its own loop); only writers that run there offer it.
  virtual Result<std::shared_ptr<LoopConnection>> HijackHere() { return Fail("http: not on the connection's loop"); }
};

template <class Stream>
Socket& LowestSocket(Stream& s) {
  if constexpr (std::is_same_v<Stream, TlsStream>)
    return s.next_layer();
  else
    return s;
}

// Text for an I/O error in the words the error log filters on.
std::string IoErrorText(const boost::system::error_code& ec);

// Protocol sessions over an established (and, for TLS, handshaken) stream.
// `leftover` holds bytes already read from the stream.
void StartHttp1(std::shared_ptr<ServerCore> core, std::unique_ptr<TlsStream> stream, ConnInfo info);
void StartHttp1(std::shared_ptr<ServerCore> core, std::unique_ptr<Socket> stream, ConnInfo info);
void StartHttp2(std::shared_ptr<ServerCore> core, std::unique_ptr<TlsStream> stream, ConnInfo info);
void StartHttp2(std::shared_ptr<ServerCore> core, std::unique_ptr<Socket> stream, ConnInfo info);

// Fills in Date when missing; shared by both protocols.
std::string HttpDate();
// The same text, formatted once per second and thread.
const std::string& CachedHttpDate();

// A Content-Length value as a number, or -1 when it is empty or not a
// non-negative number; shared by both protocols.
int64_t ParseContentLength(const std::string& value);

// Every member of a request back to its default, its strings and header map
// keeping their room, for the next exchange to set what it has.
void CleanForReuse(IncomingRequest& r);

// A few objects of one kind kept by each thread; null once the thread's
// store is destroyed (at thread exit). One store per kind and count: users
// naming the same pair share it.
template <class T, size_t kKeep>
using ThreadKeep = ThreadOwn<boost::container::static_vector<T, kKeep>>;

// Requests that stay with a loop thread between exchanges, with their strings'
// and header map's room. Only a request nobody else holds (nor its map) is
// kept, cleaned member by member; one with a long target's room is let go.
template <size_t kKeep>
class KeptRequests {
 public:
  static std::shared_ptr<IncomingRequest> Take() {
    auto* kept = Store::Mine();
    if (!kept || kept->empty()) return std::make_shared<IncomingRequest>();
    auto r = std::move(kept->back());
    kept->pop_back();
    return r;
  }
  static void Give(std::shared_ptr<IncomingRequest> r) {
    auto* kept = Store::Mine();
    if (!kept || kept->size() == kept->capacity() || !r || r.use_count() != 1 || !r->headers ||
        r->headers.use_count() != 1 || r->target.capacity() > kKeptTarget)
      return;
    CleanForReuse(*r);
    kept->push_back(std::move(r));
  }

 private:
  static constexpr size_t kKeptTarget = 1024;
  using Store = ThreadKeep<std::shared_ptr<IncomingRequest>, kKeep>;
};

}  // namespace tolvu::http
