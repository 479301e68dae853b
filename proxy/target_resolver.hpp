#pragma once
// Targets named in the internal DNS: a target whose host has no dot ("app",
// "http://serverlet-x:8080/p") stands for the apex A/AAAA records of the zone
// of that name, each becoming a candidate with the same port, scheme and path.
// Answers are remembered 5 s per target ("internal_dns:" in the cache).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"
#include "models/dns.hpp"

namespace tolvu::store {
class Cache;
}

namespace tolvu::proxy {

class TargetResolver {
 public:
  // The records of one zone in list order; an error when they could not be read.
  using ZoneReader = std::function<Result<std::vector<models::DnsRecord>>(const std::string& zone)>;

  TargetResolver(ZoneReader reader, store::Cache* cache) : reader_(std::move(reader)), cache_(cache) {}

  // The addresses one target stands for; the target itself when it names no
  // zone with apex addresses (resolution never drops a target).
  std::vector<std::string> Resolve(std::string_view target);

  // The candidates of one pass: every configured target resolved, in target order.
  std::vector<std::string> Candidates(const std::vector<std::string>& targets);
  // The same when no target needs the zone reader (every name has a dot or
  // is remembered), so an event loop can ask; none otherwise.
  std::optional<std::vector<std::string>> KnownCandidates(const std::vector<std::string>& targets);
  // Whether every target is its own only candidate (a name with a dot or an
  // address), so none needs resolving.
  static bool AllLiteral(const std::vector<std::string>& targets);

 private:
  std::optional<std::vector<std::string>> Known(std::string_view target);

  ZoneReader reader_;
  store::Cache* cache_;
};

}  // namespace tolvu::proxy
