// The strict answer-head scanner against Beast's parser: any input the
// scanner accepts must be read by Beast the same way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/http/answer_head_agree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why = tolvu::http::answer_head_check::Disagreement(in);
  if (!why.empty()) {
    std::fprintf(stderr, "scanner and Beast disagree: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
