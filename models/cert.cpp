#include "models/cert.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/strings.hpp"

namespace tolvu::models {

namespace {

std::vector<std::string> NormalizeNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    auto d = NormalizeDomain(n);
    if (!d.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::string MethodFor(const std::string& domain, const std::vector<std::string>& alt_names) {
  bool wildcard = IsWildcardDomain(domain) ||
                  std::any_of(alt_names.begin(), alt_names.end(), [](const auto& n) { return IsWildcardDomain(n); });
  return wildcard ? "dns" : "http";
}

}  // namespace

std::string NormalizeDomain(std::string_view domain) {
  std::string d = AsciiLower(Trim(domain));
  if (!d.empty() && d.back() == '.') d.pop_back();
  return d;
}

bool IsWildcardDomain(std::string_view domain) { return AsciiLower(Trim(domain)).starts_with("*."); }

const FieldTable<Cert>& Cert::Fields() {
  static const FieldTable<Cert> t = WithBaseFields<Cert>({
      MakeField<Cert, &Cert::domain>("domain", "Domain"),
      MakeField<Cert, &Cert::altNames>("altNames", "AltNames"),
      MakeField<Cert, &Cert::state>("state", "State"),
      MakeField<Cert, &Cert::type>("type", "Type"),
      MakeField<Cert, &Cert::keySize>("keySize", "KeySize"),
      MakeField<Cert, &Cert::ecCurve>("ecCurve", "ECCurve"),
      MakeField<Cert, &Cert::publicKey>("publicKey", "PublicKey"),
      MakeField<Cert, &Cert::privateKey>("privateKey", "PrivateKey"),
      MakeField<Cert, &Cert::certChain>("certChain", "CertChain"),
      MakeField<Cert, &Cert::expiresAt>("expiresAt", "ExpiresAt"),
      MakeField<Cert, &Cert::issuedAt>("issuedAt", "IssuedAt"),
      MakeField<Cert, &Cert::verificationMethod>("verificationMethod", "VerificationMethod"),
      MakeField<Cert, &Cert::provider>("provider", "Provider"),
      MakeField<Cert, &Cert::acmeOrderUrl>("acmeOrderUrl", "ACMEOrderURL"),
      MakeField<Cert, &Cert::acmeAuthzUrls>("acmeAuthzUrls", "ACMEAuthzURLs"),
      MakeField<Cert, &Cert::challenges>("challenges", "Challenges"),
      MakeField<Cert, &Cert::challengeToken>("challengeToken", "ChallengeToken"),
      MakeField<Cert, &Cert::challengeRecord>("challengeRecord", "ChallengeRecord"),
      MakeField<Cert, &Cert::errorMessage>("errorMessage", "ErrorMessage"),
      MakeField<Cert, &Cert::checks>("checks", "Checks"),
      MakeField<Cert, &Cert::checkedAt>("checkedAt", "CheckedAt"),
  });
  return t;
}

KeyPath Cert::KeyParts() const {
  std::string d = NormalizeDomain(domain);
  if (d.starts_with("*.")) d.erase(0, 1);
  return {{"/certs/", std::move(d), "domain"}};
}

void Cert::ApplyDefaults(const Json&) {
  domain = NormalizeDomain(domain);
  altNames = NormalizeNames(altNames);
  if (verificationMethod.empty()) verificationMethod = MethodFor(domain, altNames);
  if (provider.empty()) provider = "letsencrypt";
}

std::vector<std::string> Cert::GetAllDomains() const {
  std::vector<std::string> out{domain};
  out.insert(out.end(), altNames.begin(), altNames.end());
  return out;
}

bool Cert::IsExpired() const { return Time::Now() > expiresAt; }

bool Cert::IsExpiringSoon(Duration within) const { return Time::Now().Add(within) > expiresAt; }

void Cert::SetActive(const std::string& public_key, const std::string& private_key, const std::string& chain,
                     Time expires_at) {
  state = "active";
  publicKey = public_key;
  privateKey = private_key;
  certChain = chain;
  expiresAt = expires_at;
  issuedAt = Time::Now();
  errorMessage.clear();
  for (auto n : {"State", "PublicKey", "PrivateKey", "CertChain", "ExpiresAt", "IssuedAt", "ErrorMessage"})
    MarkDirty(n);
}

void Cert::SetFailed(const std::string& message) {
  state = "failed";
  errorMessage = message;
  ++checks;
  checkedAt = Time::Now();
  for (auto n : {"State", "ErrorMessage", "Checks", "CheckedAt"}) MarkDirty(n);
}

void Cert::UpdateChallenges(const std::string& order_url, std::vector<std::string> authz_urls,
                            std::vector<std::string> challenge_list) {
  acmeOrderUrl = order_url;
  acmeAuthzUrls = std::move(authz_urls);
  challenges = std::move(challenge_list);
  for (auto n : {"ACMEOrderURL", "ACMEAuthzURLs", "Challenges"}) MarkDirty(n);
}

void Cert::SetChallengeInfo(const std::string& token, const std::string& record) {
  challengeToken = token;
  challengeRecord = record;
  MarkDirty("ChallengeToken");
  MarkDirty("ChallengeRecord");
}

void Cert::ClearChallengeInfo() { SetChallengeInfo("", ""); }

Duration Cert::GetRetryBackoffDuration() const {
  switch (checks) {
    case 1:
      return std::chrono::seconds(60);
    case 2:
      return std::chrono::seconds(300);
    case 3:
      return std::chrono::seconds(1800);
    default:
      return std::chrono::seconds(7200);
  }
}

bool Cert::CanRetry() const {
  if (checks >= 4) return false;
  return Time::Now().Sub(checkedAt) >= GetRetryBackoffDuration();
}

Cert NewCert(const std::string& domain, const std::vector<std::string>& alt_names, const std::string& key_type,
             const std::string& provider) {
  Cert c;
  c.domain = NormalizeDomain(domain);
  c.altNames = NormalizeNames(alt_names);
  c.verificationMethod = MethodFor(c.domain, c.altNames);
  c.provider = provider.empty() ? "letsencrypt" : provider;
  c.type = key_type;
  if (key_type == "rsa") {
    c.keySize = 2048;
  } else {
    c.ecCurve = "P-256";
  }
  c.id = c.domain;
  c.state = "pending";
  c.createdAt = Time::Now();
  c.updatedAt = Time::Now();
  return c;
}

}  // namespace tolvu::models
