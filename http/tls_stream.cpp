#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "http/engine_internal.hpp"

namespace tolvu::http {
namespace {

int FdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// Set while a record that is not a write's last goes out; every TLS call of a
// connection runs on its loop's thread.
thread_local bool t_more_records = false;
// Whether the last receive of this thread's TLS call came back short of
// what OpenSSL asked for: the socket's queue was empty once it was taken.
thread_local bool t_short_recv = false;

constexpr size_t kRecordPlaintext = 16 * 1024;
constexpr size_t kPage = 4096;
constexpr size_t kPageEdge = 128;

// A socket BIO that sends with MSG_NOSIGNAL: a peer gone mid-write must be an
// error on this connection, never a SIGPIPE for the process.
int BioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(FdOf(b), data, len, MSG_NOSIGNAL | (t_more_records ? MSG_MORE : 0));
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int BioRead(BIO* b, char* data, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(FdOf(b), data, len, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      t_short_recv = static_cast<size_t>(n) < len;
      return 1;
    }
    t_short_recv = false;
    if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
      t_short_recv = true;  // nothing at all: the queue is as empty as it gets
    }
    return 0;
  }
}

long BioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_init(b, 1);
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      (void)num;
      return 1;
    case BIO_C_GET_FD: {
      if (!BIO_get_init(b)) return -1;
      int fd = FdOf(b);
      if (ptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tolvu socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsStream::TlsStream(next_layer_type sock, TlsContext::Impl& ctx) : sock_(std::move(sock)), ctx_(&ctx) {
  boost::system::error_code ignored;
  sock_.non_blocking(true, ignored);
  SSL* ssl = SSL_new(ctx.ctx.native_handle());
  BIO* bio = ssl ? BIO_new(SocketMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return;  // every operation fails
  }
  int fd = sock_.native_handle();
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // The write an operation retries may sit elsewhere after the operation moved.
  // Auto-retry: a record that carries no data (a ticket, a key update) never
  // ends a read with "want read" while more bytes wait in the socket, which
  // a readiness wait would not see.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
  // One read takes what the socket has instead of a record header, then its body.
  SSL_set_read_ahead(ssl, 1);
  ssl_ = ssl;
}

int TlsStream::WriteRecords(SSL* ssl, const char* data, size_t size, size_t& n) {
  n = 0;
  // The record buffer is kept from one record to the next and released after
  // the write's last, as one call for the whole write would.
  bool release = (SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0 && size > kRecordPlaintext;
  if (release) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  struct Restore {
    SSL* ssl;
    bool on;
    ~Restore() {
      if (on) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    }
  } restore{ssl, release};
  // A source near the start of a page (a large block straight from the
  // allocator) gets a short first record, so the records after it start half
  // a page in: OpenSSL copies each record's plaintext into its record buffer,
  // and from a source a few bytes behind that buffer's page offset the
  // string copy runs at a tenth of its speed on some processors. A retry
  // starts at the same byte and so cuts the same way.
  size_t first = kRecordPlaintext;
  size_t page_at = reinterpret_cast<uintptr_t>(data) % kPage;
  if (size > kRecordPlaintext && (page_at < kPageEdge || page_at >= kPage - kPageEdge))
    first = (kPage / 2 + kPage - page_at) % kPage;
  while (n < size) {
    size_t chunk = std::min(n == 0 ? first : kRecordPlaintext, size - n);
    size_t done = 0;
    t_more_records = n + chunk < size;
    if (!t_more_records && restore.on) {
      SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
      restore.on = false;
    }
    int r = SSL_write_ex(ssl, data + n, chunk, &done);
    t_more_records = false;
    if (r <= 0) {
      if (n == 0) return r;
      // The failed record is retried by the next call, which starts at its
      // first byte with the same length, as OpenSSL requires.
      ERR_clear_error();
      return 1;
    }
    n += done;
  }
  return 1;
}

int TlsStream::ReadRecords(SSL* ssl, char* data, size_t size, size_t& n, bool& drained) {
  t_short_recv = false;
  int r = SSL_read_ex(ssl, data, size, &n);
  // A read that found nothing (want read) emptied it as well.
  int sys = errno;
  drained = t_short_recv && SSL_has_pending(ssl) == 0 && (r > 0 || SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ);
  errno = sys;
  return r;
}

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(ssl_);
}

TlsStream::Want TlsStream::Perform(int r, size_t done, boost::system::error_code& ec, size_t& n) {
  if (r > 0) {
    ec = {};
    n = done;
    return Want::kNone;
  }
  int sys = errno;
  n = 0;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_WANT_X509_LOOKUP:
      return Want::kLookup;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (unsigned long code = ERR_get_error(); code != 0)
        ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      else if (sys != 0)
        ec = boost::system::error_code(sys, asio::error::get_system_category());
      else
        ec = asio::ssl::error::stream_truncated;
      break;
    default: {
      unsigned long code = ERR_get_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = asio::ssl::error::stream_truncated;
      else
        ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      break;
    }
  }
  if (!ec) ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  ERR_clear_error();
  return Want::kNone;
}

size_t TlsStream::read_some_now(asio::mutable_buffer buf, boost::system::error_code& ec, bool& would_block) {
  would_block = false;
  ec = {};
  if (buf.size() == 0) return 0;
  if (!sock_.is_open() || !ssl_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (drained_ && t_read_completing == this) {
    would_block = true;  // the read before, in this call, emptied the socket
    return 0;
  }
  ClearErrors();
  errno = 0;
  size_t done = 0;
  int r = ReadRecords(ssl_, static_cast<char*>(buf.data()), buf.size(), done, drained_);
  size_t n = 0;
  switch (Perform(r, done, ec, n)) {
    case Want::kNone:
      return n;
    case Want::kRead:
      would_block = true;
      return 0;
    case Want::kWrite:
    case Want::kLookup:
      // Rare (a reply OpenSSL owes the peer): nothing read, no error; the caller
      // reads the asynchronous way, which waits for it.
      break;
  }
  ec = {};
  return 0;
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  if (stream.native_handle() && stream.next_layer().is_open()) {
    ERR_clear_error();
    (void)SSL_shutdown(stream.native_handle());  // best effort: the socket closes next
    ERR_clear_error();
  }
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tolvu::http
