/*
 * Drives the mesh manager against a real configuration file in a temporary directory. A typical
 * test writes config.json, builds a manager on it and calls Initialize, which either adopts an
 * enabled "wireguard" section or produces keys, interface addresses and a new section and saves
 * it. Other tests add peers, run the hole-punching ticker, shut down, or let several writers share
 * the file. Initialize must come before AddPeer. After generating a section it also starts a
 * background detection of the public address, so a test that depends on the outcome waits for it
 * first.
 */
#include "mesh/mesh_manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "cluster/cluster_database.hpp"
#include "foundation/base64.hpp"
#include "foundation/config.hpp"
#include "foundation/subprocess.hpp"
#include "mesh/host_addresses.hpp"
#include "tests/mesh/mesh_log_capture.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::mesh {
namespace {

namespace fs = std::filesystem;
using tolvu::test::ReadFile;
using tolvu::test::TempDir;
using tolvu::test::WriteFile;

// Returns the permission bits, with setuid, setgid and sticky included, or -1 when the file cannot
// be examined; -1 equals no mode a test expects.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

MeshManager::Options QuietOptions() {
  MeshManager::Options o;
  o.nat.stun_servers = {};  // nothing to ask: detection falls back at once
  o.route_probe_host = "127.0.0.1";
  return o;
}

std::unique_ptr<MeshManager> Make(const TempDir& dir, const std::string& v4 = "10.0.0.0/16",
                                  const std::string& v6 = "fd00::/48", MeshManager::Options o = QuietOptions()) {
  return NewMeshManager(dir.File("config.json"), 8587, v4, v6, std::move(o));
}

// Members are out of order at the top level and inside "api", which makes sorting visible at both
// depths. 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold: read as
// one it would come back as 9007199254740992.
const char* kUnsortedConfig = R"({
  "name": "node-1",
  "id": "abc",
  "api": {"port": 8443, "host": "0.0.0.0", "caFile": "api/ca.pem"},
  "cluster": {"peers": ["10.1.1.1:7946"], "name": "c1"},
  "big": 9007199254740993,
  "ratio": 0.5,
  "text": "<a&b>"
})";

// With no "wireguard" section present, Initialize creates everything: key files, addresses derived
// from the id, the section in the file, and the state the getters report. The same keys and
// addresses appear in several of these places and must agree.
TEST(MeshManagerTest, FirstInitializeGeneratesKeysAddressesAndSortedSection) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), kUnsortedConfig, 0600));
  auto mesh = Make(dir);
  test::LogCapture cap("info");
  ASSERT_TRUE(mesh->Initialize("abc"));
  // Detection runs in the background; without the wait its messages might come after the capture
  // has ended.
  mesh->WaitForDetection();
  std::string out = cap.Take();
  for (const char* line :
       {"INFO: Initializing WireGuard configuration", "INFO: Generated new WireGuard key pair",
        "INFO: Saved WireGuard configuration to config.json", "INFO: Generated new WireGuard configuration",
        "INFO: Detecting public IP for NAT hole punching",
        "WARN: Could not detect public IP via STUN, assuming local IP is public"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }

  const std::string keys = dir.File("wireguard");
  EXPECT_EQ(ModeOf(keys), 0700);
  EXPECT_EQ(ModeOf(keys + "/private.key"), 0600);
  EXPECT_EQ(ModeOf(keys + "/public.key"), 0644);
  std::string priv_text = ReadFile(keys + "/private.key");
  std::string pub_text = ReadFile(keys + "/public.key");
  // 32 bytes encode to 44 base64 characters, so this also rules out a trailing newline in the key
  // files.
  ASSERT_EQ(priv_text.size(), 44u);
  ASSERT_EQ(pub_text.size(), 44u);
  auto priv = Base64StdDecode(priv_text);
  auto pub = Base64StdDecode(pub_text);
  ASSERT_TRUE(priv && pub);
  ASSERT_EQ(priv->size(), 32u);
  // A Curve25519 private key is clamped: the low three bits of its first byte are 0, which makes
  // that byte a multiple of 8, and its last byte has bit 7 clear and bit 6 set, which puts it
  // between 64 and 127.
  EXPECT_EQ(static_cast<uint8_t>((*priv)[0]) % 8, 0);
  EXPECT_GE(static_cast<uint8_t>((*priv)[31]), 64);
  EXPECT_LE(static_cast<uint8_t>((*priv)[31]), 127);
  EXPECT_EQ(WireGuardPublicKey(*priv).value_or(""), *pub);

  // The whole file comes back sorted, with every other member as it was.
  std::string text = ReadFile(dir.File("config.json"));
  EXPECT_EQ(ModeOf(dir.File("config.json")), 0600);
  auto doc = nlohmann::json::parse(text);
  // nlohmann::json keeps object keys sorted, so writing the parsed document again yields the
  // expected order for the entire text, nested objects included.
  EXPECT_EQ(text, JsonWrite(doc, 2)) << "members in sorted key order, two-space indentation";
  EXPECT_LT(text.find("\"api\""), text.find("\"big\""));
  EXPECT_LT(text.find("\"caFile\""), text.find("\"host\""));
  EXPECT_EQ(doc["name"], "node-1");
  EXPECT_EQ(doc["cluster"]["peers"][0], "10.1.1.1:7946");
  EXPECT_NE(text.find("9007199254740993"), std::string::npos) << "large integers are not rounded";
  EXPECT_EQ(doc["text"], "<a&b>");
  const auto& wg = doc["wireguard"];
  EXPECT_EQ(wg["enabled"], true);
  EXPECT_EQ(wg["privateKey"], priv_text);
  EXPECT_EQ(wg["publicKey"], pub_text);
  EXPECT_EQ(wg["interfaceIP"], "10.0.120.98/32");
  EXPECT_EQ(wg["interfaceIP6"], "fd00::162/128");
  EXPECT_EQ(wg["listenPort"], 8587);
  EXPECT_EQ(wg["ipv4Subnet"], "10.0.0.0/16");
  EXPECT_EQ(wg["ipv6Subnet"], "fd00::/48");
  auto updated = Time::ParseRfc3339(wg["updatedAt"].get<std::string>());
  ASSERT_TRUE(updated);
  EXPECT_LT(Time::Now().Sub(*updated), std::chrono::minutes(1));

  EXPECT_EQ(mesh->GetInterfaceIP(), "10.0.120.98/32");
  EXPECT_EQ(mesh->GetPublicKey(), pub_text);
  EXPECT_EQ(mesh->InterfaceNet4()->ToString(), "10.0.120.98/32");
  EXPECT_EQ(mesh->InterfaceNet6()->ToString(), "fd00::162/128");
  // Fallback of the detection: local address and listen port.
  EXPECT_EQ(mesh->GetPublicEndpoint(), "127.0.0.1:8587");

  auto stats = mesh->GetStats();
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["listen_port"], 8587);
  EXPECT_EQ(stats["interface_ipv4"], "10.0.120.98/32");
  EXPECT_EQ(stats["interface_ipv6"], "fd00::162/128");
  EXPECT_EQ(stats["ipv4_subnet"], "10.0.0.0/16");
  EXPECT_EQ(stats["ipv6_subnet"], "fd00::/48");
  EXPECT_EQ(stats["public_endpoint"], "127.0.0.1:8587");
  EXPECT_EQ(stats["nat_type"], "Open (Public IP)");
  EXPECT_EQ(stats["peer_count"], 0);
  EXPECT_EQ(stats.dump().find(priv_text), std::string::npos) << "the private key never appears in statistics";
  EXPECT_EQ(out.find(priv_text), std::string::npos) << "nor in the log";
}

// Lets the wg tool derive the public key from the generated private key, as a check that does not
// rely on the program's own derivation.
TEST(MeshManagerTest, PrivateKeyMatchesWgPubkey) {
  if (!tolvu::test::HaveProgram("wg")) TOLVU_MISSING_PEER() << "wg (package wireguard-tools) is not installed";
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir);
  ASSERT_TRUE(mesh->Initialize("node-a"));
  CommandOptions o;
  o.stdin_data = ReadFile(dir.File("wireguard/private.key"));
  o.timeout = std::chrono::seconds(10);
  auto r = RunCommand({"wg", "pubkey"}, o);
  ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().message());
  // wg ends its output with a newline, while the key file holds the bare text.
  std::string pub = r->out;
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  EXPECT_EQ(pub, ReadFile(dir.File("wireguard/public.key")));
  EXPECT_EQ(pub, mesh->GetPublicKey());
}

// An enabled section is taken as it stands: its values win over the manager's arguments (port
// 9999, not 8587), and nothing is generated or saved. The unsorted keys and the odd line breaks in
// the text make a rewrite of the file visible.
TEST(MeshManagerTest, ExistingEnabledSectionIsUsedUntouched) {
  TempDir dir;
  const std::string file =
      R"({"zeta": 1, "id": "abc", "wireguard": {"enabled": true, "publicKey": "PUB", "privateKey": "PRIV",
 "interfaceIP": "10.0.7.7/32", "interfaceIP6": "fd00::7/128", "listenPort": 9999, "ipv4Subnet": "10.0.0.0/16",
 "updatedAt": "2026-01-02T03:04:05.5Z", "extra": "kept"}})";
  ASSERT_TRUE(WriteFile(dir.File("config.json"), file, 0640));
  auto mesh = Make(dir);
  test::LogCapture cap("debug");
  ASSERT_TRUE(mesh->Initialize("abc"));
  std::string out = cap.Take();
  EXPECT_NE(out.find("INFO: Loaded existing WireGuard configuration"), std::string::npos) << out;
  EXPECT_EQ(out.find("Detecting public IP"), std::string::npos) << "no detection for a loaded section";
  EXPECT_EQ(out.find("Allocated IPv4"), std::string::npos) << "no allocation for a loaded section";
  EXPECT_EQ(ReadFile(dir.File("config.json")), file);
  EXPECT_EQ(ModeOf(dir.File("config.json")), 0640);
  EXPECT_FALSE(fs::exists(dir.File("wireguard"))) << "key files are not touched";
  EXPECT_EQ(mesh->GetInterfaceIP(), "10.0.7.7/32");
  EXPECT_EQ(mesh->GetPublicKey(), "PUB");
  auto stats = mesh->GetStats();
  EXPECT_EQ(stats["listen_port"], 9999);
  // The section has no ipv6Subnet, and the manager's own fd00::/48 is not filled in for it: the
  // statistics report the loaded record.
  EXPECT_EQ(stats["ipv6_subnet"], "");
  EXPECT_EQ(stats.dump().find("PRIV"), std::string::npos);
  auto self = mesh->GetPeerConfig();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->serverId, "");
  EXPECT_EQ(self->endpoint, "");
  EXPECT_EQ(self->allowedIP, "10.0.7.7/32");
  EXPECT_EQ(self->updatedAt.UnixNano(), Time::ParseRfc3339("2026-01-02T03:04:05.5Z")->UnixNano());
}

TEST(MeshManagerTest, SectionThatIsNotEnabledOrMalformedIsRegenerated) {
  for (const char* section :
       {R"({"enabled": false, "interfaceIP": "10.9.9.9/32"})", R"({"enabled": "yes"})", R"("not an object")"}) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir.File("config.json"), std::string(R"({"wireguard": )") + section + "}", 0600));
    auto mesh = Make(dir);
    ASSERT_TRUE(mesh->Initialize("abc")) << section;
    EXPECT_EQ(mesh->GetInterfaceIP(), "10.0.120.98/32") << section;
    auto doc = nlohmann::json::parse(ReadFile(dir.File("config.json")));
    EXPECT_EQ(doc["wireguard"]["enabled"], true) << section;
  }
}

// Key files are independent of the section: with valid ones on disk Initialize builds a new
// section around the same pair, so the node keeps its public key.
TEST(MeshManagerTest, ExistingKeysAreReadBackAndBadOnesReplaced) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto pair = GenerateWireGuardKeyPair();
  ASSERT_TRUE(pair);
  std::string priv = Base64StdEncode(pair->privateKey), pub = Base64StdEncode(pair->publicKey);
  ASSERT_TRUE(WriteFile(dir.File("wireguard/private.key"), priv, 0600));
  ASSERT_TRUE(WriteFile(dir.File("wireguard/public.key"), pub, 0644));
  {
    auto mesh = Make(dir);
    test::LogCapture cap("info");
    ASSERT_TRUE(mesh->Initialize("abc"));
    std::string out = cap.Take();
    EXPECT_NE(out.find("INFO: Loaded existing WireGuard keys"), std::string::npos);
    EXPECT_EQ(out.find("Generated new WireGuard key pair"), std::string::npos);
    EXPECT_EQ(mesh->GetPublicKey(), pub);
    EXPECT_EQ(ReadFile(dir.File("wireguard/private.key")), priv);
  }
  // Key files that do not decode to 32 bytes: WARN (without their text) and a new pair.
  for (const std::string& bad :
       {std::string("not base64 at all"), Base64StdEncode(std::string(31, 'k')), std::string()}) {
    TempDir d;
    ASSERT_TRUE(WriteFile(d.File("config.json"), "{}", 0600));
    // The three texts fail in different ways: not base64, valid base64 of only 31 bytes, and
    // empty. The public key file decodes properly each time, so one bad file is enough to have
    // both replaced.
    ASSERT_TRUE(WriteFile(d.File("wireguard/private.key"), bad, 0600));
    ASSERT_TRUE(WriteFile(d.File("wireguard/public.key"), pub, 0644));
    auto mesh = Make(d);
    test::LogCapture cap("info");
    ASSERT_TRUE(mesh->Initialize("abc"));
    std::string out = cap.Take();
    EXPECT_NE(out.find("WARN: WireGuard key files in"), std::string::npos) << out;
    EXPECT_NE(out.find("Generated new WireGuard key pair"), std::string::npos);
    // find("") matches at position 0, so the check would fail for the empty text.
    if (!bad.empty()) {
      EXPECT_EQ(out.find(bad), std::string::npos) << "key text stays out of the log";
    }
    auto fresh = Base64StdDecode(ReadFile(d.File("wireguard/private.key")));
    ASSERT_TRUE(fresh);
    ASSERT_EQ(fresh->size(), 32u);
    // The file must match the new private key, not the earlier pair whose public key was left on
    // disk.
    EXPECT_EQ(Base64StdEncode(WireGuardPublicKey(*fresh).value_or("")), ReadFile(d.File("wireguard/public.key")));
    EXPECT_EQ(ModeOf(d.File("wireguard/private.key")), 0600);
  }
  // A private key without its public key file: the read failure is returned.
  TempDir lone;
  ASSERT_TRUE(WriteFile(lone.File("config.json"), "{}", 0600));
  ASSERT_TRUE(WriteFile(lone.File("wireguard/private.key"), priv, 0600));
  auto mesh = Make(lone);
  // No new pair is made in this case, which would overwrite a usable private key; the error goes
  // to the caller instead.
  auto r = mesh->Initialize("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to generate keys: open ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
}

TEST(MeshManagerTest, ExhaustedIPv4FallsBackToRandomAddress) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir, "172.20.0.9/32", "fd00::/48");
  ASSERT_TRUE(mesh->Allocator()->AllocateIPv4("someone-else"));
  test::LogCapture cap("info");
  ASSERT_TRUE(mesh->Initialize("abc"));
  std::string out = cap.Take();
  EXPECT_NE(out.find("WARN: Failed to allocate IPv4: IPv4 subnet exhausted, using random"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_match(mesh->GetInterfaceIP(), std::regex(R"(10\.0\.\d{1,3}\.\d{1,3}/32)")))
      << mesh->GetInterfaceIP();
  EXPECT_EQ(mesh->GetStats()["ipv4_subnet"], "172.20.0.9/32");
}

TEST(MeshManagerTest, ExhaustedIPv6LeavesAddressEmpty) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir, "10.0.0.0/16", "fd00::/48");
  // Fill the 100 offsets "abc" would try.
  const uint32_t base = ServerIdHash("abc") % 1000;
  int filled = 0;
  // 96354 % 1000 = 354, so the filler ids take offsets 354 to 453 one after another. Only
  // successful allocations are counted, since each has to occupy one of the offsets.
  for (int i = 0; filled < 100 && i < 10000000; ++i) {
    std::string id = "x" + std::to_string(i);
    if (ServerIdHash(id) % 1000 == base && mesh->Allocator()->AllocateIPv6(id)) ++filled;
  }
  ASSERT_EQ(filled, 100);
  test::LogCapture cap("info");
  ASSERT_TRUE(mesh->Initialize("abc"));
  EXPECT_NE(cap.Take().find("WARN: Failed to allocate IPv6: IPv6 subnet exhausted after 100 attempts"),
            std::string::npos);
  auto doc = nlohmann::json::parse(ReadFile(dir.File("config.json")));
  EXPECT_FALSE(doc["wireguard"].contains("interfaceIP6")) << "empty members are left out";
  EXPECT_EQ(doc["wireguard"]["interfaceIP"], "10.0.120.98/32");
}

TEST(MeshManagerTest, BadSubnetLeavesNoAllocatorAndInitializeFails) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  test::LogCapture cap("info");
  auto mesh = Make(dir, "10.0.0/16", "fd00::/48");
  EXPECT_NE(cap.Take().find("WARN: Failed to initialize subnet allocator: invalid IPv4 subnet 10.0.0/16"),
            std::string::npos);
  // A bad subnet still yields a manager, only without an allocator, so callers must check
  // Allocator() for null. The failure surfaces as an error at Initialize, and the manager then
  // reports itself as not enabled.
  EXPECT_EQ(mesh->Allocator(), nullptr);
  auto r = mesh->Initialize("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to generate interface IPs: subnet allocator not initialized");
  EXPECT_FALSE(mesh->Initialized());
  EXPECT_EQ(mesh->GetStats(), nlohmann::json({{"enabled", false}}));
  EXPECT_FALSE(mesh->GetPeerConfig().has_value());
}

// A save error is returned, yet the manager stays in use: peers can be added afterwards. A caller
// must not read a failed Initialize as an unusable manager; Initialized() tells the two apart.
TEST(MeshManagerTest, FailedSaveStillLeavesManagerInitialized) {
  TempDir dir;  // no config.json at all
  auto mesh = Make(dir);
  auto r = mesh->Initialize("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to save WireGuard config: failed to read config file: open ", 0), 0u)
      << r.error().message();
  EXPECT_TRUE(mesh->Initialized());
  EXPECT_TRUE(mesh->AddPeer({"b", "k", "10.0.0.2/32", "192.0.2.2:8587", Time::Now()}));

  TempDir junk;
  ASSERT_TRUE(WriteFile(junk.File("config.json"), "{not json", 0600));
  auto m2 = Make(junk);
  auto r2 = m2->Initialize("abc");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message().rfind("failed to save WireGuard config: failed to parse config file: ", 0), 0u)
      << r2.error().message();
  EXPECT_EQ(ReadFile(junk.File("config.json")), "{not json") << "a file that does not parse is left alone";
}

TEST(MeshManagerTest, PeersAndStatistics) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir);
  auto early = mesh->AddPeer({"b", "k", "10.0.0.2/32", "192.0.2.2:8587", Time::Now()});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "WireGuard not initialized");
  EXPECT_EQ(mesh->GetStats(), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(mesh->GetPeerStatus("b"), "Unknown");

  ASSERT_TRUE(mesh->Initialize("abc"));
  Time t1 = Time::FromUnix(1767225600, 5);
  {
    test::LogCapture cap("debug");
    ASSERT_TRUE(mesh->AddPeer({"b", "key-1", "10.0.0.2/32", "192.0.2.2:8587", t1}));
    std::string out = cap.Take();
    EXPECT_NE(out.find("INFO: Added WireGuard peer: b (192.0.2.2:8587)"), std::string::npos) << out;
    EXPECT_NE(out.find("DEBUG: Performing hole punch to b at 192.0.2.2:8587 (attempt 1)"), std::string::npos) << out;
  }
  // The same id again replaces the entry instead of duplicating it, so the count below is 2, for b
  // and c.
  ASSERT_TRUE(mesh->AddPeer({"b", "key-2", "10.0.0.3/32", "192.0.2.3:8587", t1}));
  {
    test::LogCapture cap("debug");
    // An empty endpoint only spoils the first hole punch, which is logged at debug level; the peer
    // is added all the same.
    ASSERT_TRUE(mesh->AddPeer({"c", "key-c", "10.0.0.4/32", "", t1}));
    EXPECT_NE(cap.Take().find("DEBUG: Initial hole punch for c failed: no endpoint available for peer c"),
              std::string::npos);
  }
  EXPECT_EQ(mesh->GetPeerStatus("b"), "Discovering");
  EXPECT_EQ(mesh->Nat().GetPeerEndpoint("b")->attempts, 1) << "the replaced peer keeps its punch history";
  EXPECT_EQ(mesh->Nat().GetPeerEndpoint("b")->public_key, "key-2");

  auto stats = mesh->GetStats();
  EXPECT_EQ(stats["peer_count"], 2);
  ASSERT_EQ(stats["peers"].size(), 2u);
  nlohmann::json b;
  for (const auto& p : stats["peers"]) {
    if (p["node_id"] == "b") b = p;
  }
  EXPECT_EQ(b, nlohmann::json({{"node_id", "b"},
                               {"allowed_ip", "10.0.0.3/32"},
                               {"endpoint", "192.0.2.3:8587"},
                               {"public_key", "key-2"},
                               {"status", "Discovering"},
                               {"last_updated", t1.ToRfc3339Nano()}}));

  {
    test::LogCapture cap("debug");
    // Fills only the NAT side: d gains a cluster address there, but without AddPeer its status
    // stays "Unknown" and it is not counted.
    mesh->UpdatePeerEndpoint("d", "192.0.2.9:7946", "192.0.2.9:8587");
    EXPECT_NE(cap.Take().find("DEBUG: Updated peer d endpoint for P2P mesh: 192.0.2.9:8587"), std::string::npos);
  }
  EXPECT_EQ(mesh->GetPeerStatus("d"), "Unknown");
  EXPECT_EQ(mesh->Nat().GetPeerEndpoint("d")->cluster_address, "192.0.2.9:7946");
  EXPECT_EQ(mesh->GetStats()["peer_count"], 2) << "an endpoint update adds no mesh peer";
}

TEST(MeshManagerTest, HolePunchingTickerStartStopAndShutdown) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir);
  ASSERT_TRUE(mesh->Initialize("abc"));
  test::LogCapture cap("info");
  mesh->StartHolePunching(std::chrono::seconds(10));
  EXPECT_TRUE(mesh->Nat().TickerRunning());
  mesh->StopHolePunching();
  EXPECT_FALSE(mesh->Nat().TickerRunning());
  // This ticker is still running when Shutdown is called, which has to stop it and so accounts for
  // the second "Stopped" message counted below.
  mesh->StartHolePunching(std::chrono::milliseconds(1500));
  EXPECT_TRUE(mesh->Shutdown());
  EXPECT_FALSE(mesh->Nat().TickerRunning());
  std::string out = cap.Take();
  EXPECT_NE(out.find("INFO: Started NAT hole punching with interval 10s"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: Started NAT hole punching with interval 1.5s"), std::string::npos) << out;
  EXPECT_EQ(test::CountOccurrences(out, "INFO: Stopped NAT hole punching"), 2) << out;
  EXPECT_NE(out.find("INFO: WireGuard shutdown complete"), std::string::npos);
}

TEST(MeshManagerTest, ShutdownEndsRunningDetection) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  // A silent STUN "server" with long limits: only the stop request ends it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back for the
  // options. Because the socket is bound but never read, queries are neither answered nor refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto o = QuietOptions();
  o.nat.stun_servers = {{"127.0.0.1", ntohs(a.sin_port)}};
  // Both limits are 60 seconds and the check below allows 10, so a Shutdown that waited for a
  // time-out would be noticed.
  o.nat.query_timeout = std::chrono::seconds(60);
  o.nat.detect_budget = std::chrono::seconds(60);
  auto mesh = Make(dir, "10.0.0.0/16", "fd00::/48", o);
  ASSERT_TRUE(mesh->Initialize("abc"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(mesh->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ::close(fd);
}

TEST(MeshManagerTest, DetectLocalIPUsesRouteThenInterfaces) {
  TempDir dir;
  auto o = QuietOptions();
  auto mesh = Make(dir, "10.0.0.0/16", "", o);
  EXPECT_EQ(mesh->DetectLocalIP(), "127.0.0.1");
  EXPECT_EQ(mesh->LocalIP(), "127.0.0.1");

  // A host that is not an address makes the route probe fail, which leaves the interface list as
  // the source. Make takes the options by value, so changing o afterwards affects later managers
  // only.
  o.route_probe_host = "not-an-address";
  NetInterface lo{"lo", true, true, {{*IpAddr::Parse("127.0.0.1"), true}}, {}};
  NetInterface eth{"eth0", true, false, {{*IpAddr::Parse("fd00::9"), true}, {*IpAddr::Parse("192.0.2.44"), true}}, {}};
  o.list_interfaces = [=] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{lo, eth}); };
  auto m2 = Make(dir, "10.0.0.0/16", "", o);
  EXPECT_EQ(m2->LocalIP(), "192.0.2.44");
  EXPECT_EQ(m2->Nat().LocalIP(), "192.0.2.44");

  o.list_interfaces = [=] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{lo}); };
  auto m3 = Make(dir, "10.0.0.0/16", "", o);
  // DetectLocalIP reports what it finds, here nothing. LocalIP gives the value in use, which is
  // never left empty here because the fallback endpoint is built from it.
  EXPECT_EQ(m3->DetectLocalIP(), "");
  EXPECT_EQ(m3->LocalIP(), "127.0.0.1") << "nothing found falls back to loopback";
}

TEST(MeshManagerTest, ConcurrentWritersKeepTheFileWhole) {
  // The three writers of config.json at once: the configuration's own save,
  // the mesh section, and the cluster's merge of its peer list (which changes
  // the configuration object and saves it).
  TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteFile(path, R"({"id": "abc", "name": "n1", "cluster": {"peers": []}})", 0600));
  // This object is read before Initialize adds the section, and no callback tells it of the
  // change, so it does not hold "wireguard" when the writers start. Its saves must therefore carry
  // that section over from the file.
  Config cfg;
  ASSERT_TRUE(cfg.Deserialize(ReadFile(path)));
  auto mesh = Make(dir);
  ASSERT_TRUE(mesh->Initialize("abc"));
  auto record = WireGuardConfig::FromJson(Json::parse(ReadFile(path))["wireguard"]);
  ASSERT_TRUE(record);

  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // Each writer changes a member of its own and counts up, so the last round's value must be in
  // the file at the end. An older one would mean that another writer had put back what it had read
  // earlier.
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      cfg.Update([&](ConfigData& d) { d.description = fmt::format("round {}", i); });
      if (!cfg.Save(path)) failures++;
    }
  });
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      WireGuardConfig rec = *record;
      rec.listenPort = 10000 + i;
      if (!mesh->SaveWireGuardConfig(rec)) failures++;
    }
  });
  // The store the cluster's peer merge writes through.
  cluster::ConfigPeerList peer_list(&cfg, path);
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto peers = peer_list.Peers();
      peers.push_back(fmt::format("10.9.0.{}:7946", i));
      peer_list.ReplacePeers(std::move(peers));
      if (!peer_list.Save()) failures++;
    }
  });
  // Readers meanwhile never meet a torn file.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // Runs for as long as the writers do. An empty read counts as torn too, since empty text is
    // not valid JSON, so a file truncated in place before writing could be caught.
    while (!done) {
      std::string text = ReadFile(path);
      if (!nlohmann::json::accept(text)) torn++;
    }
  });
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so that the reader overlaps all of them, and before the
  // reader's own join, which would otherwise never return.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  auto doc = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(doc["id"], "abc");
  EXPECT_EQ(doc["description"], fmt::format("round {}", kRounds - 1));
  ASSERT_EQ(doc["cluster"]["peers"].size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(doc["cluster"]["peers"][kRounds - 1], fmt::format("10.9.0.{}:7946", kRounds - 1));
  ASSERT_TRUE(doc.contains("wireguard")) << "a configuration save keeps the mesh section";
  EXPECT_EQ(doc["wireguard"]["listenPort"], 10000 + kRounds - 1);
  EXPECT_EQ(doc["wireguard"]["publicKey"], mesh->GetPublicKey());
  EXPECT_EQ(ModeOf(path), 0600);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary file is left behind";
  }
}

TEST(MeshManagerTest, SavedSectionReachesConfigurationInMemory) {
  TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(WriteFile(path, R"({"id": "abc"})", 0600));
  Config cfg;
  ASSERT_TRUE(cfg.Deserialize(ReadFile(path)));
  auto o = QuietOptions();
  // Receives the section that was saved and puts it into the configuration object. It captures cfg
  // by reference, so cfg has to outlive the manager; being declared first, it does.
  o.onSectionSaved = [&](const WireGuardConfig& rec) { cfg.SetWireGuard(rec); };
  auto mesh = Make(dir, "10.0.0.0/16", "fd00::/48", o);
  ASSERT_TRUE(mesh->Initialize("abc"));
  auto held = cfg.Snapshot().wireguard;
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->interfaceIP, "10.0.120.98/32");
  EXPECT_TRUE(held->enabled);
  // A later full save writes the same section back.
  ASSERT_TRUE(cfg.Save(path));
  auto doc = nlohmann::json::parse(ReadFile(path));
  EXPECT_EQ(doc["wireguard"]["interfaceIP"], "10.0.120.98/32");
  EXPECT_EQ(doc["wireguard"]["publicKey"], mesh->GetPublicKey());
}

TEST(MeshPeersTest, InitWireGuardPeersFromMembers) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("config.json"), "{}", 0600));
  auto mesh = Make(dir);
  // The member port 7946 does not appear in the peers' endpoints, which use 8587. The list
  // includes this node itself, an IPv6 host and an address that does not parse.
  std::vector<MeshMember> members = {{"self", "192.168.9.1", 7946, ""},
                                     {"b", "192.168.5.7", 7946, ""},
                                     {"c", "2001:db8:1:2::5", 7946, ""},
                                     {"d", "not-an-address", 7946, ""}};

  // A missing manager and a missing member list give the same error, while an empty list is a
  // success with nothing to do.
  auto none = InitWireGuardPeers(nullptr, &members, "self");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "WireGuard or Cluster not initialized");
  auto no_cluster = InitWireGuardPeers(mesh.get(), nullptr, "self");
  ASSERT_FALSE(no_cluster);
  EXPECT_EQ(no_cluster.error().message(), "WireGuard or Cluster not initialized");

  std::vector<MeshMember> empty;
  {
    test::LogCapture cap("debug");
    ASSERT_TRUE(InitWireGuardPeers(mesh.get(), &empty, "self"));
    std::string out = cap.Take();
    EXPECT_NE(out.find("INFO: Initializing WireGuard network for cluster peers"), std::string::npos);
    EXPECT_NE(out.find("DEBUG: No cluster members available yet for WireGuard setup"), std::string::npos);
  }

  // Uninitialised mesh: every addition is refused and logged, the call succeeds.
  {
    test::LogCapture cap("info");
    // The final message counts the members other than this node, not the successful additions, so
    // it says 3 although all three were refused.
    ASSERT_TRUE(InitWireGuardPeers(mesh.get(), &members, "self"));
    std::string out = cap.Take();
    EXPECT_EQ(test::CountOccurrences(out, "WARN: Failed to add WireGuard peer"), 3) << out;
    EXPECT_NE(out.find("WARN: Failed to add WireGuard peer b: WireGuard not initialized"), std::string::npos);
    EXPECT_NE(out.find("INFO: WireGuard network initialized with 3 peers"), std::string::npos);
  }

  ASSERT_TRUE(mesh->Initialize("self"));
  // Initialize starts the public-address detection, whose warning must not land in the capture below.
  mesh->WaitForDetection();
  {
    test::LogCapture cap("info");
    ASSERT_TRUE(InitWireGuardPeers(mesh.get(), &members, "self"));
    std::string out = cap.Take();
    EXPECT_EQ(test::CountOccurrences(out, "INFO: Added WireGuard peer: b (192.168.5.7:8587)"), 1) << out;
    EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    EXPECT_NE(out.find("INFO: WireGuard network initialized with 3 peers"), std::string::npos);
  }
  auto stats = mesh->GetStats();
  EXPECT_EQ(stats["peer_count"], 3) << "this node is not its own peer";
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& p : stats["peers"]) by_id[p["node_id"]] = p;
  EXPECT_FALSE(by_id.contains("self"));
  EXPECT_EQ(by_id["b"]["allowed_ip"], "10.0.5.7/32");
  EXPECT_EQ(by_id["b"]["endpoint"], "192.168.5.7:8587");
  EXPECT_EQ(by_id["b"]["public_key"], "placeholder-for-b");
  // Sixteen-byte form: its third and fourth bytes (0x0d, 0xb8).
  EXPECT_EQ(by_id["c"]["allowed_ip"], "10.0.13.184/32");
  EXPECT_EQ(by_id["c"]["endpoint"], "[2001:db8:1:2::5]:8587");
  // An address that does not parse does not exclude the member: d is still a peer, but with no
  // allowed address.
  EXPECT_EQ(by_id["d"]["allowed_ip"], "");
  EXPECT_EQ(mesh->GetPeerStatus("b"), "Discovering");
}

}  // namespace
}  // namespace tolvu::mesh
