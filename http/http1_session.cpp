// HTTP/1.1 over any stream: Beast parses requests; responses are framed here
// (Content-Length, chunked, or close-delimited for HTTP/1.0).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/http.hpp>
#include <boost/container/static_vector.hpp>
#include <charconv>
#include <cstring>
#include <span>

#include "foundation/byte_words.hpp"
#include "foundation/socket_calls.hpp"
#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"
#include "http/async_handler.hpp"
#include "http/engine_internal.hpp"
#include "http/head_scan.hpp"
#include "http/loop_turn.hpp"

namespace tolvu::http {
namespace {
// The mark is private to the reactor's record: named through the one door
// the language leaves open, a member pointer given in an explicit
// instantiation.
struct ReadMayFindTag {
  using type = bool (asio::detail::reactor::descriptor_state::*)[asio::detail::reactor::max_ops];
  friend type Reached(ReadMayFindTag);
};
template <class Tag, typename Tag::type M>
struct ReachInto {
  friend typename Tag::type Reached(Tag) { return M; }
};
template struct ReachInto<ReadMayFindTag, &asio::detail::reactor::descriptor_state::try_speculative_>;
}  // namespace

bool& QueuedRead::ReadMayFind(LoopSocket& sock) {
  return (Record::Of(sock).reactor_data_->*Reached(ReadMayFindTag{}))[asio::detail::reactor::read_op];
}

namespace {

namespace bhttp = beast::http;
using boost::system::error_code;

constexpr size_t kWriteChunk = 64 * 1024;    // worker-side buffering before a write goes out
constexpr int64_t kSendFileChunk = 1 << 20;  // one sendfile call at most, so one body cannot hold the loop long
constexpr size_t kDrainLimit = 256 * 1024;   // unread request body we read away to keep the connection
constexpr size_t kReadSlack = 64 * 1024;     // read buffer room beyond the header limit
constexpr size_t kChunkFraming = 32;         // a chunk's size line and end, and the last chunk

constexpr size_t kReadRoom = 16 * 1024;  // what a read for the next request asks for

// async_write's own rule hands the socket at most 64 KiB per send: a 64 KiB
// body behind its head would go out in two sends. All that is left, each time.
std::size_t WholeWrites(const error_code& ec, std::size_t) { return ec ? 0 : SIZE_MAX; }

// Blocks of one size that stay with their thread: a connection takes one
// for a request (or while reading) and gives it back, so each request is not
// a free and a malloc. A few per thread at most: parked connections hold
// none, which the idle-memory bound needs.
template <size_t kSize, size_t kKeep>
class BlockCache {
 public:
  ~BlockCache() {
    gone_ = true;
    for (size_t i = 0; i < n_; ++i) ::operator delete(blocks_[i]);
  }
  // Null once the thread's cache is destroyed (a block freed at thread exit).
  static BlockCache* Mine() {
    if (gone_) return nullptr;
    thread_local BlockCache cache;
    return &cache;
  }
  static void* Take() {
    auto* c = Mine();
    return c && c->n_ ? c->blocks_[--c->n_] : ::operator new(kSize);
  }
  static void Give(void* p) {
    auto* c = Mine();
    if (c && c->n_ < kKeep)
      c->blocks_[c->n_++] = p;
    else
      ::operator delete(p);
  }

 private:
  static thread_local bool gone_;
  std::array<void*, kKeep> blocks_{};
  size_t n_ = 0;
};
template <size_t kSize, size_t kKeep>
thread_local bool BlockCache<kSize, kKeep>::gone_ = false;

// The string an answer's last bytes are made in stays with the thread when
// the socket took them at once, as most answers are.
using HeadRooms = ThreadKeep<std::string, 2>;
constexpr size_t kKeptHeadRoom = 16 * 1024;
std::string TakeHeadRoom() {
  auto* kept = HeadRooms::Mine();
  if (!kept || kept->empty()) return {};
  std::string s = std::move(kept->back());
  kept->pop_back();
  return s;
}
void GiveHeadRoom(std::string s) {
  auto* kept = HeadRooms::Mine();
  if (!kept || kept->size() == kept->capacity() || s.capacity() > kKeptHeadRoom) return;
  kept->push_back(std::move(s));
}

// The read buffer a parking connection gives back: 16 KiB each, so only a few.
using ReadBlockCache = BlockCache<kReadRoom, 4>;

template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}  // NOLINT: rebinding converts
  T* allocate(size_t n) {
    if (n * sizeof(T) == kReadRoom) return static_cast<T*>(ReadBlockCache::Take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) == kReadRoom) return ReadBlockCache::Give(p);
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ReadBufferAllocator<U>&) const {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualsIgnoreCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Whether a value holds a CR or an LF: one pass, eight bytes at a time,
// since nearly every value has no byte below 0x0e at all.
bool HasLineBreak(std::string_view v) {
  auto* bytes = reinterpret_cast<const unsigned char*>(v.data());
  const size_t n = v.size();
  size_t i = SkipPlainWords(bytes, 0, n, [](uint64_t w) { return !WordHasByteBelow(w, 0x0e); });
  if (i == n) return false;
  if (n >= 8 && n - i < 8) {
    // Less than a word left: the last eight bytes, read over what was seen.
    uint64_t w;
    std::memcpy(&w, bytes + n - 8, 8);
    if (!WordHasByteBelow(w, 0x0e)) return false;
  } else if (n >= 4 && n < 8) {
    // A short value: its first and last four bytes (they overlap) as one word.
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + n - 4, 4);
    if (!WordHasByteBelow(first | (uint64_t{last} << 32), 0x0e)) return false;
  }
  for (; i < n; ++i)
    if (v[i] == '\r' || v[i] == '\n') return true;
  return false;
}

// Copies a piece of a head and returns the end: the short ones most names and
// values are go in two overlapping moves instead of a call.
char* PutBytes(char* p, std::string_view b) {
  const size_t n = b.size();
  const char* s = b.data();
  if (n > 16) {
    std::memcpy(p, s, n);
  } else if (n >= 8) {
    uint64_t first, last;
    std::memcpy(&first, s, 8);
    std::memcpy(&last, s + n - 8, 8);
    std::memcpy(p, &first, 8);
    std::memcpy(p + n - 8, &last, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, s, 4);
    std::memcpy(&last, s + n - 4, 4);
    std::memcpy(p, &first, 4);
    std::memcpy(p + n - 4, &last, 4);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = s[i];
  }
  return p + n;
}

// `a` (a field the engine adds) sorts before the handler's field `b`, as the
// map orders names: the first bytes nearly always decide.
bool AddedBefore(std::string_view a, std::string_view b) {
  if (b.empty()) return false;
  auto a0 = static_cast<unsigned char>(a[0]), b0 = static_cast<unsigned char>(b[0]);
  return a0 != b0 ? a0 < b0 : a < b;
}

// The handler's Content-Length, -1 when it set none (or none that parses);
// read in place, since most answers have none and a copy would be wasted.
int64_t DeclaredLength(const Header& h) {
  if (h.empty()) return -1;  // a gate's answer: its fields are fixed ones
  const HeaderValues* v = h.Values("Content-Length");
  return v && !v->empty() ? ParseContentLength(v->front()) : -1;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

std::string SimpleResponse(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", status,
                     StatusText(status), body);
}

// Request parser writing header fields straight into the transport Header
// and body bytes straight into the reader's buffer (no size cap per field
// beyond the header limit).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(std::shared_ptr<IncomingRequest> r) : req(std::move(r)) {}
  std::shared_ptr<IncomingRequest> req;
  int version = 11;
  // The quick scanner took the head: this parser then saw only a stand-in
  // head with the same body framing, or nothing at all for a request
  // without a body.
  bool scanned = false;
  bool scanned_no_body = false;
  bool scanned_keep_alive = false;
  bool scanned_expect = false;
  // While the stand-in head goes through: its fields are not the request's.
  bool quiet = false;
  // What the request line and fields may take together: the parser's own
  // limit bounds one unparsed stretch, not the whole head.
  size_t header_budget = SIZE_MAX;
  // Where body bytes go next; null means "no room" (the read returns need_buffer).
  char* out = nullptr;
  size_t out_size = 0;
  size_t out_len = 0;

  void SetOutput(char* p, size_t n) {
    out = p;
    out_size = n;
    out_len = 0;
  }

  bool HeadDone() const { return scanned || is_header_done(); }
  bool Complete() const { return scanned_no_body || is_done(); }
  bool KeepAlive() const { return scanned ? scanned_keep_alive : keep_alive(); }
  bool Chunked() const { return !scanned_no_body && chunked(); }
  std::optional<uint64_t> Length() const {
    if (scanned_no_body) return 0;
    auto n = content_length();
    return n ? std::optional<uint64_t>(*n) : std::nullopt;
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       error_code& ec) override {
    if (quiet) return;
    if (!Spend(method.size() + target.size() + 12, ec)) return;
    AssignInPlace(req->method, std::string_view(method.data(), method.size()));
    AssignInPlace(req->target, std::string_view(target.data(), target.size()));
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (quiet) return;
    if (!Spend(name.size() + value.size() + 4, ec)) return;
    req->headers->AddUnsorted(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    if (quiet) return;
    req->headers->Seal();
    // Without chunked as the last coding a request body has no known end;
    // taking it as "no body" would run the body as the next request.
    if (req->headers->Has("Transfer-Encoding") && !chunked()) ec = bhttp::error::bad_transfer_encoding;
  }
  bool Spend(size_t n, error_code& ec) {
    if (n > header_budget) {
      ec = bhttp::error::header_limit;
      return false;
    }
    header_budget -= n;
    return true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t Take(beast::string_view body, error_code& ec) {
    size_t room = out ? out_size - out_len : 0;
    size_t n = std::min(room, body.size());
    if (n) std::memcpy(out + out_len, body.data(), n);
    out_len += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
  size_t on_body_impl(beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return Take(body, ec); }
  void on_finish_impl(error_code&) override {}
};

// A request's objects stay with the loop thread between requests, as the
// read buffers do: the parser's storage, and the request with its header map
// (and the map's room) when no one else still holds them. Nothing of it
// stays with a parked connection.
class RequestKit {
 public:
  static std::shared_ptr<IncomingRequest> TakeRequest() { return Requests::Take(); }
  // On the thread that owns the request, after its exchange. One that a
  // handler kept (or whose header map it kept) is left to its holders.
  static void GiveRequest(std::shared_ptr<IncomingRequest> r) { Requests::Give(std::move(r)); }

  struct ParserRelease {
    void operator()(RequestParser* p) const {
      p->~RequestParser();
      ParserBlocks::Give(p);
    }
  };
  using ParserPtr = std::unique_ptr<RequestParser, ParserRelease>;
  static ParserPtr MakeParser() {
    void* at = ParserBlocks::Take();
    try {
      return ParserPtr(new (at) RequestParser(TakeRequest()));
    } catch (...) {
      ParserBlocks::Give(at);
      throw;
    }
  }

 private:
  static_assert(alignof(RequestParser) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using ParserBlocks = BlockCache<sizeof(RequestParser), 8>;
  using Requests = KeptRequests<8>;
};

// A read that also tells, when the socket was asked to (TCP_INQ), whether
// it left the socket empty with no end of stream behind the bytes taken: the
// kernel counts a pending FIN as a byte left. -1 and errno as recv. About
// 0.1 us dearer than recv, so only the read after a wait makes it: a client
// whose request came after a wait will likely make us wait again.
inline ssize_t ReadTellingEmpty(int fd, void* p, size_t n, bool tells, bool& emptied) {
  emptied = false;
  if (!tells) return RecvNow(fd, p, n, MSG_DONTWAIT);
  iovec iov{p, n};
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t r = ::syscall(SYS_recvmsg, fd, &m, MSG_DONTWAIT);  // without libc's cancellation bracket, as RecvNow
  if (r <= 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 1;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      emptied = left == 0;
    }
  }
  return r;
}

// What this loop's reads right after an answer find, for connections whose
// last read left the socket empty and that the loop has not seen readable
// since. A loop whose clients answer after a round trip finds nothing there:
// such a connection then waits at once, sparing the yield and the empty read.
// A busy loop's yield gives its client the time to send: such reads find
// the request, which is much cheaper than the wait. Every few skips one
// connection reads anyway, so the loop sees when that changes.
struct ReadsAfterAnswer {
  static constexpr int kOne = 256;
  // The wait costs a request found there about twice what the skip saves
  // on a read that finds nothing.
  static constexpr int kSkipBelow = kOne / 4;
  static constexpr unsigned kSampleEvery = 8;

  int found = kOne;  // moving average of reads that found bytes or the end, in 1/kOne
  unsigned skipped = 0;

  bool Skips() {
    if (found >= kSkipBelow) return false;
    if (++skipped < kSampleEvery) return true;
    skipped = 0;
    return false;
  }
  void Saw(bool hit) { found += ((hit ? kOne : 0) - found) / 8; }
};
thread_local ReadsAfterAnswer reads_after_answer;

// The wait for a connection's next request after a read found nothing: the
// reactor reads the bytes when the socket becomes readable, and no buffer is
// held meanwhile.
template <class Session>
class NextRequestRead final : public QueuedRead {
 public:
  NextRequestRead(Session* s, bool first) : QueuedRead(&Perform, &Complete), session_(s), first_(first) {}

  // The outcome reaches the session's OnNextRequest.
  static void Wait(Session* s, bool first, Socket& sock) {
    Start(sock, new (Blocks<NextRequestRead>::Take()) NextRequestRead(s, first));
  }

 private:
  static status Perform(reactor_op* base) {
    auto* op = static_cast<NextRequestRead*>(base);
    if (op->starting()) return not_done;
    auto& buf = op->session_->ReadRoom();
    auto room = buf.prepare(kReadRoom);
    for (;;) {
      bool emptied = false;
      ssize_t n = ReadTellingEmpty(op->session_->stream().native_handle(), room.data(), room.size(),
                                   op->session_->TellsEmpty(), emptied);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (buf.size() == 0) buf.shrink_to_fit();  // a waiting connection holds no room
        return not_done;
      }
      if (n > 0) {
        buf.commit(static_cast<size_t>(n));
        op->bytes_transferred_ = static_cast<size_t>(n);
        op->session_->SetEmptied(emptied);
        if (emptied) return done_and_exhausted;  // the reactor clears its mark as for a short read
      } else {
        op->ec_ = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
      }
      return done;
    }
  }

  static void Complete(void* owner, asio::detail::operation* base, const error_code&, size_t) {
    auto* op = static_cast<NextRequestRead*>(base);
    Session* s = op->session_;
    bool first = op->first_;
    error_code ec = op->ec_;
    op->~NextRequestRead();
    Blocks<NextRequestRead>::Give(op);
    // No owner: the loop is going away and destroys what it still holds.
    if (owner) s->OnNextRequest(ec, first);
  }

  // A connection waits like this between most requests: its op is not a
  // malloc and a free each time.
  template <class Op>
  using Blocks = BlockCache<sizeof(Op), 8>;

  Session* session_;
  bool first_;
};

template <class Stream>
class H1Session;

// A session's stream: a plain socket lives inside the session, so an idle
// connection is one allocation less; a TLS stream stays where it was made.
template <class Stream>
class HeldStream {
 public:
  explicit HeldStream(std::unique_ptr<Stream> s) : s_(std::move(s)) {}
  Stream* get() const { return s_.get(); }
  Stream* operator->() const { return s_.get(); }
  Stream& operator*() const { return *s_; }

 private:
  std::unique_ptr<Stream> s_;
};

template <>
class HeldStream<Socket> {
 public:
  explicit HeldStream(std::unique_ptr<Socket> s) : s_(std::move(*s)) {}
  Socket* get() { return &s_; }
  Socket* operator->() { return &s_; }
  Socket& operator*() { return s_; }

 private:
  Socket s_;
};

// The framing of one response, whichever handler form produces it; no I/O.
class H1Response {
 public:
  H1Response(const ServerCore* core, bool is_head, bool http10, bool keep_alive)
      : core_(core), is_head_(is_head), http10_(http10), keep_alive_(keep_alive) {}

  struct FinishPlan {
    std::string out;  // the last bytes (head, buffered body, chunk terminator)
    bool close = false;
    std::shared_ptr<BodySource> source;  // the rest of the body, pulled after `out`
    bool chunked = false;
  };

 protected:
  void SetStatus(int status);
  // A Write that ends before buffering (an error, or bytes a HEAD answer
  // drops); nullopt when `data` is to be buffered.
  std::optional<Result<size_t>> CheckWrite(std::string_view data);
  // Buffers a piece of `data`; true when the buffer is full and must be flushed.
  bool AppendPiece(std::string_view& data);
  // The head when not out yet and what is buffered, framed.
  std::string TakeFlush();
  Status HandOver(std::shared_ptr<BodySource> body);
  // `room`: a string whose room the last bytes may take.
  FinishPlan TakeFinish(std::string room = {});
  // A fresh exchange's state for another request, keeping the room of the
  // header map and the buffer.
  void Renew(const ServerCore* core, bool is_head, bool http10, bool keep_alive) {
    static_assert(sizeof(H1Response) == 200, "a member added to H1Response is to be renewed here too");
    core_ = core;
    // The fields' strings become spares (a proxied answer's map hands them
    // on to the upstream connection that fills the next one); renewed again
    // with no fields, as it is when kept and then taken, it keeps them.
    if (!header_.empty()) header_.Recycle();
    fixed_.Clear();
    status_ = 0;
    head_sent_ = chunked_ = close_after_ = false;
    declared_length_ = -1;
    written_ = 0;
    buf_.clear();
    if (buf_.capacity() > kKeptBuffer) buf_ = std::string();  // a large body's buffer is not kept
    source_.reset();
    is_head_ = is_head;
    http10_ = http10;
    keep_alive_ = keep_alive;
    failed_io_ = hijacked_ = refused_ = body_closed_ = body_eof_ = false;
  }
  static constexpr size_t kKeptBuffer = 4096;
  // The header map as the handler sees it: fixed fields kept aside go into
  // it once anyone looks.
  Header& Fields() {
    fixed_.SpillInto(header_);
    return header_;
  }
  void KeepFixed(const std::shared_ptr<const FixedFields>& fields) {
    if (!fields) return;
    if (head_sent_ || hijacked_) return fields->SetInto(header_);
    fixed_.Keep(fields, header_);
  }
  bool TakesFieldsHere() const { return !head_sent_ && !hijacked_ && header_.empty(); }
  bool TakeFieldsHere(Header& fields) {
    if (!TakesFieldsHere()) return false;
    // Both sides are canonically named: one spelling to look for.
    if (fixed_)
      for (const auto& f : fixed_->fields())
        for (const auto& [name, values] : fields)
          if (std::string_view(name) == f.name) return false;
    std::swap(header_, fields);
    return true;
  }
  // Appends the head to `out`, with room for `tail` more bytes after it.
  void BuildHead(bool final_body, std::string& out, size_t tail);
  // What both handler forms share of refusing, aborting and handing the
  // connection over; `take` does the hand-over itself.
  bool RefuseHere() {
    if (head_sent_ || hijacked_) return false;
    refused_ = true;
    return true;
  }
  bool AbortHere() {
    if (hijacked_) return false;
    failed_io_ = true;
    return true;
  }
  template <class Take>
  auto HijackWith(Take take) -> decltype(take()) {
    if (hijacked_) return Fail("http: connection already hijacked");
    if (head_sent_) return Fail("http: response already written, cannot hijack");
    auto r = take();
    if (r) hijacked_ = true;
    return r;
  }

  const ServerCore* core_;
  Header header_;
  // Fields that replace the map's of the same names; their lines go out as they are.
  FixedAside fixed_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  std::shared_ptr<BodySource> source_;  // handed over by SendBody, sent after the handler
  bool is_head_;
  bool http10_;
  bool keep_alive_;
  bool failed_io_ = false;
  bool hijacked_ = false;
  bool refused_ = false;
  bool body_closed_ = false;
  bool body_eof_ = false;
};

// What the worker thread sees of one exchange; every I/O goes through the session.
template <class Stream>
class H1Exchange final : public H1Response, public ResponseWriter, public BodyReader, public LoopUpgradable {
 public:
  H1Exchange(std::shared_ptr<H1Session<Stream>> s, bool is_head, bool http10, bool keep_alive)
      : H1Response(&s->core(), is_head, http10, keep_alive), session_(std::move(s)) {}

  Header& header() override { return Fields(); }
  void SetFixedFields(const std::shared_ptr<const FixedFields>& fields) override { KeepFixed(fields); }
  void WriteHeader(int status) override { SetStatus(status); }
  Result<size_t> Write(std::string_view data) override;
  Status SendBody(std::shared_ptr<BodySource> body) override { return HandOver(std::move(body)); }
  Status Flush() override;
  bool CanHijack() const override { return true; }
  Result<std::unique_ptr<Connection>> Hijack() override;
  bool RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) override;
  Result<std::shared_ptr<LoopConnection>> HijackToLoop() override;
  bool Refuse() override { return RefuseHere(); }
  bool Abort() override { return AbortHere(); }

  Result<size_t> Read(std::span<char> buf) override;
  void Close() override { body_closed_ = true; }

  // After the handler returned (or threw): completes the response.
  void Finish(bool failed);

 private:
  Status Send(std::string data);

  std::shared_ptr<H1Session<Stream>> session_;
};

// One exchange of an asynchronous handler, run inside the session's own
// coroutine on its I/O thread: every call reaches the stream directly.
template <class Stream>
class H1AsyncExchange final : public H1Response,
                              public AsyncResponseWriter,
                              public AsyncBodyReader,
                              public LoopUpgradable {
 public:
  H1AsyncExchange(std::shared_ptr<H1Session<Stream>> s, bool is_head, bool http10, bool keep_alive)
      : H1Response(&s->core(), is_head, http10, keep_alive), session_(std::move(s)) {}

  Header& header() override { return Fields(); }
  void SetFixedFields(const std::shared_ptr<const FixedFields>& fields) override { KeepFixed(fields); }
  bool TakeFields(Header& fields) override { return TakeFieldsHere(fields); }
  bool TakesFields() override { return TakesFieldsHere(); }
  void WriteHeader(int status) override { SetStatus(status); }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override;
  std::optional<Result<size_t>> WriteNow(std::string_view data) override;
  asio::awaitable<Status> Flush() override;
  Status SendBody(std::shared_ptr<BodySource> body) override { return HandOver(std::move(body)); }
  // A connection already taken over is no longer this exchange's to refuse or abort.
  bool Refuse() override { return RefuseHere(); }
  bool Abort() override { return AbortHere(); }
  asio::any_io_executor executor() const override { return session_->stream().get_executor(); }
  // From a thread other than the loop (a blocking handler run for this
  // exchange) while the handler coroutine waits for it.
  bool RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) override;
  Result<std::shared_ptr<LoopConnection>> HijackToLoop() override;
  Result<std::shared_ptr<LoopConnection>> HijackHere() override;

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override;
  void Close() override { body_closed_ = true; }

  // After the handler: the last bytes to send, or nothing when the
  // connection is not to be answered on (or no longer ours).
  std::optional<FinishPlan> Finish(bool failed);

  // Exchanges stay with the loop thread between requests, like the request
  // objects: one that no one else holds is renewed for the next request.
  static std::shared_ptr<H1AsyncExchange> Take(std::shared_ptr<H1Session<Stream>> s, bool is_head, bool http10,
                                               bool keep_alive) {
    auto* kept = Kept();
    if (!kept || kept->empty()) return std::make_shared<H1AsyncExchange>(std::move(s), is_head, http10, keep_alive);
    auto x = std::move(kept->back());
    kept->pop_back();
    x->Renew(&s->core(), is_head, http10, keep_alive);
    x->session_ = std::move(s);
    return x;
  }
  // On the loop thread, after the exchange.
  static void Give(std::shared_ptr<H1AsyncExchange> x) {
    auto* kept = Kept();
    if (!kept || kept->size() == kept->capacity() || x.use_count() != 1) return;
    x->session_.reset();
    x->Renew(x->core_, false, false, false);
    kept->push_back(std::move(x));
  }

 private:
  static auto* Kept() { return ThreadKeep<std::shared_ptr<H1AsyncExchange>, 8>::Mine(); }

  std::shared_ptr<H1Session<Stream>> session_;
};
template <class Stream>
class H1Connection;

template <class Stream>
class H1Session final : public SessionBase, public std::enable_shared_from_this<H1Session<Stream>> {
 public:
  H1Session(std::shared_ptr<ServerCore> core, std::unique_ptr<Stream> stream, ConnInfo info)
      : core_(std::move(core)), stream_(std::move(stream)), info_(std::move(info)), deadline_(stream_->get_executor()) {
    // Unparsed bytes (a header line, a chunk header with its extensions) stay
    // in the buffer; past this the read fails instead of growing without end.
    size_t limit = core_->options.max_header_bytes;
    buf_.max_size(limit > SIZE_MAX - kReadSlack ? SIZE_MAX : limit + kReadSlack);
  }

  void Start() {
    auto self = this->shared_from_this();
    core_->Register(self);
    deadline_.Clear();
    deadline_.Start<&H1Session::OnDeadline>(this);
    asio::dispatch(stream_->get_executor(), [self] { self->Resume(true); });
  }

  void GracefulClose() override {
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] {
      self->graceful_ = true;
      if (self->idle_) self->CloseSocket();
    });
  }
  void ForceClose() override {
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  // Worker-side operations, each run on the session's executor while the worker waits.
  Result<size_t> ReadBody(std::span<char> buf);
  Status WriteBytes(std::string data);
  // The last bytes of the response; `body`, when given, follows them, pulled
  // by the session as the client takes it (in chunks when `chunked`).
  void FinishResponse(std::string data, bool close_after, std::shared_ptr<BodySource> body = nullptr,
                      bool chunked = false);
  Result<std::unique_ptr<Connection>> Hijack();
  Result<std::shared_ptr<LoopConnection>> HijackToLoop();
  // HijackToLoop's work, on the session's loop.
  Result<std::shared_ptr<LoopConnection>> TakeOver();
  // Runs `fn` on the session's loop, given its executor; false when the loop is gone.
  bool RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) {
    asio::any_io_executor ex = stream_->get_executor();
    return core_->Post(ex, [ex, fn = std::move(fn)] { fn(ex); });
  }
  // The same for an asynchronous handler, awaited on the I/O thread.
  asio::awaitable<Status> WriteAsync(std::string data);
  asio::awaitable<Result<size_t>> ReadBodyAsync(std::span<char> buf);
  // Sends an asynchronous handler's last bytes: StartFinish does what needs
  // no wait, WriteRest waits for the socket to take the rest.
  enum class FinishStep { kDone, kYield, kWriteRest };
  FinishStep StartFinish(H1Response::FinishPlan& plan);
  asio::awaitable<void> WriteRest(std::string out);
  void CloseAfter() { close_after_ = true; }
  bool closing() const { return core_->closing.load(std::memory_order_relaxed); }

  ServerCore& core() { return *core_; }
  Stream& stream() { return *stream_; }
  ReadBuffer& ReadRoom() { return buf_; }
  bool TellsEmpty() const { return tells_empty_; }
  void SetEmptied(bool e) { emptied_ = e; }
  // The end of a wait for the next request that did not find it at once.
  void OnNextRequest(error_code ec, bool first);
  void CloseSocket() {
    closed_ = true;
    error_code ignored;
    LowestSocket(*stream_).shutdown(asio::socket_base::shutdown_both, ignored);
    LowestSocket(*stream_).close(ignored);
  }
  bool closed() const { return closed_; }

 private:
  void OnDeadline() {
    timed_out_ = true;
    CloseSocket();
  }
  asio::awaitable<void> Run(bool first);
  // Runs Run on the loop thread, from it: as the bottom of a coroutine
  // thread of its own, without co_spawn's dispatch, work tracking and
  // completion, which every request after a wait would pay.
  void Resume(bool first) {
    asio::detail::awaitable_thread<asio::any_io_executor>(Serve(this, first), stream_->get_executor(),
                                                          asio::cancellation_slot(), asio::cancellation_state())
        .launch();
  }
  static asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor> Serve(H1Session* s,
                                                                                                  bool first) {
    try {
      co_await s->Run(first);
    } catch (...) {  // as co_spawn with a handler that ignores it
    }
  }
  // The head at the front of the buffer when the quick scanner takes it
  // whole: fills the request, leaves the parser ready for the body, and
  // consumes the head. False leaves buffer, parser and request untouched.
  bool TakeScannedHead();
  void SetParserLimits() {
    const auto& opt = core_->options;
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt.max_header_bytes, UINT32_MAX)));
    parser_->header_budget = opt.max_header_bytes;
    parser_->body_limit(boost::none);
  }
  // Waits for the next request with no coroutine, buffer or parser held:
  // only the session object while the connection is idle.
  void Park(bool first);
  asio::awaitable<error_code> WriteRaw(std::string data);
  asio::awaitable<void> PumpBody();
  asio::awaitable<bool> SendFile(BodySource& src, BodySource::FileRest file);
  // A head and the file after it are queued corked, so the answer leaves in
  // full-sized segments: with MSG_MORE on the head alone, a 1 MiB file left in
  // about 40 % more segments, each one more ACK and receive pass.
  void Cork(bool on) {
    int v = on ? 1 : 0;
    bool set = ::setsockopt(stream_->native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
    corked_ = on && set;  // a unix socket refuses it: nothing is held back there
  }
  void Wake() {
    response_done_ = true;
    if (wake_) wake_->cancel();
  }
  template <class F>
  void PostOrFail(F&& f, std::function<void()> on_fail) {
    if (!core_->Post(stream_->get_executor(), std::forward<F>(f))) on_fail();
  }
  void DoRead(std::span<char> buf, std::shared_ptr<Waiter<Result<size_t>>> w);
  void Done();

  std::shared_ptr<ServerCore> core_;
  HeldStream<Stream> stream_;
  ConnInfo info_;
  Deadline deadline_;
  // A blocking handler's worker wakes the session through it; made on the
  // first such request, since an asynchronous server never needs one.
  std::unique_ptr<asio::steady_timer> wake_;
  ReadBuffer buf_;
  RequestKit::ParserPtr parser_;  // made when a request's bytes arrive
  std::shared_ptr<BodySource> body_source_;
  BufferHold hold_;
  // The flags together at the end: every idle connection holds them, and
  // apart they would each take a word of padding.
  bool corked_ = false;
  // The answer just sent was a file: the client cannot have sent its next
  // request yet, so a read now would only fail; wait for readiness instead.
  bool park_next_ = false;
  // Reads after a wait report whether they left the socket empty (TCP only;
  // asked for at a connection's first wait, so one-request connections pay
  // nothing).
  bool tells_empty_ = false;
  bool asked_tells_empty_ = false;
  // The read that brought the bytes being served left the socket empty, and
  // no other read has been made since.
  bool emptied_ = false;
  // After this answer: go to the wait without the yield and the read, or
  // read and tell the loop's record what the read found.
  bool wait_next_ = false;
  bool sampling_ = false;
  bool body_chunked_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;  // a byte of the response went out
  bool response_done_ = false;
  bool close_after_ = false;
  bool hijacked_ = false;
  bool closed_ = false;
  bool graceful_ = false;
  bool idle_ = false;
  bool timed_out_ = false;
  bool unregistered_ = false;
};

template <class Stream>
class H1Connection final : public Connection {
 public:
  explicit H1Connection(std::shared_ptr<H1Session<Stream>> s, std::string leftover, std::string remote)
      : session_(std::move(s)), leftover_(std::move(leftover)), remote_(std::move(remote)) {}
  ~H1Connection() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (!leftover_.empty()) {
      size_t n = std::min(buf.size(), leftover_.size());
      std::memcpy(buf.data(), leftover_.data(), n);
      leftover_.erase(0, n);
      return n;
    }
    if (closed_) return Fail("use of closed connection");
    auto w = std::make_shared<Waiter<Result<size_t>>>();
    auto s = session_;
    if (!s->core().Post(s->stream().get_executor(), [s, w, buf] {
          if (s->closed()) return w->Set(Fail("use of closed connection"));
          s->stream().async_read_some(asio::buffer(buf.data(), buf.size()), [w](const error_code& ec, size_t n) {
            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return w->Set(size_t{0});
            if (ec) return w->Set(Fail(IoErrorText(ec)));
            w->Set(n);
          });
        }))
      return Fail("use of closed connection");
    return w->Take();
  }

  Result<size_t> Write(std::string_view data) override {
    if (closed_) return Fail("use of closed connection");
    auto w = std::make_shared<Waiter<Result<size_t>>>();
    auto s = session_;
    if (!s->core().Post(s->stream().get_executor(), [s, w, data] {
          if (s->closed()) return w->Set(Fail("use of closed connection"));
          asio::async_write(s->stream(), asio::buffer(data.data(), data.size()), [w](const error_code& ec, size_t n) {
            if (ec) return w->Set(Fail(IoErrorText(ec)));
            w->Set(n);
          });
        }))
      return Fail("use of closed connection");
    return w->Take();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    auto s = session_;
    auto done = std::make_shared<Waiter<bool>>();
    if (s->core().Post(s->stream().get_executor(), [s, done] {
          s->CloseSocket();
          done->Set(true);
        }))
      done->Take();
    s->core().Unregister(s);
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<H1Session<Stream>> session_;
  std::string leftover_;
  std::string remote_;
  bool closed_ = false;
};

template <class Stream>
class H1LoopConnection final : public LoopConnection {
 public:
  explicit H1LoopConnection(std::shared_ptr<H1Session<Stream>> s) : session_(std::move(s)) {}
  ~H1LoopConnection() override { session_->core().Unregister(session_); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    session_->CloseSocket();
    session_->core().Unregister(session_);
  }

 private:
  std::shared_ptr<H1Session<Stream>> session_;
  bool closed_ = false;
};

// ---- session (I/O thread) ----

template <class Stream>
asio::awaitable<error_code> H1Session<Stream>::WriteRaw(std::string data) {
  deadline_.Set(core_->options.write_timeout);
  auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(data), WholeWrites,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  deadline_.Clear();
  co_return ec;
}

// Sends the handed-over body a piece at a time: each piece waits for the
// socket, so a client that stops reading costs one piece and is closed at the
// write limit.
template <class Stream>
asio::awaitable<void> H1Session<Stream>::PumpBody() {
  auto src = std::move(body_source_);
  bool chunked = body_chunked_;
  hold_.Set(src->OwnedBytes());
  if constexpr (std::is_same_v<Stream, Socket>) {
    auto file = src->File();
    bool go_on = true;
    if (file && !chunked && !closed_) {
      go_on = co_await SendFile(*src, *file);
      park_next_ = true;
    }
    if (corked_) Cork(false);  // what is still held leaves now
    if (!go_on) {
      hold_.Set(0);
      co_return;
    }
  }
  for (;;) {
    if (closed_) break;
    auto piece = src->Pull(kWriteChunk);
    if (!piece) {
      core_->ErrorLog(fmt::format("http: response body from {}: {}", info_.remote_addr, piece.error().message()));
      close_after_ = true;  // the framing promised more than we can send
      break;
    }
    if (piece->empty()) {
      if (chunked) {
        static constexpr std::string_view kLast = "0\r\n\r\n";
        deadline_.Set(core_->options.write_timeout);
        auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kLast.data(), kLast.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        deadline_.Clear();
        if (ec) close_after_ = true;
      }
      break;
    }
    std::string size_line = chunked ? fmt::format("{:x}\r\n", piece->size()) : std::string();
    std::array<asio::const_buffer, 3> bufs = {asio::buffer(size_line), asio::buffer(piece->data(), piece->size()),
                                              asio::buffer(chunked ? "\r\n" : "", chunked ? 2 : 0)};
    deadline_.Set(core_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(*stream_, bufs, asio::experimental::as_tuple(asio::use_awaitable));
    deadline_.Clear();
    if (ec) {
      close_after_ = true;
      break;
    }
  }
  src.reset();
  hold_.Set(0);
}

// The kernel copies the file to the socket; each wait for room is bounded by
// the write limit like a written piece. What it did not send (an old kernel,
// a filesystem without sendfile) is left to the pulls; false: the body
// ends here and the connection closes.
template <class Stream>
asio::awaitable<bool> H1Session<Stream>::SendFile(BodySource& src, BodySource::FileRest file) {
  error_code ec;
  if (!stream_->native_non_blocking()) stream_->native_non_blocking(true, ec);  // once per connection, not per file
  if (ec) co_return true;
  int sock = stream_->native_handle();
  off_t off = static_cast<off_t>(file.offset);
  int64_t left = file.length;
  bool sent = false;
  while (left > 0 && !closed_) {
    ssize_t n = ::sendfile(sock, file.fd, &off, static_cast<size_t>(std::min<int64_t>(left, kSendFileChunk)));
    if (n > 0) {
      sent = true;
      left -= n;
      src.Sent(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      core_->ErrorLog(fmt::format("http: response body to {}: file shrank while being sent", info_.remote_addr));
      close_after_ = true;
      co_return false;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      deadline_.Set(core_->options.write_timeout);
      auto [wec] = co_await stream_->async_wait(Socket::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
      deadline_.Clear();
      if (wec) {
        close_after_ = true;
        co_return false;
      }
      continue;
    }
    if (!sent && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) co_return true;
    if (err != EPIPE && err != ECONNRESET)
      core_->ErrorLog(fmt::format("http: response body to {}: sendfile: {}", info_.remote_addr, ErrnoText(err)));
    close_after_ = true;
    co_return false;
  }
  co_return !closed_;
}

template <class Stream>
void H1Session<Stream>::Park(bool first) {
  // The wait holds a plain pointer, which keeps it two words smaller on every
  // idle connection: a parked session is registered, and the registry's
  // reference keeps it until Done, which only this wait's end calls.
  LowestSocket(*stream_).async_wait(asio::socket_base::wait_read,
                                    asio::bind_allocator(ExactAllocator<void>(), [this, first](error_code ec) {
                                      auto self = this->shared_from_this();
                                      if (ec || self->closed_ || self->graceful_) {
                                        self->idle_ = false;
                                        return self->Done();
                                      }
                                      self->Resume(first);
                                    }));
}

template <class Stream>
void H1Session<Stream>::OnNextRequest(error_code ec, bool first) {
  auto self = this->shared_from_this();
  if (ec || closed_ || graceful_) {
    idle_ = false;
    return Done();
  }
  Resume(first);
}

template <class Stream>
asio::awaitable<void> H1Session<Stream>::Run(bool first) {
  auto self = this->shared_from_this();
  const auto& opt = core_->options;
  // A refusal the connection ends with, written after the loop: one write
  // in the frame instead of one per kind (each held its own temporaries
  // there, and the frame is made again for each request after a wait).
  int refusal = 0;
  std::string_view refusal_text;
  for (;;) {
    if (graceful_ || closed_) break;
    if (buf_.size() == 0) {
      // Waiting for the next request: the idle limit applies (the read limit
      // for the first), placed only when it does wait; a request already
      // there gets its read limit below.
      idle_ = true;
      if (park_next_) {
        deadline_.Set(first ? opt.read_timeout : opt.idle_timeout);
        park_next_ = false;
        wait_next_ = false;
        parser_.reset();
        buf_.clear();
        buf_.shrink_to_fit();
        Park(first);
        co_return;
      }
      // The next request is usually there already (keep-alive clients send
      // it right after the answer): read it at once. Otherwise the
      // connection parks.
      auto room = buf_.prepare(kReadRoom);
      error_code rec;
      size_t got = 0;
      bool would_block = false, found_empty = false;
      if constexpr (std::is_same_v<Stream, Socket>) {
        // A plain read: a connection whose next request this read finds is
        // served without waits, and has no use for what the hint would tell.
        emptied_ = false;
        if (wait_next_) {
          // Decided after the answer: a read now could only find nothing.
          wait_next_ = false;
          would_block = found_empty = true;
        } else {
          ssize_t r = RecvNow(stream_->native_handle(), room.data(), room.size(), MSG_DONTWAIT);
          if (r > 0)
            got = static_cast<size_t>(r);
          else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            would_block = true, found_empty = errno != EINTR;
          else
            rec = r == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
          if (sampling_) {
            sampling_ = false;
            reads_after_answer.Saw(!found_empty);
          }
        }
      } else {
        got = stream_->read_some_now(room, rec, would_block);
      }
      if (would_block) {
        deadline_.Set(first ? opt.read_timeout : opt.idle_timeout);
        parser_.reset();
        buf_.clear();
        buf_.shrink_to_fit();
        if constexpr (std::is_same_v<Stream, Socket>) {
          if (found_empty) {
            if (!asked_tells_empty_) {
              asked_tells_empty_ = true;
              int one = 1;
              tells_empty_ = ::setsockopt(stream_->native_handle(), SOL_TCP, TCP_INQ, &one, sizeof one) == 0;
            }
            NextRequestRead<H1Session>::Wait(this, first, *stream_);
            co_return;
          }
        }
        Park(first);
        co_return;
      }
      if (got == 0 && !rec) {
        deadline_.Set(first ? opt.read_timeout : opt.idle_timeout);
        auto [ec, n] = co_await stream_->async_read_some(room, asio::experimental::as_tuple(asio::use_awaitable));
        rec = n == 0 && !ec ? error_code(asio::error::eof) : ec;
        got = n;
      }
      idle_ = false;
      if (rec) break;
      buf_.commit(got);
    }
    first = false;
    deadline_.Set(opt.read_timeout);
    parser_.reset();  // its storage and request are the next one's
    parser_ = RequestKit::MakeParser();
    SetParserLimits();
    // The whole head is usually in the buffer already: parse it here, and
    // wait on the stream only for what is missing.
    error_code ec;
    if (buf_.size() != 0 && !TakeScannedHead()) {
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec == bhttp::error::need_more) ec = {};
    }
    if (!ec && !parser_->HeadDone()) {
      emptied_ = false;  // other reads come first
      auto [rec, n] = co_await bhttp::async_read_header(*stream_, buf_, *parser_,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
      (void)n;
      ec = rec;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        refusal = 431, refusal_text = "431 Request Header Fields Too Large";
      } else if (ec != asio::error::eof && ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != asio::ssl::error::stream_truncated && ec != asio::error::connection_reset && !closed_) {
        refusal = 400, refusal_text = "400 Bad Request";
      }
      break;
    }
    deadline_.Clear();
    if (!parser_->Complete()) emptied_ = false;  // its body is read after that read

    IncomingRequest* req = parser_->req.get();
    auto* hosts = req->headers->Values("Host");
    size_t host_count = hosts ? hosts->size() : 0;
    if (host_count > 1 || (parser_->version >= 11 && host_count == 0)) {
      refusal = 400, refusal_text = host_count ? "400 Bad Request: too many Host headers"
                                               : "400 Bad Request: missing required Host header";
      break;
    }
    unsigned version = static_cast<unsigned>(parser_->version);
    // Each copied into the room the kept request has.
    AssignInPlace(req->proto, version == 10 ? std::string_view("HTTP/1.0") : std::string_view("HTTP/1.1"));
    if (hosts && !hosts->empty())
      AssignInPlace(req->host, hosts->front());
    else
      req->host.clear();
    AssignInPlace(req->remote_addr, info_.remote_addr);
    AssignInPlace(req->local_addr, info_.LocalAddr());
    req->tls = info_.tls;
    // Empty on a plain connection, as a kept request's are: nothing to copy.
    if (!info_.ServerName().empty() || !req->tls_server_name.empty())
      AssignInPlace(req->tls_server_name, info_.ServerName());
    if (!info_.Alpn().empty() || !req->alpn.empty()) AssignInPlace(req->alpn, info_.Alpn());
    if (auto cl = parser_->Length())
      req->content_length = static_cast<int64_t>(*cl);
    else if (!parser_->Chunked())
      req->content_length = 0;
    // Transfer-Encoding in HTTP/1.0 is framing we cannot trust past this request.
    bool keep_alive = parser_->KeepAlive() && !(version == 10 && req->headers->Has("Transfer-Encoding"));
    close_after_ = !keep_alive;
    // A scanned head says whether it has an Expect field, which spares the lookup.
    expect_continue_ = version >= 11 && (!parser_->scanned || parser_->scanned_expect) &&
                       HasToken(req->headers->GetView("Expect"), "100-continue");
    continue_sent_ = false;
    response_started_ = false;
    response_done_ = false;

    if (core_->OverResponseBudget()) {
      // The process holds all the response bytes it may: refuse rather than queue.
      refusal = 503, refusal_text = "503 Service Unavailable: server busy";
      break;
    }

    bool is_head = std::string_view(req->method) == std::string_view("HEAD");

    core_->ExchangeStarted();
    if (core_->async()) {
      // On this thread, inside this coroutine: no hand-off, no wake-up.
      auto ax = H1AsyncExchange<Stream>::Take(self, is_head, version == 10, keep_alive);
      if (!parser_->Complete())
        req->async_body = std::shared_ptr<AsyncBodyReader>(ax, static_cast<AsyncBodyReader*>(ax.get()));
      core_->AsyncHandlerStarted();
      bool failed = false;
      if (auto rest = core_->StartAsyncHandler(*ax, *req, "http", failed))
        failed = co_await core_->AwaitAsyncRest(std::move(*rest), *req, "http");
      if (auto plan = ax->Finish(failed)) {
        switch (StartFinish(*plan)) {
          case FinishStep::kDone:
            GiveHeadRoom(std::move(plan->out));
            break;
          case FinishStep::kYield:
            GiveHeadRoom(std::move(plan->out));
            if constexpr (std::is_same_v<Stream, Socket>) {
              // The read that brought this request left the socket empty, and
              // the loop has not seen it readable since: the next request can
              // come only with a readiness, or in the time a yield gives.
              if (emptied_ && buf_.size() == 0 && !QueuedRead::ReadMayFind(*stream_)) {
                if (reads_after_answer.Skips())
                  wait_next_ = true;
                else
                  sampling_ = true;
              }
              if (!wait_next_) co_await YieldTurn(stream_->get_executor().context());
            } else
              co_await asio::post(asio::use_awaitable);
            break;
          case FinishStep::kWriteRest:
            co_await WriteRest(std::move(plan->out));
            break;
        }
      }
      req->async_body.reset();
      H1AsyncExchange<Stream>::Give(std::move(ax));
      core_->AsyncHandlerDone();
    } else {
      auto ex = std::make_shared<H1Exchange<Stream>>(self, is_head, version == 10, keep_alive);
      if (!parser_->Complete()) req->body = std::shared_ptr<BodyReader>(ex, static_cast<BodyReader*>(ex.get()));
      if (!wake_) wake_ = std::make_unique<asio::steady_timer>(stream_->get_executor());
      wake_->expires_at(Clock::time_point::max());
      auto core = core_;
      core_->RunHandler(info_.io, [core, ex, req = parser_->req] { ex->Finish(core->CallHandler(*ex, *req, "http")); });
      while (!response_done_) {
        auto [wec] = co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        (void)wec;
      }
    }
    if (body_source_) co_await PumpBody();
    core_->ExchangeDone();
    // The request holds the exchange, which holds this session.
    RequestKit::GiveRequest(std::move(parser_->req));
    if (hijacked_) co_return;
    if (close_after_ || closed_) break;
    if (!parser_->Complete()) {
      // Read away a small unread body so the connection can serve the next request.
      if (expect_continue_ && !continue_sent_) break;
      size_t drained = 0;
      // On the heap, only while draining: an array here would be part of
      // the coroutine frame every connection holds, idle or not.
      constexpr size_t kScratch = 16 * 1024;
      auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
      deadline_.Set(opt.read_timeout);
      while (!parser_->Complete() && drained <= kDrainLimit) {
        parser_->SetOutput(scratch.get(), kScratch);
        auto [dec, dn] = co_await bhttp::async_read_some(*stream_, buf_, *parser_,
                                                         asio::experimental::as_tuple(asio::use_awaitable));
        (void)dn;
        drained += parser_->out_len;
        if (dec == bhttp::error::need_buffer) continue;
        if (dec) break;
      }
      parser_->SetOutput(nullptr, 0);
      deadline_.Clear();
      if (!parser_->Complete()) break;
    }
  }
  if (refusal) co_await WriteRaw(SimpleResponse(refusal, refusal_text));
  Done();
}

template <class Stream>
bool H1Session<Stream>::TakeScannedHead() {
  const auto& opt = core_->options;
  if (!opt.scan_heads) return false;
  // Per thread, so its field table is not filled in afresh for each request.
  static thread_local ScannedHead head;
  std::string_view in(static_cast<const char*>(buf_.data().data()), buf_.size());
  if (!ScanRequestHead(in, std::min<size_t>(opt.max_header_bytes, UINT32_MAX), head)) return false;
  // What the full parser would count against the head's budget.
  size_t spend = head.method.size() + head.target.size() + 12;
  for (size_t i = 0; i < head.field_count; ++i) spend += head.fields[i].name.size() + head.fields[i].value.size() + 4;
  if (spend > opt.max_header_bytes) return false;
  RequestParser& p = *parser_;
  if (head.chunked || head.content_length.value_or(0) > 0) {
    // The body is the full parser's to frame, so it reads a stand-in head
    // of the same framing and nothing else.
    char stand_in[96];
    auto end = head.chunked
                   ? fmt::format_to_n(stand_in, sizeof stand_in, "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
                   : fmt::format_to_n(stand_in, sizeof stand_in, "PUT / HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                      *head.content_length);
    size_t n = static_cast<size_t>(end.out - stand_in);
    error_code ec;
    p.quiet = true;
    size_t used = p.put(asio::buffer(stand_in, n), ec);
    p.quiet = false;
    if (ec || used != n || !p.is_header_done() || p.chunked() != head.chunked) {
      // Cannot happen with these heads; the full parser starts afresh then.
      parser_.reset();
      parser_ = RequestKit::MakeParser();
      SetParserLimits();
      return false;
    }
  } else {
    p.scanned_no_body = true;
  }
  p.scanned = true;
  p.scanned_keep_alive = head.KeepAlive();
  p.scanned_expect = head.expect;
  p.version = head.version;
  IncomingRequest& req = *p.req;
  AssignInPlace(req.method, head.method);
  AssignInPlace(req.target, head.target);
  // In the map's own order: no sort or seal after. One fill, over the
  // recycled fields where they lie: a client's next request of the same
  // names copies only their values.
  OrderFieldsForMap(head);
  thread_local std::array<Header::OrderedField, ScannedHead::kMaxFields> ordered;  // not filled out per head
  for (size_t i = 0; i < head.field_count; ++i) {
    const HeadField& f = head.fields[head.order[i]];
    ordered[i] = {f.name, f.value, f.canonical};
  }
  req.headers->FillInOrder(std::span<const Header::OrderedField>(ordered.data(), head.field_count));
  buf_.consume(head.size);
  return true;
}

template <class Stream>
void H1Session<Stream>::Done() {
  deadline_.Stop();
  parser_.reset();
  if (!closed_) {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // close_notify first, so clients can tell a complete response from a cut one.
      auto self = this->shared_from_this();
      auto timer = std::make_shared<asio::steady_timer>(stream_->get_executor(), std::chrono::seconds(1));
      timer->async_wait([self](const error_code& ec) {
        if (!ec) self->CloseSocket();
      });
      stream_->async_shutdown([self, timer](const error_code&) {
        timer->cancel();
        self->CloseSocket();
      });
    } else {
      CloseSocket();
    }
  }
  if (!unregistered_) {
    unregistered_ = true;
    core_->Unregister(this->shared_from_this());
  }
}

template <class Stream>
void H1Session<Stream>::DoRead(std::span<char> buf, std::shared_ptr<Waiter<Result<size_t>>> w) {
  if (closed_) return w->Set(Fail("http: connection closed"));
  if (parser_->Complete()) return w->Set(size_t{0});
  parser_->SetOutput(buf.data(), buf.size());
  deadline_.Set(core_->options.read_timeout);
  auto self = this->shared_from_this();
  bhttp::async_read_some(*stream_, buf_, *parser_, [self, buf, w](error_code ec, size_t) {
    self->deadline_.Clear();
    size_t n = self->parser_->out_len;
    self->parser_->SetOutput(nullptr, 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      // The parser stopped mid-body: nothing after it can be read as a request.
      self->close_after_ = true;
      if (self->timed_out_) return w->Set(Fail("http: request body read: i/o timeout"));
      if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated)
        return w->Set(Fail("unexpected EOF"));
      return w->Set(Fail("http: request body read: " + IoErrorText(ec)));
    }
    if (n == 0 && !self->parser_->Complete()) return self->DoRead(buf, w);
    w->Set(n);
  });
}

template <class Stream>
Result<size_t> H1Session<Stream>::ReadBody(std::span<char> buf) {
  auto w = std::make_shared<Waiter<Result<size_t>>>();
  auto self = this->shared_from_this();
  PostOrFail(
      [self, buf, w] {
        if (self->expect_continue_ && !self->continue_sent_ && !self->response_started_) {
          self->continue_sent_ = true;
          auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
          self->deadline_.Set(self->core_->options.write_timeout);
          asio::async_write(*self->stream_, asio::buffer(*msg), [self, msg, buf, w](const error_code& ec, size_t) {
            self->deadline_.Clear();
            if (ec) return w->Set(Fail("http: " + IoErrorText(ec)));
            self->DoRead(buf, w);
          });
          return;
        }
        self->continue_sent_ = true;
        self->DoRead(buf, w);
      },
      [w] { w->Set(Fail("http: server closed")); });
  return w->Take();
}

template <class Stream>
Status H1Session<Stream>::WriteBytes(std::string data) {
  auto w = std::make_shared<Waiter<Status>>();
  auto self = this->shared_from_this();
  auto msg = std::make_shared<std::string>(std::move(data));
  PostOrFail(
      [self, msg, w] {
        if (self->closed_) return w->Set(Fail("http: connection closed"));
        self->response_started_ = true;
        self->deadline_.Set(self->core_->options.write_timeout);
        self->hold_.Set(msg->size());
        asio::async_write(*self->stream_, asio::buffer(*msg), [self, msg, w](const error_code& ec, size_t) {
          self->deadline_.Clear();
          self->hold_.Set(0);
          if (ec) {
            self->close_after_ = true;
            return w->Set(Fail("http: write: " + (self->timed_out_ ? std::string("i/o timeout") : IoErrorText(ec))));
          }
          w->Set(Ok());
        });
      },
      [w] { w->Set(Fail("http: server closed")); });
  return w->Take();
}

template <class Stream>
void H1Session<Stream>::FinishResponse(std::string data, bool close_after, std::shared_ptr<BodySource> body,
                                       bool chunked) {
  auto self = this->shared_from_this();
  auto msg = std::make_shared<std::string>(std::move(data));
  PostOrFail(
      [self, msg, close_after, body = std::move(body), chunked]() mutable {
        if (close_after) self->close_after_ = true;
        if (!self->closed_ && body) {
          self->body_source_ = std::move(body);
          self->body_chunked_ = chunked;
        }
        if (msg->empty() || self->closed_) return self->Wake();
        self->response_started_ = true;
        self->deadline_.Set(self->core_->options.write_timeout);
        self->hold_.Set(msg->size());
        asio::async_write(*self->stream_, asio::buffer(*msg), [self, msg](const error_code& ec, size_t) {
          self->deadline_.Clear();
          self->hold_.Set(0);
          if (ec) {
            self->close_after_ = true;
            self->body_source_.reset();
          }
          self->Wake();
        });
      },
      [] {});
}

template <class Stream>
asio::awaitable<Status> H1Session<Stream>::WriteAsync(std::string data) {
  if (closed_) co_return Fail("http: connection closed");
  response_started_ = true;
  hold_.Set(data.size());
  auto ec = co_await WriteRaw(std::move(data));
  hold_.Set(0);
  if (ec) {
    close_after_ = true;
    co_return Fail("http: write: " + (timed_out_ ? std::string("i/o timeout") : IoErrorText(ec)));
  }
  co_return Ok();
}

template <class Stream>
asio::awaitable<Result<size_t>> H1Session<Stream>::ReadBodyAsync(std::span<char> buf) {
  if (expect_continue_ && !continue_sent_ && !response_started_) {
    continue_sent_ = true;
    auto ec = co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
    if (ec) co_return Fail("http: " + IoErrorText(ec));
  }
  continue_sent_ = true;
  for (;;) {
    if (closed_) co_return Fail("http: connection closed");
    if (parser_->Complete()) co_return size_t{0};
    parser_->SetOutput(buf.data(), buf.size());
    deadline_.Set(core_->options.read_timeout);
    auto [ec, unused] =
        co_await bhttp::async_read_some(*stream_, buf_, *parser_, asio::experimental::as_tuple(asio::use_awaitable));
    (void)unused;
    deadline_.Clear();
    size_t n = parser_->out_len;
    parser_->SetOutput(nullptr, 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close_after_ = true;  // as in DoRead
      if (timed_out_) co_return Fail("http: request body read: i/o timeout");
      if (ec == asio::error::eof || ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated)
        co_return Fail("unexpected EOF");
      co_return Fail("http: request body read: " + IoErrorText(ec));
    }
    if (n == 0 && !parser_->Complete()) continue;
    co_return n;
  }
}

// What needs no waiting of the last bytes' sending: most answers end here,
// without a coroutine of their own.
template <class Stream>
typename H1Session<Stream>::FinishStep H1Session<Stream>::StartFinish(H1Response::FinishPlan& plan) {
  if (plan.close) close_after_ = true;
  if (closed_) return FinishStep::kDone;
  if (plan.source) {
    body_source_ = std::move(plan.source);
    body_chunked_ = plan.chunked;
  }
  if (plan.out.empty()) return FinishStep::kDone;
  response_started_ = true;
  if constexpr (std::is_same_v<Stream, Socket>) {
    // A head before a file the kernel sends: held back (corked) to leave in
    // the file's first segment instead of a packet of its own. What the
    // socket does not take now is written as usual.
    if (body_source_ && !body_chunked_ && body_source_->File()) {
      Cork(true);
      ssize_t n =
          ::send(stream_->native_handle(), plan.out.data(), plan.out.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(plan.out.size())) return FinishStep::kDone;
      if (n > 0) plan.out.erase(0, static_cast<size_t>(n));
    } else if (!body_source_) {
      // A whole answer the socket takes at once needs no write operation.
      // The yield after it keeps what that operation's completion gave: the
      // loop serves its other ready connections before this one reads
      // again, by when the client has usually sent its next request.
      ssize_t n = SendNow(stream_->native_handle(), plan.out.data(), plan.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(plan.out.size())) return FinishStep::kYield;
      if (n > 0) {
        plan.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        close_after_ = true;
        return FinishStep::kDone;
      }
    }
  }
  return FinishStep::kWriteRest;
}

template <class Stream>
asio::awaitable<void> H1Session<Stream>::WriteRest(std::string out) {
  hold_.Set(out.size());
  // Written here rather than through WriteRaw: one coroutine frame fewer.
  deadline_.Set(core_->options.write_timeout);
  auto [ec, n] =
      co_await asio::async_write(*stream_, asio::buffer(out), asio::experimental::as_tuple(asio::use_awaitable));
  deadline_.Clear();
  hold_.Set(0);
  if (ec) {
    close_after_ = true;
    body_source_.reset();
  }
}

template <class Stream>
Result<std::unique_ptr<Connection>> H1Session<Stream>::Hijack() {
  auto w = std::make_shared<Waiter<Result<std::unique_ptr<Connection>>>>();
  auto self = this->shared_from_this();
  PostOrFail(
      [self, w] {
        if (self->closed_) return w->Set(Fail("http: connection closed"));
        self->hijacked_ = true;
        self->deadline_.Stop();
        self->core_->MoveToHijacked(self);
        self->Wake();
        auto data = self->buf_.data();
        std::string leftover(static_cast<const char*>(data.data()), data.size());
        self->buf_.consume(self->buf_.size());
        w->Set(
            std::unique_ptr<Connection>(new H1Connection<Stream>(self, std::move(leftover), self->info_.remote_addr)));
      },
      [w] { w->Set(Fail("http: server closed")); });
  return w->Take();
}

template <class Stream>
Result<std::shared_ptr<LoopConnection>> H1Session<Stream>::TakeOver() {
  if (closed_) return Fail("http: connection closed");
  auto self = this->shared_from_this();
  hijacked_ = true;
  deadline_.Stop();
  core_->MoveToHijacked(self);
  Wake();
  auto conn = std::make_shared<H1LoopConnection<Stream>>(self);
  auto data = buf_.data();
  conn->leftover.assign(static_cast<const char*>(data.data()), data.size());
  buf_.consume(buf_.size());
  conn->executor = stream_->get_executor();
  if constexpr (std::is_same_v<Stream, TlsStream>)
    conn->tls = stream_.get();
  else
    conn->plain = stream_.get();
  conn->remote_addr = info_.remote_addr;
  return std::shared_ptr<LoopConnection>(std::move(conn));
}

template <class Stream>
Result<std::shared_ptr<LoopConnection>> H1Session<Stream>::HijackToLoop() {
  auto w = std::make_shared<Waiter<Result<std::shared_ptr<LoopConnection>>>>();
  auto self = this->shared_from_this();
  PostOrFail([self, w] { w->Set(self->TakeOver()); }, [w] { w->Set(Fail("http: server closed")); });
  return w->Take();
}

// ---- response framing ----

void H1Response::SetStatus(int status) {
  if (head_sent_ || status_ != 0 || hijacked_) return;
  if (status < 200 || status > 999) {
    if (status >= 100 && status < 200) return;  // informational heads are not relayed
    status = 500;
  }
  status_ = status;
}

// The status line of every status below 600, made once for the process.
std::string_view StatusLine(int status, bool http10) {
  struct Table {
    std::array<std::string, 500> v11, v10;
    Table() {
      for (int s = 100; s < 600; ++s) {
        v11[s - 100] = fmt::format("HTTP/1.1 {} {}\r\n", s, StatusText(s));
        v10[s - 100] = fmt::format("HTTP/1.0 {} {}\r\n", s, StatusText(s));
      }
    }
  };
  static const Table table;
  if (status < 100 || status >= 600) return {};
  return http10 ? table.v10[status - 100] : table.v11[status - 100];
}

// The parts of the last head a thread built of fixed lines alone, and the head.
struct KeptHead {
  std::shared_ptr<const FixedFields> fixed;
  int status = 0;  // 0: none kept
  bool http10 = false;
  bool chunked = false;
  bool close = false;
  std::string length, date, head;
};
thread_local KeptHead t_kept_head;

void H1Response::BuildHead(bool final_body, std::string& out, size_t tail) {
  if (status_ == 0) status_ = 200;
  bool body_allowed = BodyAllowed(status_);
  // One walk over the (sorted, canonically named) fields finds those the
  // engine frames itself.
  // The same walk sizes the fields that go out as they are.
  const HeaderValues* cl = nullptr;
  const HeaderValues* conn = nullptr;
  bool has_date = false;
  size_t fields_size = 0;
  size_t cl_size = 0;
  using namespace std::string_view_literals;  // compares that look at the length first
  for (const auto& [key, values] : header_) {
    std::string_view name = key;
    if (name == "Connection"sv || name == "Transfer-Encoding"sv) {
      // The engine frames the message itself.
      if (name.size() == 10) conn = &values;
      continue;
    }
    size_t bytes = 0;
    for (const auto& v : values) bytes += name.size() + v.size() + 4;
    fields_size += bytes;
    if (name == "Content-Length"sv) {
      cl = &values;
      cl_size = bytes;
    } else if (name == "Date"sv) {
      has_date = true;
    }
  }
  if (conn && !conn->empty() && HasToken(conn->front(), "close")) close_after_ = true;
  if (cl && body_allowed && !cl->empty()) declared_length_ = ParseContentLength(cl->front());
  if (cl && (!body_allowed || declared_length_ < 0)) {
    header_.Del("Content-Length");  // cl and conn die here
    fields_size -= cl_size;
  }
  // Fields the engine adds go out in their place among the handler's, without
  // a map entry of their own.
  std::array<char, 24> length_text;
  std::string_view length;
  if (declared_length_ < 0 && body_allowed && !is_head_) {
    if (final_body && (!source_ || source_->Size() >= 0)) {
      int64_t total = static_cast<int64_t>(buf_.size()) + (source_ ? source_->Size() : 0);
      auto r = std::to_chars(length_text.data(), length_text.data() + length_text.size(), total);
      length = std::string_view(length_text.data(), static_cast<size_t>(r.ptr - length_text.data()));
      declared_length_ = total;
    } else if (!http10_) {
      chunked_ = true;
    } else {
      close_after_ = true;  // the end of the connection ends the body
    }
  }
  if (!keep_alive_ || core_->closing.load(std::memory_order_relaxed)) close_after_ = true;
  std::string_view status_line = StatusLine(status_, http10_);
  std::string status_text;
  if (status_line.empty()) {
    status_text = fmt::format("{} {} {}\r\n", http10_ ? "HTTP/1.0" : "HTTP/1.1", status_, StatusText(status_));
    status_line = status_text;
  }
  std::string_view framing = chunked_ ? "Transfer-Encoding: chunked\r\n"sv : ""sv;
  std::string_view connection = close_after_ ? "Connection: close\r\n"sv
                                : http10_    ? "Connection: keep-alive\r\n"sv
                                             : ""sv;
  if (header_.empty()) {
    // No fields of the handler's own (a gate's answer, whose fields are
    // fixed): the fixed lines go in their runs around the two added.
    std::string_view date = CachedHttpDate();
    // A loop gives the same gate answer over and over: its last such head is
    // kept, and one made of the same parts in the same second is copied.
    KeptHead& kept = t_kept_head;
    if (kept.fixed.get() == fixed_.get() && kept.status == status_ && kept.http10 == http10_ &&
        kept.chunked == chunked_ && kept.close == close_after_ && SameText(kept.length, length) &&
        SameText(kept.date, date)) {
      out.reserve(out.size() + kept.head.size() + tail);
      out.append(kept.head);
      head_sent_ = true;
      return;
    }
    static constexpr std::array<std::string_view, 3> kNoRuns{};
    const auto& runs = fixed_ ? fixed_->runs() : kNoRuns;
    size_t size = status_line.size() + runs[0].size() + runs[1].size() + runs[2].size() + "Date: \r\n"sv.size() +
                  date.size() + framing.size() + connection.size() + 2;
    if (!length.empty()) size += "Content-Length: \r\n"sv.size() + length.size();
    const size_t at = out.size();
    out.reserve(at + size + tail);
    out.resize_and_overwrite(at + size, [&](char* b, size_t) {
      char* p = PutBytes(b + at, status_line);
      p = PutBytes(p, runs[0]);
      if (!length.empty()) {
        p = PutBytes(p, "Content-Length: "sv);
        p = PutBytes(p, length);
        std::memcpy(p, "\r\n", 2);
        p += 2;
      }
      p = PutBytes(p, runs[1]);
      p = PutBytes(p, "Date: "sv);
      p = PutBytes(p, date);
      std::memcpy(p, "\r\n", 2);
      p = PutBytes(p + 2, runs[2]);
      p = PutBytes(p, framing);
      p = PutBytes(p, connection);
      std::memcpy(p, "\r\n", 2);
      return at + size;
    });
    head_sent_ = true;
    // The fields are held while kept: a set let go of leaves no address
    // another set could come to share.
    kept.fixed = fixed_.Hold();
    kept.status = status_;
    kept.http10 = http10_;
    kept.chunked = chunked_;
    kept.close = close_after_;
    kept.length.assign(length);
    kept.date.assign(date);
    kept.head.assign(out, at, size);
    return;
  }
  // What goes among the handler's fields, in name order: the fields the
  // engine adds, and the fixed lines (which replace the map's of their
  // names, so those are skipped below).
  struct Added {
    std::string_view name, value;
    std::string_view line;  // a fixed field's: written as it is
  };
  boost::container::static_vector<Added, 2> engine_added;
  if (!length.empty()) engine_added.push_back({"Content-Length", length, {}});
  if (!has_date) engine_added.push_back({"Date", CachedHttpDate(), {}});
  std::span<const FixedFields::Field> fixed;
  if (fixed_) fixed = fixed_->fields();
  constexpr size_t kFewFixed = 8;
  boost::container::small_vector<Added, 2 + kFewFixed> added;
  for (size_t i = 0, j = 0; i < engine_added.size() || j < fixed.size();) {
    if (j == fixed.size() || (i < engine_added.size() && AddedBefore(engine_added[i].name, fixed[j].name)))
      added.push_back(engine_added[i++]);
    else
      added.push_back({fixed[j].name, fixed[j].value, fixed[j].line}), ++j;
  }
  const size_t n_added = added.size();
  auto skipped = [](std::string_view name) {
    // The engine frames the message itself.
    return name == "Transfer-Encoding"sv || name == "Connection"sv;
  };
  // The size first (exact, or more when a fixed field replaces one of the
  // map's): the head is then written in place, and what follows it fits
  // the same allocation.
  size_t size = status_line.size() + framing.size() + connection.size() + 2 + fields_size;
  for (size_t i = 0; i < n_added; ++i) size += added[i].name.size() + added[i].value.size() + 4;
  const size_t at = out.size();
  out.reserve(at + size + tail);
  // Every byte of it is written below: no fill first.
  out.resize_and_overwrite(at + size, [n = at + size](char*, size_t) { return n; });
  char* p = out.data() + at;
  auto field = [&p](std::string_view name, std::string_view v) {
    p = PutBytes(p, name);
    std::memcpy(p, ": ", 2);
    char* value = p + 2;
    p = PutBytes(value, v);
    // Header values never carry line breaks onto the wire.
    if (HasLineBreak(v))
      for (char* c = value; c != p; ++c)
        if (*c == '\r' || *c == '\n') *c = ' ';
    std::memcpy(p, "\r\n", 2);
    p += 2;
  };
  auto put_added = [&](const Added& a) {
    if (a.line.empty())
      field(a.name, a.value);
    else
      p = PutBytes(p, a.line);
  };
  p = PutBytes(p, status_line);
  size_t next = 0;
  for (const auto& [key, values] : header_) {
    std::string_view name = key;
    if (skipped(name)) continue;
    for (; next < n_added && AddedBefore(added[next].name, name); ++next) put_added(added[next]);
    if (next < n_added && !added[next].line.empty() && added[next].name == name) continue;  // replaced
    for (const auto& v : values) field(name, v);
  }
  for (; next < n_added; ++next) put_added(added[next]);
  p = PutBytes(p, framing);
  p = PutBytes(p, connection);
  std::memcpy(p, "\r\n", 2);
  p += 2;
  out.resize(static_cast<size_t>(p - out.data()));
  head_sent_ = true;
}

std::optional<Result<size_t>> H1Response::CheckWrite(std::string_view data) {
  if (hijacked_) return Result<size_t>(Fail("http: response.Write on hijacked connection"));
  if (failed_io_) return Result<size_t>(Fail("http: connection closed"));
  if (source_) return Result<size_t>(Fail("http: body already handed to the server"));
  if (status_ == 0) SetStatus(200);
  if (is_head_ || !BodyAllowed(status_)) return Result<size_t>(data.size());
  if (declared_length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_length_)
    return Result<size_t>(Fail("http: wrote more than the declared Content-Length"));
  if (!head_sent_ && declared_length_ < 0) {
    int64_t v = DeclaredLength(header_);
    if (v >= 0 && written_ + static_cast<int64_t>(data.size()) > v)
      return Result<size_t>(Fail("http: wrote more than the declared Content-Length"));
  }
  written_ += static_cast<int64_t>(data.size());
  return std::nullopt;
}

// A piece at a time: one big write must not queue its whole self.
bool H1Response::AppendPiece(std::string_view& data) {
  size_t n = std::min(data.size(), kWriteChunk - std::min(kWriteChunk - 1, buf_.size()));
  buf_.append(data.substr(0, n));
  data.remove_prefix(n);
  return buf_.size() >= kWriteChunk;
}

std::string H1Response::TakeFlush() {
  std::string out;
  if (!head_sent_) BuildHead(false, out, buf_.size() + kChunkFraming);
  if (!buf_.empty()) {
    if (chunked_) {
      fmt::format_to(std::back_inserter(out), "{:x}\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    } else {
      out += buf_;
    }
    buf_.clear();
  }
  return out;
}

Status H1Response::HandOver(std::shared_ptr<BodySource> body) {
  if (hijacked_) return Fail("http: response.Write on hijacked connection");
  if (failed_io_) return Fail("http: connection closed");
  if (source_) return Fail("http: body already handed to the server");
  if (!body) return Ok();
  if (status_ == 0) SetStatus(200);
  if (!BodyAllowed(status_)) return Ok();
  if (is_head_) {
    // Nothing is sent, but the head tells the length a GET would have.
    if (!head_sent_ && body->Size() >= 0 && !header_.Has("Content-Length"))
      header_.Set("Content-Length", std::to_string(written_ + body->Size()));
    return Ok();
  }
  int64_t declared = declared_length_;
  if (!head_sent_ && declared < 0) declared = DeclaredLength(header_);
  if (declared >= 0 && body->Size() >= 0 && written_ + body->Size() > declared)
    return Fail("http: wrote more than the declared Content-Length");
  source_ = std::move(body);
  return Ok();
}

H1Response::FinishPlan H1Response::TakeFinish(std::string room) {
  FinishPlan plan;
  plan.out = std::move(room);
  plan.out.clear();
  std::string& out = plan.out;
  if (!head_sent_) BuildHead(true, out, buf_.size() + kChunkFraming);
  if (chunked_) {
    if (!buf_.empty()) {
      fmt::format_to(std::back_inserter(out), "{:x}\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    }
    if (!source_) out += "0\r\n\r\n";
  } else {
    out += buf_;
  }
  buf_.clear();
  bool close = close_after_;
  if (source_ && declared_length_ >= 0) {
    int64_t rest = declared_length_ - written_;
    if (source_->Size() >= 0 && source_->Size() < rest) {
      close = true;  // short body: framing is lost after what it has
    } else {
      source_ = std::make_shared<LimitedSource>(std::move(source_), rest);
      written_ = declared_length_;
    }
  }
  if (declared_length_ >= 0 && written_ < declared_length_ && !is_head_ && !source_)
    close = true;  // short body: framing is lost
  plan.close = close;
  plan.source = std::move(source_);
  plan.chunked = chunked_;
  return plan;
}

// ---- exchange (worker thread) ----

template <class Stream>
Status H1Exchange<Stream>::Send(std::string data) {
  if (failed_io_) return Fail("http: connection closed");
  auto st = session_->WriteBytes(std::move(data));
  if (!st) failed_io_ = true;
  return st;
}

template <class Stream>
Result<size_t> H1Exchange<Stream>::Write(std::string_view data) {
  if (auto early = CheckWrite(data)) return std::move(*early);
  size_t total = data.size();
  while (!data.empty()) {
    if (AppendPiece(data)) {
      if (auto st = Flush(); !st) return Fail(st.error());
    }
  }
  return total;
}

template <class Stream>
Status H1Exchange<Stream>::Flush() {
  if (hijacked_) return Fail("http: response.Flush on hijacked connection");
  if (failed_io_) return Fail("http: connection closed");
  std::string out = TakeFlush();
  if (out.empty()) return Ok();
  return Send(std::move(out));
}

template <class Stream>
Result<size_t> H1Exchange<Stream>::Read(std::span<char> buf) {
  if (body_closed_ || body_eof_) return size_t{0};
  if (buf.empty()) return size_t{0};
  auto r = session_->ReadBody(buf);
  if (r && *r == 0) body_eof_ = true;
  return r;
}

template <class Stream>
Result<std::unique_ptr<Connection>> H1Exchange<Stream>::Hijack() {
  return HijackWith([this] { return session_->Hijack(); });
}

template <class Stream>
void H1Exchange<Stream>::Finish(bool failed) {
  if (hijacked_) {
    session_->FinishResponse({}, true);
    return;
  }
  if (failed || failed_io_ || refused_) {
    // A handler that threw leaves a response we cannot vouch for (and a
    // refused request gets none): drop the connection.
    session_->FinishResponse({}, true);
    session_->ForceClose();
    return;
  }
  auto plan = TakeFinish();
  session_->FinishResponse(std::move(plan.out), plan.close, std::move(plan.source), plan.chunked);
}

template <class Stream>
bool H1Exchange<Stream>::RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) {
  return session_->RunOnLoop(std::move(fn));
}

template <class Stream>
Result<std::shared_ptr<LoopConnection>> H1Exchange<Stream>::HijackToLoop() {
  return HijackWith([this] { return session_->HijackToLoop(); });
}

// ---- exchange (asynchronous handler, I/O thread) ----

template <class Stream>
Result<std::shared_ptr<LoopConnection>> H1AsyncExchange<Stream>::HijackHere() {
  return HijackWith([this] { return session_->TakeOver(); });
}

template <class Stream>
bool H1AsyncExchange<Stream>::RunOnLoop(std::function<void(const asio::any_io_executor&)> fn) {
  return session_->RunOnLoop(std::move(fn));
}

template <class Stream>
Result<std::shared_ptr<LoopConnection>> H1AsyncExchange<Stream>::HijackToLoop() {
  return HijackWith([this] { return session_->HijackToLoop(); });
}

template <class Stream>
asio::awaitable<Result<size_t>> H1AsyncExchange<Stream>::Write(std::string_view data) {
  if (auto early = CheckWrite(data)) co_return std::move(*early);
  size_t total = data.size();
  while (!data.empty()) {
    if (AppendPiece(data)) {
      if (auto st = co_await Flush(); !st) co_return Fail(st.error());
    }
  }
  co_return total;
}

template <class Stream>
std::optional<Result<size_t>> H1AsyncExchange<Stream>::WriteNow(std::string_view data) {
  if (buf_.size() + data.size() >= kWriteChunk) return std::nullopt;
  if (auto early = CheckWrite(data)) return early;
  buf_.append(data);
  return data.size();
}

template <class Stream>
asio::awaitable<Status> H1AsyncExchange<Stream>::Flush() {
  if (failed_io_) co_return Fail("http: connection closed");
  std::string out = TakeFlush();
  if (out.empty()) co_return Ok();
  auto st = co_await session_->WriteAsync(std::move(out));
  if (!st) failed_io_ = true;
  co_return st;
}

template <class Stream>
asio::awaitable<Result<size_t>> H1AsyncExchange<Stream>::Read(std::span<char> buf) {
  if (body_closed_ || body_eof_ || buf.empty()) co_return size_t{0};
  auto r = co_await session_->ReadBodyAsync(buf);
  if (r && *r == 0) body_eof_ = true;
  co_return r;
}

template <class Stream>
std::optional<H1Response::FinishPlan> H1AsyncExchange<Stream>::Finish(bool failed) {
  if (hijacked_) return std::nullopt;  // the connection belongs to its new owner
  if (failed || failed_io_ || refused_) {
    // As for a blocking handler: no answer we cannot vouch for.
    session_->CloseAfter();
    session_->CloseSocket();
    return std::nullopt;
  }
  return TakeFinish(TakeHeadRoom());
}
template <class Stream>
void Launch(std::shared_ptr<ServerCore> core, std::unique_ptr<Stream> stream, ConnInfo info) {
  auto s = std::make_shared<H1Session<Stream>>(std::move(core), std::move(stream), std::move(info));
  s->Start();
}

}  // namespace

void StartHttp1(std::shared_ptr<ServerCore> core, std::unique_ptr<TlsStream> stream, ConnInfo info) {
  Launch(std::move(core), std::move(stream), std::move(info));
}

void StartHttp1(std::shared_ptr<ServerCore> core, std::unique_ptr<Socket> stream, ConnInfo info) {
  Launch(std::move(core), std::move(stream), std::move(info));
}

}  // namespace tolvu::http
