/*
 * Accepts connections on one background thread, completes the TLS handshake, reads one request per
 * connection, stores it and sends what the handler returns. The test thread reads the stored
 * requests through requests(), which shares a mutex with the server thread. Two marker strings
 * that a handler can return make the server hold the connection open instead of finishing it.
 * Destroying the server sets a stop flag that ends both the accept loop and any such hold.
 */
#pragma once
// A small HTTPS/1.1 server for client tests (OpenSSL, one thread): listens on
// a unix socket or a loopback TCP port, records each request and answers with
// the bytes a handler returns, or stalls.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings.hpp"

namespace tolvu::cli::test {

// If a header name occurs twice, the later value replaces the earlier one.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class TlsTestServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;

  // Empty socket_path: a loopback TCP port (see port()).
  TlsTestServer(const std::string& socket_path, const std::string& cert_pem, const std::string& key_pem,
                Handler handler)
      : handler_(std::move(handler)) {
    // Clients that give up close their end; the server's writes must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // Setup failures are gathered in ok_ and not thrown, so a test should check ok() first. The
    // context takes its own references to certificate and key, which is why both are freed right
    // after.
    ok_ = cert && key && SSL_CTX_use_certificate(ctx_, cert) == 1 && SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    if (socket_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      // The port was left at 0, so the kernel picked a free one at bind; getsockname reads it back
      // for port().
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
      ::unlink(socket_path.c_str());
      // The unlink above comes first because bind fails if the socket file already exists.
      ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ok_ = ok_ && ::listen(fd_, 16) == 0;
    // Started last, once the listening socket and the TLS context that Loop uses are in place.
    thread_ = std::thread([this] { Loop(); });
  }
  // The join must come before the socket and the context are released, since the server thread
  // uses both. A waiting loop notices the flag after at most about 50 ms, a held connection after
  // about 20 ms.
  ~TlsTestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can use it while the server goes on
  // recording.
  std::vector<SeenRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }

  // A plain answer with the given status line tail, headers and body.
  static std::string Answer(int status, const std::string& content_type, const std::string& body) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (!content_type.empty()) r += "Content-Type: " + content_type + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  // Handler result that makes the server hold the connection without answering.
  static std::string Stall() { return std::string("\0stall", 6); }
  // Handler result that sends `bytes` and then holds the connection.
  static std::string StallAfter(const std::string& bytes) { return StallAfterMarker() + bytes; }

 private:
  // Connections are served one after another. While one is held, later ones wait in the listen
  // backlog.
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      size_t header_end = std::string::npos;
      size_t need = 0;
      for (;;) {
        // The 4 covers the blank line: with header_end at 100 and a content length of 20, reading
        // stops once 124 bytes are there.
        if (header_end != std::string::npos && data.size() >= header_end + 4 + need) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        // Searches all data read so far, so a blank line split across two reads is still found.
        // Without a content-length header the body counts as empty.
        if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
          auto req = Parse(data.substr(0, header_end));
          need = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
        }
      }
      // A peer that leaves before its headers are complete is not recorded; one that leaves in the
      // middle of the body is, with the part that arrived.
      if (header_end != std::string::npos) {
        SeenRequest req = Parse(data.substr(0, header_end));
        req.body = data.substr(header_end + 4);
        {
          std::lock_guard l(mu_);
          // Recorded before the answer is sent, so a client that has its answer can rely on
          // finding the request in requests().
          requests_.push_back(req);
        }
        std::string answer = handler_(req);
        // Compared as a whole, because the other marker begins with the same six bytes and is
        // matched as a prefix below.
        if (answer == Stall()) {
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else if (answer.rfind(StallAfterMarker(), 0) == 0) {
          std::string head = answer.substr(StallAfterMarker().size());
          SSL_write(ssl, head.data(), static_cast<int>(head.size()));
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // The OpenSSL error queue belongs to the thread, so errors left by a failed handshake would
    // otherwise carry over to the next connection.
    ERR_clear_error();
  }

  static std::string StallAfterMarker() { return std::string("\0stall-after", 12); }

  // Splits the first line at its first and last space: "GET /a HTTP/1.1" gives the method GET and
  // the target /a. Header lines without a colon are skipped.
  static SeenRequest Parse(const std::string& head) {
    SeenRequest r;
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    r.method = first.substr(0, s1);
    r.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = eol == std::string::npos ? head.size() : eol + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = tolvu::AsciiLower(std::string_view(line).substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = end + 2;
    }
    return r;
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace tolvu::cli::test
