#pragma once
// A raw HTTP/2 client on libnghttp2 for what the command-line clients refuse
// to send: header lists past their own limits, and bursts of stream resets.

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/http/tls_client.hpp"

namespace tolvu::test {

class H2Client {
 public:
  struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // as they came, :status among them
    std::string body;
    bool closed = false;
    uint32_t error = 0;
  };

  ~H2Client() {
    if (session_) nghttp2_session_del(session_);
  }

  // `settings` go in the client's first SETTINGS frame (a zero
  // SETTINGS_INITIAL_WINDOW_SIZE holds every response body back).
  bool Connect(int port, const std::string& ca, std::vector<nghttp2_settings_entry> settings = {},
               const std::string& unix_path = "") {
    if (!tls_.Connect(port, {.ca_file = ca, .alpn = "h2"}, unix_path) || tls_.alpn() != "h2") return false;
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* d, size_t n, int, void* u) -> ssize_t {
          auto* c = static_cast<H2Client*>(u);
          if (c->tls_.Write(std::string(reinterpret_cast<const char*>(d), n))) return static_cast<ssize_t>(n);
          c->write_failed_ = true;
          return static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs,
        [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
           void* u) -> int {
          auto& r = static_cast<H2Client*>(u)->responses[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") r.status = std::stoi(value);
          r.fields.emplace_back(std::move(name), std::move(value));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* u) -> int {
          static_cast<H2Client*>(u)->responses[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t e, void* u) -> int {
          auto& r = static_cast<H2Client*>(u)->responses[id];
          r.closed = true;
          r.error = e;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs,
                                                         [](nghttp2_session*, const nghttp2_frame* f, void* u) -> int {
                                                           if (f->hd.type == NGHTTP2_GOAWAY) {
                                                             auto* c = static_cast<H2Client*>(u);
                                                             c->goaway = true;
                                                             c->goaway_error = f->goaway.error_code;
                                                           }
                                                           return 0;
                                                         });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 8 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    return nghttp2_session_send(session_) == 0;
  }

  // Bytes straight onto the connection, past the client session: hand-built
  // frames the library would never send.
  bool WriteRaw(const std::string& bytes) { return tls_.Write(bytes); }

  int32_t Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    return Request("GET", path, extra);
  }
  int32_t Request(const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    h.insert(h.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    nghttp2_session_send(session_);
    return id;
  }

  // A request whose body follows later, through SendBody.
  int32_t RequestWithBody(const std::string& method, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : h)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider body;
    body.source.ptr = nullptr;
    body.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source*, void* u) -> ssize_t {
      auto& b = static_cast<H2Client*>(u)->bodies_[id];
      if (b.bytes.empty() && !b.end) return NGHTTP2_ERR_DEFERRED;
      size_t n = std::min(len, b.bytes.size());
      std::memcpy(buf, b.bytes.data(), n);
      b.bytes.erase(0, n);
      if (b.bytes.empty() && b.end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, nullptr);
    nghttp2_session_send(session_);
    return id;
  }
  // More of a RequestWithBody's body; `end` ends it.
  void SendBody(int32_t id, const std::string& bytes, bool end) {
    auto& b = bodies_[id];
    b.bytes += bytes;
    b.end = end;
    nghttp2_session_resume_data(session_, id);
    nghttp2_session_send(session_);
  }

  void Reset(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    nghttp2_session_send(session_);
  }

  // Exchanges frames until `done` holds, the connection ends, or the limit passes.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end || closed_) return false;
      nghttp2_session_send(session_);
      if (!ReadAvailable(50)) return done();
    }
    return true;
  }

  // Exchanges frames until `n` responses have their 200 head.
  bool PumpUntilHeads(size_t n) {
    return Pump([&] {
      size_t heads = 0;
      for (auto& [id, r] : responses) heads += r.status == 200;
      return heads == n;
    });
  }

  // Takes in what the server sent within `wait_ms` (0: only what is already
  // there); false once the connection has ended.
  bool ReadAvailable(int wait_ms) {
    if (closed_) return false;
    if (SSL_pending(tls_.ssl()) == 0) {
      pollfd p{tls_.fd(), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return true;
    }
    std::string in = tls_.ReadSome();
    if (in.empty() || nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
      closed_ = true;
      return false;
    }
    return true;
  }

  bool closed() const { return closed_; }
  // A write failed: the server has gone away (what it sent may still be read).
  bool write_failed() const { return write_failed_; }
  std::map<int32_t, Response> responses;
  bool goaway = false;
  uint32_t goaway_error = 0;

 private:
  struct PendingBody {
    std::string bytes;
    bool end = false;
  };
  TlsClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, PendingBody> bodies_;
  bool closed_ = false;
  bool write_failed_ = false;
};

}  // namespace tolvu::test
