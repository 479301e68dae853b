/*
 * Turns a gzip answer into plain bytes piece by piece. GzipBodyReader loops over GzipPuller, which
 * feeds one refillable input buffer to GzipDecoder, the owner of the zlib state. That state
 * carries over between calls, so a member may be split at any byte, and the end is reported only
 * after Finish accepts it.
 */
#include "proxy/decoding.hpp"

#include <algorithm>

#include "foundation/strings.hpp"

namespace tolvu::proxy {

bool ShouldAskForGzip(const http::Header& outgoing, std::string_view method) {
  return outgoing.Get("Accept-Encoding").empty() && outgoing.Get("Range").empty() && method != "HEAD";
}

bool TakeGzipAnswer(http::Header& answer) {
  if (!EqualsIgnoreCase(answer.GetView("Content-Encoding"), "gzip")) return false;
  // Both fields describe the compressed bytes and would be wrong for the decoded body.
  answer.Del("Content-Encoding");
  answer.Del("Content-Length");
  return true;
}

// Adding 16 to the window bits makes zlib accept gzip framing only; a bare zlib stream fails as
// invalid data.
GzipDecoder::GzipDecoder() { inited_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }

GzipDecoder::~GzipDecoder() {
  if (inited_) inflateEnd(&z_);
}

Result<size_t> GzipDecoder::Decode(std::string_view& in, std::span<char> out) {
  if (!inited_) return Fail("gzip: decoder could not be set up");
  size_t produced = 0;
  while (!in.empty() && produced < out.size()) {
    if (!in_member_) {
      // A new member starts; anything after a member must be another one.
      if (inflateReset(&z_) != Z_OK) return Fail("gzip: decoder reset failed");
      in_member_ = true;
    }
    any_input_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // avail_in is narrower than size_t, so each call is capped at 1 GiB and the loop takes the
    // rest.
    z_.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
    uInt before_in = z_.avail_in, before_out = z_.avail_out;
    int rc = inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(before_in - z_.avail_in);
    produced += before_out - z_.avail_out;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // needs more input or more room
    if (rc != Z_OK) {
      if (rc == Z_DATA_ERROR) return Fail(fmt::format("gzip: invalid data: {}", z_.msg ? z_.msg : "corrupt stream"));
      return Fail(fmt::format("gzip: decoding failed ({})", rc));
    }
  }
  return produced;
}

Status GzipDecoder::Finish() const {
  // Still set when the source stopped before the member's trailer was checked, so a truncated body
  // fails here.
  if (in_member_) return Fail("gzip: unexpected end of the compressed body");
  (void)any_input_;  // an empty body is an empty answer
  return Ok();
}

Result<std::optional<size_t>> GzipPuller::Next(std::span<char> out) {
  if (out.empty()) return std::optional<size_t>(0);
  if (!pending_.empty()) {
    // pending_ points into in_buf_, so input is asked for only once it is used up; refilling
    // earlier would overwrite undecoded bytes.
    auto n = decoder_.Decode(pending_, out);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return std::optional<size_t>(*n);
    // All input used without output (header or trailer bytes): read on.
    if (!pending_.empty()) return Fail("gzip: decoder made no progress");
  }
  if (source_done_) {
    if (auto st = decoder_.Finish(); !st) return Fail(st.error());
    return std::optional<size_t>(0);
  }
  return std::optional<size_t>();
}

void GzipPuller::Supply(size_t n) {
  if (n == 0)
    source_done_ = true;
  else
    pending_ = std::string_view(in_buf_.data(), n);
}

Result<size_t> GzipBodyReader::Read(std::span<char> out) {
  while (true) {
    auto step = puller_.Next(out);
    if (!step) return std::unexpected(step.error());
    // Tests whether a count is present, not its value: a present 0 is returned as the end.
    if (*step) return **step;
    auto n = source_(puller_.input());
    if (!n) return n;
    puller_.Supply(*n);
  }
}

}  // namespace tolvu::proxy
