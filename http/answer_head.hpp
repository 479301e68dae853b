#pragma once
// A strict scanner for the common answer head of an HTTP/1.1 origin: it
// takes only a plain, unambiguous head whose body is framed by one
// Content-Length (or that has no body), and fills the field map directly.
// Anything it does not fully accept is declined untouched, for the general
// parser to take from the same bytes, so every odd or hostile head keeps
// the general parser's answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/transport.hpp"

namespace tolvu::http {

struct ScannedAnswer {
  int status = 0;
  int64_t content_length = -1;  // -1: no body (204, 304)
  bool keep_alive = true;
  size_t head_size = 0;  // bytes up to and including the blank line
};

enum class AnswerScan {
  kAccepted,  // `answer` and the fields are filled; the head is `answer.head_size` bytes
  kNeedMore,  // no blank line yet, and nothing so far is declined
  kDeclined,  // not a head this scanner takes: the fields are left empty
};

// Heads longer than this are left to the general parser.
inline constexpr size_t kMaxScannedHead = 16384;

// `fields` must be empty; on kAccepted it holds the head's fields, sealed.
AnswerScan ScanAnswerHead(std::string_view bytes, Header& fields, ScannedAnswer& answer);

}  // namespace tolvu::http
