#pragma once
// Dns (a hosted zone, "/dns/" + domain) and DnsRecord (one resource record,
// "/dns/" + dnsId + "/records/" + id, under its zone's key).

#include <cstdint>
#include <string>

#include "models/base_model.hpp"

namespace tolvu::models {

class Dns : public Record<Dns> {
 public:
  static constexpr std::string_view kSchemaName = "Dns";

  std::string domain;
  bool enableDnssec = false;

  static const FieldTable<Dns>& Fields();
  KeyPath KeyParts() const { return {{"/dns/", domain, "domain"}}; }
};

// id and domain both the given domain.
Dns NewDns(const std::string& domain);

class DnsRecord : public Record<DnsRecord> {
 public:
  static constexpr std::string_view kSchemaName = "DnsRecord";

  std::string dnsId;
  std::string name;  // owner name within the zone ("@" for the apex)
  std::string type;  // upper case: "A", "AAAA", "ALIAS", "CNAME", "MX", "NS", "TXT", "SOA", "SRV", "PTR"
  std::string value;
  int64_t ttl = 0;       // seconds
  int64_t priority = 0;  // MX and SRV; left out when 0

  static const FieldTable<DnsRecord>& Fields();
  KeyPath KeyParts() const { return {{"/dns/", dnsId, "dnsId"}, {"/records/", id, "id"}}; }
};

DnsRecord NewDnsRecord(const std::string& dns_id, const std::string& name, const std::string& type,
                       const std::string& value, int64_t ttl);

}  // namespace tolvu::models
