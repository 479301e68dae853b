/*
 * Decides whether a response body is compressed and does it with zlib, Brotli or Zstandard behind
 * the one StreamEncoder interface. For a body held whole, CompressBufferedResponse negotiates a
 * token from Accept-Encoding, asks PlanCompression whether status, type and length allow it, and
 * has CompressWholeBody pack the body and correct the headers. For a streamed body the pieces are
 * used separately: MarkStreamCompressed changes the head, and an encoder from
 * StreamEncoder::Create takes Writes and then one Finish. Encoders append to the caller's string
 * and never clear it.
 */
#include "proxy/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "foundation/log.hpp"
#include "foundation/strings.hpp"

namespace tolvu::proxy {
namespace {

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// A quality field's number: 0..1 as given, anything else 0.
double ParseQuality(std::string_view text) {
  text = Trim(text);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "0.5x" stops early at the x and counts as 0, which refuses
  // the encoding.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return 0;
  // Written as a negation so that NaN, which from_chars accepts as "nan", fails it too.
  if (!(v >= 0 && v <= 1)) return 0;
  return v;
}

class GzipEncoder final : public StreamEncoder {
 public:
  GzipEncoder() = default;
  ~GzipEncoder() override {
    // deflateEnd may only run on a state that deflateInit2 has set up, hence the flag.
    if (started_) deflateEnd(&z_);
  }
  Status Start() {
    // 15 + 16: the gzip wrapper rather than zlib's.
    if (deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Fail("gzip encoder failed");
    started_ = true;
    return {};
  }
  Status Write(std::string_view in, bool flush, std::string& out) override {
    // A sync flush brings out everything written so far, so the client can decode it at once;
    // without it zlib may hold input back to compress better.
    return Run(in, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH, out);
  }
  Status Finish(std::string& out) override { return Run({}, Z_FINISH, out); }

 private:
  Status Run(std::string_view in, int mode, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16384> buf;
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf.data());
      z_.avail_out = buf.size();
      int rc = deflate(&z_, mode);
      // Z_BUF_ERROR is not a failure here: an empty write without a flush leaves zlib nothing to
      // do, and the checks below end the loop.
      if (rc == Z_STREAM_ERROR) return Fail("gzip encoder failed");
      out.append(buf.data(), buf.size() - z_.avail_out);
      if (mode == Z_FINISH) {
        // Only Z_STREAM_END means that the gzip trailer is out as well; until then each round
        // offers a fresh buffer.
        if (rc == Z_STREAM_END) return {};
        continue;
      }
      // Done once the input is used and the output did not fill up.
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
  }
  z_stream z_{};
  bool started_ = false;
};

class BrotliEncoder final : public StreamEncoder {
 public:
  ~BrotliEncoder() override {
    // Also frees an instance whose Start failed after it was created.
    if (s_) BrotliEncoderDestroyInstance(s_);
  }
  Status Start() {
    s_ = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s_ || !BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, 0)) return Fail("brotli encoder failed");
    return {};
  }
  Status Write(std::string_view in, bool flush, std::string& out) override {
    return Run(in, flush ? BROTLI_OPERATION_FLUSH : BROTLI_OPERATION_PROCESS, out);
  }
  Status Finish(std::string& out) override { return Run({}, BROTLI_OPERATION_FINISH, out); }

 private:
  Status Run(std::string_view in, BrotliEncoderOperation op, std::string& out) {
    size_t avail_in = in.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
    while (true) {
      // With no output room given, Brotli keeps the result in its own buffer, and
      // BrotliEncoderTakeOutput below lends it out.
      size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(s_, op, &avail_in, &next_in, &avail_out, nullptr, nullptr))
        return Fail("brotli encoder failed");
      // Zero asks for all the output there is. The bytes stay valid only until the next encoder
      // call, so they are appended right away.
      size_t n = 0;
      const uint8_t* p = BrotliEncoderTakeOutput(s_, &n);
      out.append(reinterpret_cast<const char*>(p), n);
      bool pending = BrotliEncoderHasMoreOutput(s_);
      if (op == BROTLI_OPERATION_FINISH) {
        if (BrotliEncoderIsFinished(s_)) return {};
        continue;
      }
      // For a flush, used-up input is not enough: output still pending needs another round.
      if (avail_in == 0 && !pending) return {};
    }
  }
  BrotliEncoderState* s_ = nullptr;
};

class ZstdEncoder final : public StreamEncoder {
 public:
  ~ZstdEncoder() override {
    if (c_) ZSTD_freeCCtx(c_);
  }
  Status Start() {
    c_ = ZSTD_createCCtx();
    if (!c_ || ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 1))) return Fail("zstd encoder failed");
    return {};
  }
  Status Write(std::string_view in, bool flush, std::string& out) override {
    return Run(in, flush ? ZSTD_e_flush : ZSTD_e_continue, out);
  }
  Status Finish(std::string& out) override { return Run({}, ZSTD_e_end, out); }

 private:
  Status Run(std::string_view in, ZSTD_EndDirective mode, std::string& out) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::array<char, 16384> buf;
    while (true) {
      ZSTD_outBuffer output{buf.data(), buf.size(), 0};
      size_t left = ZSTD_compressStream2(c_, &output, &input, mode);
      if (ZSTD_isError(left)) return Failf("zstd encoder failed: {}", ZSTD_getErrorName(left));
      out.append(buf.data(), output.pos);
      // In continue mode the return value is only a hint and zstd may keep data inside, so used-up
      // input ends the loop. For flush and end, only 0 says that everything has come out.
      if (mode == ZSTD_e_continue) {
        if (input.pos == input.size) return {};
      } else if (left == 0) {
        return {};
      }
    }
  }
  ZSTD_CCtx* c_ = nullptr;
};

}  // namespace

// Returns the token with the highest quality, or an empty string when the body should go out
// plain. For "gzip, br;q=0.5, *;q=0.1", zstd takes 0.1 from the wildcard, br has 0.5 and gzip has
// 1, so gzip wins.
std::string NegotiateEncoding(std::string_view accept_encoding) {
  if (accept_encoding.empty()) return "";
  std::map<std::string, double, std::less<>> quality;
  // Stays negative without a "*", so an encoding the client did not list can never beat the
  // starting best of 0.
  double wildcard = -1;
  for (std::string_view element : Split(accept_encoding, ',')) {
    auto fields = Split(element, ';');
    std::string name = AsciiLower(Trim(fields[0]));
    // The quality of identity plays no part in the choice; empty elements come from stray commas.
    if (name.empty() || name == "identity") continue;
    double q = 1;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view f = Trim(fields[i]);
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) continue;
      if (EqualsIgnoreCase(f.substr(0, eq), "q")) q = ParseQuality(f.substr(eq + 1));
    }
    if (name == "*")
      wildcard = q;
    else
      quality[name] = q;
  }
  std::string choice;
  double best = 0;
  // The order breaks ties, as only a strictly higher quality replaces the choice: "gzip, br, zstd"
  // gives zstd. A quality of 0 is never chosen.
  for (std::string_view candidate : {"zstd", "br", "gzip"}) {
    auto it = quality.find(candidate);
    double q = it != quality.end() ? it->second : wildcard;
    if (q > best) {
      best = q;
      choice = std::string(candidate);
    }
  }
  return choice;
}

bool IsCompressibleType(std::string_view content_type) {
  // Parameters are cut off first, so "Text/HTML; charset=utf-8" is matched as "text/html".
  std::string type = AsciiLower(Trim(content_type.substr(0, content_type.find(';'))));
  if (type.empty()) return false;
  if (type.starts_with("text/") || type.starts_with("font/")) return true;
  static constexpr std::string_view kTypes[] = {
      "image/svg+xml",          "application/xml",          "application/json",
      "application/ld+json",    "application/rss+xml",      "application/xhtml+xml",
      "application/javascript", "application/x-javascript", "application/manifest+json",
  };
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Caches must keep the variants apart by this request field. The existing Vary lists are searched
// first, so that the name is not added twice.
void AddVaryAcceptEncoding(http::Header& headers) {
  if (const auto* values = headers.Values("Vary")) {
    for (const std::string& v : *values)
      for (std::string_view part : Split(v, ','))
        if (EqualsIgnoreCase(Trim(part), "Accept-Encoding")) return;
  }
  headers.Add("Vary", "Accept-Encoding");
}

int64_t MinCompressSize(std::string_view token) { return token == "gzip" ? 48 : 50; }

CompressMode PlanCompression(std::string_view token, std::string_view method, int status, const http::Header& headers,
                             int64_t declared_length) {
  if (token.empty() || method == "HEAD") return CompressMode::kNone;
  // Informational answers, 204 and 304 carry no body, and the ranges of a 206 count bytes of the
  // representation as the backend sent it.
  if (status < 200 || status == 204 || status == 206 || status == 304) return CompressMode::kNone;
  // A body that is already encoded must not be encoded a second time.
  if (headers.Has("Content-Encoding")) return CompressMode::kNone;
  std::string_view type = headers.GetView("Content-Type");
  // Events must reach the client as they are sent.
  if (StartsWithIgnoreCase(Trim(type), "text/event-stream")) return CompressMode::kNone;
  if (!IsCompressibleType(type)) return CompressMode::kNone;
  if (declared_length < 0) return CompressMode::kStream;
  // Both bounds are inclusive: for gzip 47 bytes stay plain and 48 may be packed, and a body of
  // exactly kCompressMaxBody is still compressed. The upper bound cannot apply to a body of
  // unknown length, which has already returned as a stream.
  if (declared_length < MinCompressSize(token) || declared_length > kCompressMaxBody) return CompressMode::kNone;
  return declared_length <= kCompressWholeLimit ? CompressMode::kWhole : CompressMode::kStream;
}

// Must run before the head is sent. The compressed size is not known until the stream ends, so a
// Content-Length left from the backend would be wrong.
void MarkStreamCompressed(http::Header& headers, std::string_view token) {
  headers.Del("Content-Length");
  headers.Set("Content-Encoding", std::string(token));
  AddVaryAcceptEncoding(headers);
}

// The encoder comes back already started. If Start fails, the unique_ptr destroys it and its
// destructor releases whatever was set up.
Result<std::unique_ptr<StreamEncoder>> StreamEncoder::Create(std::string_view token) {
  std::string t = AsciiLower(Trim(token));
  if (t == "gzip") {
    auto e = std::make_unique<GzipEncoder>();
    if (auto st = e->Start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<StreamEncoder>(std::move(e));
  }
  if (t == "br") {
    auto e = std::make_unique<BrotliEncoder>();
    if (auto st = e->Start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<StreamEncoder>(std::move(e));
  }
  if (t == "zstd") {
    auto e = std::make_unique<ZstdEncoder>();
    if (auto st = e->Start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<StreamEncoder>(std::move(e));
  }
  return Failf("unsupported response encoding {}", Quote(token));
}

Result<std::string> CompressBytes(std::string_view token, std::string_view data) {
  auto enc = StreamEncoder::Create(token);
  if (!enc) return std::unexpected(enc.error());
  std::string out;
  if (auto st = (*enc)->Write(data, false, out); !st) return std::unexpected(st.error());
  // The output is a complete stream only after Finish, as the encoder may hold back data from the
  // Write.
  if (auto st = (*enc)->Finish(out); !st) return std::unexpected(st.error());
  return out;
}

// Content-Length matches the body on every path. When compression fails the body is unchanged, so
// the answer can still go out plain despite the error returned.
Status CompressWholeBody(std::string_view token, http::Header& headers, std::string& body) {
  std::string t = AsciiLower(Trim(token));
  if (static_cast<int64_t>(body.size()) >= MinCompressSize(t)) {
    auto packed = CompressBytes(t, body);
    if (!packed) {
      headers.Set("Content-Length", std::to_string(body.size()));
      return std::unexpected(packed.error());
    }
    // A result that is not strictly smaller is dropped, and the body then goes out without
    // Content-Encoding.
    if (packed->size() < body.size()) {
      body = std::move(*packed);
      headers.Set("Content-Encoding", t);
      AddVaryAcceptEncoding(headers);
      headers.Set("Content-Length", std::to_string(body.size()));
      return {};
    }
  }
  headers.Set("Content-Length", std::to_string(body.size()));
  return {};
}

void CompressBufferedResponse(bool head, int status, http::Header& headers, std::string& body,
                              std::string_view accept_encoding) {
  if (body.empty()) return;
  std::string token = NegotiateEncoding(accept_encoding);
  if (token.empty()) return;
  // Of the method only whether it is HEAD counts.
  std::string_view method = head ? "HEAD" : "GET";
  // kWhole and kStream are treated alike, because the body is already in memory and takes one
  // pass. The early returns leave headers and body untouched.
  if (PlanCompression(token, method, status, headers, static_cast<int64_t>(body.size())) == CompressMode::kNone) return;
  // Logging is enough here, since a failure leaves a plain body with its right length.
  if (auto st = CompressWholeBody(token, headers, body); !st)
    LogDebug("Proxy: buffered response compression failed: {}", st.error());
}

}  // namespace tolvu::proxy
