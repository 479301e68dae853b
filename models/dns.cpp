#include "models/dns.hpp"

#include "foundation/ids.hpp"

namespace tolvu::models {

const FieldTable<Dns>& Dns::Fields() {
  static const FieldTable<Dns> t = WithBaseFields<Dns>({
      MakeField<Dns, &Dns::domain>("domain", "Domain"),
      MakeField<Dns, &Dns::enableDnssec>("enableDnssec", "EnableDNSSEC"),
  });
  return t;
}

Dns NewDns(const std::string& domain) {
  Dns d;
  d.id = domain;
  d.domain = domain;
  d.createdAt = Time::Now();
  d.updatedAt = Time::Now();
  return d;
}

const FieldTable<DnsRecord>& DnsRecord::Fields() {
  using R = DnsRecord;
  static const FieldTable<R> t = WithBaseFields<R>({
      MakeField<R, &R::dnsId>("dnsId", "DNSID"),
      MakeField<R, &R::name>("name", "Name"),
      MakeField<R, &R::type>("type", "Type"),
      MakeField<R, &R::value>("value", "Value"),
      MakeField<R, &R::ttl>("ttl", "TTL"),
      MakeField<R, &R::priority>("priority", "Priority", Omit::kEmpty),
  });
  return t;
}

DnsRecord NewDnsRecord(const std::string& dns_id, const std::string& name, const std::string& type,
                       const std::string& value, int64_t ttl) {
  DnsRecord r;
  r.id = NewId();
  r.createdAt = Time::Now();
  r.updatedAt = Time::Now();
  r.dnsId = dns_id;
  r.name = name;
  r.type = type;
  r.value = value;
  r.ttl = ttl;
  return r;
}

}  // namespace tolvu::models
