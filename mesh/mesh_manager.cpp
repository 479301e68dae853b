/*
 * Keeps this node's WireGuard identity and its table of peers, and passes connectivity work to a
 * NatTraversal. Initialize either adopts the stored configuration or builds one from key files and
 * allocated addresses, starts public address detection and saves the result; AddPeer refuses peers
 * until that has happened. mu_ guards the configuration, the interface networks and the peer
 * table, while detect_mu_ guards only the handle of the detection thread. That thread uses nat_,
 * so it is joined before the manager goes away.
 */
#include "mesh/mesh_manager.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/atomic_file.hpp"
#include "foundation/base64.hpp"
#include "foundation/config_file.hpp"
#include "foundation/duration.hpp"
#include "foundation/log.hpp"
#include "foundation/sys_error.hpp"
#include "foundation/unique_fd.hpp"

namespace tolvu::mesh {
namespace fs = std::filesystem;

namespace {

// X25519 private and public keys are both 32 bytes in raw form.
constexpr size_t kKeySize = 32;

// Checks only that the text decodes to the right length, not that a public key belongs to a
// private one.
bool IsKeyText(const std::string& text) {
  auto raw = Base64StdDecode(text);
  return raw && raw->size() == kKeySize;
}

}  // namespace

// ---- records ---------------------------------------------------------------

Json WireGuardPeer::ToJson() const {
  // Member names here differ from those GetStats gives the same data, such as allowedIP against
  // allowed_ip.
  Json j = Json::object();
  j["serverId"] = serverId;
  j["publicKey"] = publicKey;
  j["allowedIP"] = allowedIP;
  j["endpoint"] = endpoint;
  j["updatedAt"] = updatedAt.ToRfc3339Nano();
  return j;
}

// ---- keys ------------------------------------------------------------------

Result<std::string> WireGuardPublicKey(std::string_view privateKey) {
  // Takes and returns raw bytes, not the base64 text kept in the key files and in WireGuardConfig.
  if (privateKey.size() != kKeySize) return Failf("private key must be {} bytes, got {}", kKeySize, privateKey.size());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(privateKey.data()), kKeySize);
  if (pkey == nullptr) return Fail("failed to load X25519 private key");
  std::string pub(kKeySize, '\0');
  // In and out: the capacity of pub going in, the number of bytes written coming out, which is why
  // it is checked again below.
  size_t len = kKeySize;
  int ok = EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(pub.data()), &len);
  // Freed before the result is checked, so the failure path does not leak the key.
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != kKeySize) return Fail("failed to derive X25519 public key");
  return pub;
}

Result<WireGuardKeyPair> GenerateWireGuardKeyPair() {
  std::string priv(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(priv.data()), static_cast<int>(kKeySize)) != 1) {
    return Fail("failed to read random bytes for the private key");
  }
  // X25519 clamping: the low three bits are cleared, then in the last byte the top bit is cleared
  // and the next one set. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f, and
  // 0x00 becomes 0x40.
  priv[0] = static_cast<char>(static_cast<uint8_t>(priv[0]) & 248);
  priv[31] = static_cast<char>((static_cast<uint8_t>(priv[31]) & 127) | 64);
  auto pub = WireGuardPublicKey(priv);
  if (!pub) return Fail(pub.error());
  return WireGuardKeyPair{std::move(priv), std::move(*pub)};
}

// ---- configuration file ----------------------------------------------------

// ---- manager ---------------------------------------------------------------

MeshManager::MeshManager(std::string configPath, int listenPort, const std::string& ipv4Subnet,
                         const std::string& ipv6Subnet, Options options)
    : config_path_(std::move(configPath)), listen_port_(listenPort), options_(std::move(options)) {
  // Reads options_, so it has to follow the initializer list, and nat_ below needs the finished
  // address.
  local_ip_ = DetectLocalIP();
  if (local_ip_.empty()) local_ip_ = "127.0.0.1";
  auto alloc = NewMeshIpAllocator(ipv4Subnet, ipv6Subnet);
  if (alloc) {
    allocator_ = std::move(*alloc);
  } else {
    // Construction still succeeds. Without an allocator GenerateInterfaceIPs fails, so Initialize
    // then works only with a stored, enabled configuration.
    LogWarn("Failed to initialize subnet allocator: {}", alloc.error());
  }
  nat_ = std::make_unique<NatTraversal>(local_ip_, listen_port_, options_.nat);
}

MeshManager::~MeshManager() {
  // Both steps end background work that uses nat_ before the members are destroyed.
  StopHolePunching();
  WaitForDetection();
}

// Asks the kernel which source address it would use towards the probe host: connecting a UDP
// socket picks a route without sending a packet, and getsockname reads the address chosen. If that
// fails, the first non-loopback IPv4 address in listing order is taken. An empty result makes the
// constructor use 127.0.0.1.
std::string MeshManager::DetectLocalIP() const {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only, so no DNS query can delay construction; a host name as probe host fails here and
  // leads to the interface listing.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(options_.route_probe_port);
  if (getaddrinfo(options_.route_probe_host.c_str(), port.c_str(), &hints, &res) == 0) {
    UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bool connected = fd && ::connect(fd.get(), res->ai_addr, res->ai_addrlen) == 0;
    // connect reads its address from res, so the list is released only after it.
    freeaddrinfo(res);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (connected && ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      if (auto ip = IpAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&local))) return ip->ToString();
    }
  }
  auto ifaces = options_.list_interfaces ? options_.list_interfaces() : ListNetInterfaces();
  if (ifaces) {
    for (const auto& ni : *ifaces) {
      for (const auto& a : ni.addresses) {
        if (a.ip.v4 && !a.ip.IsLoopback()) return a.ip.ToString();
      }
    }
  }
  return {};
}

// A config path of /etc/mesh/config.json gives /etc/mesh/wireguard.
std::string MeshManager::KeyDirectory() const { return (fs::path(config_path_).parent_path() / "wireguard").string(); }

// Initialize treats every failure here alike, whether the file is unreadable, is no JSON object or
// lacks the section: it goes on to build a new configuration.
Result<WireGuardConfig> MeshManager::LoadWireGuardConfig() const {
  auto text = ReadWholeFile(config_path_);
  if (!text) return Fail(text.error());
  auto doc = JsonParse(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("config file does not hold a JSON object");
  auto it = doc->find("wireguard");
  if (it == doc->end()) return Fail("wireguard config not found");
  return WireGuardConfig::FromJson(*it);
}

Status MeshManager::SaveWireGuardConfig(const WireGuardConfig& record) {
  // The callback changes the document that UpdateConfigFile hands it and replaces only the
  // "wireguard" member, so other sections keep their content.
  auto s = UpdateConfigFile(config_path_, [&](Json& doc) -> Status {
    doc["wireguard"] = record.ToJson();
    // The whole file is written with every object's members in sorted order.
    doc = Json(nlohmann::json(doc));
    return Ok();
  });
  if (!s) {
    const Error& e = s.error();
    if (e.Is(ErrorKind::kConfigRead)) return WrapFail("failed to read config file: ", e);
    if (e.Is(ErrorKind::kConfigParse)) return WrapFail("failed to parse config file: ", e);
    // Any error that is neither a read nor a parse error is reported as a write failure.
    return WrapFail("failed to write config file: ", e);
  }
  // Called only after a successful save, with the record just written.
  if (options_.onSectionSaved) options_.onSectionSaved(record);
  LogInfo("Saved WireGuard configuration to config.json");
  return Ok();
}

Status MeshManager::LoadOrGenerateWireGuardKeys(WireGuardConfig& record) {
  const std::string dir = KeyDirectory();
  if (auto s = MakeDirs(dir, 0700); !s) return WrapFail("failed to create key directory: ", s.error());
  // Directories made here must not be readable by others; an existing one is left alone.
  ::chmod(dir.c_str(), 0700);
  const std::string priv_path = dir + "/private.key";
  const std::string pub_path = dir + "/public.key";

  // The private key file alone decides whether keys exist. If it is there but either file cannot
  // be read, the call fails instead of replacing the pair; only readable files with unusable
  // content lead to new keys.
  if (::access(priv_path.c_str(), F_OK) == 0) {
    auto priv = ReadWholeFile(priv_path);
    if (!priv) return Fail(priv.error());
    auto pub = ReadWholeFile(pub_path);
    if (!pub) return Fail(pub.error());
    if (IsKeyText(*priv) && IsKeyText(*pub)) {
      record.privateKey = *priv;
      record.publicKey = *pub;
      LogInfo("Loaded existing WireGuard keys");
      return Ok();
    }
    // Only the file names go into the log: the text may be a key.
    LogWarn("WireGuard key files in {} do not hold 32-byte base64 keys, generating a new key pair", dir);
  }

  auto pair = GenerateWireGuardKeyPair();
  if (!pair) return Fail(pair.error());
  std::string priv_text = Base64StdEncode(pair->privateKey);
  std::string pub_text = Base64StdEncode(pair->publicKey);
  if (auto s = WriteFileAtomic(priv_path, priv_text, 0600); !s)
    return WrapFail("failed to save private key: ", s.error());
  if (auto s = WriteFileAtomic(pub_path, pub_text, 0644); !s) return WrapFail("failed to save public key: ", s.error());
  // The record receives its keys only after both files are written, so a failed save leaves its
  // key fields untouched.
  record.privateKey = std::move(priv_text);
  record.publicKey = std::move(pub_text);
  LogInfo("Generated new WireGuard key pair");
  return Ok();
}

// The two families fail differently: without an IPv4 address from the allocator a random one is
// used, while a failed IPv6 allocation is only logged and leaves interfaceIP6 as it was.
Status MeshManager::GenerateInterfaceIPs(WireGuardConfig& record, const std::string& nodeId) {
  if (!allocator_) return Fail("subnet allocator not initialized");
  if (allocator_->HasIPv4()) {
    auto ip4 = allocator_->AllocateIPv4(nodeId);
    std::string text;
    if (ip4) {
      text = *ip4;
    } else {
      LogWarn("Failed to allocate IPv4: {}, using random", ip4.error());
      unsigned char b[2];
      if (RAND_bytes(b, 2) != 1) return Fail("failed to read random bytes for the IPv4 address");
      text = fmt::format("10.0.{}.{}/32", b[0], b[1]);
    }
    record.interfaceIP = text;
    if (auto net = ParseCidr(text)) {
      // mu_ is held just for the assignment; the allocator has a lock of its own.
      std::unique_lock lock(mu_);
      interface_net4_ = *net;
    }
  }
  if (allocator_->HasIPv6()) {
    auto ip6 = allocator_->AllocateIPv6(nodeId);
    if (!ip6) {
      LogWarn("Failed to allocate IPv6: {}", ip6.error());
    } else {
      record.interfaceIP6 = *ip6;
      if (auto net = ParseCidr(*ip6)) {
        std::unique_lock lock(mu_);
        interface_net6_ = *net;
      }
    }
  }
  return Ok();
}

Status MeshManager::Initialize(const std::string& nodeId) {
  LogInfo("Initializing WireGuard configuration");
  // Only an enabled stored configuration is adopted, and then key files, allocator and address
  // detection are left alone. A disabled one is replaced by a new record.
  if (auto loaded = LoadWireGuardConfig(); loaded && loaded->enabled) {
    {
      std::unique_lock lock(mu_);
      config_ = std::move(*loaded);
    }
    LogInfo("Loaded existing WireGuard configuration");
    return Ok();
  }
  WireGuardConfig record;
  record.enabled = true;
  if (auto s = LoadOrGenerateWireGuardKeys(record); !s) return WrapFail("failed to generate keys: ", s.error());
  if (auto s = GenerateInterfaceIPs(record, nodeId); !s)
    return WrapFail("failed to generate interface IPs: ", s.error());
  if (allocator_) {
    record.ipv4Subnet = allocator_->IPv4Subnet();
    record.ipv6Subnet = allocator_->IPv6Subnet();
  }
  record.listenPort = listen_port_;
  record.updatedAt = Time::Now();
  {
    std::unique_lock lock(mu_);
    // Takes effect in memory before it is saved, so a failed save returns an error but leaves the
    // configuration in place.
    config_ = record;
  }
  {
    std::lock_guard guard(detect_mu_);
    // Assigning over a joinable jthread would stop and join the old thread, blocking here, so a
    // detection already started is kept.
    if (!detect_.joinable()) {
      detect_ = std::jthread([this](std::stop_token stop) { (void)nat_->DetectPublicIP(stop); });
    }
  }
  if (auto s = SaveWireGuardConfig(record); !s) return WrapFail("failed to save WireGuard config: ", s.error());
  LogInfo("Generated new WireGuard configuration");
  return Ok();
}

// Moves the handle out under the lock and joins outside it, so others needing detect_mu_ do not
// wait for the detection to end. It requests no stop itself; Shutdown does that first. With no
// thread to join it returns at once.
void MeshManager::WaitForDetection() {
  std::jthread t;
  {
    std::lock_guard guard(detect_mu_);
    t = std::move(detect_);
  }
  if (t.joinable()) t.join();
}

bool MeshManager::Initialized() const {
  std::shared_lock lock(mu_);
  return config_ && config_->enabled;
}

// Adding a known serverId again replaces its entry. The lock covers only the check and the table,
// and is released before the calls into nat_. A failed first hole punch is logged and does not
// fail the call.
Status MeshManager::AddPeer(const WireGuardPeer& peer) {
  {
    std::unique_lock lock(mu_);
    if (!config_ || !config_->enabled) return Fail("WireGuard not initialized");
    peers_[peer.serverId] = peer;
  }
  LogInfo("Added WireGuard peer: {} ({})", peer.serverId, peer.endpoint);
  PeerEndpoint ep;
  ep.server_id = peer.serverId;
  ep.public_key = peer.publicKey;
  ep.allowed_ip = peer.allowedIP;
  ep.endpoint = peer.endpoint;
  ep.state = PeerConnectivity::Discovering;
  // Registered before the punch below, which names the peer by its id alone.
  nat_->AddPeerEndpoint(std::move(ep));
  // The first attempt is bookkeeping only, so it runs here rather than on a
  // thread of its own.
  if (auto s = nat_->PerformHolePunch(peer.serverId); !s) {
    LogDebug("Initial hole punch for {} failed: {}", peer.serverId, s.error());
  }
  return Ok();
}

void MeshManager::UpdatePeerEndpoint(const std::string& server_id, const std::string& cluster_address,
                                     const std::string& endpoint) {
  // Only nat_ is told; the entry in peers_, and so the endpoint in GetStats, stays as AddPeer
  // stored it.
  nat_->UpdatePeerFromCluster(server_id, cluster_address, endpoint);
  LogDebug("Updated peer {} endpoint for P2P mesh: {}", server_id, endpoint);
}

void MeshManager::StartHolePunching(Duration interval) {
  nat_->StartHolePunchingTicker(interval);
  LogInfo("Started NAT hole punching with interval {}", DurationString(interval));
}

void MeshManager::StopHolePunching() {
  // Lets Shutdown and the destructor both call this, with nothing stopped or logged when no ticker
  // runs.
  if (!nat_->TickerRunning()) return;
  nat_->StopHolePunchingTicker();
  LogInfo("Stopped NAT hole punching");
}

Status MeshManager::Shutdown() {
  StopHolePunching();
  {
    std::lock_guard guard(detect_mu_);
    // The stop request must precede WaitForDetection, which empties detect_ and then blocks until
    // the thread ends. Configuration and peers stay in memory.
    if (detect_.joinable()) detect_.request_stop();
  }
  WaitForDetection();
  LogInfo("WireGuard shutdown complete");
  return Ok();
}

std::string MeshManager::GetPublicEndpoint() const { return nat_->GetPublicEndpoint(); }

// A peer that nat_ has no state for is reported as Unknown. It takes no lock on mu_, which lets
// GetStats call it while holding one; a thread must not lock a shared_mutex twice.
std::string MeshManager::GetPeerStatus(const std::string& serverId) const {
  auto state = nat_->GetConnectivityStatus(serverId);
  return PeerConnectivityText(state ? *state : PeerConnectivity::Unknown);
}

// Describes this node in the form of a peer, with its IPv4 interface address as allowedIP.
// serverId and endpoint are left unset for the caller.
std::optional<WireGuardPeer> MeshManager::GetPeerConfig() const {
  std::shared_lock lock(mu_);
  if (!config_) return std::nullopt;
  WireGuardPeer p;
  p.publicKey = config_->publicKey;
  p.allowedIP = config_->interfaceIP;
  p.updatedAt = config_->updatedAt;
  return p;
}

std::string MeshManager::GetInterfaceIP() const {
  std::shared_lock lock(mu_);
  return config_ ? config_->interfaceIP : std::string();
}

std::string MeshManager::GetPublicKey() const {
  std::shared_lock lock(mu_);
  return config_ ? config_->publicKey : std::string();
}

std::optional<IpNet> MeshManager::InterfaceNet4() const {
  std::shared_lock lock(mu_);
  // Set by GenerateInterfaceIPs only, so it is empty when Initialize adopted a stored
  // configuration.
  return interface_net4_;
}

std::optional<IpNet> MeshManager::InterfaceNet6() const {
  std::shared_lock lock(mu_);
  return interface_net6_;
}

nlohmann::json MeshManager::GetStats() const {
  // Held for the whole snapshot, so peers and configuration belong together. nat_ is queried under
  // it and must therefore not call back into methods that lock mu_.
  std::shared_lock lock(mu_);
  if (!config_ || !config_->enabled) return {{"enabled", false}};
  nlohmann::json peers = nlohmann::json::array();
  for (const auto& [id, p] : peers_) {
    peers.push_back({{"node_id", p.serverId},
                     {"allowed_ip", p.allowedIP},
                     {"endpoint", p.endpoint},
                     {"public_key", p.publicKey},
                     {"status", GetPeerStatus(p.serverId)},
                     {"last_updated", p.updatedAt.ToRfc3339Nano()}});
  }
  // peer_count reads the member peers_, not the local array moved from just above it.
  return {
      {"enabled", true},
      {"listen_port", config_->listenPort},
      {"interface_ipv4", config_->interfaceIP},
      {"interface_ipv6", config_->interfaceIP6},
      {"ipv4_subnet", config_->ipv4Subnet},
      {"ipv6_subnet", config_->ipv6Subnet},
      {"public_endpoint", nat_->GetPublicEndpoint()},
      {"nat_type", NatTypeText(nat_->GetNATType())},
      {"peers", std::move(peers)},
      {"peer_count", peers_.size()},
  };
}

}  // namespace tolvu::mesh
