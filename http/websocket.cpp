#include "http/websocket.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>

#include "foundation/strings.hpp"
#include "http/engine_internal.hpp"

namespace tolvu::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// The backend side of an upgraded pair; lives on the client connection's loop.
class UpgradeBackend {
 public:
  explicit UpgradeBackend(asio::any_io_executor ex) : sock(std::move(ex)) {}
  ~UpgradeBackend() { Close(); }
  void Close() {
    error_code ignored;
    sock.shutdown(asio::socket_base::shutdown_both, ignored);
    sock.close(ignored);
  }

  tcp::socket sock;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string leftover;  // read past the backend's answer head
};

namespace {

namespace bhttp = beast::http;
namespace bws = beast::websocket;

constexpr size_t kPumpBuffer = 32 * 1024;

auto Tuple() { return asio::experimental::as_tuple(asio::use_awaitable); }

bool HasToken(std::string_view list, std::string_view token) {
  std::string l = AsciiLower(list);
  std::string_view rest = l;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part == token) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

asio::ssl::context& ClientContext(bool verify) {
  static asio::ssl::context* verifying = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  static asio::ssl::context* trusting = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_verify_mode(asio::ssl::verify_none);
    return c;
  }();
  return verify ? *verifying : *trusting;
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);  // only whether it parses
  return !ec;
}

struct DialState {
  bool timed_out = false;
  bool done = false;
};

template <class S>
asio::awaitable<error_code> WriteAll(S& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), Tuple());
  (void)n;
  co_return ec;
}

template <class S>
asio::awaitable<error_code> ReadHead(S& s, beast::flat_buffer& buf, bhttp::response_parser<bhttp::empty_body>& p) {
  auto [ec, n] = co_await bhttp::async_read_header(s, buf, p, Tuple());
  (void)n;
  co_return ec;
}

asio::awaitable<Result<UpgradeAnswer>> DialOnLoop(asio::any_io_executor ex, UpgradeDial d) {
  auto b = std::make_shared<UpgradeBackend>(ex);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto state = std::make_shared<DialState>();
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(d.timeout));
  timer.async_wait([b, resolver, state](const error_code& ec) {
    if (ec || state->done) return;
    state->timed_out = true;
    resolver->cancel();
    b->Close();
  });
  auto why = [&](const error_code& ec) { return state->timed_out ? std::string("i/o timeout") : IoErrorText(ec); };
  auto finish = [&](Result<UpgradeAnswer> r) {
    state->done = true;
    timer.cancel();
    return r;
  };
  std::string addr = d.host.find(':') != std::string::npos ? "[" + d.host + "]:" + std::to_string(d.port)
                                                           : d.host + ":" + std::to_string(d.port);

  auto [rec, results] = co_await resolver->async_resolve(d.host, std::to_string(d.port), Tuple());
  if (rec || state->timed_out) {
    co_return finish(Fail(fmt::format("failed to connect to backend: dial tcp: lookup {}: {}", d.host, why(rec))));
  }
  auto [cec, ep] = co_await asio::async_connect(b->sock, results, Tuple());
  (void)ep;
  if (cec || state->timed_out) {
    co_return finish(Fail(fmt::format("failed to connect to backend: dial tcp {}: {}", addr, why(cec))));
  }
  error_code ignored;
  b->sock.set_option(tcp::no_delay(true), ignored);
  if (d.tls) {
    b->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(b->sock, ClientContext(d.verify));
    SSL* ssl = b->tls->native_handle();
    bool ip = IsIpLiteral(d.host);
    if (!ip) SSL_set_tlsext_host_name(ssl, d.host.c_str());
    if (d.verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(param, d.host.c_str());
      else
        X509_VERIFY_PARAM_set1_host(param, d.host.c_str(), 0);
    }
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
    auto [hec] = co_await b->tls->async_handshake(asio::ssl::stream_base::client, Tuple());
    if (hec || state->timed_out) {
      co_return finish(Fail(fmt::format("failed to connect to backend: {}", why(hec))));
    }
  }
  error_code wec = b->tls ? co_await WriteAll(*b->tls, d.request) : co_await WriteAll(b->sock, d.request);
  if (wec || state->timed_out) {
    co_return finish(Fail(fmt::format("failed to write websocket handshake: {}", why(wec))));
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(d.max_header_bytes));
  error_code hec = b->tls ? co_await ReadHead(*b->tls, buf, parser) : co_await ReadHead(b->sock, buf, parser);
  if (hec || state->timed_out) {
    std::string text = hec == bhttp::error::header_limit ? std::string("header too long") : why(hec);
    if (hec == bhttp::error::end_of_stream || hec == bhttp::error::partial_message) text = "unexpected EOF";
    co_return finish(Fail(fmt::format("failed to read websocket response: {}", text)));
  }
  UpgradeAnswer ans;
  ans.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get())
    ans.headers.AddUnsorted(std::string_view(f.name_string().data(), f.name_string().size()),
                            std::string(f.value().data(), f.value().size()));
  ans.headers.Seal();
  auto rest = buf.data();
  b->leftover.assign(static_cast<const char*>(rest.data()), rest.size());
  ans.backend = std::move(b);
  co_return finish(std::move(ans));
}

// One upgraded pair: the first side to end closes both. A TLS client gets
// its close_notify once both pumps have stopped (a TLS stream takes no
// shutdown while a read of it is pending), so it can tell an end from a cut.
struct SplicedPair : std::enable_shared_from_this<SplicedPair> {
  std::shared_ptr<LoopConnection> client;
  std::shared_ptr<UpgradeBackend> backend;
  bool closed = false;
  int running = 0;
  void Close() {
    if (closed) return;
    closed = true;
    backend->Close();
    error_code ignored;
    if (client->tls)
      client->tls->next_layer().cancel(ignored);
    else
      client->plain->cancel(ignored);
  }
  // A pump has ended.
  void Done() {
    Close();
    if (--running > 0) return;
    if (!client->tls) return client->Close();
    auto self = shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(client->executor, std::chrono::seconds(1));
    timer->async_wait([self](const error_code& ec) {
      if (!ec) self->client->Close();
    });
    client->tls->async_shutdown([self, timer](const error_code&) {
      timer->cancel();
      self->client->Close();
    });
  }
};

// Reads only after the last piece went out: a side that stops taking bytes
// stops the other side's reading, so the pair holds one buffer each way.
template <class From, class To>
asio::awaitable<void> Pump(std::shared_ptr<SplicedPair> pair, From& from, To& to, std::string first) {
  if (!first.empty()) {
    if (error_code ec = co_await WriteAll(to, first); ec) {
      pair->Done();
      co_return;
    }
    first = {};
  }
  auto buf = std::make_unique<char[]>(kPumpBuffer);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kPumpBuffer), Tuple());
    if (n > 0) {
      if (error_code wec = co_await WriteAll(to, std::string_view(buf.get(), n)); wec) break;
    }
    if (rec || pair->closed) break;
  }
  pair->Done();
}

template <class C, class B>
void StartPumps(const std::shared_ptr<SplicedPair>& pair, C& client, B& backend) {
  auto ex = pair->client->executor;
  std::string early = std::move(pair->client->leftover);
  pair->running = 2;
  asio::co_spawn(ex, Pump(pair, client, backend, std::move(early)), [](std::exception_ptr) {});
  asio::co_spawn(ex, Pump(pair, backend, client, std::string()), [](std::exception_ptr) {});
}

template <class C>
void StartPumpsFor(const std::shared_ptr<SplicedPair>& pair, C& client) {
  if (pair->backend->tls)
    StartPumps(pair, client, *pair->backend->tls);
  else
    StartPumps(pair, client, pair->backend->sock);
}

asio::awaitable<Status> HeadThenPump(std::shared_ptr<SplicedPair> pair, std::string first) {
  auto& c = *pair->client;
  error_code ec = c.tls ? co_await WriteAll(*c.tls, first) : co_await WriteAll(*c.plain, first);
  if (ec) {
    pair->Close();
    pair->client->Close();
    co_return Fail("failed to write response to frontend: " + IoErrorText(ec));
  }
  if (c.tls)
    StartPumpsFor(pair, *c.tls);
  else
    StartPumpsFor(pair, *c.plain);
  co_return Ok();
}

// ---- websocket endpoint bridged to a descriptor ----

template <class S>
class BridgeSession final : public std::enable_shared_from_this<BridgeSession<S>> {
 public:
  BridgeSession(std::shared_ptr<LoopConnection> conn, S& stream, WebSocketBridge cb)
      : conn_(std::move(conn)), ws_(stream), cb_(std::move(cb)), io_(conn_->executor), end_(conn_->executor) {}

  asio::awaitable<void> Run(std::string handshake, std::shared_ptr<Waiter<Status>> accepted) {
    auto self = this->shared_from_this();
    auto st = co_await Handshake(std::move(handshake));
    bool ok = static_cast<bool>(st);
    accepted->Set(std::move(st));
    if (ok) co_await Serve();
  }

  // Answers the client's handshake; on failure the connection is closed.
  asio::awaitable<Status> Handshake(std::string handshake) {
    auto self = this->shared_from_this();
    ws_.set_option(bws::stream_base::decorator([](bws::response_type& r) { r.erase(bhttp::field::server); }));
    bws::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    t.idle_timeout = bws::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    auto [aec] = co_await ws_.async_accept(asio::buffer(handshake), Tuple());
    if (aec) {
      conn_->Close();
      co_return Fail("websocket: " + aec.message());
    }
    co_return Ok();
  }

  // The open websocket, bridged until either side ends.
  asio::awaitable<void> Serve() {
    auto self = this->shared_from_this();
    ws_.binary(true);
    auto fds = cb_.open ? cb_.open() : Result<BridgeDescriptors>(Fail("nothing to bridge"));
    if (!fds) {
      client_gone_ = true;  // nothing ran: the session just closes
      auto [cec] = co_await ws_.async_close(bws::close_code::internal_error, Tuple());
      (void)cec;
      conn_->Close();
      co_return;
    }
    ::fcntl(fds->io, F_SETFL, ::fcntl(fds->io, F_GETFL) | O_NONBLOCK);
    io_.assign(fds->io);
    if (fds->end >= 0) {
      end_.assign(fds->end);
      end_.async_wait(asio::posix::descriptor_base::wait_read, [self](const error_code& ec) {
        if (ec || self->ended_) return;
        self->exiting_ = true;
        error_code ignored;
        self->io_.cancel(ignored);
      });
    }
    asio::co_spawn(conn_->executor, Input(), [self](std::exception_ptr) {});
    co_await Output();
  }

 private:
  // Client messages to the descriptor, one after the other.
  asio::awaitable<void> Input() {
    auto self = this->shared_from_this();
    beast::flat_buffer buf;
    std::string why;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws_.async_read(buf, Tuple());
      if (ec) {
        if (ec == bws::error::closed)
          why = fmt::format("websocket: close {}", static_cast<int>(ws_.reason().code));
        else
          why = IoErrorText(ec);
        break;
      }
      if (cb_.on_message) cb_.on_message(n);
      if (!io_.is_open()) continue;
      auto [wec, wn] = co_await asio::async_write(io_, buf.data(), Tuple());
      (void)wn;
      if (wec && cb_.on_write_error) cb_.on_write_error(Error(IoErrorText(wec)));
    }
    bool ours = closing_;  // our own close frame was answered
    client_gone_ = true;
    End(why, !ours);
    conn_->Close();
  }

  // Descriptor reads to the client, each one binary message.
  asio::awaitable<void> Output() {
    auto self = this->shared_from_this();
    size_t size = std::max<size_t>(1, cb_.read_size);
    auto buf = std::make_unique<char[]>(size);
    std::string why = "EOF";
    bool client_failed = false;
    for (;;) {
      auto [ec, n] = co_await io_.async_read_some(asio::buffer(buf.get(), size), Tuple());
      if (n > 0 && !client_gone_) {
        auto [wec, wn] = co_await ws_.async_write(asio::buffer(buf.get(), n), Tuple());
        (void)wn;
        if (wec) {
          why = IoErrorText(wec);
          client_failed = true;
          break;
        }
      }
      if (ec) {
        if (ec == asio::error::operation_aborted && exiting_) co_await Drain(buf.get(), size);
        // A terminal whose other side is gone reads EIO: its end, as EOF.
        else if (ec != asio::error::eof && ec.value() != EIO && ec != asio::error::operation_aborted)
          why = IoErrorText(ec);
        break;
      }
    }
    End(why, client_failed || client_gone_);
    if (!client_gone_) {
      closing_ = true;
      auto [cec] = co_await ws_.async_close(bws::close_code::normal, Tuple());
      (void)cec;
    }
    conn_->Close();
  }

  // What the descriptor still holds when the process has ended.
  asio::awaitable<void> Drain(char* buf, size_t size) {
    for (int i = 0; i < 1024 && !client_gone_; ++i) {
      ssize_t n = ::read(io_.native_handle(), buf, size);
      if (n <= 0) break;
      auto [wec, wn] = co_await ws_.async_write(asio::buffer(buf, static_cast<size_t>(n)), Tuple());
      (void)wn;
      if (wec) break;
    }
  }

  void End(const std::string& why, bool by_client) {
    if (ended_) return;
    ended_ = true;
    if (cb_.on_end) cb_.on_end(why, by_client);
    error_code ignored;
    io_.close(ignored);
    end_.close(ignored);
  }

  std::shared_ptr<LoopConnection> conn_;
  bws::stream<S&> ws_;
  WebSocketBridge cb_;
  asio::posix::stream_descriptor io_;
  asio::posix::stream_descriptor end_;
  bool ended_ = false;
  bool exiting_ = false;
  bool client_gone_ = false;
  bool closing_ = false;
};

std::string HandshakeText(const IncomingRequest& req, const std::string& leftover) {
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  if (!req.headers->Has("Host")) out += "Host: " + req.host + "\r\n";
  for (const auto& [name, values] : *req.headers) {
    for (const auto& v : values) {
      out += name;
      out += ": ";
      for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
      out += "\r\n";
    }
  }
  out += "\r\n";
  out += leftover;
  return out;
}

// Refusals of a request that is no websocket handshake, answered before anything is taken over.
Status CheckHandshake(const IncomingRequest& req, int& status) {
  const Header& h = *req.headers;
  status = 400;
  if (!HasToken(h.Get("Connection"), "upgrade"))
    return Fail(
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
        "'Connection' header");
  if (!HasToken(h.Get("Upgrade"), "websocket"))
    return Fail(
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
        "'Upgrade' header");
  if (req.method != "GET") {
    status = 405;
    return Fail("websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!HasToken(h.Get("Sec-Websocket-Version"), "13"))
    return Fail("websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  std::string key = h.Get("Sec-Websocket-Key");
  if (key.size() != 24 || key.substr(22) != "==")
    return Fail(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
        "16-byte in length");
  return Ok();
}

}  // namespace

bool IsWebSocketUpgrade(const Header& headers) {
  // Asked of every proxied request: most have no Upgrade, and nothing is copied for them.
  std::string_view up_view = headers.GetView("Upgrade");
  if (up_view.empty()) return false;
  std::string up(up_view), conn = headers.Get("Connection");
  if (conn.empty()) return false;
  return AsciiLower(up).find("websocket") != std::string::npos && AsciiLower(conn).find("upgrade") != std::string::npos;
}

Status AcceptWebSocketBridge(ResponseWriter& w, const IncomingRequest& req, WebSocketBridge bridge) {
  int status = 400;
  if (auto st = CheckHandshake(req, status); !st) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(st.error().message() + "\n");  // the refusal is the answer; a gone client needs none
    return st;
  }
  auto* up = dynamic_cast<LoopUpgradable*>(&w);
  if (!up || !w.CanHijack()) {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write(std::string(kNoHijackText) + "\n");  // the refusal is the answer
    return Fail(std::string(kNoHijackText));
  }
  auto conn = up->HijackToLoop();
  if (!conn) return Fail(conn.error());
  auto c = std::move(*conn);
  std::string text = HandshakeText(req, c->leftover);
  c->leftover.clear();
  auto accepted = std::make_shared<Waiter<Status>>();
  if (!up->RunOnLoop(
          [c, accepted, text = std::move(text), bridge = std::move(bridge)](const asio::any_io_executor& ex) mutable {
            auto done = [accepted](std::exception_ptr e) {
              if (e) accepted->Set(Fail("websocket: internal error"));
            };
            if (c->tls) {
              auto s = std::make_shared<BridgeSession<TlsStream>>(c, *c->tls, std::move(bridge));
              asio::co_spawn(ex, s->Run(std::move(text), accepted), done);
            } else {
              auto s = std::make_shared<BridgeSession<Socket>>(c, *c->plain, std::move(bridge));
              asio::co_spawn(ex, s->Run(std::move(text), accepted), done);
            }
          }))
    return Fail("websocket: server closed");
  return accepted->Take();
}

namespace {

LoopUpgradable* UpgradableOf(AsyncResponseWriter& w) {
  for (AsyncResponseWriter* p = &w; p; p = p->wrapped())
    if (auto* up = dynamic_cast<LoopUpgradable*>(p)) return up;
  return nullptr;
}

}  // namespace

bool CanUpgrade(AsyncResponseWriter& w) { return UpgradableOf(w) != nullptr; }

asio::awaitable<Result<UpgradeAnswer>> DialUpgrade(AsyncResponseWriter& w, UpgradeDial dial) {
  if (!UpgradableOf(w)) co_return Fail(std::string(kNoHijackText));
  try {
    co_return co_await DialOnLoop(w.executor(), std::move(dial));
  } catch (const std::exception&) {
    co_return Fail("failed to connect to backend: internal error");
  }
}

asio::awaitable<Status> SpliceUpgrade(AsyncResponseWriter& w, std::string head,
                                      std::shared_ptr<UpgradeBackend> backend) {
  auto* up = UpgradableOf(w);
  if (!up || !backend) co_return Fail(std::string(kNoHijackText));
  auto conn = up->HijackHere();
  if (!conn) co_return Fail("failed to write response to frontend: " + conn.error().message());
  auto pair = std::make_shared<SplicedPair>();
  pair->client = std::move(*conn);
  pair->backend = std::move(backend);
  head += pair->backend->leftover;
  pair->backend->leftover.clear();
  try {
    co_return co_await HeadThenPump(pair, std::move(head));
  } catch (const std::exception&) {
    pair->Close();
    pair->client->Close();
    co_return Fail("failed to write response to frontend: internal error");
  }
}

asio::awaitable<Status> AcceptWebSocketBridge(AsyncResponseWriter& w, const IncomingRequest& req,
                                              WebSocketBridge bridge) {
  int status = 400;
  auto refuse = [&](int code, std::string text) -> asio::awaitable<void> {
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(code);
    (void)co_await w.Write(text + "\n");  // the refusal is the answer; a gone client needs none
  };
  if (auto st = CheckHandshake(req, status); !st) {
    co_await refuse(status, st.error().message());
    co_return st;
  }
  auto* up = UpgradableOf(w);
  if (!up) {
    co_await refuse(500, std::string(kNoHijackText));
    co_return Fail(std::string(kNoHijackText));
  }
  auto conn = up->HijackHere();
  if (!conn) co_return Fail(conn.error());
  auto c = std::move(*conn);
  std::string text = HandshakeText(req, c->leftover);
  c->leftover.clear();
  auto ex = c->executor;
  auto start = [&](auto s) -> asio::awaitable<Status> {
    auto st = co_await s->Handshake(std::move(text));
    if (st) asio::co_spawn(ex, s->Serve(), [s](std::exception_ptr) {});
    co_return st;
  };
  if (c->tls) co_return co_await start(std::make_shared<BridgeSession<TlsStream>>(c, *c->tls, std::move(bridge)));
  co_return co_await start(std::make_shared<BridgeSession<Socket>>(c, *c->plain, std::move(bridge)));
}

}  // namespace tolvu::http
