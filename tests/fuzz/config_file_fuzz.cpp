// The configuration file reader: any text decodes or fails cleanly, and what
// decoded writes back to a file that decodes again to the same file form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tolvu::Config config;
  if (!config.Deserialize(text)) return 0;
  auto written = config.Serialize();
  if (!written) return 0;
  tolvu::Config again;
  if (!again.Deserialize(*written)) __builtin_trap();
  auto rewritten = again.Serialize();
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
