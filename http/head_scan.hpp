#pragma once
// A quick scanner for the plain HTTP/1.x message head most clients send.
// It accepts only a head with nothing odd in it and declines everything
// else, leaving that head to the full parser, whose answer (400, 431,
// closing) then holds. So a head it accepts must be one the full parser
// would accept with the same fields and the same body framing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvu::http {

struct HeadField {
  std::string_view name;
  std::string_view value;  // without the blanks around it
  // The name's first sixteen bytes in canonical spelling, big-endian, zeros
  // past its end: names compare as these keys do, unless both keys are equal
  // and a name is longer than sixteen bytes.
  uint64_t key_hi = 0;
  uint64_t key_lo = 0;
  bool canonical = false;  // the name is written in canonical spelling
};

// A name's key as a scanned field holds it, made from its canonical
// spelling, for telling the few names that matter apart by their keys.
struct NameKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  size_t size = 0;
};

constexpr NameKey KeyOfName(std::string_view canonical) {
  NameKey k;
  k.size = canonical.size();
  for (size_t i = 0; i < canonical.size() && i < 16; ++i) {
    uint64_t b = static_cast<unsigned char>(canonical[i]);
    if (i < 8)
      k.hi |= b << (56 - 8 * i);
    else
      k.lo |= b << (56 - 8 * (i - 8));
  }
  return k;
}

// Whether `f` is named `k`'s name, in any spelling; only for names of at
// most sixteen bytes, which the key holds whole.
inline bool NamedAs(const HeadField& f, const NameKey& k) {
  return f.name.size() == k.size && f.key_hi == k.hi && f.key_lo == k.lo;
}

// Eight bytes of a literal as a little-endian word, and the case bits of
// its letters.
constexpr uint64_t LiteralWord(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
  return w;
}
constexpr uint64_t LetterCaseBits(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') w |= uint64_t{0x20} << (8 * i);
  return w;
}

// "keep-alive" in any case, the Connection value most heads have, as two
// words that overlap: a letter's case bit set matches only its own two
// spellings.
inline bool IsKeepAlive(std::string_view v) {
  if (v.size() != 10) return false;
  constexpr std::string_view kHead = "keep-ali", kTail = "ep-alive";
  uint64_t head, tail;
  std::memcpy(&head, v.data(), 8);
  std::memcpy(&tail, v.data() + 2, 8);
  return ((head | LetterCaseBits(kHead)) ^ LiteralWord(kHead)) == 0 &&
         ((tail | LetterCaseBits(kTail)) ^ LiteralWord(kTail)) == 0;
}

struct ScannedHead {
  // More fields than this are left to the full parser.
  static constexpr size_t kMaxFields = 64;
  static_assert(kMaxFields <= 256, "a field's place fits a byte");

  std::string_view method;  // requests
  std::string_view target;
  int status = 0;  // responses
  std::string_view reason;
  int version = 11;  // 10 or 11
  size_t size = 0;   // bytes of the head, through its blank line
  size_t field_count = 0;
  std::array<HeadField, kMaxFields> fields;
  // OrderFieldsForMap's answer: the fields' places in the map's order.
  std::array<uint8_t, kMaxFields> order;
  // The names `order` was last made for, by their keys (none when a name
  // went past its key): a peer sends the same names head after head, and a
  // head kept for the next one finds its order already made.
  size_t ordered_count = SIZE_MAX;
  std::array<uint64_t, kMaxFields> ordered_hi;
  std::array<uint64_t, kMaxFields> ordered_lo;
  std::optional<uint64_t> content_length;
  bool chunked = false;  // Transfer-Encoding: chunked
  bool connection_close = false;
  bool connection_keep_alive = false;
  bool expect = false;  // an Expect field is present

  // Whether the connection may carry another message after this one (the
  // framing of the body aside).
  bool KeepAlive() const { return version >= 11 ? !connection_close : connection_keep_alive; }
};

// Whether `in` starts with a whole request head the scanner accepts, its
// size at most `max_bytes`: a token method, an origin-form or absolute
// target of visible bytes, "HTTP/1.1" or "HTTP/1.0", fields with token names
// and values of visible bytes, spaces and tabs, lines ending in CRLF, no
// folded lines, at most one Content-Length of plain digits, no
// Transfer-Encoding but exactly "chunked", and not both. False (with `out`
// in no defined state) for anything else, an incomplete head included.
bool ScanRequestHead(std::string_view in, size_t max_bytes, ScannedHead& out);

// The fields' order in the field map (by canonical name; repeated names
// stay in arrival order, next to each other) into `order`, so they go into
// the map with Header::AddInOrder and need no Seal.
void OrderFieldsForMap(ScannedHead& head);

enum class HeadScan {
  kAccepted,  // a whole head, `size` bytes
  kNeedMore,  // a head cut short that may still be accepted once the rest comes
  kDeclined,  // bytes the scanner does not take, however the head goes on
};

// The same for a response head: "HTTP/1.x", three digits, a reason of
// visible bytes, spaces and tabs. What a status means for the body's
// framing (1xx, 204, 304, a body to the end) is the caller's to apply.
// A head cut short is kNeedMore while every byte so far could still belong
// to one the scanner takes (and `in` is shorter than `max_bytes`); `out`
// then holds the status and version once the status line is whole, and the
// fields whole so far. kDeclined as soon as a byte rules the head out (a
// bare LF, a byte that fits nowhere), so a caller waiting for more can give
// the bytes to the full parser at once.
HeadScan ScanResponseHead(std::string_view in, size_t max_bytes, ScannedHead& out);

}  // namespace tolvu::http
