#pragma once
// A small blocking TLS client for tests that need byte-level control of the
// conversation (pipelining, Expect, hijack, header limits, streaming).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include "foundation/strings.hpp"

namespace tolvu::test {

class TlsClient {
 public:
  struct Options {
    std::string ca_file;
    std::string cert_file;  // client certificate (optional)
    std::string key_file;
    std::string alpn = "http/1.1";  // one protocol, empty for none
    int min_version = TLS1_3_VERSION;
    int max_version = TLS1_3_VERSION;
  };

  ~TlsClient() { Close(); }

  // Connects to 127.0.0.1:port (or a unix socket path) and does the handshake.
  bool Connect(int port, const Options& o, const std::string& unix_path = "") {
    ::signal(SIGPIPE, SIG_IGN);  // a server that hangs up must fail a write, not end the test
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, o.min_version);
    SSL_CTX_set_max_proto_version(ctx_, o.max_version);
    if (!o.ca_file.empty()) {
      SSL_CTX_load_verify_locations(ctx_, o.ca_file.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.cert_file.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_, o.cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, o.key_file.c_str(), SSL_FILETYPE_PEM);
    }
    if (!o.alpn.empty()) {
      std::string wire(1, static_cast<char>(o.alpn.size()));
      wire += o.alpn;
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    if (unix_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, unix_path.c_str(), sizeof sa.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
    }
    SetTimeout(std::chrono::seconds(30));  // generous: a loaded machine can stall a handshake for seconds
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      return false;
    }
    return true;
  }

  // TLS 1.3 reports a refused client certificate only on the first read.
  bool HandshakeAccepted() {
    if (!Write("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n")) return false;
    return ReadUntil("\r\n\r\n").find("HTTP/1.1 ") == 0;
  }

  void SetTimeout(std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      int n = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads what is available (blocking up to the timeout); "" on EOF/error.
  std::string ReadSome() {
    char buf[65536];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
      ERR_clear_error();
      return {};
    }
    return std::string(buf, static_cast<size_t>(n));
  }

  // Reads until `marker` is in the received data (or EOF); returns all of it
  // up to and including the marker, keeping the rest for later reads.
  std::string ReadUntil(const std::string& marker) {
    for (;;) {
      size_t pos = pending_.find(marker);
      if (pos != std::string::npos) {
        std::string out = pending_.substr(0, pos + marker.size());
        pending_.erase(0, pos + marker.size());
        return out;
      }
      std::string more = ReadSome();
      if (more.empty()) {
        std::string out;
        out.swap(pending_);
        return out;
      }
      pending_ += more;
    }
  }

  std::string ReadExactly(size_t n) {
    while (pending_.size() < n) {
      std::string more = ReadSome();
      if (more.empty()) break;
      pending_ += more;
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

  std::string ReadAll() {
    for (;;) {
      std::string more = ReadSome();
      if (more.empty()) break;
      pending_ += more;
    }
    std::string out;
    out.swap(pending_);
    return out;
  }

  // One HTTP/1.x response: head plus a Content-Length or chunked body
  // (chunked bodies are returned decoded).
  std::string ReadResponse() {
    std::string head = ReadUntil("\r\n\r\n");
    if (head.empty()) return {};
    std::string lower = tolvu::AsciiLower(head);
    size_t cl = lower.find("content-length: ");
    if (cl != std::string::npos) return head + ReadExactly(std::stoul(head.substr(cl + 16)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      std::string body;
      for (;;) {
        std::string size_line = ReadUntil("\r\n");
        size_t n = std::stoul(size_line, nullptr, 16);
        body += ReadExactly(n);
        ReadExactly(2);
        if (n == 0) break;
      }
      return head + body;
    }
    return head;
  }

  bool eof() const { return eof_; }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }

  void Close() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace tolvu::test
