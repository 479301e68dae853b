/*
 * Checks which proxy targets are refused because their name resolves to an inside address. A map
 * plays the DNS, and the resolver lambda over it counts its calls. Single targets run through
 * ValidateTargetHost from a table, then comma lists run through ValidateTargets with the same
 * resolver, so the count shows whether an entry was looked up.
 */
#include "proxy/target_validation.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tolvu::proxy {
namespace {

TEST(TargetValidation, NamesResolvingInsideAreRefused) {
  // Keys are lower case and find is exact, so Inside.Example is refused only if its host is
  // lowered before the lookup. Its first address is public, so checking just that one would miss
  // 10.1.2.3.
  std::map<std::string, std::vector<std::string>> dns = {
      {"public.example", {"93.184.216.34"}}, {"inside.example", {"93.184.216.34", "10.1.2.3"}},
      {"loop.example", {"127.0.0.2"}},       {"ula.example", {"fd00::1"}},
      {"link.example", {"fe80::1"}},         {"v4link.example", {"169.254.1.1"}},
      {"edge172.example", {"172.32.0.1"}},   {"in172.example", {"172.31.255.1"}},
  };
  int lookups = 0;
  auto resolve = [&](const std::string& name) {
    ++lookups;
    auto it = dns.find(name);
    return it == dns.end() ? std::vector<std::string>{} : it->second;
  };
  struct Case {
    std::string target;
    std::string refused_address;  // "" passes
  } cases[] = {
      {"http://public.example:8080/x", ""},
      {"https://Inside.Example/a", "10.1.2.3"},
      {"loop.example:99", "127.0.0.2"},
      {"http://ula.example", "fd00::1"},
      {"link.example", "fe80::1"},
      {"v4link.example", "169.254.1.1"},
      {"edge172.example", ""},
      {"in172.example", "172.31.255.1"},
      {"unknown.example", ""},  // does not resolve: passes
      {"http://10.0.0.1:80", ""},
      {"[::1]:8080", ""},
      {"serverlet-abc.x:80", ""},
      {"backend", ""},
      {"api.localhost", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateTargetHost(c.target, resolve);
    if (c.refused_address.empty()) {
      EXPECT_TRUE(st) << c.target << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.target;
      EXPECT_NE(st.error().message().find("resolves to a private/internal IP address (" + c.refused_address + ")"),
                std::string::npos)
          << st.error().message();
    }
  }
  // The table above already did lookups, so the count starts over.
  lookups = 0;
  EXPECT_TRUE(ValidateTargets(" 10.0.0.1 ,, backend", resolve));
  EXPECT_EQ(lookups, 0);  // addresses and dotless names are never looked up
  // The first refused name stands second, so a passing entry must not end the walk.
  auto list = ValidateTargets("public.example, loop.example,inside.example", resolve);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("\"loop.example\""), std::string::npos) << list.error().message();
}

}  // namespace
}  // namespace tolvu::proxy
