#include "http/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"
#include "http/engine_internal.hpp"
#include "http/event_loops.hpp"
#include "http/socket_address.hpp"

namespace tolvu::http {

std::atomic<int64_t>& BufferedResponseBytes() {
  static std::atomic<int64_t> bytes{0};
  return bytes;
}

void ServerCore::ErrorLog(std::string_view line) const {
  if (options.error_log)
    options.error_log(line);
  else
    HttpErrorLogWriter{}.Write(line);
}

bool ServerCore::CallHandler(ResponseWriter& w, IncomingRequest& req, std::string_view proto) const {
  try {
    options.handler(w, req);
    return false;
  } catch (const std::exception& e) {
    ErrorLog(fmt::format("{}: panic serving {}: {}", proto, req.remote_addr, e.what()));
  } catch (...) {
    ErrorLog(fmt::format("{}: panic serving {}: unknown exception", proto, req.remote_addr));
  }
  return true;
}

AsyncRest ServerCore::StartAsyncHandler(AsyncResponseWriter& w, IncomingRequest& req, std::string_view proto,
                                        bool& failed) const {
  failed = false;
  try {
    // A coroutine handler does not run until awaited: its whole work is the rest.
    if (!options.async_start) return options.async_handler(w, req);
    return options.async_start(w, req);
  } catch (const std::exception& e) {
    ErrorLog(fmt::format("{}: panic serving {}: {}", proto, req.remote_addr, e.what()));
  } catch (...) {
    ErrorLog(fmt::format("{}: panic serving {}: unknown exception", proto, req.remote_addr));
  }
  failed = true;
  return std::nullopt;
}

asio::awaitable<bool> ServerCore::AwaitAsyncRest(asio::awaitable<void> rest, IncomingRequest& req,
                                                 std::string_view proto) const {
  std::exception_ptr thrown;
  try {
    co_await std::move(rest);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return AsyncRestFailed(thrown, req, proto);
}

bool ServerCore::AsyncRestFailed(const std::exception_ptr& thrown, const IncomingRequest& req,
                                 std::string_view proto) const {
  if (!thrown) return false;
  std::string what;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  ErrorLog(fmt::format("{}: panic serving {}: {}", proto, req.remote_addr, what));
  return true;
}

void ServerCore::Register(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(mu);
  if (s->registry_hook.is_linked()) return;
  s->registered = s;
  sessions.push_back(*s);
}

void ServerCore::Unregister(const std::shared_ptr<SessionBase>& s) {
  std::shared_ptr<SessionBase> dropped;  // let go outside the lock
  {
    std::lock_guard lock(mu);
    s->registry_hook.unlink();
    dropped = std::move(s->registered);
  }
  cv.notify_all();
}

void ServerCore::MoveToHijacked(const std::shared_ptr<SessionBase>& s) {
  {
    std::lock_guard lock(mu);
    s->registry_hook.unlink();
    s->registered = s;
    hijacked.push_back(*s);
  }
  cv.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> ServerCore::LiveSessions(bool with_hijacked) const {
  std::vector<std::shared_ptr<SessionBase>> out;
  for (auto& s : sessions) out.push_back(s.registered);
  if (with_hijacked)
    for (auto& s : hijacked) out.push_back(s.registered);
  return out;
}

size_t SpreadCount::Slot() {
  static std::atomic<size_t> next{0};
  thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void ServerCore::ExchangeStarted() { busy_exchanges.Add(); }

void ServerCore::ExchangeDone() {
  busy_exchanges.Sub(SpreadCount::Slot());
  NotifyIfClosing();
}

void ServerCore::RunHandler(size_t io, std::function<void()> fn) {
  // Counted down on the submitting thread's slot, from the worker.
  size_t slot = running_handlers.Add();
  auto self = shared_from_this();
  bool ok = workers[io % workers.size()]->Submit([self, slot, fn = std::move(fn)] {
    fn();
    self->running_handlers.Sub(slot);
    self->NotifyIfClosing();
  });
  if (!ok) {
    running_handlers.Sub(slot);
    NotifyIfClosing();
  }
}

void ServerCore::RunHandlers(size_t io, std::vector<std::function<void()>>& fns) {
  size_t n = fns.size();
  if (n == 0) return;
  size_t slot = running_handlers.Add(n);
  auto self = shared_from_this();
  for (auto& fn : fns) {
    fn = [self, slot, f = std::move(fn)] {
      f();
      self->running_handlers.Sub(slot);
      self->NotifyIfClosing();
    };
  }
  if (!workers[io % workers.size()]->SubmitBatch(fns)) {
    fns.clear();
    running_handlers.Sub(slot, n);
    NotifyIfClosing();
  }
}

std::string IoErrorText(const boost::system::error_code& ec) {
  namespace err = asio::error;
  if (ec == err::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec == err::connection_reset) return "read: connection reset by peer";
  if (ec == err::operation_aborted || ec == err::timed_out) return "i/o timeout";
  if (ec == err::broken_pipe) return "write: broken pipe";
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    switch (reason) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "tls: client offered only unsupported versions";
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
        return "client sent an HTTP request to an HTTPS server";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_UNKNOWN_PROTOCOL:
        return "tls: first record does not look like a TLS handshake";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        return "remote error: tls: bad certificate";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return "remote error: tls: unknown certificate authority";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "tls: failed to verify certificate: " + ec.message();
      default:
        break;
    }
  }
  return ec.message();
}

namespace {

size_t DefaultIoThreads() { return std::min<size_t>(UsableCpus(), 4); }

// The TLS handshake, bounded by the read limit, before a protocol session takes the stream.
class HandshakeSession : public SessionBase, public std::enable_shared_from_this<HandshakeSession> {
 public:
  HandshakeSession(std::shared_ptr<ServerCore> core, std::unique_ptr<TlsStream> stream, ConnInfo info)
      : core_(std::move(core)), stream_(std::move(stream)), timer_(stream_->get_executor()), info_(std::move(info)) {}

  void Run() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(core_->options.read_timeout));
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      self->timed_out_ = true;
      self->CloseSocket();
    });
    stream_->async_handshake(asio::ssl::stream_base::server,
                             [self](const boost::system::error_code& ec) { self->OnHandshake(ec); });
  }

  void GracefulClose() override { ForceClose(); }
  void ForceClose() override {
    asio::post(stream_->get_executor(), [self = shared_from_this()] {
      if (self->done_) return;
      self->aborted_ = true;
      self->CloseSocket();
    });
  }

 private:
  void CloseSocket() {
    boost::system::error_code ignored;
    stream_->next_layer().close(ignored);
  }

  void OnHandshake(const boost::system::error_code& ec) {
    done_ = true;
    timer_.cancel();
    auto self = shared_from_this();
    if (ec) {
      core_->Unregister(self);
      if (aborted_) return;
      std::string why = timed_out_ ? "i/o timeout" : IoErrorText(ec);
      core_->ErrorLog(fmt::format("http: TLS handshake error from {}: {}", info_.remote_addr, why));
      return;
    }
    SSL* ssl = stream_->native_handle();
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    std::string alpn;
    if (proto) alpn.assign(reinterpret_cast<const char*>(proto), proto_len);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    info_.SetTlsNames(sni ? sni : "", std::move(alpn));
    // A stopping server still serves a connection it accepted (the drain asks
    // the new session to finish); only once it cuts what is left does it drop one.
    if (core_->cutting.load()) {
      core_->Unregister(self);
      return;
    }
    if (info_.Alpn() == "h2")
      StartHttp2(core_, std::move(stream_), std::move(info_));
    else
      StartHttp1(core_, std::move(stream_), std::move(info_));
    // Only now: a draining server must never see the connection gone while it
    // passes from the handshake to its protocol session.
    core_->Unregister(self);
  }

  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<TlsStream> stream_;
  asio::steady_timer timer_;
  ConnInfo info_;
  bool done_ = false;
  bool timed_out_ = false;
  bool aborted_ = false;
};

// A plain connection of a server that speaks HTTP/2 by prior knowledge: the
// first bytes are looked at (not read) until they either are the HTTP/2
// client preface or cannot become it, then the protocol session reads them.
class PrefaceSession : public SessionBase, public std::enable_shared_from_this<PrefaceSession> {
 public:
  PrefaceSession(std::shared_ptr<ServerCore> core, std::unique_ptr<Socket> sock, ConnInfo info)
      : core_(std::move(core)), sock_(std::move(sock)), timer_(sock_->get_executor()), info_(std::move(info)) {}

  void Run() {
    auto self = shared_from_this();
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(core_->options.read_timeout));
    timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      self->Finish();
    });
    Wait();
  }

  void GracefulClose() override { ForceClose(); }
  void ForceClose() override {
    asio::post(sock_->get_executor(), [self = shared_from_this()] {
      if (self->done_) return;
      self->Finish();
    });
  }

 private:
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

  void Wait() {
    sock_->async_wait(asio::socket_base::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) { self->OnReadable(ec); });
  }

  void OnReadable(const boost::system::error_code& ec) {
    if (done_) return;
    if (ec) return Finish();
    char buf[kPreface.size()];
    ssize_t n = ::recv(sock_->native_handle(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait();
    if (n <= 0) return Finish();  // closed before a byte, or failed
    auto got = std::string_view(buf, static_cast<size_t>(n));
    if (!kPreface.starts_with(got)) return Start(false);
    if (got.size() == kPreface.size()) return Start(true);
    // A preface cut by the network: the rest follows shortly. The bytes stay
    // queued, so a readiness wait would return at once: look again a little
    // later, unless the client already stopped sending (then it never comes).
    pollfd p{sock_->native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return Finish();
    retry_ms_ = std::min(retry_ms_ * 2, 200);
    retry_ = std::make_unique<asio::steady_timer>(sock_->get_executor(), std::chrono::milliseconds(retry_ms_));
    retry_->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (e || self->done_) return;
      self->OnReadable({});
    });
  }

  void Start(bool http2) {
    done_ = true;
    timer_.cancel();
    auto self = shared_from_this();
    if (core_->cutting.load()) {
      core_->Unregister(self);
      return;
    }
    if (http2)
      StartHttp2(core_, std::move(sock_), std::move(info_));
    else
      StartHttp1(core_, std::move(sock_), std::move(info_));
    core_->Unregister(self);
  }

  void Finish() {
    done_ = true;
    timer_.cancel();
    if (retry_) retry_->cancel();
    boost::system::error_code ignored;
    sock_->close(ignored);
    core_->Unregister(shared_from_this());
  }

  std::shared_ptr<ServerCore> core_;
  std::unique_ptr<Socket> sock_;
  asio::steady_timer timer_;
  std::unique_ptr<asio::steady_timer> retry_;
  ConnInfo info_;
  int retry_ms_ = 1;
  bool done_ = false;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::shared_ptr<ServerCore> core = std::make_shared<ServerCore>();
  // Loops of this server's own (none when it serves on shared EventLoops).
  std::vector<std::unique_ptr<asio::io_context>> own_ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  struct Acceptor {
    std::unique_ptr<asio::basic_socket_acceptor<asio::generic::stream_protocol>> acceptor;
    std::string address;
    std::shared_ptr<const std::string> shared_address;  // the same, for its connections
    bool is_unix = false;
    asio::generic::stream_protocol protocol{AF_INET, IPPROTO_TCP};
    bool closed = false;  // on the acceptor's I/O thread
    size_t io = 0;        // the loop it accepts on
    int backoff_ms = 0;
    std::unique_ptr<asio::steady_timer> retry;
  };
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  mutable std::mutex mu;
  std::mutex exit_mu;
  std::condition_variable exit_cv;
  size_t exited = 0;
  bool started = false;
  bool stopped = false;
  // Accepted sockets on their way to OnAccepted; Shutdown waits for them.
  std::atomic<size_t> pending_accepts{0};

  void Accept(Acceptor* a);
  void CloseAcceptors();
  // A start that failed: closes the acceptors it made, each on its own loop.
  Status DropAcceptors(bool shared, Status why);
  void OnAccepted(Acceptor* a, ConnInfo info, Socket sock);
  // The loop with the fewest live connections; `own` on a tie.
  size_t LeastLoaded(size_t own) const;
};

size_t HttpServer::Impl::LeastLoaded(size_t own) const {
  size_t best = own;
  size_t fewest = core->connections[own]->load(std::memory_order_relaxed);
  for (size_t i = 0; i < core->connections.size() && fewest > 0; ++i) {
    size_t n = core->connections[i]->load(std::memory_order_relaxed);
    if (n < fewest) {
      best = i;
      fewest = n;
    }
  }
  return best;
}

void HttpServer::Impl::Accept(Acceptor* a) {
  size_t io = a->io;
  a->acceptor->async_accept(*core->ios[io], [this, a, io](const boost::system::error_code& ec, Socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (a->closed || core->closing.load()) return;
      // Out of descriptors and the like: back off, then try again.
      a->backoff_ms = a->backoff_ms == 0 ? 5 : std::min(a->backoff_ms * 2, 1000);
      core->ErrorLog(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), a->backoff_ms));
      a->retry->expires_after(std::chrono::milliseconds(a->backoff_ms));
      a->retry->async_wait([this, a](const boost::system::error_code& tec) {
        if (!tec && !core->closing.load()) Accept(a);
      });
      return;
    }
    a->backoff_ms = 0;
    // Every loop accepts from the one listening socket, and the kernel wakes
    // whichever it likes, often one loop for a whole burst: the connection is
    // served where the fewest are, once, before its first byte is read.
    ConnInfo info;
    info.io = static_cast<uint32_t>(LeastLoaded(io));
    UniqueFd handed;
    if (info.io != io) {
      boost::system::error_code mec;
      handed.reset(sock.release(mec));
      if (mec) {
        core->ErrorLog(fmt::format("http: Accept error: {}", mec.message()));
        if (!a->closed) Accept(a);
        return;
      }
    }
    info.share = LoopShare(*core->connections[info.io]);
    // Served even when the server began to stop meanwhile: the kernel has
    // already answered this client, and dropping it would reset it.
    pending_accepts.fetch_add(1, std::memory_order_relaxed);
    auto info_box = std::make_shared<ConnInfo>(std::move(info));
    if (handed) {
      // The other loop adopts the descriptor itself: only a loop's own
      // thread touches its sockets.
      auto& target = *core->ios[info_box->io];
      asio::post(target,
                 [this, a, &target, info = std::move(info_box), fd = std::make_shared<UniqueFd>(std::move(handed))] {
                   Socket s(target);
                   boost::system::error_code aec;
                   s.assign(a->protocol, fd->get(), aec);
                   if (aec) {
                     core->ErrorLog(fmt::format("http: Accept error: {}", aec.message()));
                   } else {
                     fd->release();
                     OnAccepted(a, std::move(*info), std::move(s));
                   }
                   pending_accepts.fetch_sub(1, std::memory_order_acq_rel);
                 });
      if (!a->closed) Accept(a);
      return;
    }
    auto ex = sock.get_executor();
    asio::post(ex, [this, a, info = std::move(info_box), s = std::make_shared<Socket>(std::move(sock))]() mutable {
      OnAccepted(a, std::move(*info), std::move(*s));
      pending_accepts.fetch_sub(1, std::memory_order_acq_rel);
    });
    if (!a->closed) Accept(a);
  });
}

Status HttpServer::Impl::DropAcceptors(bool shared, Status why) {
  for (auto& a : acceptors) {
    auto drop = [&] { a->acceptor.reset(); };
    if (shared)
      CallOnLoop(*core->ios[a->io], drop);
    else
      drop();
  }
  acceptors.clear();
  return why;
}

void HttpServer::Impl::CloseAcceptors() {
  Waiter<bool> closed;
  std::atomic<size_t> left = acceptors.size();
  for (auto& a : acceptors) {
    asio::post(a->acceptor->get_executor(), [&, raw = a.get()] {
      raw->closed = true;
      boost::system::error_code ec;
      raw->acceptor->close(ec);
      raw->retry->cancel();
      if (--left == 0) closed.Set(true);
    });
  }
  if (!acceptors.empty()) closed.Take();
  // An accept that completed before the close may still be queued behind it:
  // one more turn of every acceptor's thread runs those handlers.
  Waiter<bool> flushed;
  left = acceptors.size();
  for (auto& a : acceptors) {
    asio::post(a->acceptor->get_executor(), [&] {
      if (--left == 0) flushed.Set(true);
    });
  }
  if (!acceptors.empty()) flushed.Take();
  while (pending_accepts.load(std::memory_order_acquire) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::Impl::OnAccepted(Acceptor* a, ConnInfo info, Socket sock) {
  boost::system::error_code ec;
  info.local_addr = a->shared_address;
  if (a->is_unix) {
    info.remote_addr = "@";
  } else {
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto ep = sock.remote_endpoint(ec);
    if (ec) return;  // peer already gone
    info.remote_addr = FormatSockaddr(ep.data(), static_cast<socklen_t>(ep.size()), true);
  }
  auto c = core;
  if (!c->options.tls) {
    if (c->options.http2_prior_knowledge) {
      auto ps = std::make_shared<PrefaceSession>(c, std::make_unique<Socket>(std::move(sock)), std::move(info));
      c->Register(ps);
      ps->Run();
      return;
    }
    StartHttp1(c, std::make_unique<Socket>(std::move(sock)), std::move(info));
    return;
  }
  info.tls = true;
  auto hs = std::make_shared<HandshakeSession>(c, std::make_unique<TlsStream>(std::move(sock), c->options.tls->impl()),
                                               std::move(info));
  c->Register(hs);
  hs->Run();
}

HttpServer::HttpServer(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->core->options = std::move(options);
}

HttpServer::~HttpServer() { (void)Shutdown(Duration::zero()); }

Status HttpServer::Start(std::vector<Listener> listeners) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started) return Fail("http server already started");
  auto& core = *impl_->core;
  if (!core.options.handler && !core.async()) return Fail("http server: no handler");
  if (listeners.empty()) return Fail("http server: no listener");
  const bool shared = static_cast<bool>(core.options.loops);
  size_t n = shared                    ? core.options.loops->size()
             : core.options.io_threads ? core.options.io_threads
                                       : DefaultIoThreads();
  size_t hw = UsableCpus();
  // Polling workers only pay off on cores the I/O threads leave free; where
  // they share the same few cores they slow those threads down.
  bool spin = hw >= 2 * n;
  if (!core.async())
    for (size_t i = 0; i < n; ++i)
      core.workers.push_back(std::make_unique<WorkerPool>(std::max<size_t>(1, core.options.max_workers / n),
                                                          std::max<size_t>(2, hw / n), spin));
  for (size_t i = 0; i < n; ++i) {
    if (shared) {
      core.ios.push_back(&core.options.loops->loop(i));
    } else {
      impl_->own_ios.push_back(NewLoop());
      core.ios.push_back(impl_->own_ios.back().get());
      impl_->guards.push_back(asio::make_work_guard(*core.ios.back()));
    }
  }
  if (shared) {
    for (size_t i = 0; i < n; ++i) core.connections.push_back(&core.options.loops->connections(i));
  } else {
    core.own_connections = std::make_unique<std::atomic<size_t>[]>(n);
    for (size_t i = 0; i < n; ++i) core.connections.push_back(&core.own_connections[i]);
  }
  // Every loop accepts on every listener (each through a duplicate of the
  // listening socket), and hands what it accepted to the least busy loop.
  for (size_t i = 0; i < listeners.size(); ++i) {
    auto& l = listeners[i];
    if (!l.valid()) return impl_->DropAcceptors(shared, Fail("http server: invalid listener"));
    int family = l.is_unix() ? AF_UNIX : 0;
    if (!l.is_unix()) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
      family = ss.ss_family;
    }
    for (size_t k = 0; k < n; ++k) {
      bool last = k + 1 == n;
      int fd = last ? l.fd() : ::fcntl(l.fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return impl_->DropAcceptors(shared, Failf("http server: duplicate listener: {}", ErrnoText(errno)));
      auto a = std::make_unique<Impl::Acceptor>();
      auto& io = *core.ios[k];
      a->address = l.address();
      a->shared_address = std::make_shared<const std::string>(a->address);
      a->is_unix = l.is_unix();
      a->io = k;
      a->protocol = asio::generic::stream_protocol(family, l.is_unix() ? 0 : IPPROTO_TCP);
      a->retry = std::make_unique<asio::steady_timer>(io);
      a->acceptor = std::make_unique<asio::basic_socket_acceptor<asio::generic::stream_protocol>>(io);
      boost::system::error_code ec;
      // Shared loops already run: a socket joins a loop's reactor on that loop's thread.
      auto adopt = [&] { a->acceptor->assign(a->protocol, fd, ec); };
      if (shared)
        CallOnLoop(io, adopt);
      else
        adopt();
      if (ec) {
        if (!last) ::close(fd);
        return impl_->DropAcceptors(shared, Failf("http server: {}", ec.message()));
      }
      if (last) l.Release();
      impl_->acceptors.push_back(std::move(a));
    }
  }
  impl_->started = true;
  for (auto& a : impl_->acceptors) {
    auto* raw = a.get();
    asio::post(raw->acceptor->get_executor(), [impl = impl_.get(), raw] { impl->Accept(raw); });
  }
  for (size_t i = 0; i < impl_->own_ios.size(); ++i) {
    impl_->threads.emplace_back([impl = impl_.get(), io = impl_->own_ios[i].get()] {
      for (;;) {
        try {
          io->run();
          break;
        } catch (const std::exception& e) {
          LogError("HTTP Server: unexpected error on I/O thread: {}", e.what());
        }
      }
      std::lock_guard l(impl->exit_mu);
      ++impl->exited;
      impl->exit_cv.notify_all();
    });
  }
  return Ok();
}

Status HttpServer::Shutdown(Duration deadline) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return Ok();
  impl_->stopped = true;
  auto core = impl_->core;

  // Stop accepting; what was accepted is registered before anything is asked to finish.
  impl_->CloseAcceptors();
  core->closing = true;

  auto now = Clock::now();
  auto end = now + std::chrono::duration_cast<Clock::duration>(deadline);
  auto grace_end = now + std::chrono::duration_cast<Clock::duration>(std::min(deadline, core->options.drain_grace));
  auto idle = [&] { return core->sessions.empty() && core->busy_exchanges.Load() == 0; };
  {
    std::unique_lock l(core->mu);
    core->cv.wait_until(l, grace_end, idle);
  }
  // Then each connection is asked to finish, also those a handshake turns into a
  // protocol session meanwhile; until all are gone or the deadline passes.
  std::set<std::weak_ptr<SessionBase>, std::owner_less<>> told;
  bool drained = false;
  std::vector<std::shared_ptr<SessionBase>> sessions;
  for (;;) {
    sessions.clear();
    {
      std::unique_lock l(core->mu);
      drained = idle();
      if (drained || Clock::now() >= end) break;
      for (auto& s : core->LiveSessions(false))
        if (told.insert(s).second) sessions.push_back(std::move(s));
    }
    for (auto& s : sessions) s->GracefulClose();
    sessions.clear();
    std::unique_lock l(core->mu);
    core->cv.wait_until(l, std::min(end, Clock::now() + std::chrono::milliseconds(50)), idle);
  }
  {
    std::unique_lock l(core->mu);
    sessions = core->LiveSessions(true);
  }
  core->cutting = true;
  // Cut what is left (hijacked connections included), then wait for the
  // handlers: their I/O now fails fast.
  for (auto& s : sessions) s->ForceClose();
  {
    std::unique_lock l(core->mu);
    core->cv.wait(l, [&] { return core->running_handlers.Load() == 0; });
    core->cv.wait_for(l, std::chrono::seconds(5), [&] { return core->sessions.empty(); });
    sessions = core->LiveSessions(true);
  }
  for (auto& s : sessions) s->ForceClose();
  // Acceptors go on their own threads; then no new work can be posted, and
  // each I/O thread ends once what is queued has run.
  {
    Waiter<bool> closed;
    std::atomic<size_t> left = impl_->acceptors.size();
    for (auto& a : impl_->acceptors) {
      asio::post(a->acceptor->get_executor(), [&, raw = a.get()] {
        raw->acceptor.reset();
        raw->retry.reset();
        if (--left == 0) closed.Set(true);
      });
    }
    if (!impl_->acceptors.empty()) closed.Take();
  }
  if (!impl_->own_ios.empty()) {
    std::unique_lock l(core->post_mu);
    core->io_stopped = true;  // shared loops run on: what is posted there still runs
  }
  impl_->guards.clear();
  {
    std::unique_lock l(impl_->exit_mu);
    if (!impl_->exit_cv.wait_for(l, std::chrono::seconds(5), [&] { return impl_->exited == impl_->threads.size(); }))
      for (auto& io : impl_->own_ios) io->stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  for (auto& w : core->workers) w->Stop();
  impl_->acceptors.clear();
  if (!drained) return Fail(Error("shutdown deadline exceeded", ErrorKind::kDeadlineExceeded));
  return Ok();
}

std::vector<std::string> HttpServer::Addresses() const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (auto& a : impl_->acceptors) out.push_back(a->address);
  return out;
}

std::vector<size_t> HttpServer::ConnectionsPerLoop() const {
  std::lock_guard lock(impl_->mu);
  std::vector<size_t> out;
  for (auto* c : impl_->core->connections) out.push_back(c->load(std::memory_order_relaxed));
  return out;
}

size_t HttpServer::ActiveConnections() const {
  std::lock_guard lock(impl_->core->mu);
  return impl_->core->sessions.size();  // a walk: for tests and status pages, not per request
}

bool HttpServer::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started && !impl_->stopped;
}

void CleanForReuse(IncomingRequest& r) {
  static_assert(sizeof(IncomingRequest) == 8 * sizeof(std::string) + 3 * sizeof(std::shared_ptr<void>) + 16,
                "a member added to IncomingRequest is to be cleaned here too");
  r.method.clear();
  r.target.clear();
  AssignInPlace(r.proto, "HTTP/1.1");
  r.host.clear();
  r.headers->Recycle();
  r.remote_addr.clear();
  r.local_addr.clear();
  r.tls = false;
  r.tls_server_name.clear();
  r.alpn.clear();
  r.content_length = -1;
  r.body.reset();
  r.async_body.reset();
}

}  // namespace tolvu::http
