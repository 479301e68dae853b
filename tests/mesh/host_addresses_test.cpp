/*
 * Checks how a host works out which addresses to advertise and which to recognise as its own. Two
 * string classifiers, one for interface names and one for IPs, are tested by table first, since
 * discovery's choices follow the same distinctions. Discovery then runs on made-up interface lists
 * passed in as a lister function, and its results are read from the address lists, the own-address
 * set and the captured log. The last test uses the machine's real interfaces, so it asserts only
 * what a host with a loopback interface should satisfy.
 */
#include "mesh/host_addresses.hpp"

#include <gtest/gtest.h>

#include "mesh/mesh_manager.hpp"
#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::mesh {
namespace {

// Each address string must parse, because the result is dereferenced unchecked. Addresses start
// with a mask and the interface without an address error; tests that need otherwise change the
// returned value.
NetInterface Iface(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  NetInterface ni;
  ni.name = std::move(name);
  ni.up = up;
  ni.loopback = loopback;
  for (const auto& a : addrs) ni.addresses.push_back({*IpAddr::Parse(a), true});
  return ni;
}

// The lambda owns its copy of the list, so it stays valid after the argument is gone, and each
// call returns the same interfaces.
InterfaceLister Fixed(std::vector<NetInterface> list) {
  return [list] { return Result<std::vector<NetInterface>>(list); };
}

TEST(HostAddressesTest, VirtualInterfaceNames) {
  struct Case {
    const char* name;
    bool is_virtual;
  } cases[] = {
      {"eth0", false},
      {"enp3s0", false},
      {"ens18", false},
      {"wlan0", false},
      {"bond0", false},
      {"docker0", true},
      {"veth12ab", true},
      {"br-1a2b3c", true},
      {"virbr0", true},
      {"vnet3", true},
      {"tunl0", true},
      {"tun0", true},
      {"tap1", true},
      {"lo", true},
      {"dummy0", true},
      {"kube-ipvs0", true},
      {"flannel.1", true},
      {"cni0", true},
      // Substring, not prefix: "lo" inside a wireless name counts.
      {"wlo1", true},
      {"myvethx", true},
      {"Docker0", false},  // case-sensitive
      {"br0", false},      // "br-" needs the dash
  };
  for (const auto& c : cases) EXPECT_EQ(IsVirtualInterface(c.name), c.is_virtual) << c.name;
}

TEST(HostAddressesTest, PublicAddressClasses) {
  struct Case {
    const char* ip;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},         {"100.64.0.1", true},  // CGNAT counts as public
      {"224.0.0.1", true},       {"0.0.0.0", true},      {"10.1.2.3", false},    {"172.16.0.1", false},
      {"172.31.255.255", false}, {"172.32.0.1", true},   {"192.168.1.1", false}, {"127.0.0.1", false},
      {"127.9.9.9", false},      {"169.254.3.4", false}, {"2001:db8::1", true},  {"2606:4700::1111", true},
      {"fd00::1", false},        {"fc12::1", false},     {"fe80::1", false},     {"febf::1", false},
      {"fec0::1", true},         {"::1", false},         {"::", true},           {"::ffff:10.0.0.1", false},
      {"::ffff:1.1.1.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicIp(c.ip), c.is_public) << c.ip;
  // Text that does not parse counts as not public, so it cannot pass for an address worth
  // advertising.
  EXPECT_FALSE(IsPublicIp("not-an-ip"));
}

TEST(HostAddressesTest, DiscoveryPrefersPublicAndSkipsVirtualPrivate) {
  HostAddresses host;
  std::vector<NetInterface> list = {
      Iface("lo", {"127.0.0.1", "::1"}, true, true),
      Iface("eth0", {"192.168.1.10", "fe80::1", "2001:db8::10"}),
      Iface("br-1a2b", {"172.18.0.1"}),
      Iface("docker0", {"172.17.0.1", "203.0.113.9"}),  // virtual, but public counts
      Iface("wlo1", {"192.168.1.20"}),
      Iface("eth1", {"169.254.3.4", "100.64.1.1", "fd00::5"}),
      Iface("eth2", {"198.51.100.7"}, /*up=*/false),
  };
  // eth3 and eth4 are up and hold public addresses, so only the address error and the missing mask
  // can keep them out of the results.
  NetInterface broken = Iface("eth3", {"198.51.100.8"});
  broken.address_error = "permission denied";
  list.push_back(broken);
  NetInterface nomask = Iface("eth4", {"198.51.100.9"});
  nomask.addresses[0].has_mask = false;
  list.push_back(nomask);

  test::LogCapture cap;
  DiscoverHostIPs(host, Fixed(list));
  std::string out = cap.Take();
  EXPECT_EQ(host.ipv4Addresses, (std::vector<std::string>{"203.0.113.9", "100.64.1.1"}));
  EXPECT_EQ(host.ipv6Addresses, (std::vector<std::string>{"2001:db8::10"}));
  // The own-address set is wider than the advertised lists: it takes private, virtual and IPv4
  // link-local addresses too. Nothing from the down, failing or maskless interfaces enters it, and
  // neither does IPv6 link-local fe80::1.
  EXPECT_EQ(host.local_addresses,
            (std::set<std::string>{"127.0.0.1", "::1", "192.168.1.10", "2001:db8::10", "172.18.0.1", "172.17.0.1",
                                   "203.0.113.9", "192.168.1.20", "169.254.3.4", "100.64.1.1", "fd00::5"}));
  EXPECT_FALSE(host.local_addresses.contains("fe80::1"));
  EXPECT_NE(out.find("INFO: Discovered public IPv4 addresses: [203.0.113.9 100.64.1.1]"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: Discovered public IPv6 addresses: [2001:db8::10]"), std::string::npos) << out;
}

TEST(HostAddressesTest, PublicIPv6WithOnlyPrivateIPv4) {
  HostAddresses host;
  DiscoverHostIPs(host, Fixed({Iface("eth0", {"10.0.0.5", "2001:db8::5"}), Iface("eth1", {"192.168.0.2"})}));
  EXPECT_TRUE(host.ipv4Addresses.empty());
  EXPECT_EQ(host.ipv6Addresses, (std::vector<std::string>{"2001:db8::5"}));
}

TEST(HostAddressesTest, PrivateFallbackAndNothingAtAll) {
  // One object is shared by all three steps, because the later ones check what survives from the
  // earlier run.
  HostAddresses host;
  {
    test::LogCapture cap;
    DiscoverHostIPs(host, Fixed({Iface("eth0", {"10.0.0.5", "fd12::5"}), Iface("wlo1", {"192.168.1.20"}),
                                 Iface("br-x", {"172.18.0.1"})}));
    std::string out = cap.Take();
    EXPECT_NE(out.find("INFO: No public IPs found, using private IPv4 addresses: [10.0.0.5]"), std::string::npos);
    EXPECT_NE(out.find("INFO: No public IPs found, using private IPv6 addresses: [fd12::5]"), std::string::npos);
  }
  EXPECT_EQ(host.ipv4Addresses, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(host.ipv6Addresses, (std::vector<std::string>{"fd12::5"}));

  // Only virtual private and link-local addresses: lists stay as they were,
  // the own-address set is replaced.
  {
    test::LogCapture cap;
    DiscoverHostIPs(host, Fixed({Iface("docker0", {"172.17.0.1"}), Iface("eth0", {"fe80::2", "169.254.1.1"})}));
    EXPECT_NE(cap.Take().find("WARN: No public or private IPs found on physical interfaces, falling back to loopback"),
              std::string::npos);
  }
  EXPECT_EQ(host.ipv4Addresses, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(host.local_addresses, (std::set<std::string>{"127.0.0.1", "::1", "172.17.0.1", "169.254.1.1"}));

  // Enumeration failure: WARN, lists untouched, own set back to loopback only.
  {
    test::LogCapture cap;
    DiscoverHostIPs(host, [] { return Result<std::vector<NetInterface>>(Fail("netlink: permission denied")); });
    EXPECT_NE(cap.Take().find("WARN: Failed to enumerate network interfaces: netlink: permission denied"),
              std::string::npos);
  }
  EXPECT_EQ(host.ipv4Addresses, (std::vector<std::string>{"10.0.0.5"}));
  EXPECT_EQ(host.local_addresses, (std::set<std::string>{"127.0.0.1", "::1"}));
}

TEST(HostAddressesTest, RealInterfacesOfThisHost) {
  auto list = ListNetInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  bool saw_loopback = false;
  for (const auto& ni : *list) {
    if (ni.loopback) {
      saw_loopback = true;
      bool has127 = false;
      for (const auto& a : ni.addresses) has127 |= a.ip.ToString() == "127.0.0.1";
      EXPECT_TRUE(has127) << ni.name;
    }
  }
  EXPECT_TRUE(saw_loopback);
  HostAddresses host;
  DiscoverHostIPs(host);
  EXPECT_TRUE(host.local_addresses.contains("127.0.0.1"));
  EXPECT_FALSE(host.local_addresses.contains("127.0.0.2"));
  // Holds whether the list came from public addresses or the private fallback: an advertised IPv4
  // address must also be recognised as the host's own.
  for (const auto& a : host.ipv4Addresses) EXPECT_TRUE(host.local_addresses.contains(a)) << a;
}

}  // namespace
}  // namespace tolvu::mesh
