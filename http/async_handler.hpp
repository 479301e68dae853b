#pragma once
// The asynchronous handler form: a coroutine run on the event-loop thread
// that owns the connection. It reads the request body and writes the
// response through awaitable calls, so a request runs to completion on that
// thread without a hand-off to a worker. A step that can block (a database
// read, a subprocess, a blocking client) must not run on the loop: await it
// on a BlockingPool instead (http/async_bridge.hpp).
//
// The same HTTP/1.1 and HTTP/2 sessions serve this form and the blocking
// Handler; a server runs one of the two (ServerOptions::async_handler wins).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/result.hpp"
#include "http/transport.hpp"

namespace tolvu::http {

namespace asio = boost::asio;

// The request body, read on the loop. Read places bytes in buf and returns
// how many; 0 means the end of the body. It waits (without blocking the
// loop) until data, the end or an error arrives; the wait is bounded by the
// server's read limit.
class AsyncBodyReader {
 public:
  virtual ~AsyncBodyReader() = default;
  virtual asio::awaitable<Result<size_t>> Read(std::span<char> buf) = 0;
  // Stops reading; later Reads return 0. The engine drains or resets.
  virtual void Close() = 0;
};

class AsyncResponseWriter {
 public:
  virtual ~AsyncResponseWriter() = default;
  // Headers to send with the head; changes after the head is out have no effect.
  virtual Header& header() = 0;
  // Sets the status; the head goes out with the first Flush or body bytes
  // past the engine's small buffer, or when the handler returns.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes (WriteHeader(200) first when no status is set). Small
  // writes only buffer; past a piece's worth it waits until the client has
  // taken enough (socket, flow-control window) and fails when it has gone.
  virtual asio::awaitable<Result<size_t>> Write(std::string_view data) = 0;
  // The same without a wait, for bytes that fit the engine's small buffer:
  // none when they do not (nothing taken), and Write is to be awaited.
  virtual std::optional<Result<size_t>> WriteNow(std::string_view data) {
    (void)data;
    return std::nullopt;
  }
  // Pushes what is buffered (the head included) to the client now.
  virtual asio::awaitable<Status> Flush() = 0;
  // See ResponseWriter::SetFixedFields.
  virtual void SetFixedFields(const std::shared_ptr<const FixedFields>& fields) {
    if (fields) fields->SetInto(header());
  }
  // Makes `fields` (canonically named, in the map's order) the answer's
  // whole map, while the writer holds no fields of its own and none of its
  // fixed fields shares a name with them: the fixed fields then stay aside
  // and `fields` is left with what the writer held. False, with nothing
  // changed, otherwise and in writers that do not take a map over.
  virtual bool TakeFields(Header& fields) {
    (void)fields;
    return false;
  }
  // Whether TakeFields would take a map now, its fixed fields' names aside:
  // a caller asks before it makes a map ready for taking.
  virtual bool TakesFields() { return false; }
  // Hands the rest of the body to the engine, pulled as the client takes it
  // once the handler has returned (see ResponseWriter::SendBody).
  virtual Status SendBody(std::shared_ptr<BodySource> body) = 0;
  // Ends the exchange without an answer once the handler returns: HTTP/2
  // resets the stream (REFUSED_STREAM), HTTP/1.1 closes the connection.
  // False when the head is already out.
  virtual bool Refuse() = 0;
  // Ends the exchange as failed once the handler returns (see
  // ResponseWriter::Abort). False when the engine cannot.
  virtual bool Abort() { return false; }
  // The loop the exchange runs on.
  virtual asio::any_io_executor executor() const = 0;
  // A writer that wraps another (to record the exchange) names it, so an
  // upgrade can still take the connection under it over.
  virtual AsyncResponseWriter* wrapped() { return nullptr; }
};

// Answers one request on the connection's loop. The request body, when there
// is one, is IncomingRequest::async_body (IncomingRequest::body stays null).
// When the coroutine ends the engine completes the response as for Handler;
// an exception ends it as a failed exchange (HTTP/2 reset, HTTP/1.1 close).
using AsyncHandler = std::function<asio::awaitable<void>(AsyncResponseWriter&, IncomingRequest&)>;

// What a handler that answers at once when it can gives back: nothing when
// the request is answered, else the coroutine that answers the rest.
using AsyncRest = std::optional<asio::awaitable<void>>;
// The same handler in two steps, so an answer decided at once (a refusal, a
// redirect, an error page) costs no coroutine: it runs on the loop without
// waiting and either answers (empty result; WriteNow for the body) or
// returns the coroutine for the rest, which the engine awaits. The engine
// completes the response when it returned empty or the rest has ended; an
// exception from either ends it as a failed exchange.
using AsyncStartHandler = std::function<AsyncRest(AsyncResponseWriter&, IncomingRequest&)>;

}  // namespace tolvu::http
