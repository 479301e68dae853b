/*
 * Brings a message head from two sources into one plain struct, ParsedHead, that tests can compare
 * and print. FullParse runs Beast's parser, whose callbacks fill the struct as the head is read,
 * and adds the framing facts once the head is complete. FromScan copies a finished scan into the
 * same fields. Both take a request flag, which has to agree for the results to be comparable.
 */
#pragma once
// What the full parser (Beast's, with the engine's own rule that a request
// body needs chunked as its last coding) makes of a message head, and the
// quick scanner's result in the same shape, so the two can be compared.

#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/strings.hpp"
#include "http/head_scan.hpp"

namespace tolvu::test {

struct ParsedHead {
  bool ok = false;
  std::string error;  // the full parser's, when not ok
  std::string method, target, reason;
  int version = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<uint64_t> length;
  bool chunked = false;
  bool keep_alive = false;  // requests only
  size_t size = 0;          // bytes the head took

  // Neither ok nor error takes part, so check ok before relying on equality. Fields compare in
  // order and by exact spelling, which makes repeated, reordered or recased names count as
  // differences.
  friend bool operator==(const ParsedHead& a, const ParsedHead& b) {
    return a.method == b.method && a.target == b.target && a.reason == b.reason && a.version == b.version &&
           a.status == b.status && a.fields == b.fields && a.length == b.length && a.chunked == b.chunked &&
           a.keep_alive == b.keep_alive && a.size == b.size;
  }
  friend std::ostream& operator<<(std::ostream& os, const ParsedHead& h) {
    os << "{" << h.method << " " << h.target << " " << h.status << " " << h.reason << " v" << h.version
       << " size=" << h.size << " length=" << (h.length ? std::to_string(*h.length) : "none")
       << " chunked=" << h.chunked << " keep_alive=" << h.keep_alive << " fields:";
    // The brackets make blanks at the ends of a name or value visible.
    for (const auto& [n, v] : h.fields) os << " [" << n << "]=[" << v << "]";
    return os << "}";
  }
};

// The parser only refers to the ParsedHead it fills, so that must outlive it. The callbacks copy
// their views into strings, because the views need not outlast the call.
template <bool kRequest>
class ReferenceParser final : public boost::beast::http::basic_parser<kRequest> {
 public:
  explicit ReferenceParser(ParsedHead& out) : out_(out) {}

 private:
  using error_code = boost::system::error_code;
  using sv = boost::beast::string_view;
  // The verb is ignored and the text kept, so a method Beast has no constant for still compares by
  // name.
  void on_request_impl(boost::beast::http::verb, sv method, sv target, int version, error_code&) override {
    out_.method.assign(method.data(), method.size());
    out_.target.assign(target.data(), target.size());
    out_.version = version;
  }
  void on_response_impl(int status, sv reason, int version, error_code&) override {
    out_.status = status;
    out_.reason.assign(reason.data(), reason.size());
    out_.version = version;
  }
  // Each field line gets its own entry, so duplicates are neither merged nor dropped.
  void on_field_impl(boost::beast::http::field, sv name, sv value, error_code&) override {
    out_.fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  // This runs after the last field, when chunked() is settled. A request with "Transfer-Encoding:
  // gzip" fails here, while "gzip, chunked" passes; responses are exempt.
  void on_header_impl(error_code& ec) override {
    if (!kRequest) return;
    for (const auto& f : out_.fields)
      if (EqualsIgnoreCase(f.first, "Transfer-Encoding") && !this->chunked())
        ec = boost::beast::http::error::bad_transfer_encoding;
  }
  // The base class requires the handlers from here on; body data is counted as consumed and not
  // stored.
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  ParsedHead& out_;
};

// One put of `in`, as the engine hands a buffer to the parser; ok only when
// the head ended in it.
inline ParsedHead FullParse(std::string_view in, size_t limit, bool request) {
  ParsedHead out;
  auto run = [&](auto& p) {
    // The parser takes a 32-bit limit. Clamping keeps a huge limit huge: a plain cast would turn
    // 2^32 + 10 into 10.
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limit, UINT32_MAX)));
    // Otherwise a large Content-Length would fail already at the head, by Beast's default body
    // limit.
    p.body_limit(boost::none);
    boost::system::error_code ec;
    // The parser is not set to eager, so put stops after the head, and size is the head's length
    // even when body bytes follow.
    out.size = p.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (!ec && !p.is_header_done()) ec = boost::beast::http::error::need_more;
    // Whatever the callbacks stored before the error stays in out, so a failed result may be
    // partly filled.
    if (ec) {
      out.error = ec.message();
      return;
    }
    out.ok = true;
    if (auto n = p.content_length()) out.length = *n;
    out.chunked = p.chunked();
    if (request) out.keep_alive = p.keep_alive();
  };
  // The two parser types are unrelated classes, which is why run is a generic lambda.
  if (request) {
    ReferenceParser<true> p(out);
    run(p);
  } else {
    ReferenceParser<false> p(out);
    run(p);
  }
  return out;
}

// Expects a scan that succeeded, since ok is set without a check.
inline ParsedHead FromScan(const http::ScannedHead& h, bool request = true) {
  ParsedHead out;
  out.ok = true;
  out.method = h.method;
  out.target = h.target;
  out.status = h.status;
  out.reason = h.reason;
  out.version = h.version;
  // Only the first field_count entries of the array belong to this head.
  for (size_t i = 0; i < h.field_count; ++i) out.fields.emplace_back(h.fields[i].name, h.fields[i].value);
  out.length = h.content_length;
  out.chunked = h.chunked;
  // For a response it stays false, as in FullParse, so it cannot cause a difference.
  if (request) out.keep_alive = h.KeepAlive();
  out.size = h.size;
  return out;
}

}  // namespace tolvu::test
