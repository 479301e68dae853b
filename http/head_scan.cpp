#include "http/head_scan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/byte_words.hpp"

namespace tolvu::http {
namespace {

enum : uint8_t { kToken = 1, kVisible = 2 };

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x21; c < 0x7f; ++c) t[c] |= kVisible;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kToken;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kToken;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] |= kToken;
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = MakeClasses();

bool IsToken(char c) { return kClasses[static_cast<unsigned char>(c)] & kToken; }
bool IsVisible(char c) { return kClasses[static_cast<unsigned char>(c)] & kVisible; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `s` against a lower-case name of the same length, ignoring ASCII case.
bool NameIs(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// Words of eight that hold only what may stand in a target (visible bytes).
bool PlainTargetWord(uint64_t w) { return !(WordHasByteBelow(w, 0x21) | WordHasHighByte(w) | WordHasByte(w, 0x7f)); }

// The bytes of a word that may not stand in a field value unless a tab:
// the lowest flagged byte is the first such byte (the tests flag a
// neighbour only above a true match).
uint64_t ValueStops(uint64_t w) { return WordHasByteBelow(w, 0x20) | WordHasHighByte(w) | WordHasByte(w, 0x7f); }

const char* SkipValue(const char* p, const char* end) {
  // Sixteen, then a word at a time up to the byte that stops it, a tab
  // passed over in its stride rather than byte by byte to the line's end.
  while (end - p >= 16) {
    Bytes16 v = Load16(p);
    size_t stop = FirstMarked((v < 0x20) | (v >= 0x7f));
    if (stop == 16) {
      p += 16;
      continue;
    }
    p += stop;
    if (*p != '\t') return p;
    ++p;
  }
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t stops = ValueStops(w);
    if (stops == 0) {
      p += 8;
      continue;
    }
    p += std::countr_zero(stops) / 8;
    if (*p != '\t') return p;
    ++p;
  }
  while (p < end && (IsVisible(*p) || IsBlank(*p))) ++p;
  return p;
}

// Past the letters, digits and dashes that most names are made of, a word
// at a time; the caller goes on byte by byte over any other token byte.
const char* SkipNameWords(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t plain = WordBytesIn(w | 0x20 * kByteOnes, 'a', 'z') | WordBytesIn(w, '0', '9') | WordBytesIn(w, '-', '-');
    if (plain != kByteHighs) return p + std::countr_zero(~plain & kByteHighs) / 8;
    p += 8;
  }
  return p;
}

const char* SkipVisible(const char* p, const char* end) {
  auto* bytes = reinterpret_cast<const unsigned char*>(p);
  p += SkipPlainWords(bytes, 0, static_cast<size_t>(end - p), PlainTargetWord);
  while (p < end && IsVisible(*p)) ++p;
  return p;
}

// A list of tokens with commas between them and nothing else (no empty
// members, no quoted strings).
bool ScanConnection(std::string_view v, ScannedHead& out) {
  if (IsKeepAlive(v)) {
    out.connection_keep_alive = true;
    return true;
  }
  size_t i = 0;
  const size_t n = v.size();
  for (;;) {
    size_t start = i;
    while (i < n && IsToken(v[i])) ++i;
    if (i == start) return false;
    std::string_view token = v.substr(start, i - start);
    if (NameIs(token, "close"))
      out.connection_close = true;
    else if (NameIs(token, "keep-alive"))
      out.connection_keep_alive = true;
    while (i < n && IsBlank(v[i])) ++i;
    if (i == n) return true;
    if (v[i] != ',') return false;
    ++i;
    while (i < n && IsBlank(v[i])) ++i;
  }
}

// Plain digits, few enough that no value overflows (or reads as negative
// in a signed length).
constexpr size_t kMaxLengthDigits = 18;

bool ScanLength(std::string_view v, ScannedHead& out) {
  if (v.empty() || v.size() > kMaxLengthDigits) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  out.content_length = n;
  return true;
}

constexpr NameKey kExpect = KeyOfName("Expect");
constexpr NameKey kConnection = KeyOfName("Connection");
constexpr NameKey kContentLength = KeyOfName("Content-Length");
constexpr NameKey kProxyConnection = KeyOfName("Proxy-Connection");
constexpr NameKey kTransferEncoding = KeyOfName("Transfer-Encoding");  // 17 bytes: the key holds 16

// What one field means for framing; false when it makes the head one to
// leave to the full parser.
bool NoteField(const HeadField& f, ScannedHead& out) {
  switch (f.name.size()) {
    case 6:
      if (NamedAs(f, kExpect)) out.expect = true;
      return true;
    case 10:
      return !NamedAs(f, kConnection) || ScanConnection(f.value, out);
    case 14:
      if (!NamedAs(f, kContentLength)) return true;
      return !out.content_length && !out.chunked && ScanLength(f.value, out);
    case 16:
      return !NamedAs(f, kProxyConnection) || ScanConnection(f.value, out);
    case 17:
      if (f.key_hi != kTransferEncoding.hi || f.key_lo != kTransferEncoding.lo || (f.name[16] | 0x20) != 'g')
        return true;
      if (out.chunked || out.content_length || f.value != "chunked") return false;
      out.chunked = true;
      return true;
    default:
      return true;
  }
}

static_assert(std::endian::native == std::endian::little, "name words are read little-endian");

// Eight name bytes (a little-endian word, zeros past the name) in canonical
// spelling. `word_start` holds the high bit of the byte that starts a word
// and carries to the next word; the high bits of the bytes that change
// collect in `changed`.
uint64_t CanonicalWord(uint64_t w, uint64_t& word_start, uint64_t& changed) {
  uint64_t dashes = WordBytesIn(w, '-', '-');
  uint64_t starts = (dashes << 8) | word_start;
  word_start = (dashes >> 56) & 0x80;
  uint64_t fix = (WordBytesIn(w, 'a', 'z') & starts) | (WordBytesIn(w, 'A', 'Z') & ~starts);
  changed |= fix;
  return w ^ (fix >> 2);  // 0x20 flips the letter's case
}

// The key and canonical flag of the token name of `n` bytes at `name`;
// `end` bounds what may be read.
void KeyName(const char* name, size_t n, const char* end, HeadField& f) {
  uint64_t w[2] = {0, 0};
  if (end - name < 16) {
    std::memcpy(w, name, std::min<size_t>(n, 16));
  } else if (n <= 8) {
    std::memcpy(w, name, 8);
    w[0] &= ~uint64_t{0} >> (64 - 8 * n);
  } else {
    std::memcpy(w, name, 16);
    if (n < 16) w[1] &= ~uint64_t{0} >> (128 - 8 * n);
  }
  uint64_t word_start = 0x80, changed = 0;
  f.key_hi = std::byteswap(CanonicalWord(w[0], word_start, changed));
  f.key_lo = n > 8 ? std::byteswap(CanonicalWord(w[1], word_start, changed)) : 0;
  bool canonical = changed == 0;
  // Past the key, byte by byte (long names are rare).
  for (size_t i = 16; canonical && i < n; ++i) {
    char c = name[i];
    canonical = name[i - 1] == '-' ? !(c >= 'a' && c <= 'z') : !(c >= 'A' && c <= 'Z');
  }
  f.canonical = canonical;
}

// The usual name, made of letters, digits and dashes and shorter than
// sixteen bytes, its colon among the sixteen at `p` (all readable): its
// size, with its key and spelling made from the same sixteen bytes; 0 for
// any other name, which the general path then reads.
size_t ShortPlainName(const char* p, HeadField& f) {
  const Bytes16 v = Load16(p);
  const Marks16 alpha = static_cast<Bytes16>((v | 0x20) - 'a') < 26;
  const Marks16 dash = v == '-';
  const Marks16 plain = alpha | (static_cast<Bytes16>(v - '0') < 10) | dash;
  const size_t n = FirstMarked(~plain);
  if (n == 0 || n == 16 || p[n] != ':') return 0;
  constexpr Bytes16 kPlaces = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const Marks16 in_name = kPlaces < static_cast<unsigned char>(n);
  // A word starts at the first byte and after each dash.
  uint64_t after_dash[2];
  std::memcpy(after_dash, &dash, 16);
  after_dash[1] = (after_dash[1] << 8) | (after_dash[0] >> 56);
  after_dash[0] = (after_dash[0] << 8) | 0xff;
  Marks16 starts;
  std::memcpy(&starts, after_dash, 16);
  // Lower case where a word starts, upper case elsewhere: the letters to flip.
  const Marks16 small = (v & 0x20) != 0;
  const Marks16 fix = alpha & in_name & ~(starts ^ small);
  const Bytes16 key = (v & reinterpret_cast<const Bytes16&>(in_name)) ^ (reinterpret_cast<const Bytes16&>(fix) & 0x20);
  uint64_t words[2];
  std::memcpy(words, &key, 16);
  f.key_hi = std::byteswap(words[0]);
  f.key_lo = std::byteswap(words[1]);
  uint64_t fixed[2];
  std::memcpy(fixed, &fix, 16);
  f.canonical = (fixed[0] | fixed[1]) == 0;
  return n;
}

// The fields from `p` through the blank line. `short_of` is what running out
// of bytes means: the rest may come (kNeedMore) or the size limit is reached
// (kDeclined). Every other verdict looks only at bytes already there, so a
// head cut short is declined exactly when no rest could make it accepted.
void ClearFields(ScannedHead& out) {
  out.field_count = 0;
  out.content_length.reset();
  out.chunked = false;
  out.connection_close = false;
  out.connection_keep_alive = false;
  out.expect = false;
}

HeadScan ScanFields(const char* begin, const char* p, const char* end, HeadScan short_of, ScannedHead& out) {
  ClearFields(out);
  for (;;) {
    if (p == end) return short_of;
    if (p[0] == '\r') {
      if (end - p < 2) return short_of;
      if (p[1] != '\n') return HeadScan::kDeclined;
      out.size = static_cast<size_t>(p + 2 - begin);
      return HeadScan::kAccepted;
    }
    const char* name = p;
    size_t short_name = 0;
    if (end - p >= 16 && out.field_count < ScannedHead::kMaxFields)
      short_name = ShortPlainName(p, out.fields[out.field_count]);
    if (short_name != 0) {
      p += short_name;
      out.fields[out.field_count].name = std::string_view(name, short_name);
    } else {
      p = SkipNameWords(p, end);
      while (p < end && IsToken(*p)) ++p;
      if (p == end) return short_of;
      if (p == name || *p != ':') return HeadScan::kDeclined;
      if (out.field_count == ScannedHead::kMaxFields) return HeadScan::kDeclined;
      HeadField& f = out.fields[out.field_count];
      f.name = std::string_view(name, static_cast<size_t>(p - name));
      KeyName(name, f.name.size(), end, f);
    }
    // Filled in place; counted once the line is whole.
    HeadField& f = out.fields[out.field_count];
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    const char* value = p;
    p = SkipValue(p, end);
    // CR LF, and the next line's first byte to tell a folded line.
    if (end - p < 3) {
      if (p < end && p[0] != '\r') return HeadScan::kDeclined;
      if (end - p == 2 && p[1] != '\n') return HeadScan::kDeclined;
      return short_of;
    }
    if (p[0] != '\r' || p[1] != '\n' || IsBlank(p[2])) return HeadScan::kDeclined;
    const char* value_end = p;
    while (value_end > value && IsBlank(value_end[-1])) --value_end;
    f.value = std::string_view(value, static_cast<size_t>(value_end - value));
    p += 2;
    if (!NoteField(f, out)) return HeadScan::kDeclined;
    ++out.field_count;
  }
}

// "HTTP/1.0" or "HTTP/1.1" at `p`.
bool ScanVersion(const char* p, ScannedHead& out) {
  if (std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1')) return false;
  out.version = p[7] == '1' ? 11 : 10;
  return true;
}

// An origin-form target ("/..."), or an absolute one ("scheme://...").
bool PlainTarget(std::string_view t) {
  if (t[0] == '/') return true;
  if (!((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return false;
  size_t i = 1;
  while (i < t.size()) {
    char c = t[i];
    bool scheme_char =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!scheme_char) break;
    ++i;
  }
  return t.substr(i, 3) == "://";
}

// The byte at `i` of a token name in its canonical spelling.
char CanonicalAt(std::string_view name, size_t i) {
  char c = name[i];
  bool upper = i == 0 || name[i - 1] == '-';
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Whether a's canonical name sorts before b's, as the map's names compare.
bool CanonicalBefore(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(CanonicalAt(a, i));
    auto cb = static_cast<unsigned char>(CanonicalAt(b, i));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

}  // namespace

namespace {

bool FieldBefore(const HeadField& a, const HeadField& b) {
  if (a.key_hi != b.key_hi) return a.key_hi < b.key_hi;
  if (a.key_lo != b.key_lo) return a.key_lo < b.key_lo;
  // Equal keys: the same name, unless one goes on past its key.
  return (a.name.size() > 16 || b.name.size() > 16) && CanonicalBefore(a.name, b.name);
}

}  // namespace

void OrderFieldsForMap(ScannedHead& head) {
  const auto& f = head.fields;
  auto& order = head.order;
  const size_t n = head.field_count;
  // Names within their keys sort by the keys alone: the same keys in the
  // same places give the same order.
  bool same = n == head.ordered_count;
  for (size_t i = 0; same && i < n; ++i)
    same = f[i].key_hi == head.ordered_hi[i] && f[i].key_lo == head.ordered_lo[i] && f[i].name.size() <= 16;
  if (same) return;
  head.ordered_count = n;
  for (size_t i = 0; i < n; ++i) {
    if (f[i].name.size() > 16) head.ordered_count = SIZE_MAX;
    head.ordered_hi[i] = f[i].key_hi;
    head.ordered_lo[i] = f[i].key_lo;
  }
  // Stable: a field moves only past those whose name sorts after its own.
  // The places move, not the fields.
  for (size_t i = 0; i < head.field_count; ++i) {
    const HeadField& moving = f[i];
    size_t j = i;
    for (; j > 0 && FieldBefore(moving, f[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = static_cast<uint8_t>(i);
  }
}

bool ScanRequestHead(std::string_view in, size_t max_bytes, ScannedHead& out) {
  const char* begin = in.data();
  const char* end = begin + std::min(in.size(), max_bytes);
  const char* p = begin;
  while (p < end && IsToken(*p)) ++p;
  if (p == begin || p == end || *p != ' ') return false;
  out.method = std::string_view(begin, static_cast<size_t>(p - begin));
  const char* target = ++p;
  p = SkipVisible(p, end);
  if (p == target || p == end || *p != ' ') return false;
  out.target = std::string_view(target, static_cast<size_t>(p - target));
  if (!PlainTarget(out.target)) return false;
  ++p;
  if (end - p < 10 || !ScanVersion(p, out) || p[8] != '\r' || p[9] != '\n') return false;
  return ScanFields(begin, p + 10, end, HeadScan::kDeclined, out) == HeadScan::kAccepted;
}

HeadScan ScanResponseHead(std::string_view in, size_t max_bytes, ScannedHead& out) {
  const char* begin = in.data();
  const char* end = begin + std::min(in.size(), max_bytes);
  const HeadScan short_of = in.size() >= max_bytes ? HeadScan::kDeclined : HeadScan::kNeedMore;
  // A head cut short says only what it holds.
  ClearFields(out);
  out.status = 0;
  // "HTTP/1.x NNN " then the reason; what is there of it checked byte by byte.
  static constexpr std::string_view kShape = "HTTP/1.# ### ";
  const size_t have = std::min(static_cast<size_t>(end - begin), kShape.size());
  for (size_t i = 0; i < have; ++i) {
    char c = begin[i];
    bool fits = kShape[i] != '#' ? c == kShape[i] : i == 7 ? c == '0' || c == '1' : c >= '0' && c <= '9';
    if (!fits) return HeadScan::kDeclined;
  }
  if (have < kShape.size()) return short_of;
  out.version = begin[7] == '1' ? 11 : 10;
  int status = (begin[9] - '0') * 100 + (begin[10] - '0') * 10 + (begin[11] - '0');
  const char* reason = begin + kShape.size();
  const char* p = SkipValue(reason, end);
  if (p == end) return short_of;
  if (p[0] != '\r') return HeadScan::kDeclined;
  if (end - p < 2) return short_of;
  if (p[1] != '\n') return HeadScan::kDeclined;
  out.status = status;
  out.reason = std::string_view(reason, static_cast<size_t>(p - reason));
  return ScanFields(begin, p + 2, end, short_of, out);
}

}  // namespace tolvu::http
