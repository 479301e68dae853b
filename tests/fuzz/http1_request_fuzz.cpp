// The HTTP/1.1 request parser, driven as a client drives it: every input is
// written to a fresh connection of one in-process server on a unix socket.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvu::fuzz::RunOneInput(tolvu::fuzz::FuzzServerSocket(false), "", data, size);
  return 0;
}
