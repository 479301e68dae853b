#pragma once
// What the HTTP/3 listener and the HTTP/3 upstream client share of QUIC and
// its TLS: included only from their .cpp files.

#include <gnutls/crypto.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tolvu::http::quic {

// A payload that fits the common 1500-byte path after the IP and UDP headers.
constexpr size_t kTxPacket = 1452;
// QUIC runs TLS 1.3 only, with the ciphers and groups it defines.
constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

inline uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Also ngtcp2's rand callback.
inline void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx* = nullptr) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);  // only fails when the library is broken beyond use
}

// How a write turn ended.
struct TxTurn {
  enum Kind {
    kIdle,        // nothing left to send
    kBudget,      // the packet budget is spent: more may wait
    kHeld,        // `send` took no more
    kHttp3Error,  // nghttp3 refused to give stream data (`code`)
    kQuicError,   // ngtcp2 refused to build a packet (`code`)
    kOffset,      // nghttp3 refused a write offset
  } kind = kIdle;
  int64_t code = 0;
};

// Builds and sends up to `budget` packets of `conn`, drawing stream data from
// `h3`. `send(data, len)` returns false when it took no more (it keeps or drops
// that packet itself). Only a whole packet counts: a packet still being built
// (WRITE_MORE) points into this frame's buffer, so the turn may not end before
// it is finished.
template <class Send>
TxTurn WritePackets(ngtcp2_conn* conn, nghttp3_conn* h3, int budget, Send&& send) {
  uint8_t buf[kTxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (int sent = 0;;) {
    if (sent >= budget) return {TxTurn::kBudget};
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize veccnt = 0;
    if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
      veccnt = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (veccnt < 0) return {TxTurn::kHttp3Error, veccnt};
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    uint64_t ts = NowNs();
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, sizeof buf, &ndatalen, flags, sid,
                                            reinterpret_cast<const ngtcp2_vec*>(vec), static_cast<size_t>(veccnt), ts);
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          nghttp3_conn_block_stream(h3, sid);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          nghttp3_conn_shutdown_stream_write(h3, sid);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen)) != 0) return {TxTurn::kOffset};
          continue;
        default:
          return {TxTurn::kQuicError, nwrite};
      }
    }
    if (ndatalen >= 0 && h3 && nghttp3_conn_add_write_offset(h3, sid, static_cast<size_t>(ndatalen)) != 0)
      return {TxTurn::kOffset};
    if (nwrite == 0) return {TxTurn::kIdle};
    ++sent;
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (!send(buf, static_cast<size_t>(nwrite))) return {TxTurn::kHeld};
  }
}

}  // namespace tolvu::http::quic
