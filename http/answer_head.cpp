#include "http/answer_head.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "http/head_scan.hpp"

namespace tolvu::http {

namespace {

bool SameLetters(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// What this client leaves to the general parser beyond what the scanner
// does, judged on as much of the head as is there: any version but 1.1, an
// interim or odd status, any transfer coding, and a Connection field but one
// of a single "close" or "keep-alive".
bool Takes(std::string_view bytes, const ScannedHead& head) {
  static constexpr std::string_view kVersion = "HTTP/1.1 ";
  size_t have = std::min(bytes.size(), kVersion.size());
  if (bytes.substr(0, have) != kVersion.substr(0, have)) return false;
  if (bytes.size() > 9 && (bytes[9] < '2' || bytes[9] > '5')) return false;
  if (head.chunked) return false;
  static constexpr NameKey kConnection = KeyOfName("Connection");
  bool seen_connection = false;
  for (size_t i = 0; i < head.field_count; ++i) {
    const HeadField& f = head.fields[i];
    if (!NamedAs(f, kConnection)) continue;
    if (seen_connection || !(IsKeepAlive(f.value) || SameLetters(f.value, "close"))) return false;
    seen_connection = true;
  }
  return true;
}

}  // namespace

AnswerScan ScanAnswerHead(std::string_view bytes, Header& fields, ScannedAnswer& answer) {
  // Per thread, so the field slots are not cleared for every scan.
  thread_local ScannedHead head;
  HeadScan got = ScanResponseHead(bytes, kMaxScannedHead, head);
  if (got == HeadScan::kDeclined || !Takes(bytes, head)) return AnswerScan::kDeclined;
  if (got == HeadScan::kNeedMore) return AnswerScan::kNeedMore;

  // 204 and 304 carry no body; every other answer here is framed by its length.
  bool bodiless = head.status == 204 || head.status == 304;
  if (bodiless ? head.content_length.has_value() : !head.content_length) return AnswerScan::kDeclined;

  // Into the map in its own order: no sort or seal after.
  OrderFieldsForMap(head);
  static constexpr NameKey kCacheControl = KeyOfName("Cache-Control");
  static constexpr NameKey kContentEncoding = KeyOfName("Content-Encoding");
  static constexpr NameKey kAltSvc = KeyOfName("Alt-Svc");
  uint8_t has = 0;
  const auto& f = head.fields;
  thread_local std::array<Header::OrderedField, ScannedHead::kMaxFields> ordered;  // not filled out per head
  for (size_t i = 0; i < head.field_count; ++i) {
    const HeadField& one = f[head.order[i]];
    ordered[i] = {one.name, one.value, one.canonical};
    // Told apart by size first: most fields have none of these sizes.
    switch (one.name.size()) {
      case kCacheControl.size:
        if (NamedAs(one, kCacheControl)) has |= kLacksCacheControl;
        break;
      case kContentEncoding.size:
        if (NamedAs(one, kContentEncoding)) has |= kLacksContentEncoding;
        break;
      case kAltSvc.size:
        if (NamedAs(one, kAltSvc)) has |= kLacksAltSvc;
        break;
      default:
        break;
    }
  }
  fields.FillInOrder(std::span<const Header::OrderedField>(ordered.data(), head.field_count));
  answer.lacks = static_cast<uint8_t>(~has & (kLacksCacheControl | kLacksContentEncoding | kLacksAltSvc));
  answer.status = head.status;
  answer.content_length = head.content_length ? static_cast<int64_t>(*head.content_length) : -1;
  answer.keep_alive = !head.connection_close;
  answer.head_size = head.size;
  return AnswerScan::kAccepted;
}

}  // namespace tolvu::http
