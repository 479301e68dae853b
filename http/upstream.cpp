/*
 * Runs HTTP/1.1 exchanges from blocking callers on top of asynchronous sockets, with each
 * connection driving its own io_context from the calling thread. RoundTrip takes an idle
 * connection or dials a new one, writes the request, parses until the head is complete and hands
 * the connection to an UpstreamResponse. Reading that response until it returns 0 puts the
 * connection back among the idle ones if it can be used again; giving the response up earlier
 * closes it. The pool state is shared by the pool and its responses, so a response may outlive the
 * pool.
 */
#include "http/upstream.hpp"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

namespace tolvu::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// One connection with its loop, held by a single unique_ptr at a time and therefore without a
// lock. Member order matters: tls refers to *sock, and both depend on ioc, so they must be
// destroyed before it.
struct UpstreamConn {
  asio::io_context ioc{1};
  std::unique_ptr<tcp::socket> sock;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::string key;
  SteadyClock::time_point idle_since;
  bool reused = false;
  Duration io_timeout{};

  // Runs one asynchronous step to its end or the timeout (then the socket is closed).
  template <class Start>
  error_code Run(Start&& start, Duration limit, size_t* n = nullptr) {
    // would_block stands for "the handler has not run yet"; it is still there after run_for only
    // when the time ran out.
    error_code result = asio::error::would_block;
    size_t got = 0;
    start([&](error_code ec, size_t k) {
      result = ec;
      got = k;
    });
    // A loop that ran out of work stays stopped, and without restart the next run_for would return
    // at once.
    ioc.restart();
    ioc.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    if (result == asio::error::would_block) {
      error_code ignored;
      // Closing the socket makes its pending operation finish with an error. The loop is then run
      // until that handler has been called, because the handler writes to result and got in this
      // stack frame.
      sock->close(ignored);
      ioc.restart();
      ioc.run();
      result = asio::error::timed_out;
    }
    if (n) *n = got;
    return result;
  }

  error_code Write(std::string_view data) {
    auto buffer = asio::buffer(data.data(), data.size());
    if (tls) return Run([&](auto h) { asio::async_write(*tls, buffer, h); }, io_timeout);
    return Run([&](auto h) { asio::async_write(*sock, buffer, h); }, io_timeout);
  }
  // Needs a parser in place. Bytes received beyond what the parser consumed stay in buf for the
  // next step.
  error_code ReadSome(Duration limit) {
    if (tls) return Run([&](auto h) { bhttp::async_read_some(*tls, buf, *parser, h); }, limit);
    return Run([&](auto h) { bhttp::async_read_some(*sock, buf, *parser, h); }, limit);
  }
};

struct UpstreamPoolState {
  UpstreamOptions options;
  asio::ssl::context verify_ctx{asio::ssl::context::tls_client};
  asio::ssl::context insecure_ctx{asio::ssl::context::tls_client};
  // Guards idle only; a connection taken out of the map belongs to the caller alone.
  mutable std::mutex mu;
  std::map<std::string, std::deque<std::unique_ptr<UpstreamConn>>> idle;

  explicit UpstreamPoolState(UpstreamOptions o) : options(o) {
    verify_ctx.set_default_verify_paths();
    verify_ctx.set_verify_mode(asio::ssl::verify_peer);
    insecure_ctx.set_verify_mode(asio::ssl::verify_none);
  }

  std::unique_ptr<UpstreamConn> TakeIdle(const std::string& key) {
    std::lock_guard l(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = SteadyClock::now();
    // The most recently used connection is tried first. Expired ones are closed as they are
    // popped, and nothing else looks for them, so IdleConnections may count connections already
    // past their lifetime.
    while (!it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < options.idle_lifetime) return c;
    }
    return nullptr;
  }

  void PutIdle(std::unique_ptr<UpstreamConn> c) {
    c->idle_since = SteadyClock::now();
    // A parser serves one message only; RoundTrip makes a new one for the next answer.
    c->parser.reset();
    std::lock_guard l(mu);
    auto& q = idle[c->key];
    // At the cap the connection idle longest, at the front, gives way to the new one.
    if (q.size() >= options.max_idle_per_target) q.pop_front();
    q.push_back(std::move(c));
  }
};

std::string UpstreamTarget::Key() const {
  std::string k;
  AppendKey(k);
  return k;
}

// For example "a.example|443|true|true". Since verify is part of the key, a connection made
// without checking the certificate is not reused for a target that asks for the check.
void UpstreamTarget::AppendKey(std::string& out) const {
  // Made for every pooled exchange: plain appends, not a format to parse.
  char digits[8];
  auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
  out.append(host).append(1, '|').append(digits, end);
  out.append(tls ? "|true|" : "|false|").append(verify ? "true" : "false");
}

UpstreamResponse::UpstreamResponse(std::shared_ptr<UpstreamPoolState> pool, std::unique_ptr<UpstreamConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

// Defined here because UpstreamConn is incomplete in the header and unique_ptr needs the whole
// type to delete it.
UpstreamResponse::~UpstreamResponse() = default;

Result<size_t> UpstreamResponse::Read(std::span<char> buf) {
  if (done_ || !conn_) return size_t{0};
  auto& p = *conn_->parser;
  while (true) {
    if (p.is_done()) {
      done_ = true;
      // Bytes left in buf after the end of the message would be taken for the start of the next
      // answer, so such a connection is closed instead of pooled.
      if (p.keep_alive() && conn_->buf.size() == 0) pool_->PutIdle(std::move(conn_));
      conn_.reset();
      return size_t{0};
    }
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    error_code ec = conn_->ReadSome(pool_->options.io_timeout);
    // The parser lowers size by what it stored: with a buffer of 4096 and 3096 left over, n is
    // 1000. A step may also store nothing, for instance when it only read chunk framing, and then
    // the loop goes on.
    size_t n = buf.size() - p.get().body().size;
    // need_buffer says that the caller's buffer is full, not that the exchange failed.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && ec != bhttp::error::end_of_stream) {
      conn_.reset();
      // The error is reported once; later calls return 0 as at a normal end, so a caller must heed
      // the first failure.
      done_ = true;
      return Fail(fmt::format("reading backend body: {}", ec.message()));
    }
    if (n > 0) return n;
    if (ec == bhttp::error::end_of_stream) {
      done_ = true;
      conn_.reset();
      return size_t{0};
    }
  }
}

UpstreamPool::UpstreamPool(UpstreamOptions options) : impl_(std::make_shared<UpstreamPoolState>(options)) {}
UpstreamPool::~UpstreamPool() = default;

size_t UpstreamPool::IdleConnections() const {
  std::lock_guard l(impl_->mu);
  size_t n = 0;
  for (auto& [k, q] : impl_->idle) n += q.size();
  return n;
}

namespace {

// Lookup, connect and TLS handshake each get the whole connect_timeout, so dialling can take
// longer than that one limit.
Result<std::unique_ptr<UpstreamConn>> Dial(UpstreamPoolState& st, const UpstreamTarget& t) {
  auto c = std::make_unique<UpstreamConn>();
  c->key = t.Key();
  c->io_timeout = st.options.io_timeout;
  c->sock = std::make_unique<tcp::socket>(c->ioc);
  tcp::resolver resolver(c->ioc);
  error_code ec;
  tcp::resolver::results_type results;
  ec = c->Run(
      [&](auto h) {
        resolver.async_resolve(t.host, std::to_string(t.port), [&, h](error_code e, tcp::resolver::results_type r) {
          results = std::move(r);
          h(e, 0);
        });
      },
      st.options.connect_timeout);
  if (ec) return Fail(fmt::format("lookup {}: {}", t.host, ec.message()));
  ec = c->Run(
      [&](auto h) { asio::async_connect(*c->sock, results, [h](error_code e, const tcp::endpoint&) { h(e, 0); }); },
      st.options.connect_timeout);
  if (ec) return Fail(fmt::format("dial tcp {}:{}: {}", t.host, t.port, ec.message()));
  // Both options are only tuning: their outcome in ec is not looked at, and a refusal does not
  // fail the dial.
  c->sock->set_option(tcp::no_delay(true), ec);
  c->sock->set_option(asio::socket_base::keep_alive(true), ec);
  if (t.tls) {
    // The TLS stream borrows the socket, so Run closing sock on a timeout ends TLS steps too.
    c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(*c->sock, t.verify ? st.verify_ctx : st.insecure_ctx);
    SSL* ssl = c->tls->native_handle();
    SSL_set_tlsext_host_name(ssl, t.host.c_str());
    if (t.verify) {
      // verify_peer alone checks the certificate chain; this adds the check that the certificate
      // is for this host.
      SSL_set1_host(ssl, t.host.c_str());
    }
    // ALPN wants each name preceded by its length, here 8; the sizeof - 1 leaves out the
    // terminating zero byte.
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
    ec =
        c->Run([&](auto h) { c->tls->async_handshake(asio::ssl::stream_base::client, [h](error_code e) { h(e, 0); }); },
               st.options.connect_timeout);
    if (ec) return Fail(fmt::format("tls handshake with {}:{}: {}", t.host, t.port, ec.message()));
  }
  return c;
}

}  // namespace

Result<std::unique_ptr<UpstreamResponse>> UpstreamPool::RoundTrip(const UpstreamTarget& target, std::string_view method,
                                                                  std::string_view request_target,
                                                                  const Header& headers, std::string_view prefix,
                                                                  BodyReader* rest, int64_t body_length) {
  auto& st = *impl_;
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", method, request_target);
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) {
      // A field holding a line break would split the request: leave it out.
      if (v.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos) continue;
      head += name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  // With `rest` set, body_length must count the prefix as well, since both are sent under that one
  // Content-Length. Without `rest` the prefix gives the length: "abc" yields 3, a POST with no
  // body yields 0, and a GET with no body gets no framing field.
  bool chunked = rest && body_length < 0;
  bool has_body = !prefix.empty() || rest;
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n";
  else if (has_body || (method != "GET" && method != "HEAD"))
    head += fmt::format("Content-Length: {}\r\n", rest ? body_length : static_cast<int64_t>(prefix.size()));
  head += "\r\n";

  // Only the first pass may use a pooled connection; the second always dials, so an exchange is
  // sent at most twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<UpstreamConn> c = attempt == 0 ? st.TakeIdle(target.Key()) : nullptr;
    if (c) {
      c->reused = true;
    } else {
      auto d = Dial(st, target);
      if (!d) return Fail(d.error());
      c = std::move(*d);
    }
    bool streamed = false;
    auto send = [&]() -> error_code {
      if (chunked) {
        if (auto ec = c->Write(head)) return ec;
        // An empty prefix must be skipped, because a chunk of size 0 would end the body. Sizes are
        // in hex: 300 bytes are announced as "12c".
        if (!prefix.empty()) {
          if (auto ec = c->Write(fmt::format("{:x}\r\n", prefix.size()))) return ec;
          if (auto ec = c->Write(prefix)) return ec;
          if (auto ec = c->Write("\r\n")) return ec;
        }
      } else {
        // Joined to go out in one write; a copy, so head stays intact for a second attempt.
        std::string first = head;
        if (!rest) first.append(prefix);
        if (auto ec = c->Write(first)) return ec;
        if (rest && !prefix.empty())
          if (auto ec = c->Write(prefix)) return ec;
      }
      if (rest) {
        std::string chunk(65536, '\0');
        while (true) {
          auto n = rest->Read(std::span<char>(chunk.data(), chunk.size()));
          // operation_aborted is not among the errors retried below, so a failing body reader ends
          // the exchange.
          if (!n) return asio::error::operation_aborted;
          // Set even when the reader is already at its end: what was read from `rest` cannot be
          // read again, so from here on a retry is ruled out. The prefix is in memory and can be
          // sent twice.
          streamed = true;
          if (*n == 0) break;
          std::string_view piece(chunk.data(), *n);
          if (chunked) {
            if (auto ec = c->Write(fmt::format("{:x}\r\n", *n))) return ec;
            if (auto ec = c->Write(piece)) return ec;
            if (auto ec = c->Write("\r\n")) return ec;
          } else if (auto ec = c->Write(piece)) {
            return ec;
          }
        }
        if (chunked)
          if (auto ec = c->Write("0\r\n\r\n")) return ec;
      }
      return {};
    };
    error_code ec = send();
    if (!ec) {
      c->parser.emplace();
      c->parser->header_limit(static_cast<std::uint32_t>(st.options.max_header_bytes));
      // Beast limits body size by default; bodies here are streamed and may be of any length.
      c->parser->body_limit(boost::none);
      // The answer to HEAD may declare a Content-Length yet carries no body; without skip the
      // parser would wait for those bytes.
      if (method == "HEAD") c->parser->skip(true);
      // One deadline for the whole head, so a target sending it in small pieces gets no fresh
      // limit with each read.
      auto deadline = SteadyClock::now() + st.options.header_timeout;
      while (!c->parser->is_header_done()) {
        auto left = deadline - SteadyClock::now();
        if (left <= Duration::zero()) {
          ec = asio::error::timed_out;
          break;
        }
        char scratch[1];
        c->parser->get().body().data = scratch;
        // With no room offered, body bytes that came along with the head stay in buf for
        // UpstreamResponse::Read, which sets its own buffer before each step.
        c->parser->get().body().size = 0;
        ec = c->ReadSome(std::chrono::duration_cast<Duration>(left));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
      }
    }
    if (ec) {
      // The target closed a pooled connection before answering: once more on a fresh one.
      bool stale = c->reused && !streamed &&
                   (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
                    ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
      if (stale && attempt == 0) continue;
      return Fail(fmt::format("exchange with {}:{}: {}", target.host, target.port, ec.message()));
    }
    auto resp = std::make_unique<UpstreamResponse>(impl_, std::move(c));
    auto& msg = resp->conn_->parser->get();
    resp->status = static_cast<int>(msg.result_int());
    // The fields come in the order received; Seal must follow before any lookup, as it sorts them
    // and joins repeated names.
    for (const auto& f : msg) resp->headers.AddUnsorted(f.name_string(), std::string(f.value()));
    resp->headers.Seal();
    if (auto len = resp->conn_->parser->content_length()) resp->content_length = static_cast<int64_t>(*len);
    return resp;
  }
  return Fail("exchange failed");
}

}  // namespace tolvu::http
