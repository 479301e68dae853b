#pragma once
// The property the answer-head scanner must keep, for its tests and its fuzz
// target: a head the scanner accepts is one Beast's parser (as the client
// drives it) accepts too, with the same status, fields, framing and reuse.
#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "http/answer_head.hpp"

namespace tolvu::http::answer_head_check {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

// What the client's general parser makes of a head: the fields go through
// AddUnsorted and Seal as there.
struct BeastView {
  bool ok = false;
  int status = 0;
  int64_t content_length = -1;
  bool keep_alive = false;
  bool has_body = false;  // framed by length (not chunked, not to the end of the stream)
  size_t head_size = 0;
  Header fields;
};

class HeadParser final : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Header fields;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    fields.AddUnsorted(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { fields.Seal(); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

inline BeastView ParseWithBeast(std::string_view bytes) {
  BeastView v;
  HeadParser p;
  p.header_limit(131072);
  p.body_limit(boost::none);
  error_code ec;
  size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !p.is_header_done()) return v;
  v.ok = true;
  v.status = p.status;
  if (auto n = p.content_length()) v.content_length = static_cast<int64_t>(*n);
  v.keep_alive = p.keep_alive();
  v.has_body = !p.chunked() && !p.need_eof() && !p.is_done();
  v.head_size = used;
  v.fields = std::move(p.fields);
  return v;
}

inline std::string Fields(const Header& h) {
  std::string out;
  for (const auto& [name, values] : h)
    for (const auto& v : values) out += name + "=" + v + "|";
  return out;
}

// Empty when the scanner and Beast agree on `bytes` (or the scanner does not
// accept them); else what differs.
inline std::string Disagreement(std::string_view bytes, bool* accepted = nullptr) {
  Header fields;
  ScannedAnswer ours;
  AnswerScan got = ScanAnswerHead(bytes, fields, ours);
  if (accepted) *accepted = got == AnswerScan::kAccepted;
  if (got != AnswerScan::kAccepted) return fields.empty() ? "" : "fields left behind by a head not accepted";
  BeastView b = ParseWithBeast(bytes);
  if (!b.ok) return "accepted by the scanner, refused by Beast";
  std::string why;
  if (ours.status != b.status) why += "status; ";
  if (ours.head_size != b.head_size) why += "head size; ";
  if (ours.keep_alive != b.keep_alive) why += "keep-alive; ";
  if (Fields(fields) != Fields(b.fields)) why += "fields " + Fields(fields) + " vs " + Fields(b.fields) + "; ";
  // A field noted as missing is one Beast did not find, and only such a one.
  for (auto [bit, name] : {std::pair{kLacksCacheControl, "Cache-Control"},
                           std::pair{kLacksContentEncoding, "Content-Encoding"}, std::pair{kLacksAltSvc, "Alt-Svc"}})
    if (((ours.lacks & bit) != 0) == b.fields.Has(name)) why += std::string("noted as missing: ") + name + "; ";
  if (ours.content_length < 0) {
    if (b.status != 204 && b.status != 304) why += "no body outside 204/304; ";
  } else if (ours.content_length != b.content_length || (!b.has_body && ours.content_length != 0)) {
    why += "body framing; ";
  }
  return why;
}

}  // namespace tolvu::http::answer_head_check
