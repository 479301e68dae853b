/*
 * Sends requests to https targets over HTTP/3, with QUIC from ngtcp2, framing from nghttp3 and TLS
 * from GnuTLS. RoundTrip takes a connection from the pool of the caller's loop or dials one, waits
 * for its handshake, opens a request stream on it and waits for the answer's head; H3Response then
 * hands out the body. Incoming datagrams go through ngtcp2 into nghttp3, whose callbacks fill a
 * Stream and wake the coroutine waiting on it. The libraries send nothing by themselves, so a step
 * that queues frames or returns window is followed by Conn::Write. Connections and streams have no
 * lock and rely on staying on their loop; the one mutex guards the map from loops to pools.
 */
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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "foundation/strings.hpp"
#include "http/quic_internal.hpp"

namespace tolvu::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Expects a name already in lower case. These fields describe a single HTTP/1 connection and have
// no place in HTTP/3; "host" is left out because RequestFields sends it as ":authority".
bool SkippedRequestHeader(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "te";
}

// QUIC time-outs are counted in unsigned nanoseconds, so the duration must not be negative: it
// would wrap to a huge value.
uint64_t Nanos(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Owned jointly by the client, its pools and their connections, so an answer that outlives the
// client can still read the options and update the counters.
struct Shared {
  H3UpstreamOptions opt;
  H3UpstreamStats stats;
};

struct Conn;

// The connections of one loop, by target key. It has no lock, so it must be used on the loop of
// `ex`.
struct LoopPool : std::enable_shared_from_this<LoopPool> {
  LoopPool(asio::any_io_executor e, std::shared_ptr<Shared> s) : ex(std::move(e)), shared(std::move(s)) {}
  // By now the connections' weak pointers to the pool no longer lock, so Drop skips Remove while
  // this runs.
  ~LoopPool() { CloseAll(); }
  asio::any_io_executor ex;
  std::shared_ptr<Shared> shared;
  // A key can have several connections, since one without free streams is passed over and another
  // dialled. Remove erases a key with its last connection.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> conns;

  std::shared_ptr<Conn> Find(const std::string& key);
  void Add(const std::string& key, std::shared_ptr<Conn> c) { conns[key].push_back(std::move(c)); }
  void Remove(const Conn* c);
  void CloseAll();
};

// One request stream. It stays with its connection until QUIC closes the
// stream, since HTTP/3 may still point into its request body until then.
struct Stream {
  explicit Stream(asio::any_io_executor e) : wake(std::move(e)) {}
  // -1 until QUIC opens the stream and fills it in.
  int64_t id = -1;
  // Serves as a condition variable: cancelling it wakes the waiter. A cancel with nobody waiting
  // leaves no trace, so a waiter checks the fields below before each Wait.
  asio::steady_timer wake;
  std::string req_body;
  // Bytes handed to HTTP/3, which is not yet sent or acknowledged.
  size_t req_off = 0;
  int status = 0;
  Header headers;
  size_t header_bytes = 0;
  bool head_done = false;
  // Chunks received and not yet taken by H3Response::Read. Their flow-control credit is returned
  // as they are read, so a slow reader holds the target back.
  std::deque<std::string> body;
  bool fin = false;
  // 0 means no reset; a reset that carries code 0 is stored as an internal error to keep the two
  // apart.
  uint64_t reset_code = 0;
  bool closed = false;
  // Nobody will read the answer any more, so recv_data discards what still arrives and returns its
  // credit at once.
  bool abandoned = false;

  // Waits for the next event (or `limit`); false on time-out.
  asio::awaitable<bool> Wait(Duration limit) {
    // Setting a new expiry cancels a wait already pending, so a stream can have one waiter at a
    // time.
    wake.expires_after(limit);
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // An aborted wait means somebody cancelled the timer, which is the event; a wait that
    // completes normally has run out.
    co_return ec == asio::error::operation_aborted;
  }
};

// One QUIC connection to a target, touched only on its loop.
struct Conn : std::enable_shared_from_this<Conn> {
  // Counted as open from here, before any handshake. Drop takes the count back, or the destructor
  // if Drop never ran, with `dead` deciding which, so it is taken back once.
  Conn(asio::any_io_executor e, std::shared_ptr<Shared> s, std::weak_ptr<LoopPool> p, std::string k)
      : ex(e), sock(e), timer(e), idle_timer(e), shared(std::move(s)), pool(std::move(p)), key(std::move(k)) {
    shared->stats.open_connections.fetch_add(1);
  }
  ~Conn() {
    Free();
    if (!dead) shared->stats.open_connections.fetch_sub(1);
  }

  asio::any_io_executor ex;
  asio::ip::udp::socket sock;
  asio::steady_timer timer;
  asio::steady_timer idle_timer;
  std::shared_ptr<Shared> shared;
  // Weak, because the pool owns the connection and a strong pointer back would keep both alive for
  // good.
  std::weak_ptr<LoopPool> pool;
  std::string key;
  // This and the next three handles stay allocated after Drop and are freed by the destructor.
  // Code that uses them after a wait must check `dead`, not just null.
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t creds = nullptr;
  // The TLS session keeps a pointer to this member, so it must stay at its address as long as the
  // session lives.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_len = 0;
  socklen_t remote_len = 0;
  bool handshake_done = false;
  bool dead = false;
  bool goaway = false;  // the target takes no new requests here
  // The first reason given to Drop; exchanges that find the connection dead report it.
  std::string error;
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams;
  // Timers that live in the frames of suspended WaitHandshake calls; each call takes its own out
  // again when it wakes.
  std::vector<asio::steady_timer*> handshake_waiters;
  // While above zero the idle timer does not close the connection. Use adds one, Release takes it
  // off.
  size_t users = 0;  // exchanges holding the connection
  uint64_t exchanges = 0;

  const H3UpstreamOptions& opt() const { return shared->opt; }

  // The pointer holds only until stream_close erases the entry, so it must not be kept across a
  // wait.
  Stream* Find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // A new exchange may use it: not closing, and (once the handshake is done)
  // the target still allows another request stream.
  bool Usable() const {
    // Before the handshake `conn` may still be null, as during the name lookup; testing
    // handshake_done first keeps it from being used then.
    if (dead || goaway) return false;
    return !handshake_done || ngtcp2_conn_get_streams_bidi_left(conn) > 0;
  }

  // The session goes before the credentials it refers to. Each handle is nulled, so a second call
  // does nothing.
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

  // Cancelling only queues the waiters' resumption; none of them runs inside these loops and
  // changes the containers.
  void WakeAll() {
    for (auto* t : handshake_waiters) t->cancel();
    for (auto& [id, s] : streams) s->wake.cancel();
  }

  // The reason and `dead` are set before anyone is woken, so a resumed waiter finds both. The
  // first reason wins, and later calls do nothing. No packet is sent; Close does that first.
  void Drop(std::string why) {
    if (dead) return;
    if (error.empty()) error = std::move(why);
    dead = true;
    shared->stats.open_connections.fetch_sub(1);
    // Held by this call: leaving the pool may free the last other owner.
    auto self = shared_from_this();
    if (auto p = pool.lock()) p->Remove(this);
    timer.cancel();
    idle_timer.cancel();
    boost::system::error_code ec;
    sock.close(ec);
    WakeAll();
  }

  // Ends the connection politely: nothing more is asked of it.
  void Close() {
    // Without a QUIC connection, as before Start, there is nobody to tell.
    if (dead || !conn) return Drop("closed");
    uint8_t buf[quic::kTxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    // A result of 0 or below means no closing packet could be written; the connection is dropped
    // all the same.
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ce, quic::NowNs());
    if (n > 0)
      (void)::send(sock.native_handle(), buf, static_cast<size_t>(n), MSG_DONTWAIT);  // lost: the target times out
    Drop("closed");
  }

  // An exchange is done with the connection.
  void Release() {
    // The last exchange to leave decides: after a GOAWAY the connection closes now, otherwise it
    // waits in the pool for the idle time.
    if (users > 0) --users;
    if (users > 0 || dead) return;
    if (goaway) return Close();
    ArmIdle();
  }

  // The wait is the shorter of idle_lifetime and three quarters of the target's idle timeout. With
  // a lifetime of 60 s and a target that announces 30 s, it closes after 22.5 s; a target that
  // announces 0 sets no limit, so the 60 s stand.
  void ArmIdle() {
    auto life = opt().idle_lifetime;
    if (conn) {
      // Closed by us a little before the target would forget it.
      if (const auto* tp = ngtcp2_conn_get_remote_transport_params(conn); tp && tp->max_idle_timeout)
        life = std::min(life,
                        std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(tp->max_idle_timeout * 3 / 4)));
    }
    idle_timer.expires_after(life);
    // The weak pointer keeps an idle wait from holding the connection alive. `users` is checked
    // again because a handler already queued can no longer be cancelled when a new exchange takes
    // the connection.
    idle_timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (ec || !self || self->dead || self->users > 0) return;
      self->Close();
    });
  }

  // The result points into `local` and `remote`, so it is good only while this connection exists.
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }

  // Returns `n` received bytes to the stream's window and the connection's. The second is due even
  // when the stream is gone, or the window shared by the other streams would shrink for good. The
  // target learns of it with the next Write.
  void Extend(int64_t s, size_t n) {
    if (!conn || n == 0) return;
    (void)ngtcp2_conn_extend_max_stream_offset(conn, s, n);  // a stream already gone needs no window
    ngtcp2_conn_extend_max_offset(conn, n);
  }

  // Sends whatever ngtcp2 and nghttp3 have ready, then sets the timer anew, since sending moves
  // the next deadline. A library error drops the connection, so callers must expect it to be dead
  // afterwards.
  void Write() {
    if (dead || !conn) return;
    auto turn = quic::WritePackets(conn, h3, 256, [&](const uint8_t* data, size_t len) {
      // A datagram the socket will not take now is a loss QUIC recovers from.
      (void)::send(sock.native_handle(), data, len, MSG_DONTWAIT);
      return true;
    });
    switch (turn.kind) {
      case quic::TxTurn::kIdle:
      case quic::TxTurn::kBudget:
      case quic::TxTurn::kHeld:
        break;
      case quic::TxTurn::kHttp3Error:
        return Drop(std::string("HTTP/3: ") + nghttp3_strerror(static_cast<int>(turn.code)));
      case quic::TxTurn::kQuicError:
        return Drop(std::string("QUIC: ") + ngtcp2_strerror(static_cast<int>(turn.code)));
      case quic::TxTurn::kOffset:
        return Drop("HTTP/3 write offset");
    }
    ArmTimer();
  }

  // Waits for ngtcp2's next deadline, such as a loss probe or a time-out. An expiry 2,000,000 ns
  // ahead waits 2 ms; one already past fires at once.
  void ArmTimer() {
    if (dead || !conn) return;
    uint64_t expiry = ngtcp2_conn_get_expiry(conn);
    uint64_t now = quic::NowNs();
    auto wait = expiry <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(expiry - now);
    // UINT64_MAX stands for no deadline and does not fit the signed nanosecond count, hence a
    // plain long wait.
    if (expiry == UINT64_MAX) wait = std::chrono::hours(1);
    timer.expires_after(wait);
    timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto self = w.lock();
      if (ec || !self || self->dead) return;
      // Failure here means the handshake or idle time ran out. Otherwise the Write below sends
      // what the deadline called for and sets the next timer.
      if (ngtcp2_conn_handle_expiry(self->conn, quic::NowNs()) != 0) return self->Drop("QUIC connection timed out");
      self->Write();
    });
  }

  // Waits for one readable event and starts itself again. The handler holds the connection
  // strongly, so once started it lives at least until Drop closes the socket and the wait is
  // aborted.
  void Receive() {
    if (dead) return;
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->dead) return;
      uint8_t buf[65536];
      // At most 256 datagrams per turn, so a busy target cannot keep the loop from its other work;
      // what is left is picked up by the next wait. The single Write afterwards answers the whole
      // batch.
      for (int i = 0; i < 256 && !self->dead; ++i) {
        ssize_t n = ::recv(self->sock.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        // The socket is connected, so the system reports an unreachable port here, and the
        // exchange fails at once instead of waiting for the handshake time-out.
        if (n < 0 && errno == ECONNREFUSED) return self->Drop("connection refused (no QUIC listener)");
        // Mostly an empty socket, which ends the batch normally.
        if (n < 0) break;
        ngtcp2_path path = self->Path();
        ngtcp2_pkt_info pi{};
        // The callbacks set in Start and SetupH3 run inside this call. They fill streams and
        // cancel timers; the woken coroutines resume after this handler has returned.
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

  // Until the handshake is done, the connection died or `until` passed.
  asio::awaitable<void> WaitHandshake(Clock::time_point until) {
    asio::steady_timer t(ex);
    while (!handshake_done && !dead) {
      // The first waiter to run out of time drops the connection for all who wait on it.
      if (Clock::now() >= until) {
        Drop("HTTP/3 handshake timed out");
        break;
      }
      t.expires_at(until);
      // Registered only for the length of the wait, as the timer lives in this coroutine's frame.
      handshake_waiters.push_back(&t);
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(handshake_waiters, &t);
    }
  }

  bool SetupH3();
  Status Start(const UpstreamTarget& target, const asio::ip::udp::endpoint& to);
};

// The libraries hold the Conn as a raw pointer. That works because ~Conn frees them before its
// members go.
Conn* X(void* u) { return static_cast<Conn*>(u); }

// Returns the first usable connection, which may still be in its handshake, so requests that
// arrive together share one dial. Null tells the caller to dial.
std::shared_ptr<Conn> LoopPool::Find(const std::string& key) {
  auto it = conns.find(key);
  if (it == conns.end()) return nullptr;
  for (auto& c : it->second)
    if (c->Usable()) return c;
  return nullptr;
}

// Finds nothing when CloseAll has already emptied the map, which is fine.
void LoopPool::Remove(const Conn* c) {
  auto it = conns.find(c->key);
  if (it == conns.end()) return;
  std::erase_if(it->second, [c](const std::shared_ptr<Conn>& p) { return p.get() == c; });
  if (it->second.empty()) conns.erase(it);
}

// The map is moved out first: Close ends in Remove, which would otherwise erase from the vector
// being walked. The local copy also keeps each connection alive during its Close.
void LoopPool::CloseAll() {
  auto all = std::move(conns);
  conns.clear();
  for (auto& [k, v] : all)
    for (auto& c : v) c->Close();
}

// Creates the HTTP/3 layer and the three one-way streams it needs: control, QPACK encoder and
// QPACK decoder. It needs the handshake done, because the target's parameters say how many streams
// may be opened. On false the handshake callback fails and the connection is dropped.
bool Conn::SetupH3() {
  if (h3) return true;
  nghttp3_callbacks cb{};
  cb.recv_header = [](nghttp3_conn*, int64_t s, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* u,
                      void*) {
    auto* x = X(u);
    auto* st = x->Find(s);
    if (!st) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    // Counts a field as HTTP/3 does: "content-type" with "text/html" is 12 + 9 + 32 = 53 bytes.
    st->header_bytes += n.len + v.len + 32;
    // This failure passes up through nghttp3 and ngtcp2 to Receive, so an oversized head ends the
    // whole connection with its other exchanges, not just this stream.
    if (st->header_bytes > x->opt().max_header_bytes) return NGHTTP3_ERR_CALLBACK_FAILURE;
    std::string_view ns(reinterpret_cast<const char*>(n.base), n.len);
    std::string vs(reinterpret_cast<const char*>(v.base), v.len);
    // Other names that start with ':' are ignored. Fields are added unsorted, and end_headers
    // seals them once the head is complete.
    if (ns == ":status")
      st->status = std::atoi(vs.c_str());
    else if (!ns.empty() && ns[0] != ':')
      st->headers.AddUnsorted(ns, std::move(vs));
    return 0;
  };
  cb.end_headers = [](nghttp3_conn*, int64_t s, int f, void* u, void*) {
    auto* st = X(u)->Find(s);
    if (!st) return 0;
    // An interim answer (1xx) is followed by the real head.
    if (st->status >= 100 && st->status < 200) {
      // After a 103 with its own fields, the 200 that follows starts from an empty head and a
      // fresh byte count.
      st->status = 0;
      st->headers.Clear();
      st->header_bytes = 0;
      return 0;
    }
    st->headers.Seal();
    st->head_done = true;
    // An answer without a body ends together with its head.
    if (f) st->fin = true;
    st->wake.cancel();
    return 0;
  };
  // The bytes are copied because `data` is valid only during the call. Their credit is not
  // returned here but in Read, unless nobody reads.
  cb.recv_data = [](nghttp3_conn*, int64_t s, const uint8_t* data, size_t len, void* u, void*) {
    auto* x = X(u);
    auto* st = x->Find(s);
    if (!st || st->abandoned) {
      x->Extend(s, len);
      return 0;
    }
    st->body.emplace_back(reinterpret_cast<const char*>(data), len);
    st->wake.cancel();
    return 0;
  };
  // Bytes held back while a stream waited for QPACK table updates were missing from
  // nghttp3_conn_read_stream's count, so they are credited when they are used up.
  cb.deferred_consume = [](nghttp3_conn*, int64_t s, size_t n, void* u, void*) {
    X(u)->Extend(s, n);
    return 0;
  };
  cb.end_stream = [](nghttp3_conn*, int64_t s, void* u, void*) {
    if (auto* st = X(u)->Find(s)) {
      st->fin = true;
      st->wake.cancel();
    }
    return 0;
  };
  // nghttp3 has no access to the QUIC layer; this and the next callback pass its wish to stop
  // reading or writing a stream on to ngtcp2.
  cb.stop_sending = [](nghttp3_conn*, int64_t s, uint64_t code, void* u, void*) {
    return ngtcp2_conn_shutdown_stream_read(X(u)->conn, s, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
  cb.reset_stream = [](nghttp3_conn*, int64_t s, uint64_t code, void* u, void*) {
    return ngtcp2_conn_shutdown_stream_write(X(u)->conn, s, code) == 0 ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  };
  // The target sent a GOAWAY. Usable now refuses the connection, running exchanges finish, and the
  // last Release closes it.
  cb.shutdown = [](nghttp3_conn*, int64_t, void* u) {
    auto* x = X(u);
    x->goaway = true;
    // Without exchanges it goes now (not from inside the library's call).
    asio::post(x->ex, [w = x->weak_from_this()] {
      if (auto c = w.lock(); c && c->users == 0) c->Close();
    });
    return 0;
  };
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  // Announces to the target the limit that recv_header enforces.
  s.max_field_section_size = opt().max_header_bytes;
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  if (nghttp3_conn_client_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return false;
  int64_t c, e, d;
  return ngtcp2_conn_open_uni_stream(conn, &c, nullptr) == 0 && nghttp3_conn_bind_control_stream(h3, c) == 0 &&
         ngtcp2_conn_open_uni_stream(conn, &e, nullptr) == 0 && ngtcp2_conn_open_uni_stream(conn, &d, nullptr) == 0 &&
         nghttp3_conn_bind_qpack_streams(h3, e, d) == 0;
}

// Prepares the socket, QUIC and TLS but sends nothing; the caller then starts Receive and Write.
// After a failure the caller must Drop the connection, and the destructor frees whatever was made.
Status Conn::Start(const UpstreamTarget& target, const asio::ip::udp::endpoint& to) {
  boost::system::error_code ec;
  sock.open(to.protocol(), ec);
  // Connecting a UDP socket limits it to this target's datagrams, lets send and recv go without an
  // address, and fixes the local address read below.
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
  // The connection has a socket to itself, so its ids carry no routing information and can be
  // plain random bytes.
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    cid->datalen = len;
    quic::Rand(cid->data, len);
    quic::Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* u) {
    auto* x = X(u);
    x->handshake_done = true;
    // The waiters resume only after this callback has returned, so they find the HTTP/3 layer set
    // up, or the connection dead if that failed.
    for (auto* t : x->handshake_waiters) t->cancel();
    // Now: the target's control stream may come in the same datagrams.
    return x->SetupH3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t s, uint64_t, const uint8_t* data, size_t len, void* u,
                           void*) {
    auto* x = X(u);
    if (!x->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto n = nghttp3_conn_read_stream(x->h3, s, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
    if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // The count covers framing and headers but not body bytes. For a DATA frame of 1000 bytes with
    // a 3-byte frame header, 3 are credited here and the 1000 by Read or by recv_data.
    x->Extend(s, static_cast<size_t>(n));
    return 0;
  };
  // Lets nghttp3 let go of request bytes the target has confirmed; until then it may need them for
  // sending again.
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t s, uint64_t, uint64_t len, void* u, void*) {
    auto* x = X(u);
    return !x->h3 || nghttp3_conn_add_ack_offset(x->h3, s, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t s, uint64_t code, void* u, void*) {
    auto* x = X(u);
    if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
    if (x->h3) (void)nghttp3_conn_close_stream(x->h3, s, code);  // a stream HTTP/3 never saw needs nothing
    auto it = x->streams.find(s);
    if (it != x->streams.end()) {
      // The exchange has its own pointer to the stream, so body bytes already received can still
      // be read after the erase.
      it->second->closed = true;
      it->second->wake.cancel();
      x->streams.erase(it);  // HTTP/3 holds nothing of it any more
    }
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t s, uint64_t, uint64_t code, void* u, void*) {
    auto* x = X(u);
    if (auto* st = x->Find(s)) {
      st->reset_code = code ? code : NGHTTP3_H3_INTERNAL_ERROR;
      st->wake.cancel();
    }
    if (x->h3) (void)nghttp3_conn_shutdown_stream_read(x->h3, s);  // nothing more to read either way
    return 0;
  };
  // A stream that ran out of window was set aside by nghttp3; with new room it must be unblocked
  // or its request body would stay unsent.
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t s, uint64_t, void* u, void*) {
    auto* x = X(u);
    return !x->h3 || nghttp3_conn_unblock_stream(x->h3, s) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  };

  // Both ids are random. QUIC wants at least 8 bytes in a client's first destination id and allows
  // 20 at most.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  scid.datalen = 17;
  quic::Rand(dcid.data, dcid.datalen);
  quic::Rand(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::NowNs();
  settings.handshake_timeout = Nanos(opt().connect_timeout);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Just enough for the target's own control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  // "Local" means streams opened on this side, so this is 1 MiB of unread answer per request.
  // Sixteen such answers fill the connection's 16 MiB.
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  // Room for several streams' unread answers at once.
  params.initial_max_data = 16 << 20;
  params.max_idle_timeout = Nanos(opt().idle_timeout);
  ngtcp2_path path = Path();
  if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) !=
      0)
    return tolvu::Fail("QUIC client");

  if (gnutls_certificate_allocate_credentials(&creds) != 0) return tolvu::Fail("TLS credentials");
  if (target.verify) {
    int n = opt().ca_file.empty()
                ? gnutls_certificate_set_x509_system_trust(creds)
                : gnutls_certificate_set_x509_trust_file(creds, opt().ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    // The calls return the number of certificates loaded, so 0 is a failure too: with no trust
    // anchors, no target could be verified.
    if (n <= 0) return tolvu::Fail("no trusted CA certificates for verifying the target");
  }
  if (gnutls_init(&tls, GNUTLS_CLIENT) != 0 || gnutls_priority_set_direct(tls, quic::kTlsPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_client_session(tls) != 0)
    return tolvu::Fail("TLS session");
  // The crypto helpers reach the QUIC connection from the TLS session through this reference, so
  // it must be in place before the first packet is written.
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return X(r->user_data)->conn; };
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, creds) != 0) return tolvu::Fail("TLS credentials");
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Mandatory: the handshake fails when the target does not agree on "h3", instead of going on
  // with another protocol.
  gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  boost::system::error_code aec;
  (void)asio::ip::make_address(target.host, aec);
  // `aec` is set when the host is not an IP address. TLS server names must be DNS names, so none
  // is sent for an address.
  if (aec) gnutls_server_name_set(tls, GNUTLS_NAME_DNS, target.host.data(), target.host.size());
  if (target.verify) gnutls_session_set_verify_cert(tls, target.host.c_str(), 0);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  return Ok();
}

// The body of one answer. It takes over the exchange's hold on the connection from Use and gives
// it back when destroyed, which must happen on the connection's loop.
class H3Response final : public AsyncUpstreamResponse {
 public:
  H3Response(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~H3Response() override {
    s_->abandoned = true;
    s_->body.clear();
    if (!s_->fin && !s_->closed && c_->conn && !c_->dead) {
      // The target stops sending; the connection stays for other exchanges.
      (void)ngtcp2_conn_shutdown_stream(c_->conn, s_->id, NGHTTP3_H3_REQUEST_CANCELLED);
    }
    // Before Release, which may close the connection: the cancellation above has to go out first.
    c_->Write();
    c_->shared->stats.active_exchanges.fetch_sub(1);
    c_->Release();
  }
  // Returns at most one chunk per call and 0 at the end. A 1000-byte chunk read with a 600-byte
  // buffer gives 600, then 400. The buffer must not be empty, or its 0 would look like the end.
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    for (;;) {
      if (!s_->body.empty()) {
        auto& front = s_->body.front();
        size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        if (n == front.size())
          s_->body.pop_front();
        else
          front.erase(0, n);
        c_->Extend(s_->id, n);
        // Sends the window update now; a target that has used up its window would otherwise have
        // nothing to go on.
        c_->Write();
        co_return n;
      }
      // Buffered bytes come first, then a complete end, then errors, so a body that arrived in
      // full still reads as complete if the connection dies later.
      if (s_->fin) co_return size_t{0};
      if (s_->reset_code) co_return Fail(fmt::format("HTTP/3 stream reset by the target (code {:#x})", s_->reset_code));
      if (c_->dead) co_return Fail(c_->error);
      if (s_->closed) co_return Fail("HTTP/3 stream closed before the end of the body");
      // The limit applies to each wait, not to the whole body.
      if (!co_await s_->Wait(c_->opt().io_timeout)) co_return Fail("timeout reading HTTP/3 answer body");
    }
  }

 private:
  std::shared_ptr<Conn> c_;
  std::shared_ptr<Stream> s_;
};

}  // namespace

struct H3UpstreamClient::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Guards `loops` alone, since calls may come from several loops at once. The pools themselves
  // are used without it.
  std::mutex mu;
  // Keyed by the loop's execution context, so each loop is expected to have its own. Pools stay
  // until the client goes.
  std::unordered_map<asio::execution_context*, std::shared_ptr<LoopPool>> loops;

  ~Impl() {
    // Each pool's connections are closed on their own loop; a loop that no
    // longer runs drops them with its queue.
    for (auto& [ctx, pool] : loops) {
      // Copied first, because the pool it belongs to is moved into the handler in the same call.
      auto ex = pool->ex;
      // A RoundTrip still running also holds the pool; then that one is the last owner and closes
      // the connections.
      asio::post(ex, [p = std::move(pool)]() mutable { p.reset(); });
    }
  }

  std::shared_ptr<LoopPool> PoolFor(const asio::any_io_executor& ex) {
    auto* ctx = &asio::query(ex, asio::execution::context);
    std::lock_guard l(mu);
    auto& slot = loops[ctx];
    if (!slot) slot = std::make_shared<LoopPool>(ex, shared);
    return slot;
  }
};

H3UpstreamClient::H3UpstreamClient(H3UpstreamOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->shared->opt = std::move(options);
}
H3UpstreamClient::~H3UpstreamClient() = default;
const H3UpstreamOptions& H3UpstreamClient::options() const { return impl_->shared->opt; }
const H3UpstreamStats& H3UpstreamClient::stats() const { return impl_->shared->stats; }

namespace {

// The exchange's hold on a connection, given back on every way out.
struct Use {
  std::shared_ptr<Conn> c;
  explicit Use(std::shared_ptr<Conn> conn) : c(std::move(conn)) { ++c->users; }
  ~Use() {
    if (c) c->Release();
  }
  // Empties `c`, so the destructor does nothing and the new owner must call Release.
  std::shared_ptr<Conn> Take() { return std::move(c); }
};

// Builds the field list with the pseudo-headers first, as HTTP/3 demands. The request's Host wins
// for ":authority"; without one, host a.example gives "a.example" on port 443 and "a.example:8443"
// on port 8443.
std::vector<std::pair<std::string, std::string>> RequestFields(const UpstreamTarget& target,
                                                               const UpstreamRequest& request, size_t body_size) {
  std::string authority = request.headers ? request.headers->Get("Host") : "";
  if (authority.empty()) authority = target.port == 443 ? target.host : fmt::format("{}:{}", target.host, target.port);
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(request.method)},
                                                             {":scheme", "https"},
                                                             {":authority", authority},
                                                             {":path", std::string(request.target)}};
  if (request.headers) {
    for (const auto& [name, values] : *request.headers) {
      std::string lower = AsciiLower(name);
      // The caller's content-length is dropped, since the one added below states what is really
      // sent.
      if (SkippedRequestHeader(lower) || lower == "content-length") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
  }
  // A request with a body reader that turned out empty still says "content-length: 0"; one without
  // reader or prefix sends no length.
  if (body_size > 0 || request.rest) fields.emplace_back("content-length", std::to_string(body_size));
  return fields;
}

}  // namespace

// Must run on `loop`, as it touches that loop's pool and connections directly. `target` and
// `request` are references used across waits, so the caller has to keep them alive until it
// completes.
asio::awaitable<Result<std::unique_ptr<AsyncUpstreamResponse>>> H3UpstreamClient::RoundTrip(
    asio::any_io_executor loop, const UpstreamTarget& target, const UpstreamRequest& request) {
  // A copy of the pointer, so the options stay valid if the client is destroyed during a wait.
  auto shared = impl_->shared;
  const auto& opt = shared->opt;
  if (!target.tls) co_return Fail("HTTP/3 needs an https target");
  auto pool = impl_->PoolFor(loop);
  std::string key = target.Key();

  // The request: its body is sent whole, so it is read first.
  std::string body(request.prefix);
  if (request.rest) {
    std::string buf(65536, '\0');
    for (;;) {
      auto n = co_await request.rest->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
  }
  auto fields = RequestFields(target, request, body.size());
  // The entries point into the strings of `fields`, which must stay unchanged while rounds may
  // still submit them.
  std::vector<nghttp3_nv> nva;
  for (auto& [n, v] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                   NGHTTP3_NV_FLAG_NONE});

  bool retried = false;
  // A connection full of streams is passed over for another: a few rounds at most.
  for (int round = 0; round < 4; ++round) {
    std::shared_ptr<Conn> c = pool->Find(key);
    bool reused = c != nullptr;
    std::optional<Use> use;
    if (!c) {
      // In the pool before its handshake: exchanges that come meanwhile wait for it.
      c = std::make_shared<Conn>(loop, shared, pool, key);
      pool->Add(key, c);
      // Taken before the first wait, so that the connection counts as in use during the lookup.
      use.emplace(c);
      shared->stats.dials.fetch_add(1);
      asio::ip::udp::resolver resolver(loop);
      auto [rec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                            asio::as_tuple(asio::use_awaitable));
      if (rec || results.empty()) {
        c->Drop(fmt::format("lookup {}: {}", target.host, rec ? rec.message() : "no address"));
        co_return Fail(c->error);
      }
      // Another exchange that joined during the lookup may also have run out of time and dropped
      // it.
      if (c->dead) co_return Fail(c->error);  // the client closed meanwhile
      // Only the first address of the lookup is tried.
      if (auto st = c->Start(target, results.begin()->endpoint()); !st) {
        c->Drop(st.error().message());
        co_return Fail(st.error());
      }
      c->Receive();
      c->Write();
    } else {
      use.emplace(c);
    }
    c->idle_timer.cancel();
    co_await c->WaitHandshake(Clock::now() + opt.connect_timeout);
    if (c->dead) co_return Fail(c->error);
    // Several exchanges may have waited for the same handshake and used up its streams. The next
    // round skips this connection, because Usable now refuses it, and finds or dials another.
    if (c->goaway || ngtcp2_conn_get_streams_bidi_left(c->conn) == 0) continue;

    auto s = std::make_shared<Stream>(loop);
    // Copied, because a later round may need the body again.
    s->req_body = body;
    if (ngtcp2_conn_open_bidi_stream(c->conn, &s->id, nullptr) != 0) continue;
    // Entered before the submit, since the callbacks find the stream through this map.
    c->streams[s->id] = s;
    nghttp3_data_reader dr{
        [](nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t, uint32_t* flags, void* u, void*) -> nghttp3_ssize {
          *flags |= NGHTTP3_DATA_FLAG_EOF;
          auto* st = X(u)->Find(id);
          if (!st) return 0;
          size_t left = st->req_body.size() - st->req_off;
          if (left == 0) return 0;
          vec[0].base = reinterpret_cast<uint8_t*>(st->req_body.data() + st->req_off);
          vec[0].len = left;
          // The whole body goes out as one piece, so the end flag is right from the first call.
          // nghttp3 keeps pointing into req_body until it is acknowledged, so the string must not
          // change.
          st->req_off = st->req_body.size();
          return 1;
        }};
    if (nghttp3_conn_submit_request(c->h3, s->id, nva.data(), nva.size(), s->req_body.empty() ? nullptr : &dr,
                                    nullptr) != 0) {
      (void)ngtcp2_conn_shutdown_stream(c->conn, s->id, NGHTTP3_H3_REQUEST_CANCELLED);  // never used
      c->Write();
      co_return Fail("HTTP/3: request not accepted");
    }
    // The first request on a connection is no reuse, but a second that merely shared its dial is
    // counted as one.
    if (c->exchanges++ > 0) shared->stats.reuses.fetch_add(1);
    c->Write();
    auto until = Clock::now() + opt.header_timeout;
    while (!s->head_done && !c->dead && !s->reset_code && !s->closed) {
      // Computed anew for each wait, so header_timeout bounds the whole time from submission to
      // the head, however often the stream is woken.
      auto left = until - Clock::now();
      if (left <= Duration::zero() || !co_await s->Wait(std::chrono::duration_cast<Duration>(left))) {
        s->abandoned = true;
        if (!c->dead) (void)ngtcp2_conn_shutdown_stream(c->conn, s->id, NGHTTP3_H3_REQUEST_CANCELLED);
        c->Write();
        co_return Fail("timeout awaiting HTTP/3 answer headers");
      }
    }
    // Tested before the errors: a head that arrived just before a reset or a lost connection still
    // yields an answer, and Read reports the rest.
    if (!s->head_done) {
      s->abandoned = true;
      // The target closed a connection it had kept for us before it read the request.
      if (c->dead && reused && !retried && IsIdempotentMethod(request.method)) {
        retried = true;
        shared->stats.retries.fetch_add(1);
        continue;
      }
      std::string why = s->reset_code ? fmt::format("HTTP/3 stream reset by the target (code {:#x})", s->reset_code)
                        : c->dead     ? c->error
                                      : "HTTP/3 stream closed without an answer";
      if (!c->dead && !s->closed) (void)ngtcp2_conn_shutdown_stream(c->conn, s->id, NGHTTP3_H3_REQUEST_CANCELLED);
      c->Write();
      co_return Fail(why);
    }
    shared->stats.active_exchanges.fetch_add(1);
    // From here the response holds the connection; its destructor takes back the count above and
    // calls Release.
    auto resp = std::make_unique<H3Response>(use->Take(), s);
    resp->status = s->status;
    resp->headers = s->headers;
    resp->protocol = "HTTP/3";
    std::string cl = s->headers.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      // Set only when the whole value is a number of 0 or more: "120" gives 120, while "12x"
      // leaves the length unset.
      if (end && *end == 0 && v >= 0) resp->content_length = v;
    }
    co_return std::unique_ptr<AsyncUpstreamResponse>(std::move(resp));
  }
  // Reached when four rounds each ended without a usable stream.
  co_return Fail("HTTP/3: no request stream available");
}

}  // namespace tolvu::http
