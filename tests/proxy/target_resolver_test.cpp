#include "proxy/target_resolver.hpp"

#include <gtest/gtest.h>

#include <map>

#include "store/cache.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

struct FakeZones {
  std::map<std::string, std::vector<models::DnsRecord>> zones;
  std::vector<std::string> reads;
  bool fail = false;
  void Add(const std::string& zone, const std::string& name, const std::string& type, const std::string& value) {
    zones[zone].push_back(models::NewDnsRecord(zone, name, type, value, 60));
  }
  TargetResolver::ZoneReader reader() {
    return [this](const std::string& zone) -> Result<std::vector<models::DnsRecord>> {
      reads.push_back(zone);
      if (fail) return Fail("storage unavailable");
      auto it = zones.find(zone);
      if (it == zones.end()) return std::vector<models::DnsRecord>{};
      return it->second;
    };
  }
};

class TargetResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = store::NewCache(4, 1 << 20, dir_.File("cache"));
    zones_.Add("app", "@", "A", "10.1.0.5");
    zones_.Add("app", "www", "A", "10.9.9.9");      // not the apex
    zones_.Add("app", "@", "CNAME", "other.test");  // not an address
    zones_.Add("app", "@", "AAAA", "fd00::5");
    zones_.Add("mail", "@", "MX", "10.2.2.2");
  }
  void TearDown() override { cache_->Stop(); }
  test::TempDir dir_;
  FakeZones zones_;
  std::unique_ptr<store::Cache> cache_;
};

TEST_F(TargetResolverTest, ApexAddressesKeepPortSchemeAndPath) {
  TargetResolver r(zones_.reader(), cache_.get());
  struct Case {
    std::string target;
    std::vector<std::string> want;
    bool reads;
  } cases[] = {
      {"app:8080", {"10.1.0.5:8080", "[fd00::5]:8080"}, true},
      {"http://app:8080/x?y=1", {"http://10.1.0.5:8080/x?y=1", "http://[fd00::5]:8080/x?y=1"}, true},
      {"https://app", {"https://10.1.0.5", "https://[fd00::5]"}, true},
      {"app:9000/api", {"10.1.0.5:9000/api", "[fd00::5]:9000/api"}, true},
      // A dot anywhere: not an internal name, nothing read.
      {"shop.example:8080", {"shop.example:8080"}, false},
      {"http://app:8080/v1.2", {"http://app:8080/v1.2"}, false},
      // Zones without apex addresses, or none at all: the target itself.
      {"mail:25", {"mail:25"}, true},
      {"nozone:1", {"nozone:1"}, true},
      // Not a URL we can rewrite.
      {"ftp://app", {"ftp://app"}, false},
      {"app:80x", {"app:80x"}, false},
  };
  for (const auto& c : cases) {
    size_t before = zones_.reads.size();
    EXPECT_EQ(r.Resolve(c.target), c.want) << c.target;
    EXPECT_EQ(zones_.reads.size() > before, c.reads) << c.target;
  }
}

TEST_F(TargetResolverTest, AnswersAndMissesRememberedFiveSeconds) {
  TargetResolver r(zones_.reader(), cache_.get());
  EXPECT_EQ(r.Resolve("app:1").size(), 2u);
  EXPECT_EQ(r.Resolve("later:1"), std::vector<std::string>{"later:1"});
  size_t reads = zones_.reads.size();
  zones_.Add("later", "@", "A", "10.3.3.3");
  zones_.zones.erase("app");
  // Within the lifetime both answers stand without a read.
  EXPECT_EQ(r.Resolve("app:1").size(), 2u);
  EXPECT_EQ(r.Resolve("later:1"), std::vector<std::string>{"later:1"});
  EXPECT_EQ(zones_.reads.size(), reads);
  EXPECT_EQ(cache_->GetWithTTL("internal_dns:later:1")->remaining <= std::chrono::seconds(5), true);
  // Once the entry is gone the new records count.
  cache_->Delete("internal_dns:later:1");
  EXPECT_EQ(r.Resolve("later:1"), std::vector<std::string>{"10.3.3.3:1"});
}

TEST_F(TargetResolverTest, ReadFailureFallsBackToTheTarget) {
  zones_.fail = true;
  TargetResolver r(zones_.reader(), cache_.get());
  EXPECT_EQ(r.Resolve("app:8080"), std::vector<std::string>{"app:8080"});
  // The candidates of a pass: every target resolved, in target order.
  zones_.fail = false;
  cache_->Delete("internal_dns:app:8080");
  EXPECT_EQ(r.Candidates({"b.test:1", "app:8080", "c.test:2"}),
            (std::vector<std::string>{"b.test:1", "10.1.0.5:8080", "[fd00::5]:8080", "c.test:2"}));
}

}  // namespace
}  // namespace tolvu::proxy
