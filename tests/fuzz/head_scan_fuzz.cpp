// The quick head scanner on random input: a head it accepts is one the full
// parser accepts too, with the same request (or status) line, fields and
// body framing. The first byte picks request or response and the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/http/head_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool request = (data[0] & 1) == 0;
  const size_t limit = (data[0] & 2) ? 16 + (data[0] >> 2) : size_t{1} << 20;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  tolvu::http::ScannedHead head;
  bool scanned = request ? tolvu::http::ScanRequestHead(in, limit, head)
                         : tolvu::http::ScanResponseHead(in, limit, head) == tolvu::http::HeadScan::kAccepted;
  if (!scanned) return 0;
  auto full = tolvu::test::FullParse(in, limit, request);
  if (!full.ok || !(tolvu::test::FromScan(head, request) == full)) std::abort();
  return 0;
}
