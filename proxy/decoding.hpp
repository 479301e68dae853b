#pragma once
// gzip answers for clients that did not ask for an encoding: when the
// outgoing request carries no Accept-Encoding, the proxy asks the backend
// for gzip itself and hands the body on decoded, as it streams, with fixed
// buffers. A body that does not decode to its end is an error, never a
// shorter body.

#include <zlib.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::proxy {

// Whether the proxy asks for gzip on the client's behalf: no Accept-Encoding
// and no Range go out, and the method is not HEAD.
bool ShouldAskForGzip(const http::Header& outgoing, std::string_view method);

// Whether an answer to a request for which the proxy asked gzip is to be
// decoded (Content-Encoding exactly "gzip", any case). Decoding drops
// Content-Encoding and Content-Length from the answer's headers.
bool TakeGzipAnswer(http::Header& answer);

// Push decoder: input in, decoded bytes out, several gzip members in a row.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `in` into `out`, consuming what it used; 0
  // when `in` is used up (or `out` is empty). Errors on bytes that are not gzip.
  Result<size_t> Decode(std::string_view& in, std::span<char> out);
  // The input has ended: fine when it ended at the end of a member (or
  // there was no input at all).
  Status Finish() const;

 private:
  z_stream z_{};
  bool inited_ = false;
  bool in_member_ = false;  // inside a member, its end not seen yet
  bool any_input_ = false;
};

// The decoding of a pulled body, whoever pulls: Next gives decoded bytes (0
// at the end of a complete stream) or asks for input, which the caller reads
// into input() and hands over with Supply (0: the source ended).
class GzipPuller {
 public:
  GzipPuller() : in_buf_(65536, '\0') {}
  // Bytes placed in `out`, or none when input is needed first.
  Result<std::optional<size_t>> Next(std::span<char> out);
  std::span<char> input() { return std::span<char>(in_buf_.data(), in_buf_.size()); }
  void Supply(size_t n);

 private:
  GzipDecoder decoder_;
  std::string in_buf_;
  std::string_view pending_;
  bool source_done_ = false;
};

// Pull adapter over a body source, for readers that ask for bytes.
class GzipBodyReader {
 public:
  using Source = std::function<Result<size_t>(std::span<char>)>;
  explicit GzipBodyReader(Source source) : source_(std::move(source)) {}
  // Decoded bytes; 0 at the end of a complete stream.
  Result<size_t> Read(std::span<char> out);

 private:
  Source source_;
  GzipPuller puller_;
};

}  // namespace tolvu::proxy
