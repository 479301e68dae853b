// The local API certificate (checked with curl and openssl as clients meet it)
// and value sealing.
#include "foundation/local_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "foundation/base64.hpp"
#include "foundation/reuse_port.hpp"
#include "foundation/value_encryption.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using test::TempDir;

// A minimal HTTPS server answering "ok" with the given certificate, built the
// way a TLS server context loads the PEM pair.
class TlsTestServer {
 public:
  TlsTestServer(const TlsCertificate& cert, const std::string& address) {
    signal(SIGPIPE, SIG_IGN);  // a client that refuses the certificate hangs up mid-write
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    loaded_ = x && k && SSL_CTX_use_certificate(ctx_, x) == 1 && SSL_CTX_use_PrivateKey(ctx_, k) == 1 &&
              SSL_CTX_check_private_key(ctx_) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    auto l = ListenTcpReusePort(address.starts_with("[") ? "tcp6" : "tcp4", address);
    if (!l) return;
    listener_ = std::move(*l);
    port_ = *SocketLocalPort(listener_.get());
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsTestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return loaded_ && port_ > 0; }
  int port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      UniqueFd c(accept(listener_.get(), nullptr, nullptr));
      if (!c) continue;
      timeval tv{5, 0};
      setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c.get());
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        static const char kResp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, kResp, sizeof kResp - 1);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  SSL_CTX* ctx_ = nullptr;
  bool loaded_ = false;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

test::ChildResult Curl(const std::string& ca, const std::string& url, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--noproxy", "*", "--max-time", "10", "--cacert", ca};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return test::RunChild(argv);
}

TEST(LocalCertificates, CurlTrustsTheCaForLocalNamesOnly) {
  if (!test::HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  TempDir tmp;
  std::string cert = tmp.File("api/api.crt"), key = tmp.File("keys/api.key"), ca = tmp.File("ca/ca.pem");
  auto made = GenerateLocalCertificates(cert, key, ca, "node-7.tolvu.test");
  ASSERT_TRUE(made) << made.error().message();

  EXPECT_EQ(FileMode(key), 0600);
  EXPECT_EQ(FileMode(cert), 0644);
  EXPECT_EQ(FileMode(ca), 0644);
  EXPECT_EQ(FileMode(tmp.File("api")), 0755);
  EXPECT_EQ(test::ReadFile(cert), made->cert_pem);
  EXPECT_EQ(test::ReadFile(ca), made->cert_pem);
  EXPECT_EQ(test::ReadFile(key), made->key_pem);
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << made->key_pem;
  EXPECT_TRUE(made->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));

  TlsTestServer v4(*made, "127.0.0.1:0");
  ASSERT_TRUE(v4.ok());
  std::string p = std::to_string(v4.port());
  for (const std::string& url : {"https://localhost:" + p + "/", "https://127.0.0.1:" + p + "/"}) {
    auto r = Curl(ca, url, {"--resolve", "localhost:" + p + ":127.0.0.1"});
    EXPECT_EQ(r.exit_code, 0) << url << ": " << r.err;
    EXPECT_EQ(r.out, "ok") << url;
  }
  auto named = Curl(ca, "https://node-7.tolvu.test:" + p + "/", {"--resolve", "node-7.tolvu.test:" + p + ":127.0.0.1"});
  EXPECT_EQ(named.exit_code, 0) << named.err;
  auto other = Curl(ca, "https://other.tolvu.test:" + p + "/", {"--resolve", "other.tolvu.test:" + p + ":127.0.0.1"});
  EXPECT_EQ(other.exit_code, 60) << other.err;  // peer certificate not valid for the name
  EXPECT_NE(other.out, "ok");
  auto untrusted =
      test::RunChild({"curl", "-sS", "--noproxy", "*", "--max-time", "10", "--resolve", "localhost:" + p + ":127.0.0.1",
                      "--cacert", "/dev/null", "https://localhost:" + p + "/"});
  EXPECT_NE(untrusted.exit_code, 0);

  TlsTestServer v6(*made, "[::1]:0");
  if (v6.ok()) {
    auto r = Curl(ca, "https://[::1]:" + std::to_string(v6.port()) + "/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
  }
}

TEST(LocalCertificates, OpensslShowsTheProfile) {
  if (!test::HaveProgram("openssl")) TOLVU_MISSING_PEER() << "openssl is not installed";
  TempDir tmp;
  auto made = GenerateLocalCertificates(tmp.File("c.crt"), tmp.File("c.key"), "", "edge-1");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp.File("ca.pem")));
  auto r = test::RunChild({"openssl", "x509", "-in", tmp.File("c.crt"), "-noout", "-text"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string& t = r.out;
  EXPECT_NE(t.find("Version: 3 (0x2)"), std::string::npos) << t;
  EXPECT_NE(t.find("X509v3 Subject Alternative Name: critical"), std::string::npos) << t;
  EXPECT_NE(t.find("DNS:edge-1, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
      << t;
  EXPECT_NE(t.find("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"), std::string::npos)
      << t;
  EXPECT_EQ(t.find("Client Authentication"), std::string::npos);
  EXPECT_EQ(t.find("X509v3 Key Usage"), std::string::npos);
  EXPECT_EQ(t.find("Basic Constraints"), std::string::npos);
  EXPECT_NE(t.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(t.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(t.find("Issuer: O = Molvex, CN = Tolvu local API\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Subject: O = Molvex, CN = Tolvu local API\n"), std::string::npos) << t;

  // Fifty years of 365 days: notAfter - notBefore = 18250 days.
  auto dates = test::RunChild(
      {"openssl", "x509", "-in", tmp.File("c.crt"), "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"});
  ASSERT_EQ(dates.exit_code, 0) << dates.err;
  auto field = [&](const std::string& k) {
    size_t at = dates.out.find(k + "=");
    return at == std::string::npos ? std::string() : dates.out.substr(at + k.size() + 1, 20);
  };
  auto parse = [](const std::string& s) {
    std::tm tm{};
    strptime(s.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm);
    return timegm(&tm);
  };
  EXPECT_EQ(parse(field("notAfter")) - parse(field("notBefore")), 18250LL * 86400) << dates.out;

  // The key parses as a P-256 key matching the certificate.
  auto key = test::RunChild({"openssl", "ec", "-in", tmp.File("c.key"), "-noout", "-check"});
  EXPECT_EQ(key.exit_code, 0) << key.err;
}

TEST(LocalCertificates, NoPathsWriteNothingButStillServe) {
  TempDir tmp;
  for (auto [cert, key] : {std::pair{std::string(), tmp.File("k.key")}, std::pair{tmp.File("c.crt"), std::string()}}) {
    auto made = GenerateLocalCertificates(cert, key, tmp.File("ca.pem"), "host");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(LoadTlsCertificate(made->cert_pem, made->key_pem));
  }
  // Two calls make two different keys.
  auto a = GenerateLocalCertificates("", "", "", "h");
  auto b = GenerateLocalCertificates("", "", "", "h");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_pem, b->key_pem);
  EXPECT_FALSE(LoadTlsCertificate(a->cert_pem, b->key_pem));
}

TEST(LocalCertificates, UncreatableDirectoryIsReported) {
  TempDir tmp;
  ASSERT_TRUE(test::WriteFile(tmp.File("plain"), "not a directory"));
  auto r = GenerateLocalCertificates(tmp.File("plain/x/c.crt"), tmp.File("k.key"), "", "h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create cert directory: mkdir " + tmp.File("plain") + ": not a directory");
  auto k = GenerateLocalCertificates(tmp.File("c.crt"), tmp.File("plain/k.key"), "", "h");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "failed to create key directory: mkdir " + tmp.File("plain") + ": not a directory");
}

TEST(ValueEncryption, RoundTripsAndEverySealDiffers) {
  std::string token(88, 'T');
  auto a = EncryptValue(token, "node-id");
  auto b = EncryptValue(token, "node-id");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 156u);
  EXPECT_TRUE(a->ends_with("=") && !a->ends_with("=="));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*DecryptValue(*a, "node-id"), token);
  EXPECT_EQ(*DecryptValue(*b, "node-id"), token);
  for (size_t n : {1u, 2u, 3u, 17u, 100u}) {
    std::string v(n, 'v');
    auto e = EncryptValue(v, "k");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 4 * ((12 + n + 16 + 2) / 3)) << n;
    EXPECT_EQ(Base64StdDecode(*e)->size(), 12 + n + 16);
    EXPECT_EQ(*DecryptValue(*e, "k"), v);
  }
  std::string binary("a\0b\xff", 4);
  EXPECT_EQ(*DecryptValue(*EncryptValue(binary, "k"), "k"), binary);
}

TEST(ValueEncryption, Failures) {
  auto sealed = *EncryptValue("secret", "right");
  struct Case {
    std::string text, key, err;
  } cases[] = {
      {"", "k", "encrypted value cannot be empty"},
      {sealed, "", "key cannot be empty"},
      {sealed, "wrong", "failed to decrypt: message authentication failed"},
      {Base64StdEncode(std::string(12, 'n')), "k", "failed to decrypt: message authentication failed"},
      {Base64StdEncode(std::string(11, 'n')), "k", "ciphertext too short"},
      {"this is a plain master token!", "k", "failed to decode base64: "},
  };
  for (const auto& c : cases) {
    auto r = DecryptValue(c.text, c.key);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
  // Flipping any byte of the sealed text breaks it.
  std::string raw = *Base64StdDecode(sealed);
  raw[raw.size() / 2] ^= 1;
  EXPECT_FALSE(DecryptValue(Base64StdEncode(raw), "right"));
  EXPECT_EQ(EncryptValue("", "k").error().message(), "value cannot be empty");
  EXPECT_EQ(EncryptValue("v", "").error().message(), "key cannot be empty");
}

}  // namespace
}  // namespace tolvu
