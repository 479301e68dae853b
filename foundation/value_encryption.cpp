#include "foundation/value_encryption.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

#include "foundation/base64.hpp"
#include "foundation/openssl_error.hpp"

namespace tolvu {
namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void DeriveKey(std::string_view passphrase, unsigned char key[32]) {
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key);
}

}  // namespace

Result<std::string> EncryptValue(std::string_view value, std::string_view passphrase) {
  if (value.empty()) return Fail("value cannot be empty");
  if (passphrase.empty()) return Fail("key cannot be empty");
  if (value.size() > static_cast<size_t>(INT_MAX - kNonceSize - kTagSize)) return Fail("value too long");
  unsigned char key[32];
  DeriveKey(passphrase, key);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return Failf("failed to create cipher: {}", OpenSslErrorText());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1)
    return Failf("failed to create GCM: {}", OpenSslErrorText());

  std::string out(kNonceSize + value.size() + kTagSize, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(buf, kNonceSize) != 1) return Failf("failed to generate nonce: {}", OpenSslErrorText());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, buf) != 1)
    return Failf("failed to create GCM: {}", OpenSslErrorText());
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), buf + kNonceSize, &len, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf + kNonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf + kNonceSize + len + fin) != 1)
    return Failf("failed to encrypt: {}", OpenSslErrorText());
  OPENSSL_cleanse(key, sizeof key);
  return Base64StdEncode(out);
}

Result<std::string> DecryptValue(std::string_view encoded, std::string_view passphrase) {
  if (encoded.empty()) return Fail("encrypted value cannot be empty");
  if (passphrase.empty()) return Fail("key cannot be empty");
  unsigned char key[32];
  DeriveKey(passphrase, key);
  auto raw = Base64StdDecode(encoded);
  if (!raw) return WrapFail("failed to decode base64: ", raw.error());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1)
    return Failf("failed to create cipher: {}", OpenSslErrorText());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1)
    return Failf("failed to create GCM: {}", OpenSslErrorText());
  if (raw->size() < static_cast<size_t>(kNonceSize)) return Fail("ciphertext too short");
  if (raw->size() < static_cast<size_t>(kNonceSize + kTagSize))
    return Fail("failed to decrypt: message authentication failed");
  auto* buf = reinterpret_cast<unsigned char*>(raw->data());
  size_t ct_len = raw->size() - kNonceSize - kTagSize;
  std::string plain(ct_len, '\0');
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, buf) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, buf + kNonceSize,
                              static_cast<int>(ct_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, buf + kNonceSize + ct_len) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &fin) == 1;
  OPENSSL_cleanse(key, sizeof key);
  ERR_clear_error();
  if (!ok) return Fail("failed to decrypt: message authentication failed");
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

}  // namespace tolvu
