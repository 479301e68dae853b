// The replication messages: every decoder takes any bytes or fails cleanly,
// what decodes encodes to bytes that decode and encode to the same bytes again,
// and the replicator handles the input as a message from a live member (applying,
// answering, relaying) without crashing. Sends go nowhere; the store is in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cluster/replicator.hpp"
#include "foundation/log.hpp"
#include "tests/cluster/cluster_test_util.hpp"

namespace {

using namespace tolvu;
using namespace tolvu::cluster;

struct NowhereTransport : ClusterTransport {
  std::vector<Member> members = {{"node-a", "10.0.0.1", 7946, "", 1, MemberState::Alive},
                                 {"node-b", "10.0.0.2", 7946, "", 1, MemberState::Alive},
                                 {"node-c", "10.0.0.3", 7946, "", 1, MemberState::Suspect}};
  std::vector<Member> Members() override { return members; }
  std::vector<Status> SendMany(std::span<const Member> to, std::string_view) override {
    return std::vector<Status>(to.size(), Ok());
  }
};

// Encoding what decoded gives bytes that are a fixed point of decode+encode.
template <typename Decode>
void CheckRoundTrip(std::string_view bytes, Decode decode) {
  auto m = decode(bytes);
  if (!m) return;
  auto once = EncodeMessage(*m);
  if (!once) return;  // a value the encoder refuses (it says so) is not a fault
  auto back = decode(*once);
  if (!back) __builtin_trap();
  auto twice = EncodeMessage(*back);
  if (!twice || *twice != *once) __builtin_trap();
}

struct Harness {
  testing::FakeStore store;
  std::shared_ptr<NowhereTransport> transport = std::make_shared<NowhereTransport>();
  std::unique_ptr<Replicator> replicator;
  int inputs = 0;

  void Fresh() {
    if (replicator) replicator->Stop();
    replicator.reset();
    {
      std::lock_guard l(store.mu);
      store.records.clear();
      store.batches.clear();
      ReplicaRecord r;
      r.value = "v";
      r.created_at = r.updated_at = Time::FromUnixNano(1700000000000000000);
      r.server_id = "node-b";
      store.records["/a"] = r;
      r.deleted_at = r.updated_at;
      store.records["/gone"] = r;
    }
    ReplicationOptions o;
    o.server_id = "node-a";
    o.sender_threads = 1;
    o.repair_interval = Duration::zero();
    o.batch_interval = std::chrono::milliseconds(5);
    replicator = std::make_unique<Replicator>(
        o, &store, [] { return std::string(); }, [](const std::vector<std::string>&) {});
    replicator->Attach(transport);
  }
};

Harness& TheHarness() {
  static Harness* h = [] {
    ParseLevel("fatal");  // every refused input logs; the log is not under test
    auto* made = new Harness();
    made->Fresh();
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(bytes, DecodeDbPush);
  CheckRoundTrip(bytes, DecodeDbPull);
  CheckRoundTrip(bytes, DecodePeersPull);
  CheckRoundTrip(bytes, DecodePeersPush);
  CheckRoundTrip(bytes, DecodeDbSync);

  auto& h = TheHarness();
  // A fresh replicator now and then, so what earlier inputs stored does not pile up.
  if (++h.inputs % 2000 == 0) h.Fresh();
  h.replicator->NotifyMsg(bytes, &h.transport->members[1], "node-b");
  return 0;
}
