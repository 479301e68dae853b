// The gossip wire codec: any datagram decodes or fails cleanly, and what
// decodes survives a round trip through the encoder unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cluster/gossip_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace wire = tolvu::cluster::wire;
  auto m = wire::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = wire::Decode(wire::Encode(*m));
  if (!again || !(*again == *m)) __builtin_trap();
  return 0;
}
