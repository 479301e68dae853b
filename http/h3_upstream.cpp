#include "http/h3_upstream.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>

#include "http/quic_internal.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

namespace {

bool SkippedRequestHeader(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

// One QUIC connection carrying one exchange, touched only on its loop.
struct Exchange : std::enable_shared_from_this<Exchange> {
  explicit Exchange(asio::any_io_executor e, const H3UpstreamOptions& o) : ex(e), sock(e), timer(e), wake(e), opt(o) {}
  ~Exchange() { Free(); }

  asio::any_io_executor ex;
  asio::ip::udp::socket sock;
  asio::steady_timer timer;
  asio::steady_timer wake;
  H3UpstreamOptions opt;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_connection_close_error ccerr{};
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_len = 0;
  socklen_t remote_len = 0;
  bool handshake_done = false;
  bool dead = false;
  std::string error;
  int64_t sid = -1;
  std::string req_body;
  size_t req_off = 0;

  int status = 0;
  Header headers;
  size_t header_bytes = 0;
  bool head_done = false;
  std::deque<std::string> body;
  bool fin = false;
  uint64_t reset_code = 0;
  bool stream_closed = false;

  void Free() {
    if (h3) nghttp3_conn_del(h3);
    h3 = nullptr;
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
    if (creds) gnutls_certificate_free_credentials(creds);
    creds = nullptr;
  }

  void Drop(std::string why) {
    if (dead) return;
    if (error.empty()) error = std::move(why);
    dead = true;
    timer.cancel();
    boost::system::error_code ec;
    sock.close(ec);
    wake.cancel();
  }

  // Ends the connection politely (the answer was dropped or read to the end).
  void Close() {
    if (dead || !conn) return;
    uint8_t buf[quic::kTxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ce, quic::NowNs());
    if (n > 0)
      (void)::send(sock.native_handle(), buf, static_cast<size_t>(n), MSG_DONTWAIT);  // lost: the target times out
    Drop("closed");
  }

  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  void Extend(int64_t s, size_t n) {
    if (!conn || n == 0) return;
    (void)ngtcp2_conn_extend_max_stream_offset(conn, s, n);  // a stream already gone needs no window
    ngtcp2_conn_extend_max_offset(conn, n);
  }

  void Write() {
    if (dead || !conn) return;
    uint8_t buf[quic::kTxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (int i = 0; i < 256; ++i) {
      int64_t s = -1;
      int f = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize cnt = 0;
      if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
        cnt = nghttp3_conn_writev_stream(h3, &s, &f, vec, 16);
        if (cnt < 0) return Drop(std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(cnt)));
      }
      ngtcp2_ssize nd = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (f ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      uint64_t ts = quic::NowNs();
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &nd, flags, s,
                                         reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(cnt), ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3, s);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, s);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (nghttp3_conn_add_write_offset(h3, s, static_cast<size_t>(nd)) != 0) return Drop("HTTP/3 write offset");
          continue;
        }
        return Drop(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      if (nd >= 0 && h3 && nghttp3_conn_add_write_offset(h3, s, static_cast<size_t>(nd)) != 0)
        return Drop("HTTP/3 write offset");
      if (n == 0) break;
      ngtcp2_conn_update_pkt_tx_time(conn, ts);
      // A datagram the socket will not take now is a loss QUIC recovers from.
      (void)::send(sock.native_handle(), buf, static_cast<size_t>(n), MSG_DONTWAIT);
    }
    ArmTimer();
  }

  void ArmTimer() {
    if (dead || !conn) return;
    uint64_t expiry = ngtcp2_conn_get_expiry(conn);
    uint64_t now = quic::NowNs();
    auto wait = expiry <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(expiry - now);
    if (expiry == UINT64_MAX) wait = std::chrono::hours(1);
    timer.expires_after(wait);
    timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (ec || !self || self->dead) return;
      if (ngtcp2_conn_handle_expiry(self->conn, quic::NowNs()) != 0) return self->Drop("QUIC connection timed out");
      self->Write();
    });
  }

  void Receive() {
    if (dead) return;
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->dead) return;
      uint8_t buf[65536];
      for (int i = 0; i < 256 && !self->dead; ++i) {
        ssize_t n = ::recv(self->sock.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED) return self->Drop("connection refused (no QUIC listener)");
        if (n < 0) break;
        ngtcp2_path path = self->Path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(self->conn, &path, &pi, buf, static_cast<size_t>(n), quic::NowNs());
        if (rv == NGTCP2_ERR_DRAINING) return self->Drop("connection closed by the target");
        if (rv != 0) {
          if (rv == NGTCP2_ERR_CRYPTO && !self->handshake_done) return self->Drop("TLS handshake failed");
          return self->Drop(std::string("QUIC: ") + ngtcp2_strerror(rv));
        }
      }
      self->Write();
      self->Receive();
    });
  }

  // Waits for the next event (or `limit`); false on time-out.
  asio::awaitable<bool> Wait(Duration limit) {
    wake.expires_after(limit);
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::operation_aborted;
  }

  bool SetupH3();
  Status Start(const UpstreamTarget& target, const asio::ip::udp::endpoint& to);
};

Exchange* X(void* u) { return static_cast<Exchange*>(u); }

bool Exchange::SetupH3() {
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, int64_t s, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
                      void*) {
    auto* x = X(u);
    if (s != x->sid) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    x->header_bytes += n.len + v.len + 32;
    if (x->header_bytes > x->opt.max_header_bytes) return NGHTTP3_ERR_CALLBACK_FAILURE;
    std::string_view ns(reinterpret_cast<const char*>(n.base), n.len);
    std::string vs(reinterpret_cast<const char*>(v.base), v.len);
    if (ns == ":status")
      x->status = std::atoi(vs.c_str());
    else if (!ns.empty() && ns[0] != ':')
      x->headers.Add(CanonicalHeaderKey(ns), std::move(vs));
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, int64_t s, int f, void* u, void*) {
    auto* x = X(u);
    if (s != x->sid) return 0;
    // An interim answer (1xx) is followed by the real head.
    if (x->status >= 100 && x->status < 200) {
      x->status = 0;
      x->headers.Clear();
      x->header_bytes = 0;
      return 0;
    }
    x->head_done = true;
    if (f) x->fin = true;
    x->wake.cancel();
    return 0;
  };
  cb.recv_data = [](nghttp3_conn*, int64_t s, const uint8_t* data, size_t len, void* u, void*) {
    auto* x = X(u);
    if (s != x->sid) {
      x->Extend(s, len);
      return 0;
    }
    x->body.emplace_back(reinterpret_cast<const char*>(data), len);
    x->wake.cancel();
    return 0;
  };
  cb.deferred_consume = [](nghttp3_conn*, int64_t s, size_t n, void* u, void*) {
    X(u)->Extend(s, n);
    return 0;
  };
  cb.end_stream = [](nghttp3_conn*, int64_t s, void* u, void*) {
    auto* x = X(u);
    if (s == x->sid) {
      x->fin = true;
      x->wake.cancel();
    }
    return 0;
  };
  cb.stop_sending = [](nghttp3_conn*, int64_t s, uint64_t code, void* u, void*) {
    return ngtcp2_conn_shutdown_stream_read(X(u)->conn, s, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
  cb.reset_stream = [](nghttp3_conn*, int64_t s, uint64_t code, void* u, void*) {
    return ngtcp2_conn_shutdown_stream_write(X(u)->conn, s, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.max_field_section_size = opt.max_header_bytes;
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return false;
  int64_t c, e, d;
  return ngtcp2_conn_open_uni_stream(conn, &c, nullptr) == 0 && nghttp3_conn_bind_control_stream(h3, c) == 0 &&
         ngtcp2_conn_open_uni_stream(conn, &e, nullptr) == 0 && ngtcp2_conn_open_uni_stream(conn, &d, nullptr) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3, e, d) == 0;
}

Status Exchange::Start(const UpstreamTarget& target, const asio::ip::udp::endpoint& to) {
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  if (!ec) sock.connect(to, ec);
  if (ec) return tolvu::Fail(fmt::format("dial udp {}: {}", target.host, ec.message()));
  std::memcpy(&remote, to.data(), to.size());
  remote_len = static_cast<socklen_t>(to.size());
  local_len = sizeof local;
  ::getsockname(sock.native_handle(), reinterpret_cast<sockaddr*>(&local), &local_len);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = quic::Rand;
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    quic::Rand(cid->data, len);
    quic::Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* u) {
    X(u)->handshake_done = true;
    X(u)->wake.cancel();
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t s, uint64_t, const uint8_t* data, size_t len, void* u,
                           void*) {
    auto* x = X(u);
    if (!x->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto n = nghttp3_conn_read_stream(x->h3, s, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    x->Extend(s, static_cast<size_t>(n));
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t s, uint64_t, uint64_t len, void* u, void*) {
    auto* x = X(u);
    return !x->h3 || nghttp3_conn_add_ack_offset(x->h3, s, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t s, uint64_t code, void* u, void*) {
    auto* x = X(u);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (x->h3) (void)nghttp3_conn_close_stream(x->h3, s, code);  // a stream HTTP/3 never saw needs nothing
    if (s == x->sid) {
      x->stream_closed = true;
      x->wake.cancel();
    }
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t s, uint64_t, uint64_t code, void* u, void*) {
    auto* x = X(u);
    if (s == x->sid) {
      x->reset_code = code ? code : NGHTTP3_H3_INTERNAL_ERROR;
      x->wake.cancel();
    }
    if (x->h3) (void)nghttp3_conn_shutdown_stream_read(x->h3, s);  // nothing more to read either way
    return 0;
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t s, uint64_t, void* u, void*) {
    auto* x = X(u);
    return !x->h3 || nghttp3_conn_unblock_stream(x->h3, s) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  quic::Rand(dcid.data, dcid.datalen);
  quic::Rand(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::NowNs();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.connect_timeout).count());
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = 3;
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 4 << 20;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idle_timeout).count());
  ngtcp2_path path = Path();
  if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) !=
      0)
    return tolvu::Fail("QUIC client");

  if (gnutls_certificate_allocate_credentials(&creds) != 0) return tolvu::Fail("TLS credentials");
  if (target.verify) {
    int n = opt.ca_file.empty()
                ? gnutls_certificate_set_x509_system_trust(creds)
                : gnutls_certificate_set_x509_trust_file(creds, opt.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (n <= 0) return tolvu::Fail("no trusted CA certificates for verifying the target");
  }
  if (gnutls_init(&tls, GNUTLS_CLIENT) != 0 || gnutls_priority_set_direct(tls, quic::kTlsPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls) != 0)
    return tolvu::Fail("TLS session");
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return X(r->user_data)->conn; };
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds) != 0) return tolvu::Fail("TLS credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  boost::system::error_code aec;
  (void)asio::ip::make_address(target.host, aec);
  if (aec) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, target.host.data(), target.host.size());
  if (target.verify) gnutls_session_set_verify_cert(tls, target.host.c_str(), 0);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return Ok();
}

class H3Response final : public AsyncUpstreamResponse {
 public:
  explicit H3Response(std::shared_ptr<Exchange> x) : x_(std::move(x)) {}
  ~H3Response() override {
    if (!x_->fin && x_->conn && !x_->dead)
      (void)ngtcp2_conn_shutdown_stream(x_->conn, x_->sid, NGHTTP3_H3_REQUEST_CANCELLED);  // then closed below
    x_->Write();
    x_->Close();
  }
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    for (;;) {
      if (!x_->body.empty()) {
        auto& front = x_->body.front();
        size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        if (n == front.size())
          x_->body.pop_front();
        else
          front.erase(0, n);
        x_->Extend(x_->sid, n);
        x_->Write();
        co_return n;
      }
      if (x_->fin) co_return size_t{0};
      if (x_->reset_code) co_return Fail(fmt::format("HTTP/3 stream reset by the target (code {:#x})", x_->reset_code));
      if (x_->dead) co_return Fail(x_->error);
      if (x_->stream_closed) co_return Fail("HTTP/3 stream closed before the end of the body");
      if (!co_await x_->Wait(x_->opt.io_timeout)) co_return Fail("timeout reading HTTP/3 answer body");
    }
  }

 private:
  std::shared_ptr<Exchange> x_;
};

}  // namespace

struct H3UpstreamClient::Impl {
  H3UpstreamOptions opt;
};

H3UpstreamClient::H3UpstreamClient(H3UpstreamOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->opt = std::move(options);
}
H3UpstreamClient::~H3UpstreamClient() = default;
const H3UpstreamOptions& H3UpstreamClient::options() const { return impl_->opt; }

asio::awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> H3UpstreamClient::RoundTrip(
    asio::any_io_executor loop, const UpstreamTarget& target, const UpstreamRequest& request) {
  const auto& opt = impl_->opt;
  if (!target.tls) co_return Fail("HTTP/3 needs an https target");
  asio::ip::udp::resolver resolver(loop);
  auto [rec, results] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty())
    co_return Fail(fmt::format("lookup {}: {}", target.host, rec ? rec.message() : "no address"));
  auto x = std::make_shared<Exchange>(loop, opt);
  if (auto st = x->Start(target, results.begin()->endpoint()); !st) co_return Fail(st.error());

  x->Receive();
  x->Write();
  auto until = std::chrono::steady_clock::now() + opt.connect_timeout;
  while (!x->handshake_done && !x->dead) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || !co_await x->Wait(std::chrono::duration_cast<Duration>(left))) {
      x->Drop("HTTP/3 handshake timed out");
      break;
    }
  }
  if (x->dead) co_return Fail(x->error);
  if (!x->SetupH3()) {
    x->Close();
    co_return Fail("HTTP/3 connection setup failed");
  }

  // The request: its body is sent whole, so it is read first.
  x->req_body.assign(request.prefix);
  if (request.rest) {
    std::string buf(65536, '\0');
    for (;;) {
      auto n = co_await request.rest->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        x->Close();
        co_return Fail(n.error());
      }
      if (*n == 0) break;
      x->req_body.append(buf.data(), *n);
    }
  }
  std::string authority = request.headers ? request.headers->Get("Host") : "";
  if (authority.empty()) authority = target.port == 443 ? target.host : fmt::format("{}:{}", target.host, target.port);
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(request.method)},
                                                             {":scheme", "https"},
                                                             {":authority", authority},
                                                             {":path", std::string(request.target)}};
  if (request.headers) {
    for (const auto& [name, values] : *request.headers) {
      std::string lower = name;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (SkippedRequestHeader(lower) || lower == "content-length") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
  }
  if (!x->req_body.empty() || request.rest) fields.emplace_back("content-length", std::to_string(x->req_body.size()));
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});
  if (ngtcp2_conn_open_bidi_stream(x->conn, &x->sid, nullptr) != 0) {
    x->Close();
    co_return Fail("HTTP/3: no request stream available");
  }
  nghttp3_data_reader dr{
      [](nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t, uint32_t* flags, void* u, void*) -> nghttp3_ssize {
        auto* e = X(u);
        *flags |= NGHTTP3_DATA_FLAG_EOF;
        size_t left = e->req_body.size() - e->req_off;
        if (left == 0) return 0;
        vec[0].base = reinterpret_cast<uint8_t*>(e->req_body.data() + e->req_off);
        vec[0].len = left;
        e->req_off = e->req_body.size();
        return 1;
      }};
  if (nghttp3_conn_submit_request(x->h3, x->sid, nva.data(), nva.size(), x->req_body.empty() ? nullptr : &dr,
                                  nullptr) != 0) {
    x->Close();
    co_return Fail("HTTP/3: request not accepted");
  }
  x->Write();
  until = std::chrono::steady_clock::now() + opt.header_timeout;
  while (!x->head_done && !x->dead && !x->reset_code && !x->stream_closed) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || !co_await x->Wait(std::chrono::duration_cast<Duration>(left))) {
      x->Close();
      co_return Fail("timeout awaiting HTTP/3 answer headers");
    }
  }
  if (!x->head_done) {
    std::string why = x->reset_code ? fmt::format("HTTP/3 stream reset by the target (code {:#x})", x->reset_code)
                      : x->dead     ? x->error
                                    : "HTTP/3 stream closed without an answer";
    x->Close();
    co_return Fail(why);
  }
  auto resp = std::make_unique<H3Response>(x);
  resp->status = x->status;
  resp->headers = x->headers;
  resp->protocol = "HTTP/3";
  std::string cl = x->headers.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == 0 && v >= 0) resp->content_length = v;
  }
  co_return std::unique_ptr<AsyncUpstreamResponse>(std::move(resp));
}

}  // namespace tolvu::http
