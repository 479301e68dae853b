/*
 * Drives one QUIC connection from the calling thread: Connect, Fetch and WaitForClose each loop
 * over Step, which sends what is pending, polls the socket or the QUIC timer and feeds arriving
 * datagrams to ngtcp2. ngtcp2's callbacks pass stream bytes to nghttp3, whose own callbacks fill
 * answer_ for the stream in sid_ and set done_. Received bytes are given back to flow control
 * along the way. Connect comes first and once per object; Fetch may then be repeated, and it
 * resets just the state of the request. After a false return, error() holds the reason.
 */
#pragma once
// A small blocking HTTP/3 client for tests, on the same QUIC, HTTP/3 and TLS
// libraries as the server: one connection, requests one after another, the
// server certificate's common name, the answer's SHA-256, and how the server
// closed the connection.

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvu::test {

struct H3Answer {
  int status = 0;
  // A multimap, so that a header sent several times keeps all its values.
  std::multimap<std::string, std::string> headers;
  std::string body;  // kept when asked for
  // Counted, like the hash, even when the body itself is not kept.
  uint64_t body_bytes = 0;
  std::string sha256_hex;   // of the whole body
  uint64_t reset_code = 0;  // the server reset the stream with this code (0: no reset)
  bool complete = false;    // the stream ended normally
};

struct H3Request {
  std::string method = "GET";
  std::string path = "/";
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;
  // When empty, the request ends with its headers and no data reader is given to nghttp3.
  std::string body;
  bool keep_body = true;
};

class H3TestClient {
 public:
  ~H3TestClient() { Free(); }

  // Handshake with 127.0.0.1:port offering "h3" and `sni` (empty: none).
  bool Connect(int port, const std::string& sni, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Non-blocking, because Step reads until the socket is empty and does its waiting in poll().
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a UDP socket this sends nothing. It fixes the peer for send() and recv() and makes the
    // system choose the local address, which is read back below for the QUIC path.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Failed("connect");
    std::memcpy(&remote_, &to, sizeof to);
    socklen_t ll = sizeof local_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &ll);

    // Most entries are ngtcp2's ready-made crypto helpers. In the ones written here the user
    // pointer is this client, as passed to ngtcp2_conn_client_new.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    // Notes the Retry for retried() and leaves the real work, new keys for the new connection id,
    // to the library's handler.
    cb.recv_retry = [](ngtcp2_conn* c, const ngtcp2_pkt_hd* hd, void* u) {
      static_cast<H3TestClient*>(u)->retried_ = true;
      return ngtcp2_crypto_recv_retry_cb(c, hd, u);
    };
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      cid->datalen = len;
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      (void)gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* u) {
      auto* self = static_cast<H3TestClient*>(u);
      self->handshake_done_ = true;
      // Now: the server's control stream may come in the same datagrams.
      return self->SetupH3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                             void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // The result leaves out body bytes, which recv_data credits itself. With a 3-byte frame
      // header and 1000 bytes of body, 3 are credited here and 1000 there; crediting all of them
      // here would count the body twice.
      auto n = nghttp3_conn_read_stream(self->h3_, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      self->Extend(sid, static_cast<size_t>(n));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // Tells nghttp3 how much the server has acknowledged, so it can let go of sent data.
      return nghttp3_conn_add_ack_offset(self->h3_, sid, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // Without this flag the code carries no meaning, so the close is passed on as one without
      // error.
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (self->h3_) (void)nghttp3_conn_close_stream(self->h3_, sid, code);
      // Ends the loop in Fetch even when no normal end of stream was seen, as after a reset.
      if (sid == self->sid_) self->stream_closed_ = true;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      if (sid == self->sid_) self->answer_.reset_code = code;
      if (self->h3_) (void)nghttp3_conn_shutdown_stream_read(self->h3_, sid);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // Counterpart of nghttp3_conn_block_stream in WriteAll: the server has granted more room, so
      // the stream may send again.
      return nghttp3_conn_unblock_stream(self->h3_, sid) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };

    ngtcp2_cid dcid, scid;
    // QUIC asks for at least 8 bytes in a client's first destination id and allows at most 20 in
    // either.
    dcid.datalen = 18;
    scid.datalen = 17;
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The server needs three one-way streams of its own for HTTP/3: control, QPACK encoder and
    // QPACK decoder.
    params.initial_max_streams_uni = 3;
    // Starting windows of 4 MiB for an answer and 16 MiB for the whole connection. Larger bodies
    // get through because Extend moves both limits forward.
    params.initial_max_stream_data_bidi_local = 4 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 16 << 20;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    ngtcp2_path path = Path();
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0)
      return Failed("ngtcp2_conn_client_new");
    gnutls_certificate_allocate_credentials(&creds_);
    gnutls_init(&tls_, GNUTLS_CLIENT);
    // QUIC requires TLS 1.3 and does not permit its middlebox compatibility mode, so both are set
    // explicitly.
    gnutls_priority_set_direct(
        tls_,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
        "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE",
        nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(tls_);
    // The TLS glue gets from the session to the connection through ref_. The session keeps the
    // address of ref_, and the callbacks that of this object, so the client has to stay in place
    // from here on.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<H3TestClient*>(r->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, creds_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, 0);
    if (!sni.empty()) gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, sni.data(), sni.size());
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);

    auto until = std::chrono::steady_clock::now() + timeout;
    // The first Step sends the opening packet; the flag is set by handshake_completed while a
    // later Step reads.
    while (!handshake_done_) {
      if (!Step(until)) return false;
    }
    return h3_ != nullptr;
  }

  // One request; false on a transport failure or time-out (error() says which).
  bool Fetch(const H3Request& rq, H3Answer& out, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Clears what the previous request left behind. The connection, its QPACK state and the reset
    // hash context carry over.
    answer_ = H3Answer{};
    keep_body_ = rq.keep_body;
    stream_closed_ = false;
    done_ = false;
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
    req_body_ = rq.body;
    req_off_ = 0;
    // Fails at once when the server allows no further stream; it does not wait for new credit.
    // sid_ is set before any answer can arrive, because the callbacks use it to pick out this
    // request.
    if (ngtcp2_conn_open_bidi_stream(conn_, &sid_, nullptr) != 0) return Failed("no stream available");
    // HTTP/3 wants the pseudo-headers before the ordinary ones.
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", rq.method}, {":scheme", "https"}, {":authority", rq.authority}, {":path", rq.path}};
    for (auto& h : rq.headers) f.push_back(h);
    std::vector<nghttp3_nv> nva;
    // The entries point into the strings of f, so f must not change between here and the submit
    // call.
    for (auto& [n, v] : f)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    // Hands over the whole body in one piece and marks the end in the same call. nghttp3 keeps
    // pointing at these bytes until they are acknowledged, which is why the body was copied into
    // the member req_body_.
    nghttp3_data_reader dr{
        [](nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t, uint32_t* flags, void* u, void*) -> nghttp3_ssize {
          auto* self = static_cast<H3TestClient*>(u);
          size_t left = self->req_body_.size() - self->req_off_;
          *flags |= NGHTTP3_DATA_FLAG_EOF;
          if (left == 0) return 0;
          vec[0].base = reinterpret_cast<uint8_t*>(self->req_body_.data() + self->req_off_);
          vec[0].len = left;
          self->req_off_ = self->req_body_.size();
          return 1;
        }};
    if (nghttp3_conn_submit_request(h3_, sid_, nva.data(), nva.size(), rq.body.empty() ? nullptr : &dr, nullptr) != 0)
      return Failed("submit request");
    // One deadline for the whole exchange, not for each turn.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done_ && !stream_closed_) {
      if (!Step(until)) return false;
    }
    unsigned char md[32];
    unsigned mdl = 0;
    EVP_DigestFinal_ex(md_, md, &mdl);
    static const char* hex = "0123456789abcdef";
    // High half first: the byte 0xa7 gives index 10, 'a', and then '7'.
    for (unsigned i = 0; i < mdl; ++i) {
      answer_.sha256_hex += hex[md[i] >> 4];
      answer_.sha256_hex += hex[md[i] & 15];
    }
    // A reset stream also makes Fetch return true, as the transport worked; callers tell the two
    // apart by complete and reset_code.
    answer_.complete = done_ && answer_.reset_code == 0;
    out = std::move(answer_);
    return true;
  }

  // Runs until the server closes the connection; true when it sent a
  // CONNECTION_CLOSE (its code in close_code()).
  bool WaitForClose(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      // Step fails on a time-out or read error with closed_ still false. After a close by the
      // server it returns true and the loop condition ends the wait.
      if (!Step(until)) return closed_;
    }
    return true;
  }

  std::string PeerCommonName() const {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
    if (!certs || n == 0) return "";
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    std::string cn;
    // The server's own certificate comes first in the list. The result stays empty if it cannot be
    // parsed, has no common name or the name does not fit the buffer.
    if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0) {
      char buf[256];
      size_t len = sizeof buf;
      if (gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &len) == 0) cn.assign(buf, len);
    }
    gnutls_x509_crt_deinit(crt);
    return cn;
  }
  std::string Alpn() const {
    gnutls_datum_t p{};
    if (gnutls_alpn_get_selected_protocol(tls_, &p) != 0) return "";
    return std::string(reinterpret_cast<char*>(p.data), p.size);
  }
  bool retried() const { return retried_; }
  bool closed() const { return closed_; }
  uint64_t close_code() const { return close_code_; }
  const std::string& error() const { return error_; }

 private:
  // Nanoseconds on the steady clock. ngtcp2 reports its expiry on the scale of the times it is
  // given, so all calls have to use this one function.
  static uint64_t Now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  // Returns false so that callers can record the reason and leave in one statement.
  bool Failed(std::string what) {
    error_ = std::move(what);
    return false;
  }
  // The addresses point into this object's own members, which stay valid as long as the client
  // does.
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
    p.local.addrlen = sizeof(sockaddr_in);
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
    p.remote.addrlen = sizeof(sockaddr_in);
    return p;
  }
  // Both limits have to move. With the stream's alone, the connection would stall after 16 MiB in
  // total; with the connection's alone, an answer would stall after 4 MiB.
  void Extend(int64_t sid, size_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn_, sid, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }

  bool SetupH3() {
    if (h3_) return true;
    nghttp3_callbacks cb{};
    cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
    cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // Headers of another stream, such as an earlier request's, must not end up in the current
      // answer.
      if (sid != self->sid_) return 0;
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      std::string ns(reinterpret_cast<char*>(n.base), n.len), vs(reinterpret_cast<char*>(v.base), v.len);
      if (ns == ":status")
        self->answer_.status = std::atoi(vs.c_str());
      else
        self->answer_.headers.emplace(ns, vs);
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      // Before the check of the stream id, because bytes of an abandoned stream use up the
      // connection's window too.
      self->Extend(sid, len);
      if (sid != self->sid_) return 0;
      self->answer_.body_bytes += len;
      EVP_DigestUpdate(self->md_, data, len);
      if (self->keep_body_) self->answer_.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    };
    // Bytes nghttp3 had to hold back, for instance while waiting for QPACK entries, are credited
    // once it has used them.
    cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t n, void* u, void*) {
      static_cast<H3TestClient*>(u)->Extend(sid, n);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, int64_t sid, void* u, void*) {
      auto* self = static_cast<H3TestClient*>(u);
      if (sid == self->sid_) self->done_ = true;
      return 0;
    };
    // nghttp3 only decides that a stream is to be stopped; the QUIC layer has to send the frame.
    // The next callback does the same for the sending direction.
    cb.stop_sending = [](nghttp3_conn*, int64_t sid, uint64_t code, void* u, void*) {
      return ngtcp2_conn_shutdown_stream_read(static_cast<H3TestClient*>(u)->conn_, sid, code) == 0
                 ? 0
                 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    cb.reset_stream = [](nghttp3_conn*, int64_t sid, uint64_t code, void* u, void*) {
      return ngtcp2_conn_shutdown_stream_write(static_cast<H3TestClient*>(u)->conn_, sid, code) == 0
                 ? 0
                 : NGHTTP3_ERR_CALLBACK_FAILURE;
    };
    nghttp3_settings s;
    nghttp3_settings_default(&s);
    s.qpack_max_dtable_capacity = 4096;
    s.qpack_blocked_streams = 100;
    if (nghttp3_conn_client_new(&h3_, &cb, &s, nghttp3_mem_default(), this) != 0) return Failed("h3 client");
    int64_t c, e, d;
    // Three one-way streams, bound as control, QPACK encoder and QPACK decoder. No request can be
    // submitted before the control stream is bound.
    if (ngtcp2_conn_open_uni_stream(conn_, &c, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3_, c) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &e, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn_, &d, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, e, d) != 0)
      return Failed("h3 streams");
    return true;
  }

  bool WriteAll() {
    uint8_t buf[1452];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (;;) {
      // With -1 and no data ngtcp2 still writes what it has of its own, such as handshake data and
      // acknowledgements.
      int64_t sid = -1;
      int fin = 0;
      nghttp3_vec vec[16];
      nghttp3_ssize cnt = 0;
      // Without connection credit nghttp3 is not asked for data, as none of it could be sent.
      if (h3_ && ngtcp2_conn_get_max_data_left(conn_)) {
        cnt = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
        if (cnt < 0) return Failed("h3 writev");
      }
      ngtcp2_ssize nd = -1;
      // MORE lets ngtcp2 keep a packet open, so that data of several streams can share one
      // datagram.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, sizeof buf, &nd, flags, sid,
                                         reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(cnt), Now());
      if (n < 0) {
        // Takes the stream out of nghttp3's schedule. Without that, the next round would offer the
        // same data and the loop would not end.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          nghttp3_conn_block_stream(h3_, sid);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3_, sid);
          continue;
        }
        // Not a failure: the data was taken but the packet still has room. The accepted length has
        // to be reported before asking for more, or the same bytes would be offered again.
        if (n == NGTCP2_ERR_WRITE_MORE) {
          nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(nd));
          continue;
        }
        return Failed(std::string("write: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      // -1 means the packet carries no stream data. 0 has to be reported too, since it can stand
      // for a bare end of stream.
      if (nd >= 0 && h3_) nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(nd));
      // Nothing left to send, or congestion control permits nothing at present.
      if (n == 0) return true;
      ngtcp2_conn_update_pkt_tx_time(conn_, Now());
      // A refused or dropped datagram is a loss, as on any network.
      (void)::send(fd_, buf, static_cast<size_t>(n), 0);
    }
  }

  // One turn: send what is due, wait for datagrams or the timer, take them in.
  bool Step(std::chrono::steady_clock::time_point until) {
    if (closed_) return Failed("connection closed by the server");
    if (!WriteAll()) return false;
    auto now = std::chrono::steady_clock::now();
    // Checked after writing, so even a call with an expired deadline sends what is due.
    if (now >= until) return Failed("timed out");
    uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
    uint64_t tnow = Now();
    int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    // Sleeps until the deadline or the QUIC timer, whichever is nearer. A timer 7.9 ms away gives
    // 7, and one already past gives 0, so poll returns at once.
    if (expiry != UINT64_MAX) wait_ms = std::min<int64_t>(wait_ms, expiry > tnow ? (expiry - tnow) / 1000000 : 0);
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait_ms));
    if (r > 0) {
      uint8_t buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // An earlier datagram was refused by the other side. That counts as a loss, and the queue
        // may still hold datagrams.
        if (n < 0 && errno == ECONNREFUSED) continue;
        // Normally the sign that the queue is empty.
        if (n < 0) break;
        ngtcp2_path path = Path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf, static_cast<size_t>(n), Now());
        // The server has sent its CONNECTION_CLOSE. This turn still succeeds, so that a loop whose
        // condition is now met can finish; the next Step fails.
        if (rv == NGTCP2_ERR_DRAINING) {
          ngtcp2_connection_close_error ce;
          ngtcp2_conn_get_connection_close_error(conn_, &ce);
          closed_ = true;
          close_code_ = ce.error_code;
          return true;
        }
        if (rv != 0) return Failed(std::string("read: ") + ngtcp2_strerror(rv));
      }
    }
    // Covers retransmission and idle time-out. Packets that become due here go out with the
    // WriteAll of the next turn.
    if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, Now());
      if (rv != 0) return Failed(std::string("expiry: ") + ngtcp2_strerror(rv));
    }
    return true;
  }

  // Each handle is checked, since Connect may have stopped halfway. The credentials go after the
  // session, which refers to them without owning them.
  void Free() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (creds_) gnutls_certificate_free_credentials(creds_);
    if (md_) EVP_MD_CTX_free(md_);
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t creds_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  // One context for all requests; Fetch starts it afresh each time.
  EVP_MD_CTX* md_ = EVP_MD_CTX_new();
  bool handshake_done_ = false;
  bool retried_ = false;
  bool closed_ = false;
  uint64_t close_code_ = 0;
  // Matches no stream until the first Fetch, so the server's control traffic during the handshake
  // leaves answer_ alone.
  int64_t sid_ = -1;
  bool done_ = false;
  bool stream_closed_ = false;
  bool keep_body_ = true;
  std::string req_body_;
  size_t req_off_ = 0;
  H3Answer answer_;
  std::string error_;
};

}  // namespace tolvu::test
