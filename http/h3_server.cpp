/*
 * Serves HTTP/3 over QUIC, with one Worker and one UDP socket per event loop. Worker::Receive
 * passes a datagram to OnDatagram, which finds its Conn by connection ID, forwards it to the
 * owning loop or accepts a new connection. Conn::OnRead feeds ngtcp2, whose callbacks feed
 * nghttp3, whose callbacks fill a Stream and start a handler coroutine. Responses wait in
 * Stream::out until H3ReadData offers them to nghttp3 during Conn::Write. Conn and Stream state
 * has no locks and belongs to one loop's thread; Shared holds what the loops have in common.
 */
#include "http/h3_server.hpp"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/log.hpp"
#include "foundation/reuse_port.hpp"
#include "foundation/strings.hpp"
#include "http/quic_internal.hpp"
#include "http/tls_context_impl.hpp"

namespace tolvu::http {

namespace {

// Packets with a short header do not say how long their connection ID is, so every ID issued here
// has this one length and OnDatagram passes it to the decoder.
constexpr size_t kCidLen = 18;
// Larger than any UDP payload, so recvfrom in Worker::Receive never cuts a datagram short.
constexpr size_t kMaxDatagram = 65536;
using quic::kTxPacket;
// Response bytes a stream may have queued and not yet acknowledged before a
// handler's Write waits for the client.
constexpr uint64_t kWriteHighWater = 512 * 1024;
// Bytes pulled from a BodySource at a time.
constexpr size_t kPullPiece = 64 * 1024;
// Packets one write turn may send before other work on the loop gets a go.
constexpr int kPacketsPerTurn = 64;

// Connection IDs are raw bytes and may contain zeros, so the key is built from an explicit length.
std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string CidKey(const ngtcp2_cid& c) { return CidKey(c.data, c.datalen); }

struct GnutlsCreds {
  gnutls_certificate_credentials_t creds = nullptr;
  ~GnutlsCreds() {
    if (creds) gnutls_certificate_free_credentials(creds);
  }
};

// The certificate in GnuTLS form, built once per certificate.
std::shared_ptr<GnutlsCreds> CredsOf(const TlsCertificate& cert) {
  const auto& n = cert.native();
  // When loading fails the lambda still returns normally, so call_once does not try again and
  // quic_credentials stays unset: each later call for this certificate yields null too. Start
  // reports that as an error, while PostClientHello falls back to the default certificate.
  std::call_once(n.quic_once, [&n] {
    auto c = std::make_shared<GnutlsCreds>();
    if (gnutls_certificate_allocate_credentials(&c->creds) != 0) return;
    gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(n.chain_pem.data())),
                      static_cast<unsigned>(n.chain_pem.size())};
    gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(n.key_pem.data())),
                      static_cast<unsigned>(n.key_pem.size())};
    // Only a negative result is a failure here. The credentials are published after this check, so
    // a half-loaded set is not handed out.
    if (gnutls_certificate_set_x509_key_mem2(c->creds, &cd, &kd, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) return;
    n.quic_credentials = c;
  });
  return std::static_pointer_cast<GnutlsCreds>(n.quic_credentials);
}

// HTTP/3 does not allow these hop-by-hop fields, so SubmitHead leaves them out of the response.
// The name must already be in lower case: "Connection" would not match.
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string AddrText(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// Named, not anonymous: H3Server::Impl holds these.
namespace h3detail {

struct Worker;
struct Conn;

// State common to the workers of one server. Start fills in the options, certificate, ALPN list,
// secret and workers before it posts the first Receive; from then on the loops read those without
// locks and change only the counters.
struct Shared {
  H3ServerOptions opt;
  H3ServerStats stats;
  std::shared_ptr<const TlsCertificate> default_cert;
  std::vector<std::string> alpn;
  // Random bytes set in Start that key both the Retry tokens and the stateless reset tokens. As
  // the loops share them, a token made by one worker can be verified by another.
  uint8_t secret[32];
  std::string local_addr;
  std::atomic<size_t> active{0};
  // Handler coroutines started and not yet finished; Stop waits for this to reach zero, within a
  // limit.
  std::atomic<int64_t> handlers{0};
  std::vector<std::shared_ptr<Worker>> workers;

  void Error(std::string_view line) {
    if (opt.error_log)
      opt.error_log(line);
    else
      LogError("{}", line);
  }
};

// One request stream. Touched only on its connection's loop.
struct Stream {
  explicit Stream(asio::any_io_executor ex) : reader_wake(ex), writer_wake(ex) {}
  int64_t id = -1;
  IncomingRequest req;
  std::string method, path, authority, scheme;
  size_t header_bytes = 0;
  bool too_large = false;
  // Set by StartHandler. While it is false, as after a 431 answer, H3RecvData drops body bytes
  // instead of queueing them for a reader that will not exist.
  bool started = false;

  // Request body.
  std::deque<std::string> in;
  // Three ways a request body ends: the client finished it, the client reset it, or the reader was
  // closed on this side. Chunks still in `in` are delivered before the first two are reported.
  bool in_fin = false;
  bool in_reset = false;
  bool in_closed = false;
  // Serves as a condition variable: cancel() wakes the waiting coroutine to look at the state
  // again, and a real expiry means a timeout. writer_wake works the same way.
  asio::steady_timer reader_wake;

  // Response.
  Header resp;
  int status = 0;
  bool head_sent = false;
  bool eof = false;  // every body byte is queued (or the source ended)
  bool is_head = false;
  // A deque, because the HTTP/3 layer holds pointers into these chunks until they are
  // acknowledged, and adding at the back or removing at the front does not move the other
  // elements.
  std::deque<std::string> out;
  // With chunks of 100, 50 and 30 bytes, handed 2 and front_acked 40, the client has confirmed 40
  // bytes, 110 are given out but unconfirmed, and the last 30 have not been offered yet.
  size_t handed = 0;       // chunks at the front given to the HTTP/3 layer
  size_t front_acked = 0;  // bytes of out.front() acknowledged
  // Both totals only grow and count body bytes, not the head, so queued - acked is the amount
  // still outstanding.
  uint64_t queued = 0;     // bytes ever queued
  uint64_t acked = 0;      // bytes acknowledged by the client
  BodySourcePtr source;
  bool paused = false;  // the HTTP/3 layer was told to wait for data
  bool write_closed = false;
  bool closed = false;
  asio::steady_timer writer_wake;
};

// One QUIC connection with its HTTP/3 and TLS sessions. The by_cid map, posted writes, handlers
// and readers share ownership; library callbacks get a raw pointer, which holds good because the
// library objects are freed no later than the Conn itself.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Worker> w, asio::any_io_executor ex) : worker(std::move(w)), timer(ex), ex(ex) {}
  ~Conn() { Free(); }

  std::shared_ptr<Worker> worker;
  asio::steady_timer timer;
  asio::any_io_executor ex;
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  // The TLS session stores the address of this field, and ngtcp2's crypto helpers go through it to
  // reach conn, so a Conn must stay at one address.
  ngtcp2_crypto_conn_ref ref{};
  // A callback records the specific error here before it fails; OnRead keeps a code that is
  // already set, and Close sends it to the client.
  ngtcp2_connection_close_error ccerr{};
  std::shared_ptr<const TlsCertificate> cert;  // keeps the session's credentials alive
  std::shared_ptr<GnutlsCreds> creds;
  std::string server_name;
  asio::ip::udp::endpoint remote;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_len = 0;
  ngtcp2_sockaddr_union remote_sa{};
  ngtcp2_socklen remote_len = 0;
  // The keys under which by_cid points at this connection, kept in step by OnNewCid and
  // OnRemoveCid so that Remove can erase them.
  std::vector<std::string> cids;
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams;
  std::string pending_tx;  // a packet the socket would not take yet
  bool dead = false;
  bool write_posted = false;
  bool counted = false;

  // Runs from Close and again from the destructor, so each pointer is cleared once freed. The TLS
  // session goes last because the QUIC connection refers to it.
  void Free() {
    if (h3) nghttp3_conn_del(h3);
    h3 = nullptr;
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (tls) gnutls_deinit(tls);
    tls = nullptr;
  }

  // Cancelling ends the waits with an error, which Read and Write take as a wake-up; they then
  // find `closed` set and give up. The waiting coroutines resume later through the loop, not
  // inside this iteration.
  void WakeAll() {
    for (auto& [id, st] : streams) {
      st->closed = true;
      st->reader_wake.cancel();
      st->writer_wake.cancel();
    }
  }

  // The returned path points at this Conn's own address fields, so it must not outlive the Conn.
  ngtcp2_path Path() {
    ngtcp2_path p{};
    p.local.addr = &local_sa.sa;
    p.local.addrlen = local_len;
    p.remote.addr = &remote_sa.sa;
    p.remote.addrlen = remote_len;
    return p;
  }

  void ScheduleWrite();
  void Write();
  void Close(bool send_close);
  void ArmTimer();
  void OnRead(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from);
  bool SetupH3();
  void SubmitHead(Stream& st);
  void Resume(Stream& st);
  void StartHandler(const std::shared_ptr<Stream>& st);
  void AnswerTooLarge(Stream& st);
  void ExtendWindow(int64_t sid, size_t n);
  void FinishHandler(const std::shared_ptr<Stream>& st, bool refused, bool aborted);
};

struct Worker : std::enable_shared_from_this<Worker> {
  Worker(std::shared_ptr<Shared> s, asio::io_context& io, size_t index) : shared(std::move(s)), io(io), index(index) {}
  std::shared_ptr<Shared> shared;
  asio::io_context& io;
  size_t index;
  std::unique_ptr<asio::ip::udp::socket> sock;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_len = 0;
  // Several IDs can lead to one Conn. These references keep an idle connection alive, since its
  // timer holds only a weak one.
  std::unordered_map<std::string, std::shared_ptr<Conn>> by_cid;
  std::vector<std::weak_ptr<Conn>> blocked;  // waiting for the socket to take a packet
  bool write_waiting = false;
  bool stopped = false;
  size_t conns = 0;

  void Receive();
  void OnDatagram(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from, bool routed);
  void Accept(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from);
  void SendRetry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from);
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& from);
  // False when the socket's buffer is full (the caller keeps the packet).
  bool Send(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& to);
  void WaitWritable(const std::shared_ptr<Conn>& c);
  // The first byte carries the worker's index, so OnDatagram can tell which loop owns a packet
  // that arrived on another socket. On worker 3 each ID begins with the byte 3, followed by 17
  // random bytes.
  void NewCid(ngtcp2_cid& cid) {
    cid.datalen = kCidLen;
    quic::Rand(cid.data, kCidLen, nullptr);
    cid.data[0] = static_cast<uint8_t>(index);
  }
  // An entry is erased only if it still points at this Conn, as a later connection may have taken
  // over the key. `counted` keeps the two totals from being lowered twice.
  void Remove(const std::shared_ptr<Conn>& c) {
    for (const auto& k : c->cids) {
      auto it = by_cid.find(k);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    if (c->counted) {
      c->counted = false;
      --conns;
      shared->active.fetch_sub(1);
    }
  }
  void StopAll();
};

// ---- ngtcp2 callbacks ----

namespace {

Conn* C(void* user_data) { return static_cast<Conn*>(user_data); }

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                     void* user_data, void*) {
  Conn* c = C(user_data);
  // Whichever of this callback and OnHandshakeCompleted runs first sets up the HTTP/3 session; the
  // other finds it in place.
  if (!c->h3 && !c->SetupH3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto n = nghttp3_conn_read_stream(c->h3, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0);
  if (n < 0) {
    ngtcp2_connection_close_error_set_application_error(
        &c->ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // nghttp3 returns the bytes it used itself, without the body bytes it passed to H3RecvData. Of
  // 1000 bytes with 990 of body, 10 are credited here; the 990 are credited once the handler reads
  // or drops them, which slows a client that sends faster than its handler reads.
  c->ExtendWindow(sid, static_cast<size_t>(n));
  return 0;
}

int OnAckedStreamData(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t datalen, void* user_data, void*) {
  Conn* c = C(user_data);
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, sid, datalen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int OnStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t sid, uint64_t code, void* user_data, void*) {
  Conn* c = C(user_data);
  // The code argument has a meaning only when this flag is set; a stream that ended without an
  // application error is closed as NO_ERROR.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) {
    int rv = nghttp3_conn_close_stream(c->h3, sid, code);
    // nghttp3 may not know a stream that ended before it had seen anything of it, so that result
    // does not fail the connection.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      ngtcp2_connection_close_error_set_application_error(&c->ccerr, nghttp3_err_infer_quic_app_error_code(rv), nullptr,
                                                          0);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // A client bidirectional stream: the client may open another.
  if ((sid & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

int OnStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* user_data, void*) {
  Conn* c = C(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    // Body bytes that arrived before the reset can still be read; Read fails only when the queue
    // is empty.
    it->second->in_reset = true;
    it->second->reader_wake.cancel();
  }
  return 0;
}

int OnStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t, void* user_data, void*) {
  Conn* c = C(user_data);
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) {
    // The client no longer wants the response. A Write that waits for acknowledgements wakes up,
    // finds Gone() true and returns an error to the handler.
    it->second->write_closed = true;
    it->second->writer_wake.cancel();
  }
  return 0;
}

int OnExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user_data, void*) {
  Conn* c = C(user_data);
  // nghttp3 stops offering a stream whose flow-control window is used up; this puts it back in
  // line for the next write.
  if (c->h3 && nghttp3_conn_unblock_stream(c->h3, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t, void* user_data) {
  Conn* c = C(user_data);
  // The ID is chosen here rather than by ngtcp2 so that it carries the worker's index. It is
  // entered in by_cid at once, because the client may use it as soon as it has been told.
  c->worker->NewCid(*cid);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->worker->shared->secret, sizeof c->worker->shared->secret,
                                                   cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = CidKey(*cid);
  c->cids.push_back(key);
  c->worker->by_cid[key] = c->shared_from_this();
  return 0;
}

int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  Conn* c = C(user_data);
  auto key = CidKey(*cid);
  auto it = c->worker->by_cid.find(key);
  if (it != c->worker->by_cid.end() && it->second.get() == c) c->worker->by_cid.erase(it);
  std::erase(c->cids, key);
  return 0;
}

int OnHandshakeCompleted(ngtcp2_conn*, void* user_data) {
  Conn* c = C(user_data);
  if (!c->h3 && !c->SetupH3()) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// ---- nghttp3 callbacks ----

std::shared_ptr<Stream> Find(Conn* c, int64_t sid) {
  auto it = c->streams.find(sid);
  return it == c->streams.end() ? nullptr : it->second;
}

int H3AckedData(nghttp3_conn*, int64_t sid, uint64_t datalen, void* user_data, void*) {
  auto st = Find(C(user_data), sid);
  if (!st) return 0;
  st->acked += datalen;
  // One acknowledgement can span chunks and end inside one. With chunks of 100 and 50 bytes and
  // front_acked 60, an acknowledgement of 70 uses 40 to finish the first chunk and leaves
  // front_acked at 30 in the second.
  while (datalen > 0 && !st->out.empty()) {
    size_t left = st->out.front().size() - st->front_acked;
    if (datalen >= left) {
      datalen -= left;
      st->out.pop_front();
      st->front_acked = 0;
      // handed counts from the front of the deque, so it has to drop along with the chunk just
      // removed.
      if (st->handed > 0) --st->handed;
    } else {
      st->front_acked += static_cast<size_t>(datalen);
      datalen = 0;
    }
  }
  st->writer_wake.cancel();
  // Only a handed-over body needs this restart, as H3ReadData pulls it by itself. What a handler
  // writes is resumed by H3Writer::Push.
  if (st->paused && st->source) C(user_data)->Resume(*st);
  return 0;
}

int H3StreamClose(nghttp3_conn*, int64_t sid, uint64_t, void* user_data, void*) {
  Conn* c = C(user_data);
  auto it = c->streams.find(sid);
  if (it == c->streams.end()) return 0;
  // A handler still running holds its own reference to the stream and learns of its end from
  // `closed`; the map entry can go at once.
  auto st = it->second;
  st->closed = true;
  st->reader_wake.cancel();
  st->writer_wake.cancel();
  c->streams.erase(it);
  return 0;
}

int H3RecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* user_data, void*) {
  Conn* c = C(user_data);
  auto st = Find(c, sid);
  if (!st || st->in_closed || !st->started) {
    c->ExtendWindow(sid, len);  // nobody will read it: keep the window open
    return 0;
  }
  // The bytes belong to the library only during this callback, so they are copied. The window is
  // not extended yet: H3Reader does that when they are read or discarded.
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  st->reader_wake.cancel();
  return 0;
}

int H3DeferredConsume(nghttp3_conn*, int64_t sid, size_t consumed, void* user_data, void*) {
  // nghttp3 can hold data back, for example while a header block waits for QPACK table entries.
  // Those bytes were missing from the count in OnRecvStreamData and are credited now.
  C(user_data)->ExtendWindow(sid, consumed);
  return 0;
}

int H3BeginHeaders(nghttp3_conn* h3, int64_t sid, void* user_data, void*) {
  Conn* c = C(user_data);
  auto st = std::make_shared<Stream>(c->ex);
  st->id = sid;
  c->streams[sid] = st;
  (void)nghttp3_conn_set_stream_user_data(h3, sid, st.get());  // fails only for an unknown stream, which this is not
  return 0;
}

int H3RecvHeader(nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                 void* user_data, void*) {
  Conn* c = C(user_data);
  auto st = Find(c, sid);
  if (!st) return 0;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  // A field costs its name, its value and 32 bytes, the way HTTP/3 measures a header section:
  // ":method" with "GET" costs 7 + 3 + 32 = 42. Once the total passes the limit no more fields are
  // stored, and H3EndHeaders answers 431 instead of starting the handler.
  st->header_bytes += n.len + v.len + 32;
  if (st->header_bytes > c->worker->shared->opt.max_header_bytes) st->too_large = true;
  if (st->too_large) return 0;
  std::string_view nv(reinterpret_cast<const char*>(n.base), n.len);
  std::string vv(reinterpret_cast<const char*>(v.base), v.len);
  if (nv == ":method")
    st->method = std::move(vv);
  else if (nv == ":path")
    st->path = std::move(vv);
  else if (nv == ":authority")
    st->authority = std::move(vv);
  else if (nv == ":scheme")
    st->scheme = std::move(vv);
  else if (!nv.empty() && nv[0] != ':')
    st->req.headers->AddUnsorted(nv, std::move(vv));
  return 0;
}

int H3EndHeaders(nghttp3_conn*, int64_t sid, int fin, void* user_data, void*) {
  Conn* c = C(user_data);
  auto st = Find(c, sid);
  if (!st) return 0;
  // This must be set before StartHandler, which uses it to decide whether the request gets a body
  // reader.
  if (fin) st->in_fin = true;
  st->req.headers->Seal();
  if (st->too_large) {
    c->AnswerTooLarge(*st);
    return 0;
  }
  c->StartHandler(st);
  return 0;
}

int H3EndStream(nghttp3_conn*, int64_t sid, void* user_data, void*) {
  auto st = Find(C(user_data), sid);
  if (st) {
    st->in_fin = true;
    st->reader_wake.cancel();
  }
  return 0;
}

// nghttp3 only decides that the client should stop sending; the QUIC frame comes from ngtcp2.
// H3ResetStream does the same for the sending side.
int H3StopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* user_data, void*) {
  Conn* c = C(user_data);
  if (ngtcp2_conn_shutdown_stream_read(c->conn, sid, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

int H3ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* user_data, void*) {
  Conn* c = C(user_data);
  if (ngtcp2_conn_shutdown_stream_write(c->conn, sid, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

// nghttp3 calls this for more body while packets are being built. The result is the number of vec
// entries filled, not bytes, and WOULDBLOCK parks the stream until Resume.
nghttp3_ssize H3ReadData(nghttp3_conn*, int64_t sid, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void* user_data,
                         void*) {
  auto st = Find(C(user_data), sid);
  if (!st) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  // A body handed to the engine: pull the next piece while the client keeps up.
  if (st->source && st->handed == st->out.size() && st->queued - st->acked < kWriteHighWater) {
    // The high-water test comes before the pull, so the outstanding amount can pass the mark by
    // one piece. Nothing is pulled while an earlier chunk has still to be handed over.
    auto piece = st->source->Pull(kPullPiece);
    if (!piece) {
      // No value means the source failed. The stream is reset rather than ended, so the client
      // cannot take a shortened body for a complete one.
      st->source.reset();
      (void)ngtcp2_conn_shutdown_stream(C(user_data)->conn, sid, NGHTTP3_H3_INTERNAL_ERROR);  // the stream goes anyway
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    if (piece->empty()) {
      // An empty piece is the end of the body; dropping the source and setting eof lets the check
      // further down report it in this same call.
      st->source.reset();
      st->eof = true;
    } else {
      st->out.emplace_back(*piece);
      st->queued += piece->size();
    }
  }
  size_t n = 0;
  // The entries point straight into the chunks. A chunk therefore stays in `out`, unchanged, until
  // H3AckedData removes it.
  while (n < veccnt && st->handed < st->out.size()) {
    auto& chunk = st->out[st->handed];
    vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[n].len = chunk.size();
    ++n;
    ++st->handed;
  }
  // The end can go out with the last chunks or on its own: when a handler returns after all its
  // bytes were taken, n is 0 and this call only finishes the stream.
  if (st->handed == st->out.size() && st->eof && !st->source) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(n);
  }
  if (n == 0) {
    // Tells H3AckedData that a pulled body stands still and should be resumed when
    // acknowledgements make room.
    st->paused = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(n);
}

// ---- the writer and reader handed to the handler ----

class H3Writer final : public AsyncResponseWriter {
 public:
  H3Writer(std::shared_ptr<Conn> c, std::shared_ptr<Stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  Header& header() override { return st_->resp; }
  void WriteHeader(int status) override {
    // The first status wins and later calls have no effect. Write, Flush and SendBody settle on
    // 200 if none is set, so a handler has to call this before them.
    if (!st_->status) st_->status = status;
  }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override {
    if (!st_->status) st_->status = 200;
    if (Gone()) co_return Fail("client went away");
    // For a HEAD request the bytes are reported as written but not queued, so handlers need no
    // special case.
    if (st_->is_head || data.empty()) co_return data.size();
    st_->out.emplace_back(data);
    st_->queued += data.size();
    // A small response is held until the handler returns, so FinishHandler can state its exact
    // length: five bytes written in total give Content-Length 5. Once 16384 bytes are queued, or
    // after a Flush, the head goes out without that computed field.
    if (!st_->head_sent && st_->queued < 16384) co_return data.size();
    Push();
    auto wait = c_->worker->shared->opt.write_timeout;
    // A cancelled wait is only a wake-up and leads to another check, while an expired one means
    // the client stalled. Each acknowledgement starts write_timeout afresh, so the limit applies
    // to a standstill and not to the whole response.
    while (st_->queued - st_->acked > kWriteHighWater) {
      if (Gone()) co_return Fail("client went away");
      st_->writer_wake.expires_after(wait);
      auto [ec] = co_await st_->writer_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return Fail("client took no response bytes in time");
    }
    if (Gone()) co_return Fail("client went away");
    co_return data.size();
  }
  asio::awaitable<Status> Flush() override {
    if (!st_->status) st_->status = 200;
    if (Gone()) co_return Fail("client went away");
    Push();
    co_return Ok();
  }
  // Returns before any of the body is sent. Once the handler is done, FinishHandler submits the
  // head and H3ReadData pulls from the source at the pace of the client.
  Status SendBody(std::shared_ptr<BodySource> body) override {
    if (Gone()) return Fail("client went away");
    if (st_->source) return Fail("a body was already handed over");
    if (!st_->status) st_->status = 200;
    // The length is filled in only if the source is the whole body and knows its size; a negative
    // size means unknown. A HEAD response gets the field too, although its source is then dropped.
    if (!st_->head_sent && st_->queued == 0 && body->Size() >= 0 && !st_->resp.Has("Content-Length"))
      st_->resp.Set("Content-Length", std::to_string(body->Size()));
    if (!st_->is_head) st_->source = std::move(body);
    return Ok();
  }
  bool Refuse() override {
    // Once the head is out the client has an answer, so refusing is no longer possible. Both this
    // flag and the one Abort sets take effect in FinishHandler, after the handler returns.
    if (st_->head_sent) return false;
    refused_ = true;
    return true;
  }
  bool Abort() override {
    aborted_ = true;
    return true;
  }
  asio::any_io_executor executor() const override { return c_->ex; }

  bool refused() const { return refused_; }
  bool aborted() const { return aborted_; }

 private:
  bool Gone() const { return c_->dead || st_->closed || st_->write_closed; }
  void Push() {
    // The head has to come first, because Resume does nothing on a stream whose head has not been
    // submitted.
    if (!st_->head_sent) c_->SubmitHead(*st_);
    c_->Resume(*st_);
    c_->ScheduleWrite();
  }
  std::shared_ptr<Conn> c_;
  std::shared_ptr<Stream> st_;
  bool refused_ = false;
  bool aborted_ = false;
};

class H3Reader final : public AsyncBodyReader {
 public:
  H3Reader(std::shared_ptr<Conn> c, std::shared_ptr<Stream> st) : c_(std::move(c)), st_(std::move(st)) {}
  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    auto wait = c_->worker->shared->opt.read_timeout;
    for (;;) {
      if (st_->in_closed) co_return size_t{0};
      // Queued bytes come before any end or error, so a body that arrived in full can be read to
      // its last byte even after the connection has died.
      if (!st_->in.empty()) {
        auto& front = st_->in.front();
        // A chunk may take several reads: a 4096-byte buffer against a 10000-byte chunk returns
        // 4096 and leaves 5904 at the front.
        size_t n = std::min(buf.size(), front.size());
        std::memcpy(buf.data(), front.data(), n);
        if (n == front.size())
          st_->in.pop_front();
        else
          front.erase(0, n);
        if (!c_->dead) {
          // This credit is what allows the client to send more. It reaches the client only in a
          // packet, hence the write scheduled with it.
          c_->ExtendWindow(st_->id, n);
          c_->ScheduleWrite();
        }
        co_return n;
      }
      if (st_->in_fin) co_return size_t{0};
      if (st_->in_reset || st_->closed || c_->dead) co_return Fail("client reset the request stream");
      st_->reader_wake.expires_after(wait);
      auto [ec] = co_await st_->reader_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return Fail("timeout reading request body");
    }
  }
  void Close() override {
    if (st_->in_closed) return;
    st_->in_closed = true;
    // Unread bytes still take up the connection window that the streams share, so an abandoned
    // body could hold up other requests. They are given back here, and those that arrive later are
    // credited by H3RecvData.
    size_t held = 0;
    for (auto& s : st_->in) held += s.size();
    st_->in.clear();
    if (!c_->dead && held) {
      c_->ExtendWindow(st_->id, held);
      c_->ScheduleWrite();
    }
  }

 private:
  std::shared_ptr<Conn> c_;
  std::shared_ptr<Stream> st_;
};

}  // namespace

// ---- Conn ----

void Conn::ExtendWindow(int64_t sid, size_t n) {
  // conn is null after Close, and reader calls may still come then. Otherwise both windows grow,
  // since a byte received counts against its stream and against the connection.
  if (!conn || n == 0) return;
  (void)ngtcp2_conn_extend_max_stream_offset(conn, sid, n);  // a stream already gone needs no window
  ngtcp2_conn_extend_max_offset(conn, n);
}

bool Conn::SetupH3() {
  // The server opens three one-way streams: control, QPACK encoder and QPACK decoder. If the
  // client allows fewer, setup fails and the calling callback ends the connection.
  if (ngtcp2_conn_get_max_local_streams_uni(conn) < 3) return false;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3AckedData;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.begin_headers = H3BeginHeaders;
  cb.recv_header = H3RecvHeader;
  cb.end_headers = H3EndHeaders;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3ResetStream;
  nghttp3_settings s;
  nghttp3_settings_default(&s);
  s.max_field_section_size = worker->shared->opt.max_header_bytes;
  s.qpack_max_dtable_capacity = 4096;
  s.qpack_blocked_streams = 100;
  if (nghttp3_conn_server_new(&h3, &cb, &s, nghttp3_mem_default(), this) != 0) return false;
  nghttp3_conn_set_max_client_streams_bidi(h3, worker->shared->opt.max_concurrent_streams);
  int64_t ctrl, enc, dec;
  if (ngtcp2_conn_open_uni_stream(conn, &ctrl, nullptr) != 0 || nghttp3_conn_bind_control_stream(h3, ctrl) != 0)
    return false;
  if (ngtcp2_conn_open_uni_stream(conn, &enc, nullptr) != 0 || ngtcp2_conn_open_uni_stream(conn, &dec, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, enc, dec) != 0)
    return false;
  return true;
}

void Conn::SubmitHead(Stream& st) {
  if (st.head_sent || !h3) return;
  st.head_sent = true;
  std::string status = std::to_string(st.status ? st.status : 200);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(st.resp.size());
  for (const auto& [name, values] : st.resp) {
    // HTTP/3 field names have to be in lower case, whatever form the handler used.
    std::string lower = AsciiLower(name);
    if (ConnectionSpecific(lower)) continue;
    for (const auto& v : values) fields.emplace_back(lower, v);
  }
  // nva points into `status` and `fields`, so `fields` must be complete before the first add:
  // growing it later could move the strings. nghttp3 makes its own copies when the response is
  // submitted, as no flag tells it otherwise.
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size() + 1);
  auto add = [&nva](const std::string& n, const std::string& v) {
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                             NGHTTP3_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status";
  add(kStatus, status);
  for (const auto& [n, v] : fields) add(n, v);
  // Without a data reader nghttp3 ends the stream right after the head. In other cases H3ReadData
  // supplies the body, even if nothing is queued yet.
  bool no_body = st.eof && st.out.empty() && !st.source;
  nghttp3_data_reader dr{H3ReadData};
  int rv = nghttp3_conn_submit_response(h3, st.id, nva.data(), nva.size(), no_body ? nullptr : &dr);
  if (rv != 0) (void)ngtcp2_conn_shutdown_stream(conn, st.id, NGHTTP3_H3_INTERNAL_ERROR);  // stream gone either way
}

void Conn::Resume(Stream& st) {
  if (!h3 || !st.head_sent) return;
  st.paused = false;
  (void)nghttp3_conn_resume_stream(h3, st.id);  // a stream already closed has nothing to resume
  ScheduleWrite();
}

void Conn::AnswerTooLarge(Stream& st) {
  static const std::string kBody = "431 Request Header Fields Too Large";
  st.status = 431;
  st.resp.Set("Content-Type", "text/plain; charset=utf-8");
  st.resp.Set("Content-Length", std::to_string(kBody.size()));
  // The 35-byte body and eof are in place before the head is submitted, so H3ReadData can deliver
  // the answer and its end together. No handler coroutine takes part.
  st.out.emplace_back(kBody);
  st.queued = kBody.size();
  st.eof = true;
  SubmitHead(st);
  // The rest of the request is not wanted.
  if (!st.in_fin) (void)ngtcp2_conn_shutdown_stream_read(conn, st.id, NGHTTP3_H3_NO_ERROR);  // best effort
}

void Conn::StartHandler(const std::shared_ptr<Stream>& st) {
  auto shared = worker->shared;
  st->started = true;
  auto& r = st->req;
  r.method = st->method;
  r.target = st->path;
  r.proto = "HTTP/3.0";
  // :authority takes precedence over a Host field, and it also fills in a missing one, so a
  // handler that looks only at the headers still finds the host.
  r.host = !st->authority.empty() ? st->authority : r.headers->Get("Host");
  if (!r.headers->Has("Host") && !st->authority.empty()) r.headers->Set("Host", st->authority);
  r.remote_addr = AddrText(remote);
  r.local_addr = shared->local_addr;
  r.tls = true;
  r.tls_server_name = server_name;
  r.alpn = "h3";
  std::string cl = r.headers->Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // The value counts only if all of it is a number from zero up: "120" gives 120, while "12x"
    // stops at the x and leaves content_length as it was.
    if (end && *end == 0 && v >= 0) r.content_length = v;
  }
  st->is_head = st->method == "HEAD";
  if (st->method.empty() || st->path.empty()) {
    (void)ngtcp2_conn_shutdown_stream(conn, st->id, NGHTTP3_H3_MESSAGE_ERROR);  // malformed request: reset it
    return;
  }
  // A request that ended with its headers gets no reader, so a null async_body means there is no
  // body.
  if (!st->in_fin || !st->in.empty()) r.async_body = std::make_shared<H3Reader>(shared_from_this(), st);
  shared->stats.streams.fetch_add(1);
  // Raised before the coroutine is spawned and lowered after FinishHandler, so Stop counts a
  // handler that has not begun to run as well.
  shared->handlers.fetch_add(1);
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, st, shared]() -> asio::awaitable<void> {
        H3Writer w(self, st);
        bool failed = false;
        try {
          co_await shared->opt.handler(w, st->req);
        } catch (const std::exception& e) {
          // Treated like an abort: part of the response may already be on its way, so the stream
          // is reset instead of being ended as if complete.
          failed = true;
          shared->Error(fmt::format("HTTP/3: panic serving {}: {}", st->req.remote_addr, e.what()));
        }
        self->FinishHandler(st, w.refused(), w.aborted() || failed);
        // The stream owns the request, the request owns the reader, and the reader owns the stream
        // and the connection. Unless this ring is broken here, none of them would be freed.
        st->req.async_body.reset();  // the reader holds the stream
        shared->handlers.fetch_sub(1);
      },
      asio::detached);
}

void Conn::FinishHandler(const std::shared_ptr<Stream>& st, bool refused, bool aborted) {
  // Close has already freed conn and h3 when `dead` is set, and a closed stream is gone from both
  // libraries, so nothing may be submitted.
  if (dead || st->closed) return;
  // REQUEST_REJECTED tells the client that the request was not processed and may be sent again;
  // INTERNAL_ERROR makes no such promise.
  if (refused || aborted) {
    (void)ngtcp2_conn_shutdown_stream(
        conn, st->id,
        refused ? NGHTTP3_H3_REQUEST_REJECTED : NGHTTP3_H3_INTERNAL_ERROR);  // best effort
    ScheduleWrite();
    return;
  }
  // While the head is unsent, `queued` is the full length of what the handler wrote. HEAD is left
  // out because its writes were not counted, a source because SendBody dealt with its length, and
  // 204 and 304 because they have no body.
  if (!st->head_sent && !st->source && !st->is_head && !st->resp.Has("Content-Length") && st->status != 204 &&
      st->status != 304)
    st->resp.Set("Content-Length", std::to_string(st->queued));
  // With a source, eof is left for H3ReadData to set when the source runs dry.
  if (!st->source) st->eof = true;
  if (!st->status) st->status = 200;
  // Does nothing if the head went out earlier. The Resume after it is still needed then, so that
  // H3ReadData is called again and sees eof.
  SubmitHead(*st);
  Resume(*st);
  // The handler did not read the whole body: ask the client to stop sending it.
  if (!st->in_fin && !st->in_reset) (void)ngtcp2_conn_shutdown_stream_read(conn, st->id, NGHTTP3_H3_NO_ERROR);
  ScheduleWrite();
}

// Several requests to write before the loop gets round to it become one turn. Posting also keeps
// Write out of the library callbacks, where ngtcp2 does not allow packets to be written.
void Conn::ScheduleWrite() {
  if (write_posted || dead) return;
  write_posted = true;
  asio::post(ex, [self = shared_from_this()] {
    self->write_posted = false;
    self->Write();
  });
}

void Conn::Write() {
  if (dead || !conn) return;
  // ngtcp2 regards this packet as sent, so it must leave before new ones are built. If the socket
  // is still full, the connection goes back to waiting.
  if (!pending_tx.empty()) {
    if (!worker->Send(reinterpret_cast<const uint8_t*>(pending_tx.data()), pending_tx.size(), remote)) {
      worker->WaitWritable(shared_from_this());
      return;
    }
    pending_tx.clear();
  }
  auto turn = quic::WritePackets(conn, h3, kPacketsPerTurn, [&](const uint8_t* data, size_t len) {
    // Returning false ends the turn. The packet lives in a buffer of the caller, so it is copied
    // to pending_tx and goes first when the socket can take it.
    if (worker->Send(data, len, remote)) return true;
    pending_tx.assign(reinterpret_cast<const char*>(data), len);
    worker->WaitWritable(shared_from_this());
    return false;
  });
  switch (turn.kind) {
    case quic::TxTurn::kIdle:
    case quic::TxTurn::kHeld:
      break;
    case quic::TxTurn::kBudget:
      // More is ready, but the next batch is posted, so the loop can serve other connections
      // between batches of 64 packets.
      ScheduleWrite();
      break;
    case quic::TxTurn::kHttp3Error:
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(turn.code)), nullptr, 0);
      Close(true);
      return;
    case quic::TxTurn::kQuicError:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(turn.code), nullptr, 0);
      Close(true);
      return;
    case quic::TxTurn::kOffset:
      Close(true);
      return;
  }
  // Sending moves the deadlines for loss recovery and idling, so the timer is set again after the
  // turn.
  ArmTimer();
}

void Conn::ArmTimer() {
  if (dead || !conn) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn);
  uint64_t now = quic::NowNs();
  // The comparison keeps the unsigned subtraction from wrapping: an expiry of 3000 at time 5000
  // gives a wait of 0, and 5000 at time 3000 gives 2000 ns. UINT64_MAX means ngtcp2 has no
  // deadline, and an hour stands in for it.
  auto wait = expiry <= now ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(expiry - now);
  if (expiry == UINT64_MAX) wait = std::chrono::hours(1);
  timer.expires_after(wait);
  // Setting a new expiry cancels the previous wait, which then ends here with an error. The weak
  // reference keeps an armed timer from holding a removed connection in memory.
  timer.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->dead || !self->conn) return;
    int rv = ngtcp2_conn_handle_expiry(self->conn, quic::NowNs());
    if (rv != 0) {
      // Idle or handshake time-out: the connection simply ends.
      self->Close(false);
      return;
    }
    // Handling an expiry only marks what has to be sent again; Write sends it and arms the timer
    // for the next deadline.
    self->Write();
  });
}

void Conn::Close(bool send_close) {
  if (dead) return;
  // Once either side has begun to close, no further close packet is written; only the local state
  // goes.
  if (send_close && conn && !ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    uint8_t buf[kTxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, quic::NowNs());
    if (n > 0) (void)worker->Send(buf, static_cast<size_t>(n), remote);  // a lost close ends by the peer's idle timer
  }
  // Set before the coroutines are woken, so that they find the connection dead and stay away from
  // the pointers that Free clears.
  dead = true;
  timer.cancel();
  WakeAll();
  // Remove may drop the last reference held by the map, so this one keeps the object alive to the
  // end of the function.
  auto self = shared_from_this();
  worker->Remove(self);
  // Handlers still running hold the Conn; the library state goes now.
  streams.clear();
  Free();
}

void Conn::OnRead(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from) {
  if (dead) return;
  remote = from;
  std::memcpy(&remote_sa, from.data(), from.size());
  remote_len = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_path path = Path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, quic::NowNs());
  if (rv != 0) {
    // In the first three cases the client is closing already or the packet gives no reason to
    // answer, so the connection ends silently. The others send a close packet.
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
        Close(false);
        return;
      case NGTCP2_ERR_CRYPTO:
        // A nonzero code was recorded by a callback and is more exact, so it is kept; otherwise
        // the TLS alert gives the reason.
        if (ccerr.error_code == 0)
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr,
                                                                      0);
        Close(true);
        return;
      default:
        if (ccerr.error_code == 0) ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        Close(true);
        return;
    }
  }
  // Reading may leave acknowledgements, window updates, handshake data or responses to send, so a
  // write turn follows directly.
  Write();
}

// ---- Worker ----

bool Worker::Send(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& to) {
  // Without a socket the worker has stopped; the packet is reported as sent so that the caller
  // neither keeps it nor waits.
  if (!sock) return true;
  for (;;) {
    ssize_t n = ::sendto(sock->native_handle(), data, len, MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    return true;  // an unreachable peer is a loss QUIC recovers from or times out on
  }
}

void Worker::WaitWritable(const std::shared_ptr<Conn>& c) {
  blocked.push_back(c);
  // One wait on the socket serves every blocked connection, so later callers only add themselves
  // to the list.
  if (write_waiting || !sock) return;
  write_waiting = true;
  sock->async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->write_waiting = false;
    if (ec || self->stopped) return;
    // The list is taken out first because Write can block again and append to `blocked` while this
    // loop runs.
    auto list = std::move(self->blocked);
    self->blocked.clear();
    for (auto& w : list)
      if (auto c = w.lock()) c->Write();
  });
}

void Worker::Receive() {
  if (stopped || !sock) return;
  sock->async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped || !self->sock) return;
    static thread_local std::vector<uint8_t> buf(kMaxDatagram);
    // The socket is drained in batches of at most 256 datagrams, so a busy one cannot keep the
    // loop from its timers and handlers. Anything left makes the next wait complete at once.
    for (int i = 0; i < 256 && self->sock; ++i) {
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(self->sock->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      // An endpoint holds an IPv4 or IPv6 address, so a longer one would not fit the copy below.
      if (fl > sizeof(sockaddr_in6)) continue;
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), &from, fl);
      ep.resize(fl);
      self->OnDatagram(buf.data(), static_cast<size_t>(n), ep, false);
    }
    self->Receive();
  });
}

void Worker::OnDatagram(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from, bool routed) {
  if (stopped || len == 0) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
  // The decoder reports a long-header packet of a version it does not support; the client is told
  // which version is spoken here, and no state is kept.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    SendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  auto key = CidKey(vc.dcid, vc.dcidlen);
  auto it = by_cid.find(key);
  if (it != by_cid.end()) {
    auto c = it->second;
    c->OnRead(data, len, from);
    return;
  }
  // Not known here: the loop that owns the id (ours carry its number), or the
  // one the id hashes to, so every packet of a new connection meets at one loop.
  size_t n = shared->workers.size();
  // With 4 workers, an 18-byte ID that begins with 2 belongs to worker 2, while one that begins
  // with 200 or has another length goes by its hash. A client picks its first ID freely, but each
  // worker computes the same owner for it.
  size_t owner = vc.dcidlen == kCidLen && vc.dcid[0] < n ? vc.dcid[0] : std::hash<std::string>{}(key) % n;
  if (!routed && owner != index) {
    shared->stats.routed.fetch_add(1);
    auto target = shared->workers[owner];
    // The datagram is copied because the receive buffer is reused right away. `routed` makes the
    // target handle it there instead of passing it on again.
    asio::post(target->io, [target, bytes = std::string(reinterpret_cast<const char*>(data), len), from] {
      target->OnDatagram(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), from, true);
    });
    return;
  }
  Accept(data, len, from);
}

void Worker::SendVersionNegotiation(const ngtcp2_version_cid& vc, const asio::ip::udp::endpoint& from) {
  uint8_t buf[kTxPacket];
  uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  quic::Rand(&unused, 1, nullptr);
  // The client's source ID becomes the destination of the reply and the other way round, which
  // lets the client match it to its attempt.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n > 0) (void)Send(buf, static_cast<size_t>(n), from);  // best effort: the client asks again
}

void Worker::SendRetry(const ngtcp2_pkt_hd& hd, const asio::ip::udp::endpoint& from) {
  ngtcp2_cid scid;
  // The new ID names this worker, and the client uses it as the destination of its next Initial,
  // so that packet comes back to this loop.
  NewCid(scid);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  // The token binds the client's address, the new ID, the ID the client first chose and the time.
  // Accept recovers what it needs from the token, so no memory is spent on the client until it has
  // shown that it receives at that address.
  auto tl = ngtcp2_crypto_generate_retry_token(
      token, shared->secret, sizeof shared->secret, hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
      static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, quic::NowNs());
  if (tl < 0) return;
  uint8_t buf[kTxPacket];
  auto n =
      ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token, static_cast<size_t>(tl));
  if (n <= 0) return;
  shared->stats.retries_sent.fetch_add(1);
  (void)Send(buf, static_cast<size_t>(n), from);  // a lost Retry is sent again for the client's next Initial
}

namespace {

int PostClientHello(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  Conn* self = static_cast<Conn*>(ref->user_data);
  char name[256];
  size_t nl = sizeof name - 1;
  unsigned type = 0;
  if (gnutls_server_name_get(s, name, &nl, &type, 0) == 0 && type == GNUTLS_NAME_DNS)
    self->server_name.assign(name, nl);
  const auto& sel = self->worker->shared->opt.select_certificate;
  if (!sel) return 0;
  auto cert = sel(self->server_name);
  // Every fallback returns 0, which lets the handshake go on with the default certificate that
  // Accept installed.
  if (!cert) return 0;
  auto creds = CredsOf(*cert);
  if (!creds) return 0;  // a certificate GnuTLS cannot read: the default serves
  if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds->creds) != 0) return 0;
  // GnuTLS keeps only a pointer to the credentials, so the Conn must own them. The session has
  // already switched by now, so replacing the default ones here does not leave it with a dangling
  // pointer.
  self->cert = std::move(cert);
  self->creds = std::move(creds);
  return 0;
}

}  // namespace

void Worker::Accept(const uint8_t* data, size_t len, const asio::ip::udp::endpoint& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  ngtcp2_cid odcid;
  bool validated = false;
  // Only tokens marked as Retry tokens are checked; one that fails the check, or is older than ten
  // seconds, drops the packet.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, shared->secret, sizeof shared->secret,
                                         hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, 10 * NGTCP2_SECONDS,
                                         quic::NowNs()) != 0) {
      shared->stats.dropped.fetch_add(1);
      return;
    }
    validated = true;
  }
  // Compares this worker's own connections, not the total over all loops. With retry_above at 0,
  // each client without a valid token first gets a Retry.
  if (!validated && conns >= shared->opt.retry_above) {
    SendRetry(hd, from);
    return;
  }

  // Until it is entered in by_cid this is the only reference, so each early return below destroys
  // the Conn, and its destructor frees whatever had been created.
  auto c = std::make_shared<Conn>(shared_from_this(), io.get_executor());
  c->remote = from;
  std::memcpy(&c->remote_sa, from.data(), from.size());
  c->remote_len = static_cast<ngtcp2_socklen>(from.size());
  c->local_sa = local_sa;
  c->local_len = local_len;
  c->ref.get_conn = GetConn;
  c->ref.user_data = c.get();

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = OnHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = OnRecvStreamData;
  cb.acked_stream_data_offset = OnAckedStreamData;
  cb.stream_close = OnStreamClose;
  cb.rand = quic::Rand;
  cb.get_new_connection_id = OnNewCid;
  cb.remove_connection_id = OnRemoveCid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_stream_data = OnExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = OnStreamStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

  const auto& o = shared->opt;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::NowNs();
  if (validated) settings.token = hd.token;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_window_bytes;
  params.initial_max_stream_data_bidi_remote = o.stream_window_bytes;
  params.initial_max_stream_data_uni = o.stream_window_bytes;
  params.initial_max_data = o.connection_window_bytes;
  params.initial_max_streams_bidi = o.max_concurrent_streams;
  // Room for the client's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(o.idle_timeout).count());
  params.active_connection_id_limit = 7;
  // After a Retry the client checks that the server names both the ID it first chose, which came
  // back in the token, and the ID from the Retry packet, now its destination. Wrong values make it
  // abandon the handshake.
  if (validated) {
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  NewCid(scid);
  // This token belongs to the first ID, scid; IDs issued later get theirs in OnNewCid.
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, shared->secret, sizeof shared->secret,
                                                   &scid) != 0)
    return;

  ngtcp2_path path = c->Path();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, c.get()) !=
      0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) != 0 ||
      gnutls_priority_set_direct(c->tls, quic::kTlsPriority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  // Must be set before any handshake data is read, because PostClientHello and the ngtcp2 helpers
  // find the Conn through this pointer.
  gnutls_session_set_ptr(c->tls, &c->ref);
  c->cert = shared->default_cert;
  c->creds = CredsOf(*shared->default_cert);
  if (!c->creds || gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->creds->creds) != 0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  gnutls_handshake_set_post_client_hello_function(c->tls, PostClientHello);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : shared->alpn)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  // With GNUTLS_ALPN_MANDATORY the handshake fails if the client offers none of these protocols.
  if (gnutls_alpn_set_protocols(c->tls, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) !=
      0) {
    shared->stats.dropped.fetch_add(1);
    return;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  // Two keys, since the client goes on using the destination ID it chose until it learns the
  // server's; both must lead here.
  c->cids.push_back(CidKey(scid));
  c->cids.push_back(CidKey(hd.dcid));
  by_cid[CidKey(scid)] = c;
  by_cid[CidKey(hd.dcid)] = c;
  c->counted = true;
  ++conns;
  shared->active.fetch_add(1);
  shared->stats.connections.fetch_add(1);
  // The first datagram takes the same path as later ones. It comes after registration because
  // reading it can issue more IDs or close the connection, and both work on by_cid and `cids`.
  c->OnRead(data, len, from);
}

void Worker::StopAll() {
  stopped = true;
  std::vector<std::shared_ptr<Conn>> all;
  // One connection appears under several IDs, so it is collected once. The separate list is needed
  // because Close calls Remove, which erases from by_cid during the walk.
  for (auto& [k, c] : by_cid)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  for (auto& c : all) {
    ngtcp2_connection_close_error_default(&c->ccerr);
    ngtcp2_connection_close_error_set_application_error(&c->ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    c->Close(true);
  }
  by_cid.clear();
  blocked.clear();
  if (sock) {
    boost::system::error_code ec;
    // Comes after the closes, which still send through this socket. Closing it cancels the pending
    // read and write waits.
    sock->close(ec);
    sock.reset();
  }
}

}  // namespace h3detail

// ---- H3Server ----

struct H3Server::Impl {
  std::shared_ptr<h3detail::Shared> shared;
  // Shared does not keep this reference, because handlers on the loop threads may hold Shared
  // last. ~EventLoops would then run on one of the threads it has to join.
  std::shared_ptr<EventLoops> loops;
  std::string address;
  bool started = false;
  bool stopped = false;
};

H3Server::H3Server(H3ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->shared = std::make_shared<h3detail::Shared>();
  impl_->shared->opt = std::move(options);
}

H3Server::~H3Server() { Stop(); }

Status H3Server::Start(std::string_view address) {
  auto& s = *impl_->shared;
  if (impl_->started) return Fail("HTTP/3 server already started");
  if (!s.opt.handler) return Fail("HTTP/3 server needs a handler");
  auto cert = TlsCertificate::FromPem(s.opt.cert_pem, s.opt.key_pem);
  if (!cert) return Fail(cert.error());
  s.default_cert = *cert;
  // Builds the credentials now, so that an unusable certificate fails Start and not each
  // handshake.
  if (!CredsOf(*s.default_cert)) return Fail("failed to load TLS certificate for HTTP/3");
  s.alpn = s.opt.alpn.empty() ? std::vector<std::string>{"h3"} : s.opt.alpn;
  quic::Rand(s.secret, sizeof s.secret, nullptr);
  // Held here, never by what the loops themselves may drop last.
  impl_->loops = s.opt.loops ? std::move(s.opt.loops) : EventLoops::Process();
  s.opt.loops.reset();

  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::string host = hp->first;
  int port = hp->second;
  auto join = [&host](int p) {
    return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, p) : fmt::format("{}:{}", host, p);
  };
  std::vector<UniqueFd> fds;
  for (size_t i = 0; i < impl_->loops->size(); ++i) {
    auto fd = ListenUdpReusePort("udp", join(port));
    if (!fd) return Fail(fd.error());
    // With port 0 the system picks a port for the first socket and the others bind to that one: if
    // the first gets 40123, the second asks for 40123 and not 0.
    if (port == 0) {
      auto p = SocketLocalPort(fd->get());
      if (!p) return Fail(p.error());
      port = *p;
    }
    fds.push_back(std::move(*fd));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    auto& io = impl_->loops->loop(i);
    auto w = std::make_shared<h3detail::Worker>(impl_->shared, io, i);
    // From here the descriptor belongs to this function until assign succeeds, so the failure path
    // below closes it by hand.
    int fd = fds[i].release();
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
    std::memcpy(&w->local_sa, &ss, std::min<size_t>(sl, sizeof w->local_sa));
    w->local_len = static_cast<ngtcp2_socklen>(sl);
    asio::ip::udp proto = ss.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
    w->sock = std::make_unique<asio::ip::udp::socket>(io);
    boost::system::error_code ec;
    // The loops already run: a socket joins a loop's reactor on that loop's thread.
    CallOnLoop(io, [&] { w->sock->assign(proto, fd, ec); });
    if (ec) {
      ::close(fd);
      for (size_t j = i + 1; j < fds.size(); ++j) fds[j].reset();
      // Sockets already made are destroyed on their own loops, for the same reason they were
      // assigned there.
      for (auto& made : s.workers) CallOnLoop(made->io, [&] { made->sock.reset(); });
      s.workers.clear();
      return Fail(fmt::format("HTTP/3 socket: {}", ec.message()));
    }
    s.workers.push_back(w);
  }
  impl_->address = join(port);
  s.local_addr = impl_->address;
  impl_->started = true;
  // Receiving starts only when the list of workers is complete, because OnDatagram indexes it from
  // any loop to forward packets.
  for (auto& w : s.workers) asio::post(w->io, [w] { w->Receive(); });
  return Ok();
}

void H3Server::Stop() {
  // A second call, or one for a server that did not start, returns at once, so the destructor can
  // call Stop in any state. The rest blocks on tasks posted to the loops, so it must not run on
  // one of their threads.
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  auto& s = *impl_->shared;
  std::vector<std::future<void>> done;
  for (auto& w : s.workers) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    asio::post(w->io, [w, p] {
      w->StopAll();
      p->set_value();
    });
  }
  for (auto& f : done) f.wait();
  // Once more round every loop: the socket waits the close cancelled have run.
  std::vector<std::future<void>> flushed;
  for (auto& w : s.workers) {
    auto p = std::make_shared<std::promise<void>>();
    flushed.push_back(p->get_future());
    asio::post(w->io, [p] { p->set_value(); });
  }
  for (auto& f : flushed) f.wait();
  // Handlers see their client gone at their next read or write.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait ends after five seconds even if handlers remain; those hold Shared and their Conn
  // through their own references.
  while (s.handlers.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loops no longer look the workers up; handlers still running keep theirs.
  s.workers.clear();
}

std::string H3Server::Address() const { return impl_->address; }
size_t H3Server::ActiveConnections() const { return impl_->shared->active.load(); }
const H3ServerStats& H3Server::stats() const { return impl_->shared->stats; }
bool H3Server::running() const { return impl_->started && !impl_->stopped; }

}  // namespace tolvu::http
