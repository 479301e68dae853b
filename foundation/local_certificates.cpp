/*
 * Creates a self-signed server certificate, or checks a certificate and key that already exist as
 * PEM. Generation draws a key and a random serial, fills and signs an X.509 structure, turns both
 * into PEM and, if paths are given, writes them to disk. The same text then goes through the
 * loading path, so a generated pair must parse and match like one supplied from elsewhere.
 */
#include "foundation/local_certificates.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "foundation/atomic_file.hpp"
#include "foundation/openssl_error.hpp"

namespace tolvu {
namespace {

// 50 × 365 days: leap days are not counted, so the end falls some twelve days short of fifty
// calendar years.
constexpr long kValidDays = 18250;
constexpr char kOrganization[] = "Molvex";
constexpr char kCommonName[] = "Tolvu local API";

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
void FreeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;
void FreeEku(EXTENDED_KEY_USAGE* e) { EXTENDED_KEY_USAGE_free(e); }
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeEku>>;
using EncPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// Copies the text out, because the pointer OpenSSL hands back refers to the BIO's own buffer and
// dies with it. An empty BIO gives an empty string.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Adds one DNS name to the list. Until the set0 call the two objects are owned separately, so the
// failure path frees both (null is accepted); after it g owns s, which must not be freed on its
// own.
bool AddDns(GENERAL_NAMES* names, const std::string& dns) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (!g || !s || !ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()))) {
    GENERAL_NAME_free(g);
    ASN1_IA5STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(g, GEN_DNS, s);
  return sk_GENERAL_NAME_push(names, g) > 0;
}

// Works as AddDns does, but takes the raw address in network byte order: 4 bytes for IPv4, 16 for
// IPv6.
bool AddIp(GENERAL_NAMES* names, const unsigned char* bytes, int len) {
  GENERAL_NAME* g = GENERAL_NAME_new();
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (!g || !s || !ASN1_OCTET_STRING_set(s, bytes, len)) {
    GENERAL_NAME_free(g);
    ASN1_OCTET_STRING_free(s);
    return false;
  }
  GENERAL_NAME_set0_value(g, GEN_IPADD, s);
  return sk_GENERAL_NAME_push(names, g) > 0;
}

// Returns the address bytes when `text` is an IPv4 or IPv6 literal.
int ParseIp(const std::string& text, unsigned char out[16]) {
  // The result is the address length, or 0 for a name: "::1" fails as IPv4 and gives 16,
  // "localhost" fails both and gives 0. Either family may fill the buffer, hence its 16 bytes.
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) return 16;
  return 0;
}

// Fills in x and signs it with key. The caller must have set the serial number before, since the
// signature covers it.
Status BuildCertificate(X509* x, EVP_PKEY* key, const std::string& host) {
  // Extensions exist only in version 3 certificates, and the host names are carried in one.
  if (!X509_set_version(x, X509_VERSION_3)) return Fail(OpenSslErrorText());
  // An empty issuer breaks clients that read it (libcurl refuses the peer), and
  // RFC 5280 requires one; the names clients match are in the SAN extension.
  NamePtr name(X509_NAME_new());
  // Subject and issuer are the same name, as the certificate is signed with its own key. The
  // certificate keeps copies, so name is still freed here.
  if (!name ||
      !X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kOrganization),
                                  -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName),
                                  -1, -1, 0) ||
      !X509_set_subject_name(x, name.get()) || !X509_set_issuer_name(x, name.get()))
    return Fail(OpenSslErrorText());
  time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x), now, static_cast<int>(kValidDays), 0))
    return Fail(OpenSslErrorText());
  if (!X509_set_pubkey(x, key)) return Fail(OpenSslErrorText());

  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return Fail(OpenSslErrorText());
  static const unsigned char kLoop4[4] = {127, 0, 0, 1};
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  unsigned char host_ip[16];
  // Zero means that host is empty or a DNS name; host_ip then holds no address and must not be
  // read.
  int host_ip_len = host.empty() ? 0 : ParseIp(host, host_ip);
  bool ok = true;
  if (!host.empty() && host_ip_len == 0) ok = ok && AddDns(names.get(), host);
  ok = ok && AddDns(names.get(), "localhost");
  ok = ok && AddIp(names.get(), kLoop4, 4) && AddIp(names.get(), kLoop6, 16);
  bool host_is_loopback = (host_ip_len == 4 && std::memcmp(host_ip, kLoop4, 4) == 0) ||
                          (host_ip_len == 16 && std::memcmp(host_ip, kLoop6, 16) == 0);
  if (host_ip_len && !host_is_loopback) ok = ok && AddIp(names.get(), host_ip, host_ip_len);
  if (!ok) return Fail(OpenSslErrorText());
  // Critical, as it carries every name the certificate is valid for.
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 1, X509V3_ADD_DEFAULT) != 1)
    return Fail(OpenSslErrorText());

  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) return Fail(OpenSslErrorText());
  if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) return Fail(OpenSslErrorText());

  // Signing comes last: a field or extension changed afterwards would no longer match the
  // signature.
  if (X509_sign(x, key, EVP_sha256()) <= 0) return Fail(OpenSslErrorText());
  return Ok();
}

}  // namespace

Result<TlsCertificate> LoadTlsCertificate(std::string cert_pem, std::string key_pem) {
  // The BIO reads straight from the string without copying it, so cert_pem may be moved from only
  // after parsing is done.
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Failf("failed to parse certificate PEM: {}", OpenSslErrorText());
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Failf("failed to parse private key PEM: {}", OpenSslErrorText());
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return Failf("private key does not match certificate: {}", OpenSslErrorText());
  return TlsCertificate{std::move(cert_pem), std::move(key_pem)};
}

Result<TlsCertificate> GenerateLocalCertificates(const std::string& cert_path, const std::string& key_path,
                                                 const std::string& ca_path, const std::string& host) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Failf("failed to generate private key: {}", OpenSslErrorText());

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
    return Failf("failed to generate serial number: {}", OpenSslErrorText());

  X509Ptr cert(X509_new());
  if (!cert) return Failf("failed to create certificate: {}", OpenSslErrorText());
  // The bytes are read as an unsigned big-endian number, so the serial is never negative: with a
  // first byte of 0x80 the encoding gains a leading zero byte, 17 in all, within the 20 that RFC
  // 5280 allows. The value goes directly into the certificate's own serial field.
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return Failf("failed to create certificate: {}", OpenSslErrorText());
  if (auto built = BuildCertificate(cert.get(), key.get(), host); !built)
    return WrapFail("failed to create certificate: ", built.error());

  // SEC 1 ("EC PRIVATE KEY") form of the key.
  BioPtr kb(BIO_new(BIO_s_mem()));
  // No cipher is set on the encoder, so this text holds the private key unencrypted; the 0600 mode
  // below is what restricts the file.
  EncPtr enc(OSSL_ENCODER_CTX_new_for_pkey(
      key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, "PEM", "type-specific", nullptr));
  if (!kb || !enc || OSSL_ENCODER_to_bio(enc.get(), kb.get()) != 1)
    return Failf("failed to marshal private key: {}", OpenSslErrorText());
  std::string key_pem = BioText(kb.get());
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (!cb || PEM_write_bio_X509(cb.get(), cert.get()) != 1)
    return Failf("failed to create certificate: {}", OpenSslErrorText());
  std::string cert_pem = BioText(cb.get());

  if (!cert_path.empty() && !key_path.empty()) {
    if (auto r = MakeDirs(DirName(cert_path), 0755); !r)
      return WrapFail("failed to create cert directory: ", r.error());
    if (auto r = MakeDirs(DirName(key_path), 0755); !r) return WrapFail("failed to create key directory: ", r.error());
    if (auto r = WriteFileAtomic(key_path, key_pem, 0600); !r) return WrapFail("failed to write key file: ", r.error());
    if (auto r = WriteFileAtomic(cert_path, cert_pem, 0644); !r)
      return WrapFail("failed to write cert file: ", r.error());
    // A self-signed certificate is its own trust anchor, so the CA file gets the same text as the
    // certificate file.
    if (!ca_path.empty()) {
      if (auto r = MakeDirs(DirName(ca_path), 0755); !r) return WrapFail("failed to create CA directory: ", r.error());
      if (auto r = WriteFileAtomic(ca_path, cert_pem, 0644); !r)
        return WrapFail("failed to write CA file: ", r.error());
    }
  }
  return LoadTlsCertificate(std::move(cert_pem), std::move(key_pem));
}

}  // namespace tolvu
