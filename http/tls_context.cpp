/*
 * Builds the server's TLS context from PEM options and supplies the callbacks OpenSSL runs during
 * each handshake. NewTlsContext loads the default certificate and key, then registers ALPN and
 * certificate selection with a raw pointer to the Impl that the returned TlsContext shares.
 * SelectCertificate may pause a handshake; the stream then starts the load, marks the connection
 * in the TlsLoadedIndex slot and resumes it. OpenSSL's error queue is per thread, so it is cleared
 * after failures to keep stale errors out of later calls.
 */
#include "http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/atomic_file.hpp"
#include "http/tls_context_impl.hpp"

namespace tolvu::http {
namespace {

// Wire-format ALPN list from the preference-ordered names.
std::string AlpnWire(const std::vector<std::string>& names) {
  // Each name follows its length byte: "h2" and "http/1.1" become 2, h2, 8, http/1.1, 12 bytes in
  // all. A name that is empty or over 255 bytes cannot be written this way and is dropped.
  std::string out;
  for (const auto& n : names) {
    if (n.empty() || n.size() > 255) continue;
    out.push_back(static_cast<char>(n.size()));
    out += n;
  }
  return out;
}

// Server preference order: the first of ours the client also offers.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* impl = static_cast<TlsContext::Impl*>(arg);
  const auto& ours = impl->alpn_wire;
  // Our list drives the outer loop, so our order decides: if we hold h2, http/1.1 and the client
  // sends http/1.1, h2, the result is h2.
  for (size_t i = 0; i < ours.size();) {
    unsigned char len = static_cast<unsigned char>(ours[i]);
    const unsigned char* name = reinterpret_cast<const unsigned char*>(ours.data() + i + 1);
    for (unsigned int j = 0; j < inlen;) {
      unsigned char clen = in[j];
      // A length that would run past the client's list ends the scan before the compare can read
      // beyond it.
      if (j + 1 + clen > inlen) break;
      if (clen == len && std::memcmp(in + j + 1, name, len) == 0) {
        *out = in + j + 1;
        *outlen = clen;
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + clen;
    }
    i += 1 + len;
  }
  // No common protocol: the handshake goes on without ALPN instead of failing.
  return SSL_TLSEXT_ERR_NOACK;
}

// Runs once the ClientHello is in, so the server name is known.
int SelectCertificate(SSL* ssl, void* arg) {
  auto* impl = static_cast<TlsContext::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // A client that sent no server name is looked up under the empty name.
  std::string_view sv = name ? std::string_view(name) : std::string_view();
  // Pauses the handshake (SSL_ERROR_WANT_X509_LOOKUP) for a load off the loop.
  if (impl->certificate_ready && impl->load_certificate && !SSL_get_ex_data(ssl, TlsLoadedIndex()) &&
      !impl->certificate_ready(sv))
    return -1;
  // On the call after a pause the slot is set, so selection goes ahead whatever certificate_ready
  // says; this keeps it to one pause per handshake.
  std::shared_ptr<const TlsCertificate> cert;
  try {
    cert = impl->select_certificate(sv);
  } catch (...) {
    return 1;  // the context's own certificate serves
  }
  if (!cert) return 1;
  const auto& n = cert->native();
  // The SSL takes its own references, so cert may be released on return. The final 1 lets this
  // pair replace the one inherited from the context.
  if (SSL_use_cert_and_key(ssl, n.leaf, n.key, n.chain, 1) != 1) ERR_clear_error();
  return 1;
}

}  // namespace

int TlsLoadedIndex() {
  // Registered once per process, so the code that sets the mark and the callback that tests it use
  // the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool TlsContext::client_auth() const { return impl_->client_ca_count > 0; }
size_t TlsContext::client_ca_count() const { return impl_->client_ca_count; }

Status LoadTlsKeyPair(TlsOptions& options, const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadWholeFile(cert_file);
  if (!cert) return Fail(cert.error());
  auto key = ReadWholeFile(key_file);
  if (!key) return Fail(key.error());
  // Both files are read before either option changes, so a failure leaves options as they were.
  options.cert_pem = std::move(*cert);
  options.key_pem = std::move(*key);
  return Ok();
}

Result<std::shared_ptr<TlsContext>> NewTlsContext(const TlsOptions& options) {
  // On the heap from the start, since the callbacks below keep its address; moving the shared_ptr
  // later does not move the Impl.
  auto impl = std::make_shared<TlsContext::Impl>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An idle connection gives its record buffers back (tens of KiB each).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  try {
    impl->ctx.use_certificate_chain(asio::buffer(options.cert_pem));
  } catch (const std::exception& e) {
    ERR_clear_error();
    return Failf("failed to load TLS certificate: {}", e.what());
  }
  try {
    impl->ctx.use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  } catch (const std::exception& e) {
    ERR_clear_error();
    // With the certificate already loaded, OpenSSL compares the key while loading it, so a
    // mismatch can surface here as an exception. It gets the same message as the explicit check
    // below.
    if (std::strstr(e.what(), "key values mismatch")) return Fail("TLS key does not match certificate");
    return Failf("failed to load TLS key: {}", e.what());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail("TLS key does not match certificate");
  }

  impl->alpn_wire = AlpnWire(options.alpn);
  if (!impl->alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, impl.get());
  if (options.select_certificate) {
    impl->select_certificate = options.select_certificate;
    impl->certificate_ready = options.certificate_ready;
    impl->load_certificate = options.load_certificate;
    SSL_CTX_set_cert_cb(ctx, SelectCertificate, impl.get());
  }

  if (!options.client_ca_file.empty()) {
    if (auto pem = ReadWholeFile(options.client_ca_file)) {
      BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so cert is freed below either way; only certificates
        // it accepts are counted.
        if (X509_STORE_add_cert(store, cert) == 1) {
          impl->client_ca_count++;
          if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(cert))) sk_X509_NAME_push(names, n);
        }
        X509_free(cert);
      }
      BIO_free(bio);
      ERR_clear_error();
      if (impl->client_ca_count > 0) {
        // Takes ownership of names; the other branch has to free the list itself.
        SSL_CTX_set_client_CA_list(ctx, names);
        // Verify a certificate when one is presented; clients without one pass.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      } else {
        sk_X509_NAME_pop_free(names, X509_NAME_free);
      }
    }
  }

  // Fresh ticket keys per context (name, HMAC and AES key material).
  unsigned char keys[80];
  if (RAND_bytes(keys, sizeof keys) == 1) SSL_CTX_set_tlsext_ticket_keys(ctx, keys, sizeof keys);
  // OpenSSL has its own copy by now, so the key material is wiped from the stack.
  OPENSSL_cleanse(keys, sizeof keys);
  ERR_clear_error();
  return std::make_shared<TlsContext>(std::move(impl));
}

}  // namespace tolvu::http
