/*
 * Checks which ports a proxy may claim. DaemonPorts lists the ports held by the daemon's enabled
 * services, and CheckProxyPort tests a candidate against that list and the stored proxies. The
 * rules apply to TCP and UDP proxies, which have a port of their own; HTTP proxies share the
 * daemon's.
 */
#include "models/proxy_ports.hpp"

#include <gtest/gtest.h>

namespace tolvu::models {
namespace {

// The domain tells records apart here. A port of nullopt means none was set, which differs from an
// explicit 0.
Proxy Site(const std::string& domain, const std::string& type, std::optional<int64_t> port) {
  Proxy p = NewProxy(domain, type, "127.0.0.1:9");
  p.port = port;
  return p;
}

TEST(ProxyPorts, OwnPortsAndOtherPortProxiesAreRefused) {
  ConfigData c;
  c.api = {.enabled = true, .port = 3000};
  c.cluster = {.enabled = true, .port = 3001};
  c.proxy = {.enabled = true, .httpPort = 80, .httpsPort = 443};
  c.dns = {.enabled = true, .port = 53};
  const auto reserved = DaemonPorts(c);
  // API, cluster, HTTP, HTTPS and DNS give five entries; the proxy section alone supplies two.
  ASSERT_EQ(reserved.size(), 5u);
  const std::vector<Proxy> stored = {Site("web.test", "http", 80), Site("db.test", "tcp", 5432),
                                     Site("dns.test", "udp", 5353)};
  // Protocol does not separate ports: a UDP candidate on 5432 clashes with the stored TCP proxy,
  // and the message names the stored side's protocol. A candidate with the same domain as a stored
  // record is an update of it and does not clash with itself.
  struct Case {
    Proxy candidate;
    std::string error;  // "" allowed
  } cases[] = {
      {Site("a.test", "tcp", 3000), "port 3000 is the daemon's API port"},
      {Site("a.test", "udp", 3001), "port 3001 is the daemon's cluster port"},
      {Site("a.test", "tcp", 80), "port 80 is the daemon's HTTP port"},
      {Site("a.test", "udp", 443), "port 443 is the daemon's HTTPS port"},
      {Site("a.test", "udp", 53), "port 53 is the daemon's DNS port"},
      {Site("a.test", "tcp", 5432), "port 5432 is already used by the TCP proxy db.test"},
      {Site("a.test", "udp", 5432), "port 5432 is already used by the TCP proxy db.test"},
      {Site("a.test", "tcp", 5353), "port 5353 is already used by the UDP proxy dns.test"},
      {Site("a.test", "tcp", 0), "port 0 is not a valid port"},
      {Site("db.test", "tcp", 5432), ""},  // the record itself
      {Site("a.test", "tcp", 8080), ""},   // an HTTP proxy's stored 80 is not a port of its own
      {Site("a.test", "tcp", std::nullopt), ""},
      {Site("a.test", "http", 3000), ""},  // HTTP proxies share the proxy's ports
  };
  for (const auto& k : cases) {
    auto st = CheckProxyPort(k.candidate, reserved, stored);
    if (k.error.empty()) {
      // The message is read only when the expectation fails, which is when st holds an error.
      EXPECT_TRUE(st) << k.candidate.domain << " " << st.error().message();
    } else {
      ASSERT_FALSE(st) << k.error;
      EXPECT_EQ(st.error().message(), k.error);
    }
  }
  ConfigData off = c;  // services that are off hold no port
  off.dns.enabled = false;
  off.cluster.enabled = false;
  // Five entries less DNS and cluster leave API, HTTP and HTTPS.
  EXPECT_EQ(DaemonPorts(off).size(), 3u);
  EXPECT_TRUE(CheckProxyPort(Site("a.test", "udp", 53), DaemonPorts(off), {}));
}

}  // namespace
}  // namespace tolvu::models
