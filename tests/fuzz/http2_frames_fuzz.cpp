// HTTP/2 frames through the server's session: every input follows the client
// preface on a fresh plain connection of one in-process server that takes
// HTTP/2 by prior knowledge, so the fuzzer works on frames, not on the preface.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/http_fuzz_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvu::fuzz::RunOneInput(tolvu::fuzz::FuzzServerSocket(true), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", data, size);
  return 0;
}
