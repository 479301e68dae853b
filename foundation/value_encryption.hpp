#pragma once
// Sealing of one string with a passphrase (the master token in the
// configuration file): base64(nonce(12) || AES-256-GCM ciphertext || tag(16)),
// key = SHA-256(passphrase), no additional data. A fresh random nonce per seal,
// so two seals of one value differ.

#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tolvu {

Result<std::string> EncryptValue(std::string_view value, std::string_view passphrase);
Result<std::string> DecryptValue(std::string_view encoded, std::string_view passphrase);

}  // namespace tolvu
