/*
 * Passes a backend's response body on to the client, compressed or as it is, and counts the bytes
 * on both sides. PumpAnswerAsync lets PlanCompression choose between collecting and compressing
 * the whole body, encoding it as a stream, and plain copying. On each path the headers are settled
 * before write_head, and io.finish, if set, comes last and learns whether the answer was complete.
 * PumpAnswer offers the same to callers with blocking I/O.
 */
#include "proxy/answer.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "foundation/log.hpp"

namespace tolvu::proxy {

namespace asio = boost::asio;

size_t AnswerPieceSize(int64_t declared_length) {
  // A short declared body needs no full-size buffer (nor the time to allocate one).
  constexpr size_t kPiece = 131072;
  // A length of 500 gives 500, while 131072, anything larger and a negative (undeclared) length
  // give 131072. Length 0 gives 1, because a read into an empty buffer would look like the end of
  // the body.
  if (declared_length >= 0 && declared_length < static_cast<int64_t>(kPiece))
    return std::max<size_t>(static_cast<size_t>(declared_length), 1);
  return kPiece;
}

asio::awaitable<AnswerResult> PumpAnswerAsync(std::string_view token, std::string_view method, int status,
                                              const http::Header& backend, int64_t declared_length,
                                              http::Header& headers, const AsyncAnswerIo& io) {
  AnswerResult res;
  bool client_ok = true;
  auto emit = [&](std::string_view s) -> asio::awaitable<bool> {
    // After one failed write the later calls send nothing and return false. Empty input is no
    // failure.
    if (s.empty() || !client_ok) co_return client_ok;
    if (auto st = co_await io.write(s); !st) {
      LogDebug("Proxy: Error streaming response body: {}", st.error());
      client_ok = false;
      co_return false;
    }
    res.client_bytes += static_cast<int64_t>(s.size());
    // Reached only after a successful write, so the copy holds nothing that failed to go out.
    if (io.append) co_await io.append(s);
    co_return true;
  };
  size_t buf_size = AnswerPieceSize(declared_length);
  // Bytes the backend's reader holds are taken where they lie.
  std::unique_ptr<char[]> buf;
  if (!io.read_view) buf = std::make_unique_for_overwrite<char[]>(buf_size);
  // One backend read: the bytes, empty at the end, nothing on a failure.
  auto read = [&]() -> asio::awaitable<std::optional<std::string_view>> {
    Result<std::string_view> got = std::string_view();
    if (io.read_view) {
      got = co_await io.read_view(buf_size);
    } else if (auto n = co_await io.read(std::span<char>(buf.get(), buf_size))) {
      // Points into buf, which the next read overwrites, so a chunk must be used or copied before
      // that.
      got = std::string_view(buf.get(), *n);
    } else {
      got = std::unexpected(n.error());
    }
    if (!got) {
      LogDebug("Proxy: Error reading backend response body: {}", got.error());
      co_return std::nullopt;
    }
    res.backend_bytes += static_cast<int64_t>(got->size());
    co_return *got;
  };
  auto finish = [&](bool complete) -> asio::awaitable<AnswerResult> {
    // Even finish(true) reports an incomplete answer if a client write failed on the way.
    res.complete = complete && client_ok;
    if (io.finish) co_await io.finish(res.complete);
    co_return res;
  };

  CompressMode mode = PlanCompression(token, method, status, backend, declared_length);
  if (mode == CompressMode::kWhole) {
    std::string body;
    // Needs a declared length: a negative one would become a huge size in this cast.
    body.reserve(static_cast<size_t>(declared_length));
    while (true) {
      auto chunk = co_await read();
      if (!chunk) {
        // What arrived goes out as it is; the client sees a short body.
        headers.Set("Content-Length", std::to_string(declared_length));
        io.write_head();
        co_await emit(body);
        co_return co_await finish(false);
      }
      if (chunk->empty()) break;
      body.append(*chunk);
    }
    // Comes before write_head because it is given the headers to change. A failure is logged and
    // the answer still goes out.
    if (auto st = CompressWholeBody(token, headers, body); !st)
      LogDebug("Proxy: response compression failed: {}", st.error());
    io.write_head();
    co_await emit(body);
    co_return co_await finish(true);
  }

  std::unique_ptr<StreamEncoder> encoder;
  std::string pending;
  bool ended = false;
  if (mode == CompressMode::kStream) {
    auto e = StreamEncoder::Create(token);
    if (!e) {
      // Not fatal: encoder stays null and the plain copy below takes over.
      LogDebug("Proxy: response compression failed: {}", e.error());
    } else {
      encoder = std::move(*e);
    }
    if (encoder && declared_length < 0) {
      // Undeclared length: a body that ends below the threshold goes out as it is.
      // At most two reads: the second only when the first was short.
      for (int i = 0; i < 2 && !ended && static_cast<int64_t>(pending.size()) < MinCompressSize(token); ++i) {
        auto chunk = co_await read();
        if (!chunk) {
          io.write_head();
          co_await emit(pending);
          co_return co_await finish(false);
        }
        if (chunk->empty()) ended = true;
        pending.append(*chunk);
      }
      // With a threshold of 1000, for example, a read of 300 bytes followed by the end is sent
      // plain with Content-Length 300. Reads of 300 and 400 without an end go on to the encoder
      // with 700 bytes pending.
      if (ended && static_cast<int64_t>(pending.size()) < MinCompressSize(token)) {
        headers.Set("Content-Length", std::to_string(pending.size()));
        io.write_head();
        co_await emit(pending);
        co_return co_await finish(true);
      }
    }
  }

  if (!encoder) {
    io.write_head();
    // Stops reading from the backend as soon as the client is lost.
    while (client_ok) {
      auto chunk = co_await read();
      if (!chunk) co_return co_await finish(false);
      if (chunk->empty()) co_return co_await finish(true);
      co_await emit(*chunk);
    }
    co_return co_await finish(false);
  }

  MarkStreamCompressed(headers, token);
  io.write_head();
  std::string out;
  auto encode = [&](std::string_view in) -> asio::awaitable<bool> {
    out.clear();
    if (auto st = encoder->Write(in, true, out); !st) {
      LogDebug("Proxy: response compression failed: {}", st.error());
      co_return false;
    }
    // The encoder may hold bytes back; emit then gets an empty piece and still reports success.
    co_return co_await emit(out);
  };
  // The bytes read while testing the threshold come first in the body, so they are encoded before
  // any further read.
  if (!pending.empty() && !co_await encode(pending)) co_return co_await finish(false);
  while (!ended && client_ok) {
    auto chunk = co_await read();
    if (!chunk) co_return co_await finish(false);
    if (chunk->empty()) break;
    if (!co_await encode(*chunk)) co_return co_await finish(false);
  }
  if (!client_ok) co_return co_await finish(false);
  out.clear();
  // Delivers what the encoder still holds; without it the compressed stream would be cut short.
  if (auto st = encoder->Finish(out); !st) {
    LogDebug("Proxy: response compression failed: {}", st.error());
    co_return co_await finish(false);
  }
  co_await emit(out);
  co_return co_await finish(true);
}

AnswerResult PumpAnswer(std::string_view token, std::string_view method, int status, const http::Header& backend,
                        int64_t declared_length, http::Header& headers, const AnswerIo& io) {
  // One implementation of the modes: the coroutine, driven here on a private
  // loop whose every wait completes at once.
  AsyncAnswerIo aio;
  aio.read = [&io](std::span<char> b) -> asio::awaitable<Result<size_t>> { co_return io.read(b); };
  aio.write = [&io](std::string_view s) -> asio::awaitable<Status> { co_return io.write(s); };
  aio.write_head = io.write_head;
  // Without a sink both callbacks stay empty, and the coroutine tests each before calling it.
  if (io.sink) {
    aio.append = [&io](std::string_view s) -> asio::awaitable<void> {
      io.sink->Append(s);
      co_return;
    };
    aio.finish = [&io](bool complete) -> asio::awaitable<void> {
      io.sink->Finish(complete);
      co_return;
    };
  }
  asio::io_context ctx;
  AnswerResult out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, PumpAnswerAsync(token, method, status, backend, declared_length, headers, aio),
                 [&](std::exception_ptr e, AnswerResult r) {
                   failure = e;
                   out = r;
                 });
  // Returns once the coroutine has ended, so the locals captured by reference outlive their use.
  // An exception is kept by the handler and thrown again below, in the caller's thread.
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return out;
}

}  // namespace tolvu::proxy
