/*
 * Encrypts and authenticates single messages with one shared key. Seal writes version, nonce,
 * ciphertext and tag into one buffer and Open walks the same offsets back, so a change of layout
 * must be made in both and in kSealOverhead. Each call makes its own OpenSSL context and only
 * reads the key.
 */
#include "cluster/gossip_cipher.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace tolvu::cluster {
namespace {

constexpr uint8_t kVersion = 1;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

Result<GossipCipher> GossipCipher::Create(std::string_view key) {
  if (key.size() != kGossipKeySize) {
    return Failf("invalid encryption key length: expected 32 bytes, got {}", key.size());
  }
  GossipCipher c;
  std::memcpy(c.key_.data(), key.data(), kGossipKeySize);
  return c;
}

Result<std::string> GossipCipher::Seal(char channel, std::string_view plain) const {
  // Sized once for the whole message. For 5 plain bytes it is 34 long: version at 0, nonce at 1 to
  // 12, ciphertext at 13 to 17, tag at 18 to 33.
  std::string out(kSealOverhead + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  // GCM loses its protection when a nonce repeats under one key, so each message draws a new one.
  if (RAND_bytes(p + 1, kNonceSize) != 1) return Fail("failed to generate nonce");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("failed to create cipher context");
  int len = 0;
  const auto ad = static_cast<unsigned char>(channel);
  // No nonce length is set because 12 bytes is the GCM default. The update with a null output
  // feeds the channel byte in as associated data.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), p + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, &ad, 1) != 1) {
    return Fail("failed to initialise encryption");
  }
  unsigned char* ct = p + 1 + kNonceSize;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1) {
    return Fail("failed to encrypt");
  }
  int fin = 0;
  // The tag exists only after the final step, so the order of these two calls matters.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + plain.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plain.size()) != 1) {
    return Fail("failed to encrypt");
  }
  return out;
}

Result<std::string> GossipCipher::Open(char channel, std::string_view sealed) const {
  // Also keeps the subtraction below from wrapping; exactly 29 bytes is a valid empty message.
  if (sealed.size() < kSealOverhead) return Fail("encrypted message too short");
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  if (p[0] != kVersion) return Failf("unsupported encryption version {}", p[0]);
  const size_t n = sealed.size() - kSealOverhead;
  std::string out(n, '\0');
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("failed to create cipher context");
  int len = 0;
  const auto ad = static_cast<unsigned char>(channel);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), p + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, &ad, 1) != 1) {
    return Fail("failed to initialise decryption");
  }
  const unsigned char* ct = p + 1 + kNonceSize;
  if (n > 0 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, ct, static_cast<int>(n)) != 1) {
    return Fail("failed to decrypt");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(ct + n)) != 1) {
    return Fail("failed to decrypt");
  }
  int fin = 0;
  // The tag is compared here, so the text in `out` is unverified until this succeeds. A wrong key,
  // another channel or a changed byte all end in this error.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
    return Fail("message authentication failed (wrong key?)");
  }
  return out;
}

}  // namespace tolvu::cluster
