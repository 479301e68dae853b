#pragma once
// Which answer heads of an HTTP/1.1 origin the client reads without the
// general parser: those the response scanner takes that are also plain
// HTTP/1.1 final answers, framed by one Content-Length (or bodiless 204 and
// 304), with at most one Connection field of "close" or "keep-alive". The
// fields go straight into the map. Anything else is declined untouched, for
// the general parser to take from the same bytes, so every odd or hostile
// head keeps the general parser's answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/transport.hpp"

namespace tolvu::http {

// Fields a scanned head is known to be without, noted as its fields go
// into the map, so a step that asks for one of them needs no lookup.
enum AnswerLacks : uint8_t {
  kLacksCacheControl = 1,
  kLacksContentEncoding = 2,
  kLacksAltSvc = 4,
};

struct ScannedAnswer {
  int status = 0;
  int64_t content_length = -1;  // -1: no body (204, 304)
  bool keep_alive = true;
  size_t head_size = 0;  // bytes up to and including the blank line
  uint8_t lacks = 0;     // AnswerLacks bits
};

enum class AnswerScan {
  kAccepted,  // `answer` and the fields are filled; the head is `answer.head_size` bytes
  kNeedMore,  // no blank line yet, and nothing so far rules the head out
  kDeclined,  // not a head this scanner takes: the fields are left empty
};

// Heads longer than this are left to the general parser.
inline constexpr size_t kMaxScannedHead = 16384;

// `fields` must be empty; on kAccepted it holds the head's fields, sealed.
AnswerScan ScanAnswerHead(std::string_view bytes, Header& fields, ScannedAnswer& answer);

}  // namespace tolvu::http
