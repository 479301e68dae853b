/*
 * Makes a throwaway P-256 key and a certificate signed with that same key, and returns both as PEM
 * text, so a test's TLS server can load them from memory.
 */
#pragma once
// Self-signed certificates with a chosen common name, to tell apart which
// certificate a selection or a handshake picked.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

namespace tolvu::test {

struct PemPair {
  std::string cert;
  std::string key;
};

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The copy must come before BIO_free, since data points into the BIO's own buffer.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline PemPair MakeSelfSigned(const std::string& common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer equals subject: self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  PemPair out{BioText(cb), BioText(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace tolvu::test
