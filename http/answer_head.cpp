#include "http/answer_head.hpp"

#include <algorithm>
#include <cstring>

namespace tolvu::http {

namespace {

struct ByteClasses {
  bool token[256] = {};  // field-name bytes
  bool text[256] = {};   // field-value and reason bytes: visible ASCII, space, tab
  constexpr ByteClasses() {
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) token[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) token[c] = true;
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) token[c] = true;
    for (int c = 0x21; c <= 0x7e; ++c) text[c] = true;
    text[static_cast<unsigned char>(' ')] = true;
    text[static_cast<unsigned char>('\t')] = true;
  }
};
constexpr ByteClasses kBytes;

bool SameLetters(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A field line's name and value where they lie in the head.
struct RawField {
  const char* name;
  const char* value;
  uint32_t name_size;
  uint32_t value_size;
};

// Heads with more fields than this are left to the general parser.
constexpr size_t kMaxScannedFields = 64;

char CanonicalAt(const char* name, size_t i) {
  char c = name[i];
  bool upper = i == 0 || name[i - 1] == '-';
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Whether a's canonical name sorts before b's, as the field map orders them.
bool CanonicalBefore(const RawField& a, const RawField& b) {
  size_t n = std::min(a.name_size, b.name_size);
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(CanonicalAt(a.name, i));
    auto cb = static_cast<unsigned char>(CanonicalAt(b.name, i));
    if (ca != cb) return ca < cb;
  }
  return a.name_size < b.name_size;
}

}  // namespace

AnswerScan ScanAnswerHead(std::string_view bytes, Header& fields, ScannedAnswer& answer) {
  const char* const begin = bytes.data();
  const char* const end = begin + std::min(bytes.size(), kMaxScannedHead);
  // Running out of bytes: a head cut by the window is too long for us; one cut
  // by the buffer may go on.
  const AnswerScan out_of_bytes = bytes.size() >= kMaxScannedHead ? AnswerScan::kDeclined : AnswerScan::kNeedMore;
  const char* p = begin;

  // Status line: "HTTP/1.1" SP 3DIGIT SP reason CRLF, a final answer.
  static constexpr std::string_view kVersion = "HTTP/1.1 ";
  size_t have = std::min<size_t>(static_cast<size_t>(end - p), kVersion.size());
  if (std::string_view(p, have) != kVersion.substr(0, have)) return AnswerScan::kDeclined;
  if (end - p < 13) return out_of_bytes;
  if (!IsDigit(p[9]) || !IsDigit(p[10]) || !IsDigit(p[11]) || p[12] != ' ') return AnswerScan::kDeclined;
  int status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
  if (status < 200 || status > 599) return AnswerScan::kDeclined;
  p += 13;
  while (p < end && kBytes.text[static_cast<unsigned char>(*p)]) ++p;
  if (p + 2 > end) return p < end && *p != '\r' ? AnswerScan::kDeclined : out_of_bytes;
  if (p[0] != '\r' || p[1] != '\n') return AnswerScan::kDeclined;
  p += 2;

  // Field lines up to the blank line, checked and noted where they lie.
  RawField raw[kMaxScannedFields];
  size_t count = 0;
  int64_t length = -1;
  bool keep_alive = true;
  bool seen_connection = false;
  while (true) {
    if (p == end) return out_of_bytes;
    if (*p == '\r') {
      if (p + 1 == end) return out_of_bytes;
      if (p[1] != '\n') return AnswerScan::kDeclined;
      p += 2;
      break;
    }
    const char* name = p;
    while (p < end && kBytes.token[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) return out_of_bytes;
    if (p == name || *p != ':') return AnswerScan::kDeclined;
    std::string_view field_name(name, static_cast<size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* value = p;
    while (p < end && kBytes.text[static_cast<unsigned char>(*p)]) ++p;
    if (p + 2 > end) return p < end && *p != '\r' ? AnswerScan::kDeclined : out_of_bytes;
    if (p[0] != '\r' || p[1] != '\n') return AnswerScan::kDeclined;
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    std::string_view field_value(value, static_cast<size_t>(value_end - value));
    p += 2;

    // The fields that frame the body or decide the connection's reuse.
    if (field_name.size() == 14 && SameLetters(field_name, "content-length")) {
      if (length >= 0 || field_value.empty() || field_value.size() > 15) return AnswerScan::kDeclined;
      int64_t n = 0;
      for (char c : field_value) {
        if (!IsDigit(c)) return AnswerScan::kDeclined;
        n = n * 10 + (c - '0');
      }
      length = n;
    } else if (field_name.size() == 17 && SameLetters(field_name, "transfer-encoding")) {
      return AnswerScan::kDeclined;
    } else if (field_name.size() == 10 && SameLetters(field_name, "connection")) {
      if (seen_connection) return AnswerScan::kDeclined;
      seen_connection = true;
      if (SameLetters(field_value, "close"))
        keep_alive = false;
      else if (!SameLetters(field_value, "keep-alive"))
        return AnswerScan::kDeclined;
    }
    if (count == kMaxScannedFields) return AnswerScan::kDeclined;
    raw[count++] = {name, value, static_cast<uint32_t>(field_name.size()), static_cast<uint32_t>(field_value.size())};
  }

  // 204 and 304 carry no body; every other answer here is framed by its length.
  bool bodiless = status == 204 || status == 304;
  if (bodiless ? length >= 0 : length < 0) return AnswerScan::kDeclined;

  // Into the map in its own order (stable: repeated names keep their arrival
  // order), so sealing it moves nothing.
  for (size_t i = 1; i < count; ++i) {
    if (!CanonicalBefore(raw[i], raw[i - 1])) continue;
    RawField f = raw[i];
    size_t j = i;
    for (; j > 0 && CanonicalBefore(f, raw[j - 1]); --j) raw[j] = raw[j - 1];
    raw[j] = f;
  }
  for (size_t i = 0; i < count; ++i)
    fields.AddUnsorted(std::string_view(raw[i].name, raw[i].name_size),
                       std::string_view(raw[i].value, raw[i].value_size));
  fields.Seal();
  answer.status = status;
  answer.content_length = length;
  answer.keep_alive = keep_alive;
  answer.head_size = static_cast<size_t>(p - begin);
  return AnswerScan::kAccepted;
}

}  // namespace tolvu::http
