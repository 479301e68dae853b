/*
 * Runs each request on its own libcurl multi handle, so the caller can pull the body in pieces and
 * a stop request is noticed between steps. Open drives the transfer until the headers are in, and
 * each Read drives it on until there are body bytes or the end. The curl callbacks run inside Pump
 * on the calling thread and hand over through pending_ and headers_done_ without a lock, so a
 * stream belongs to one thread at a time. FetchHttps is the same path read to its end under a size
 * limit.
 */
#include "net/https_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "foundation/sys_error.hpp"

namespace tolvu::net {
namespace {

// Concurrent first callers wait here until the one initialization has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Certificates of a PEM file (none when it cannot be read).
std::vector<X509*> ReadCertificates(const std::string& path) {
  // The caller owns the returned certificates and must free each one.
  std::vector<X509*> certs;
  if (path.empty()) return certs;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // The loop ends when a read fails, at the end of the file too, and that leaves an entry in
  // OpenSSL's error queue. Left there, it could be taken for a failure of a later TLS call.
  ERR_clear_error();
  BIO_free(bio);
  return certs;
}

struct TrustSetup {
  std::string ca_file;
  bool system_roots;
};

// libcurl calls this while setting up a TLS context, before the handshake. It reports success even
// when no certificate was read: verification stays on, so with system_roots off and an empty store
// the handshake fails rather than going through unverified.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* setup = static_cast<TrustSetup*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  std::vector<X509*> certs = ReadCertificates(setup->ca_file);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!setup->system_roots) {
    // Only the daemon's CA: a fresh store replaces what was loaded by default.
    store = X509_STORE_new();
    // The context takes ownership of the new store and frees the old one, so the store must not be
    // freed here.
    SSL_CTX_set_cert_store(ctx, store);
  }
  for (X509* c : certs) {
    X509_STORE_add_cert(store, c);
    // The store holds its own reference to an added certificate; this drops ours.
    X509_free(c);
  }
  ERR_clear_error();
  return CURLE_OK;
}

// libcurl keeps pointers to this object, its trust_, errbuf_ and request body, so it must stay at
// one address until the handles are gone.
class CurlStream final : public HttpsStream {
 public:
  explicit CurlStream(HttpsRequest req) : req_(std::move(req)) {
    trust_ = {req_.ca_file, req_.system_roots};
    // An empty buffer tells TransferError that curl left no text of its own.
    errbuf_[0] = '\0';
  }
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // after the easy handle that points to it. The null checks let this run after an Open that
  // failed early.
  ~CurlStream() override {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headers_) curl_slist_free_all(headers_);
  }

  Status Open() {
    GlobalInit();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return Fail("failed to create request: out of memory");
    curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
    // Redirect following is left at libcurl's default, off, so a 3xx answer reaches the caller as
    // it is.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, req_.allow_http ? "http,https" : "https");
    // CURLOPT_NOSIGNAL stays off: libcurl then ignores SIGPIPE around its own
    // socket writes, so a peer that hangs up cannot kill the client.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate match the host name, besides chaining to a trusted root.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &trust_);
    // Nanoseconds to milliseconds: the default 10 s is 10000000000 / 1000000 = 10000. The limit
    // covers the whole transfer, including the time between Reads.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.timeout.count() / 1000000));
    if (!req_.socket_path.empty()) curl_easy_setopt(easy_, CURLOPT_UNIX_SOCKET_PATH, req_.socket_path.c_str());
    // HEAD needs NOBODY; with only the method name changed, curl would wait for a body that never
    // comes.
    if (req_.method == "HEAD") {
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (req_.method != "GET" || req_.has_body) {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    }
    if (req_.has_body) {
      // curl does not copy this data, so req_.body must stay unchanged while the transfer runs.
      // The explicit size lets the body hold zero bytes.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      // A header name with no value removes curl's own "Expect: 100-continue", and with it the
      // wait for an interim answer.
      req_.headers.push_back("Expect:");
    }
    for (const auto& h : req_.headers) headers_ = curl_slist_append(headers_, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);
    if (auto st = Pump(true); !st) return st;
    // A short answer may already be complete here, so a finished transfer is an error only if its
    // result says so.
    if (done_ && result_ != CURLE_OK) return Fail(TransferError());
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    char* ct = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) content_type_ = ct;
    return Ok();
  }

  int status() const override { return status_; }
  std::string content_type() const override { return content_type_; }

  // Buffered bytes go out before the result is looked at, so data received ahead of a failure is
  // delivered first and the error comes on a later call. A piece is never empty, which leaves the
  // empty string free to mean the end.
  Result<std::string> Read() override {
    for (;;) {
      if (!pending_.empty()) return std::exchange(pending_, std::string());
      if (done_) {
        if (result_ != CURLE_OK) return Fail(TransferError());
        return std::string();
      }
      if (auto st = Pump(false); !st) return Fail(st.error());
    }
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    std::string_view line(data, size * n);
    // Each status line starts a new header block. In "HTTP/1.1 200 OK" the space is at index 8,
    // and the three characters after it give 200.
    if (line.rfind("HTTP/", 0) == 0) {
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) self->header_status_ = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // The blank line after an interim answer such as 100 does not count; the real headers are
      // still to come.
      if (self->header_status_ >= 200) self->headers_done_ = true;
    }
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }
  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<CurlStream*>(user);
    self->pending_.append(data, size * n);
    self->headers_done_ = true;
    return size * n;
  }

  // Fails only on a stop request. A failed transfer still returns Ok, with done_ and result_ set,
  // so callers must check those.
  Status Pump(bool until_headers) {
    for (;;) {
      if (req_.stop.stop_requested()) return Fail("context canceled");
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || (until_headers ? headers_done_ : !pending_.empty())) return Ok();
      // Wakes on socket activity or after 100 ms, which bounds how long a stop request can go
      // unnoticed while idle.
      curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  Error TransferError() const {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    // The errno names the cause only when the connection itself failed; a
    // failure later in the exchange keeps curl's own account of it.
    const bool connect_failed = result_ == CURLE_COULDNT_CONNECT;
    if (!connect_failed) os_errno = 0;
    if (os_errno != 0 && !req_.socket_path.empty())
      detail = fmt::format("dial unix {}: {}", req_.socket_path, ErrnoText(static_cast<int>(os_errno)));
    return Error(fmt::format("{} \"{}\": {}", req_.method, req_.url, detail), ErrorKind::kNone,
                 static_cast<int>(os_errno));
  }

  HttpsRequest req_;
  TrustSetup trust_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string pending_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool headers_done_ = false;
  int header_status_ = 0;
  int status_ = 0;
  std::string content_type_;
};

}  // namespace

Result<std::unique_ptr<HttpsStream>> OpenHttps(HttpsRequest request) {
  auto stream = std::make_unique<CurlStream>(std::move(request));
  // On failure the stream is destroyed on return, and its destructor releases the curl handles.
  if (auto st = stream->Open(); !st) return Fail(st.error());
  return std::unique_ptr<HttpsStream>(std::move(stream));
}

Result<HttpsResponse> FetchHttps(HttpsRequest request, size_t max_bytes) {
  auto stream = OpenHttps(std::move(request));
  if (!stream) return Fail(stream.error());
  HttpsResponse out;
  out.status = (*stream)->status();
  out.content_type = (*stream)->content_type();
  for (;;) {
    auto chunk = (*stream)->Read();
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    out.body += *chunk;
    // Checked after each piece, so the whole body is never collected first. With a limit of 10,
    // pieces of 6 and 4 pass, while 6 and 5 are refused.
    if (out.body.size() > max_bytes) return Failf("response body larger than {} bytes", max_bytes);
  }
  return out;
}

}  // namespace tolvu::net
