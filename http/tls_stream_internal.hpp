#pragma once
// Inside http/ only: the server side of a TLS connection, OpenSSL working
// straight on the socket. There is no BIO pair and no record buffer of our
// own: with SSL_MODE_RELEASE_BUFFERS an idle connection holds the SSL object
// and nothing else. OpenSSL reads and writes the non-blocking descriptor;
// when it wants more, the operation waits for readiness on the loop and
// tries again. All calls come from the connection's loop.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <type_traits>

#include "http/tls_context_impl.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

// A served connection's socket carries its loop's own executor rather than
// the type-erased one: 40 bytes instead of 88, and each wait pending on it
// about half the size, which every idle connection holds.
using LoopSocket = asio::basic_stream_socket<asio::generic::stream_protocol, asio::io_context::executor_type>;

// A read wait left queued in the loop's reactor as it is, for a read that
// has just found the socket empty: asio's readiness wait would re-arm the
// descriptor in the kernel on every start, for nothing, since any byte that
// comes now is still to be announced. Started on the loop thread in the same
// call as that read, before the loop looks at the kernel's events again.
// It reaches into asio's reactor, so a Boost upgrade must check it.
class QueuedRead : public asio::detail::reactor_op {
 public:
  // Hands `op` to the reactor, which asks its Perform at once (answered
  // while `starting()`) and again on each readiness.
  static void Start(LoopSocket& sock, QueuedRead* op);
  // The reactor's mark that the socket may hold bytes no read has taken:
  // set when the loop handles a readiness of it, cleared by a read that
  // left it empty.
  static bool& ReadMayFind(LoopSocket& sock);

 protected:
  QueuedRead(perform_func_type perform, func_type complete)
      : reactor_op(boost::system::error_code(), perform, complete) {}
  // Being started: the caller's read has just found nothing.
  bool starting() const { return starting_; }

 private:
  // The socket's record in its loop's reactor.
  struct Record : LoopSocket {
    static auto& Of(LoopSocket& s) { return (s.*(&Record::impl_)).get_implementation(); }
  };
  // A loop thread serves one context for its whole life: the service is
  // looked up (under the registry's lock) once per thread, not per wait.
  static asio::detail::reactor& Reactor(asio::execution_context& ctx) {
    thread_local asio::execution_context* seen = nullptr;
    thread_local asio::detail::reactor* reactor = nullptr;
    if (seen != &ctx) {
      reactor = &asio::use_service<asio::detail::reactor>(ctx);
      seen = &ctx;
    }
    return *reactor;
  }

  bool starting_ = false;
};

inline void QueuedRead::Start(LoopSocket& sock, QueuedRead* op) {
  op->starting_ = true;
  auto& rec = Record::Of(sock);
  Reactor(sock.get_executor().context())
      .start_op(asio::detail::reactor::read_op, rec.socket_, rec.reactor_data_, op, false, true);
  op->starting_ = false;
}

class TlsStream {
 public:
  using next_layer_type = LoopSocket;
  using lowest_layer_type = next_layer_type::lowest_layer_type;
  using executor_type = next_layer_type::executor_type;

  TlsStream(next_layer_type sock, TlsContext::Impl& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  next_layer_type& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  template <class Handler>
  auto async_handshake(asio::ssl::stream_base::handshake_type, Handler&& handler) {
    return StartNoSize(HandshakeAction{}, std::forward<Handler>(handler));
  }

  // Sends close_notify, then waits for the peer's (callers bound the wait), so
  // the socket is not closed under a close_notify still on its way, which
  // would reset the connection.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return StartNoSize(ShutdownAction{}, std::forward<Handler>(handler));
  }

  // Reads what can be read without waiting: `would_block` when nothing can
  // until the socket is readable. 0 without an error or `would_block`: read
  // with async_read_some.
  size_t read_some_now(asio::mutable_buffer buf, boost::system::error_code& ec, bool& would_block);

  // Reads made while one lives run in one call, without the loop polling
  // the kernel in between: a read after one that emptied the socket knows
  // it would find nothing and waits at once (as a read started inside the
  // completion of such a read does). What was learnt before it began is not
  // trusted, since the loop may have polled since.
  class ReadsInOneCall {
   public:
    explicit ReadsInOneCall(TlsStream& s) : outer_(t_read_completing) {
      s.drained_ = false;
      t_read_completing = &s;
    }
    ~ReadsInOneCall() { t_read_completing = outer_; }
    ReadsInOneCall(const ReadsInOneCall&) = delete;
    ReadsInOneCall& operator=(const ReadsInOneCall&) = delete;

   private:
    TlsStream* outer_;
  };

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    ReadAction a;
    a.drained = &drained_;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      a.data = static_cast<char*>(b.data());
      a.size = b.size();
      break;
    }
    return Start(std::move(a), std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    WriteAction a;
    size_t total = 0, count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (count++ == 0) {
        a.data = static_cast<const char*>(b.data());
        a.size = b.size();
      }
      total += b.size();
    }
    // Small pieces (a chunk's size line, its body, its end) go out as one
    // record rather than one record and one write each.
    if (count > 1 && total <= kCoalesceBytes) {
      a.joined.reserve(total);
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b(*it);
        a.joined.append(static_cast<const char*>(b.data()), b.size());
      }
      a.data = nullptr;
      a.size = total;
    }
    return Start(std::move(a), std::forward<Handler>(handler));
  }

 private:
  static constexpr size_t kCoalesceBytes = 16 * 1024;
  enum class Want { kNone, kRead, kWrite, kLookup };

  struct ReadAction {
    char* data = nullptr;
    size_t size = 0;
    bool* drained = nullptr;
    int operator()(SSL* ssl, size_t& n) { return ReadRecords(ssl, data, size, n, *drained); }
    bool empty() const { return size == 0; }
  };
  // SSL_read_ex, also telling whether it left nothing to read: its last
  // receive came back short of what it asked (the socket's queue ran dry
  // then) and OpenSSL holds no byte more.
  static int ReadRecords(SSL* ssl, char* data, size_t size, size_t& n, bool& drained);
  struct WriteAction {
    const char* data = nullptr;
    size_t size = 0;
    std::string joined;  // the buffers copied together, when `data` is null
    int operator()(SSL* ssl, size_t& n) { return WriteRecords(ssl, data ? data : joined.data(), size, n); }
    bool empty() const { return size == 0; }
  };
  // One record per call, each but the last sent with MSG_MORE, so the kernel
  // packs a large write's records into full segments instead of one segment
  // (and one wake-up of the peer) per record. After a record that has to
  // wait, the records already out count as a short write.
  static int WriteRecords(SSL* ssl, const char* data, size_t size, size_t& n);
  struct HandshakeAction {
    int operator()(SSL* ssl, size_t& n) {
      n = 0;
      return SSL_do_handshake(ssl);
    }
    bool empty() const { return false; }
  };
  struct ShutdownAction {
    int operator()(SSL* ssl, size_t& n) {
      n = 0;
      int r = SSL_shutdown(ssl);
      if (r == 0) r = SSL_shutdown(ssl);  // ours is out: now the peer's
      return r;
    }
    bool empty() const { return false; }
  };

  // The thread's error queue emptied before a call, as SSL_get_error needs.
  // A clear walks every slot of the queue, two frees each, and before
  // nearly every call the queue is empty already: it is looked at first.
  static void ClearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }
  // One OpenSSL call: kNone with the outcome in ec/n, or what to wait for.
  Want Perform(int r, size_t done, boost::system::error_code& ec, size_t& n);

  template <class Action, bool kWithSize>
  struct Op {
    TlsStream* s;
    Action action;
    enum { kStart, kWaiting, kPosted } state = kStart;
    boost::system::error_code ec{};
    size_t n = 0;

    bool ReadsDrainedSocket(bool first) const {
      if constexpr (std::is_same_v<Action, ReadAction>)
        return first && s->drained_ && t_read_completing == s;
      else
        return false;
    }

    template <class Self>
    void Complete(Self& self, boost::system::error_code e, size_t count) {
      if constexpr (kWithSize)
        self.complete(e, count);
      else
        self.complete(e);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_ec = {}) {
      if (state == kPosted) return Complete(self, ec, n);
      if (state == kWaiting && wait_ec) return Complete(self, wait_ec, 0);
      bool first = state == kStart;
      Want want = Want::kNone;
      if (action.empty()) {
        ec = {};
        n = 0;
      } else if (!s->sock_.is_open() || !s->ssl_) {
        // The descriptor number may already belong to another connection.
        ec = asio::error::bad_descriptor;
        n = 0;
      } else if (ReadsDrainedSocket(first)) {
        // The last read emptied the socket: another now would only find it
        // empty, a system call for nothing. Bytes that come after that read
        // are still to be announced, and the wait starts before the loop
        // looks at the kernel's events again.
        want = Want::kRead;
      } else {
        ClearErrors();
        errno = 0;
        size_t done = 0;
        int r = action(s->ssl_, done);
        want = s->Perform(r, done, ec, n);
      }
      if (want == Want::kNone) {
        if (!first) {
          if constexpr (std::is_same_v<Action, ReadAction>) {
            // A read started by the handler, in this call, still knows the
            // socket as this read left it: the loop has not polled since.
            TlsStream* outer = t_read_completing;
            t_read_completing = s;
            Complete(self, ec, n);
            t_read_completing = outer;
            return;
          }
          return Complete(self, ec, n);
        }
        // Never complete inside the initiating call.
        state = kPosted;
        auto ex = s->sock_.get_executor();
        return asio::post(ex, std::move(self));
      }
      state = kWaiting;
      if (want == Want::kLookup) return s->LoadCertificate(std::move(self));
      if (want == Want::kRead) return ReadableWait<std::decay_t<Self>>::Start(s->sock_, std::move(self));
      s->sock_.async_wait(next_layer_type::wait_write, std::move(self));
    }
  };

  // The wait for bytes after OpenSSL's read found the socket empty.
  template <class Self>
  class ReadableWait final : public QueuedRead {
   public:
    static void Start(next_layer_type& sock, Self&& self) {
      QueuedRead::Start(sock, new ReadableWait(std::move(self)));
    }

   private:
    explicit ReadableWait(Self&& self) : QueuedRead(&Perform, &Complete), self_(std::move(self)) {}
    // Readable (or failed, or closed): the composed operation reads again.
    static status Perform(reactor_op* base) { return static_cast<ReadableWait*>(base)->starting() ? not_done : done; }
    static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, size_t) {
      auto* op = static_cast<ReadableWait*>(base);
      Self self = std::move(op->self_);
      boost::system::error_code ec = op->ec_;
      delete op;
      // No owner: the loop is going away and destroys what it still holds.
      if (owner) self(ec);
    }
    Self self_;
  };

  // The handshake waits for its certificate to be loaded elsewhere, then
  // resumes on this loop.
  template <class Self>
  void LoadCertificate(Self&& self) {
    SSL_set_ex_data(ssl_, TlsLoadedIndex(), this);
    const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    auto held = std::make_shared<std::decay_t<Self>>(std::move(self));
    auto ex = sock_.get_executor();
    ctx_->load_certificate(sni ? sni : "",
                           [held, ex] { asio::post(ex, [held] { (*held)(boost::system::error_code{}); }); });
  }

  template <class Action, class Handler>
  auto Start(Action action, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code, size_t)>(
        Op<Action, true>{this, std::move(action)}, handler, sock_);
  }

  // Handshake and shutdown handlers take the error alone.
  template <class Action, class Handler>
  auto StartNoSize(Action action, Handler&& handler) {
    return asio::async_compose<Handler, void(boost::system::error_code)>(Op<Action, false>{this, std::move(action)},
                                                                         handler, sock_);
  }

  next_layer_type sock_;
  TlsContext::Impl* ctx_;
  SSL* ssl_ = nullptr;
  // The last read left the socket empty and OpenSSL with nothing buffered.
  // Worth knowing only until the loop polls the kernel again: an event
  // for this socket that the loop takes while no read waits would be
  // lost to a wait started later. So it counts only for a read started
  // inside the completion of the read that learnt it.
  bool drained_ = false;
  static inline thread_local TlsStream* t_read_completing = nullptr;
};

// Websocket sessions over the stream close it as they would an Asio one.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  stream.async_shutdown([&stream, role, h = std::forward<Handler>(handler)](const boost::system::error_code&) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace tolvu::http
