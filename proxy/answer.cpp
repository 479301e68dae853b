#include "proxy/answer.hpp"

#include <optional>

#include "foundation/log.hpp"

namespace tolvu::proxy {

AnswerResult PumpAnswer(std::string_view token, std::string_view method, int status, const http::Header& backend,
                        int64_t declared_length, http::Header& headers, const AnswerIo& io) {
  AnswerResult res;
  bool client_ok = true;
  auto emit = [&](std::string_view s) {
    if (s.empty() || !client_ok) return client_ok;
    if (auto st = io.write(s); !st) {
      LogDebug("Proxy: Error streaming response body: {}", st.error());
      client_ok = false;
      return false;
    }
    res.client_bytes += static_cast<int64_t>(s.size());
    if (io.sink) io.sink->Append(s);
    return true;
  };
  std::string buf(131072, '\0');
  // One backend read: the bytes, empty at the end, nothing on a failure.
  auto read = [&]() -> std::optional<std::string_view> {
    auto n = io.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      LogDebug("Proxy: Error reading backend response body: {}", n.error());
      return std::nullopt;
    }
    res.backend_bytes += static_cast<int64_t>(*n);
    return std::string_view(buf.data(), *n);
  };
  auto finish = [&](bool complete) {
    res.complete = complete && client_ok;
    if (io.sink) io.sink->Finish(res.complete);
    return res;
  };

  CompressMode mode = PlanCompression(token, method, status, backend, declared_length);
  if (mode == CompressMode::kWhole) {
    std::string body;
    body.reserve(static_cast<size_t>(declared_length));
    while (true) {
      auto chunk = read();
      if (!chunk) {
        // What arrived goes out as it is; the client sees a short body.
        headers.Set("Content-Length", std::to_string(declared_length));
        io.write_head();
        emit(body);
        return finish(false);
      }
      if (chunk->empty()) break;
      body.append(*chunk);
    }
    if (auto st = CompressWholeBody(token, headers, body); !st)
      LogDebug("Proxy: response compression failed: {}", st.error());
    io.write_head();
    emit(body);
    return finish(true);
  }

  std::unique_ptr<StreamEncoder> encoder;
  std::string pending;
  bool ended = false;
  if (mode == CompressMode::kStream) {
    auto e = StreamEncoder::Create(token);
    if (!e) {
      LogDebug("Proxy: response compression failed: {}", e.error());
    } else {
      encoder = std::move(*e);
    }
    if (encoder && declared_length < 0) {
      // Undeclared length: a body that ends below the threshold goes out as it is.
      // At most two reads: the second only when the first was short.
      for (int i = 0; i < 2 && !ended && static_cast<int64_t>(pending.size()) < MinCompressSize(token); ++i) {
        auto chunk = read();
        if (!chunk) {
          io.write_head();
          emit(pending);
          return finish(false);
        }
        if (chunk->empty()) ended = true;
        pending.append(*chunk);
      }
      if (ended && static_cast<int64_t>(pending.size()) < MinCompressSize(token)) {
        headers.Set("Content-Length", std::to_string(pending.size()));
        io.write_head();
        emit(pending);
        return finish(true);
      }
    }
  }

  if (!encoder) {
    io.write_head();
    while (client_ok) {
      auto chunk = read();
      if (!chunk) return finish(false);
      if (chunk->empty()) return finish(true);
      emit(*chunk);
    }
    return finish(false);
  }

  MarkStreamCompressed(headers, token);
  io.write_head();
  std::string out;
  auto encode = [&](std::string_view in) {
    out.clear();
    if (auto st = encoder->Write(in, true, out); !st) {
      LogDebug("Proxy: response compression failed: {}", st.error());
      return false;
    }
    return emit(out);
  };
  if (!pending.empty() && !encode(pending)) return finish(false);
  while (!ended && client_ok) {
    auto chunk = read();
    if (!chunk) return finish(false);
    if (chunk->empty()) break;
    if (!encode(*chunk)) return finish(false);
  }
  if (!client_ok) return finish(false);
  out.clear();
  if (auto st = encoder->Finish(out); !st) {
    LogDebug("Proxy: response compression failed: {}", st.error());
    return finish(false);
  }
  emit(out);
  return finish(true);
}

}  // namespace tolvu::proxy
