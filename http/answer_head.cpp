#include "http/answer_head.hpp"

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

AnswerScan Decline(Header& fields) {
  fields.Clear();
  return AnswerScan::kDeclined;
}

}  // namespace

AnswerScan ScanAnswerHead(std::string_view bytes, Header& fields, ScannedAnswer& answer) {
  std::string_view window = bytes.substr(0, kMaxScannedHead);
  size_t blank = window.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // A head that cannot be one of ours, however it goes on, is declined at once.
    if (bytes.size() >= kMaxScannedHead) return AnswerScan::kDeclined;
    if (bytes.size() >= 9 && std::memcmp(bytes.data(), "HTTP/1.1 ", 9) != 0) return AnswerScan::kDeclined;
    return AnswerScan::kNeedMore;
  }
  const char* p = bytes.data();
  const char* const end = p + blank + 2;  // the blank line's CR: every line before it ends with CRLF

  // Status line: "HTTP/1.1" SP 3DIGIT SP reason CRLF, a final answer.
  if (blank < 13 || std::memcmp(p, "HTTP/1.1 ", 9) != 0) return AnswerScan::kDeclined;
  if (!IsDigit(p[9]) || !IsDigit(p[10]) || !IsDigit(p[11]) || p[12] != ' ') return AnswerScan::kDeclined;
  int status = (p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0');
  if (status < 200 || status > 599) return AnswerScan::kDeclined;
  p += 13;
  while (*p != '\r') {
    if (!kBytes.text[static_cast<unsigned char>(*p)]) return AnswerScan::kDeclined;
    ++p;
  }
  if (p[1] != '\n') return AnswerScan::kDeclined;
  p += 2;

  int64_t length = -1;
  bool keep_alive = true;
  bool seen_connection = false;
  while (p < end) {
    const char* name = p;
    while (kBytes.token[static_cast<unsigned char>(*p)]) ++p;
    if (p == name || *p != ':') return Decline(fields);
    std::string_view field_name(name, static_cast<size_t>(p - name));
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* value = p;
    while (kBytes.text[static_cast<unsigned char>(*p)]) ++p;
    if (p[0] != '\r' || p[1] != '\n') return Decline(fields);
    const char* value_end = p;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    std::string_view field_value(value, static_cast<size_t>(value_end - value));
    p += 2;

    // The fields that frame the body or decide the connection's reuse.
    if (field_name.size() == 14 && SameLetters(field_name, "content-length")) {
      if (length >= 0 || field_value.empty() || field_value.size() > 15) return Decline(fields);
      int64_t n = 0;
      for (char c : field_value) {
        if (!IsDigit(c)) return Decline(fields);
        n = n * 10 + (c - '0');
      }
      length = n;
    } else if (field_name.size() == 17 && SameLetters(field_name, "transfer-encoding")) {
      return Decline(fields);
    } else if (field_name.size() == 10 && SameLetters(field_name, "connection")) {
      if (seen_connection) return Decline(fields);
      seen_connection = true;
      if (SameLetters(field_value, "close"))
        keep_alive = false;
      else if (!SameLetters(field_value, "keep-alive"))
        return Decline(fields);
    }
    fields.AddUnsorted(field_name, field_value);
  }

  // 204 and 304 carry no body; every other answer here is framed by its length.
  bool bodiless = status == 204 || status == 304;
  if (bodiless ? length >= 0 : length < 0) return Decline(fields);
  fields.Seal();
  answer.status = status;
  answer.content_length = length;
  answer.keep_alive = keep_alive;
  answer.head_size = blank + 4;
  return AnswerScan::kAccepted;
}

}  // namespace tolvu::http
