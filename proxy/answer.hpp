#pragma once
// The body of a backend answer on its way to the client: sent as it came,
// compressed in one pass, or compressed as a stream that is flushed after
// every backend read (so events and long polls arrive as they are sent).
// Every byte that reaches the client also goes to an optional sink (the
// response cache's fill), which hears at the end whether the body arrived
// whole.
//
// Ownership: the callbacks are borrowed for the call. Threads: the pump is a
// coroutine that awaits its callbacks on the caller's executor; the blocking
// form runs it to its end on the caller's thread.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"
#include "proxy/compression.hpp"

namespace tolvu::proxy {

// Receives the client's bytes; Finish(true) only after the regular end of
// the backend body and a successful last client write.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void Append(std::string_view bytes) = 0;
  virtual void Finish(bool complete) = 0;
};

struct AnswerIo {
  std::function<Result<size_t>(std::span<char>)> read;  // backend body; 0 at its end
  std::function<Status(std::string_view)> write;        // to the client (head first)
  // Sends the head with `headers` as they stand (called once, before the first write).
  std::function<void()> write_head;
  AnswerSink* sink = nullptr;
};

// The same callbacks, awaited: the pump runs on an event loop and waits
// for the backend, the client and the sink without blocking it.
struct AsyncAnswerIo {
  std::function<boost::asio::awaitable<Result<size_t>>(std::span<char>)> read;
  // Set: used instead of `read`, up to the size given, bytes valid until the next call.
  std::function<boost::asio::awaitable<Result<std::string_view>>(size_t)> read_view;
  std::function<boost::asio::awaitable<Status>(std::string_view)> write;
  std::function<void()> write_head;
  // The sink's Append and Finish (see AnswerSink); unset: no sink.
  std::function<boost::asio::awaitable<void>(std::string_view)> append;
  std::function<boost::asio::awaitable<void>(bool complete)> finish;
};

struct AnswerResult {
  int64_t backend_bytes = 0;  // read from the backend
  int64_t client_bytes = 0;   // written to the client
  bool complete = false;      // the body ended regularly and reached the client
};

// Chooses the mode with PlanCompression and pumps the body. `headers` are the
// client's head, changed here (Content-Encoding, Content-Length, Vary) before
// write_head runs.
AnswerResult PumpAnswer(std::string_view token, std::string_view method, int status, const http::Header& backend,
                        int64_t declared_length, http::Header& headers, const AnswerIo& io);
// The same on the caller's executor; `backend` and `headers` must live until it ends.
boost::asio::awaitable<AnswerResult> PumpAnswerAsync(std::string_view token, std::string_view method, int status,
                                                     const http::Header& backend, int64_t declared_length,
                                                     http::Header& headers, const AsyncAnswerIo& io);

// How much one read of a body asks for: a short declared body needs no
// full-size piece.
size_t AnswerPieceSize(int64_t declared_length);

}  // namespace tolvu::proxy
