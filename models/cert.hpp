#pragma once
// Cert: one ACME certificate, "/certs/" + normalised domain ("*.example.com"
// under "/certs/.example.com"). The changing operations mark their fields
// dirty under the names listed with each.

#include <cstdint>
#include <string>
#include <vector>

#include "models/base_model.hpp"

namespace tolvu::models {

class Cert : public Record<Cert> {
 public:
  static constexpr std::string_view kSchemaName = "Cert";

  std::string domain;
  std::vector<std::string> altNames;
  std::string state;  // "pending", "active", "failed", ...
  std::string type;   // "rsa" selects RSA, anything else EC
  int64_t keySize = 0;
  std::string ecCurve;
  std::string publicKey;
  std::string privateKey;
  std::string certChain;
  Time expiresAt;
  Time issuedAt;
  std::string verificationMethod;  // "dns" when a name is a wildcard, else "http"
  std::string provider;
  std::string acmeOrderUrl;
  std::vector<std::string> acmeAuthzUrls;
  std::vector<std::string> challenges;
  std::string challengeToken;
  std::string challengeRecord;
  std::string errorMessage;
  int64_t checks = 0;  // failed attempts so far
  Time checkedAt;

  static const FieldTable<Cert>& Fields();
  KeyPath KeyParts() const;
  void ApplyDefaults(const Json& decoded);

  // The domain, then the alternative names.
  std::vector<std::string> GetAllDomains() const;
  bool IsExpired() const;
  bool IsExpiringSoon(Duration within) const;

  // State, PublicKey, PrivateKey, CertChain, ExpiresAt, IssuedAt, ErrorMessage.
  void SetActive(const std::string& public_key, const std::string& private_key, const std::string& chain,
                 Time expires_at);
  // State, ErrorMessage, Checks, CheckedAt.
  void SetFailed(const std::string& message);
  // ACMEOrderURL, ACMEAuthzURLs, Challenges.
  void UpdateChallenges(const std::string& order_url, std::vector<std::string> authz_urls,
                        std::vector<std::string> challenge_list);
  // ChallengeToken, ChallengeRecord.
  void SetChallengeInfo(const std::string& token, const std::string& record);
  void ClearChallengeInfo();

  // 1 -> 60 s, 2 -> 300 s, 3 -> 1800 s, otherwise 7200 s.
  Duration GetRetryBackoffDuration() const;
  // False from four failed attempts on; otherwise whether the back-off has passed.
  bool CanRetry() const;
};

// Trimmed, lower-cased, one trailing "." removed.
std::string NormalizeDomain(std::string_view domain);
bool IsWildcardDomain(std::string_view domain);

Cert NewCert(const std::string& domain, const std::vector<std::string>& alt_names, const std::string& key_type,
             const std::string& provider);

}  // namespace tolvu::models
