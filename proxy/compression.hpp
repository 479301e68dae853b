#pragma once
// Response compression of the proxy: which encoding a client gets (zstd, br,
// gzip), which answers are worth compressing, and the encoders themselves,
// either in one pass over a whole body or as a stream that can be flushed
// whenever the backend flushed, so a long-running answer reaches the client
// piece by piece and is never held whole.
//
// Ownership: an encoder owns its compression state; the caller owns the
// output strings. Threads: none; one encoder serves one response.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::proxy {

// Largest body compressed in one pass; larger or undeclared bodies are
// compressed as a stream.
inline constexpr int64_t kCompressWholeLimit = 262144;
// Bodies with a declared length above this are sent as they are.
inline constexpr int64_t kCompressMaxBody = 10485760;

// The token for a request's first "Accept-Encoding" line: "zstd", "br",
// "gzip", or "" for none. Candidates are weighed in that order, which also
// breaks ties; a quality of 0 never wins.
std::string NegotiateEncoding(std::string_view accept_encoding);

// Whether a "Content-Type" value names a compressible media type.
bool IsCompressibleType(std::string_view content_type);

// Makes sure one "Vary" value lists Accept-Encoding.
void AddVaryAcceptEncoding(http::Header& headers);

// Smallest body worth compressing with the token (48 for gzip, 50 otherwise).
int64_t MinCompressSize(std::string_view token);

// How an answer goes out.
enum class CompressMode {
  kNone,    // as it is
  kWhole,   // read whole (declared length known and small), compressed once, kept only when smaller
  kStream,  // compressed chunk by chunk, flushed after every backend read
};

// The mode for a backend answer, given the negotiated token. Answers without
// content (HEAD, 1xx, 204, 304), partial ones (206), ones that already carry
// a Content-Encoding, event streams, incompressible types and declared
// lengths below the threshold or above kCompressMaxBody are left alone.
CompressMode PlanCompression(std::string_view token, std::string_view method, int status, const http::Header& headers,
                             int64_t declared_length);

// The headers of an answer compressed as a stream: Content-Encoding set,
// Content-Length removed, Vary completed.
void MarkStreamCompressed(http::Header& headers, std::string_view token);

// An incremental encoder.
class StreamEncoder {
 public:
  // Fails for a token other than "gzip", "br" and "zstd" ("unsupported
  // response encoding \"x\"") or when the library refuses to start.
  static Result<std::unique_ptr<StreamEncoder>> Create(std::string_view token);
  virtual ~StreamEncoder() = default;
  // Appends the encoded form of `in` to `out`; with `flush` every byte given
  // so far can be decoded from what was appended.
  virtual Status Write(std::string_view in, bool flush, std::string& out) = 0;
  // Ends the stream; no Write afterwards.
  virtual Status Finish(std::string& out) = 0;
};

// The whole of `data` encoded with the token.
Result<std::string> CompressBytes(std::string_view token, std::string_view data);

// Compresses a whole body in place when that makes it strictly smaller:
// Content-Encoding, Content-Length and Vary are then set; otherwise the body
// stays and Content-Length is its length. An encoder failure leaves body and
// headers as they were and is returned.
Status CompressWholeBody(std::string_view token, http::Header& headers, std::string& body);

// The before-write step of an answer the proxy built itself and still holds
// whole (status pages, rule bodies): compressed by the same negotiation and
// rules as a backend answer of that status, type and length. Failures are
// logged; the answer then goes out as it was.
void CompressBufferedResponse(bool head, int status, http::Header& headers, std::string& body,
                              std::string_view accept_encoding);

}  // namespace tolvu::proxy
