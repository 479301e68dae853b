// The answer-head scanners on random input: any head the client's scanner
// accepts, Beast reads the same way; any the response scanner accepts, the
// full parser reads the same way; and a cut of the input either declines is
// declined whole by it too, so declining early never turns away a head it
// would have taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/http/answer_head_agree.hpp"
#include "tests/http/head_reference.hpp"

namespace {

using namespace tolvu::http;

HeadScan ScanResponse(std::string_view in) {
  ScannedHead head;
  return ScanResponseHead(in, kMaxScannedHead, head);
}

AnswerScan ScanAnswer(std::string_view in) {
  Header fields;
  ScannedAnswer a;
  return ScanAnswerHead(in, fields, a);
}

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string why = answer_head_check::Disagreement(in);
  if (!why.empty()) {
    std::fprintf(stderr, "scanner and Beast disagree: %s\n", why.c_str());
    std::abort();
  }
  ScannedHead head;
  if (ScanResponseHead(in, kMaxScannedHead, head) == HeadScan::kAccepted) {
    auto full = tolvu::test::FullParse(in, kMaxScannedHead, false);
    if (!full.ok || !(tolvu::test::FromScan(head, false) == full)) Fail("response scanner and full parser disagree");
  }
  const bool scanner_declines = ScanResponse(in) == HeadScan::kDeclined;
  const bool client_declines = ScanAnswer(in) == AnswerScan::kDeclined;
  // Every cut of a short input, some of a long one.
  const size_t step = std::max<size_t>(1, size / 64);
  for (size_t n = 0; n < size; n += step) {
    std::string_view cut = in.substr(0, n);
    if (!scanner_declines && ScanResponse(cut) == HeadScan::kDeclined) Fail("response scanner declined a cut only");
    if (!client_declines && ScanAnswer(cut) == AnswerScan::kDeclined) Fail("client scanner declined a cut only");
  }
  return 0;
}
