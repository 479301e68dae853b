#pragma once
// Protocol upgrades of HTTP/1.1 connections (websocket): the client
// connection is taken over from the engine and served on its own event loop,
// so an upgraded connection holds no thread. Two forms:
// - a byte splice to a backend that answered the upgrade itself (the proxy):
//   DialUpgrade opens the backend and runs the handshake, SpliceUpgrade takes
//   the client over and pumps both ways with back-pressure (a side is read
//   only as fast as the other takes the bytes), bytes already read on either
//   side first; when one side ends, both are closed.
// - a websocket endpoint bridged to a file descriptor (a terminal, a socket):
//   AcceptWebSocketBridge answers the handshake and passes message payloads
//   to the descriptor and what the descriptor yields back as binary messages.
//
// Ownership: an UpgradeBackend is shared between the caller and, after
// SpliceUpgrade, the pump, which closes it at the end. Threads: the calls on
// an AsyncResponseWriter are awaited on the connection's loop itself; the
// bridge also has a blocking form, called from the handler's thread, which
// waits for the loop. The bridge's callbacks run on that loop and must not
// block.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/result.hpp"
#include "foundation/time.hpp"
#include "http/async_handler.hpp"
#include "http/transport.hpp"

namespace tolvu::http {

// Upgrade and Connection both present (first values), Upgrade holding
// "websocket" and Connection "upgrade", ignoring case.
bool IsWebSocketUpgrade(const Header& headers);

inline constexpr std::string_view kNoHijackText = "response writer does not support hijacking for websocket";

struct UpgradeDial {
  std::string host;  // name or address, no brackets
  uint16_t port = 80;
  bool tls = false;
  bool verify = true;  // check the certificate and the name (TLS)
  // The whole request head, "GET /x HTTP/1.1\r\n...\r\n\r\n".
  std::string request;
  // Resolve, connect, TLS handshake, request and the answer's head together.
  Duration timeout = std::chrono::seconds(10);
  size_t max_header_bytes = 65536;
};

class UpgradeBackend;

struct UpgradeAnswer {
  int status = 0;
  Header headers;
  // Open; bytes the backend sent after its head are kept for the client.
  std::shared_ptr<UpgradeBackend> backend;
};

struct BridgeDescriptors {
  int io = -1;   // read and written (a terminal's controlling side, a socket)
  int end = -1;  // optional: readable ends the session (a process's pidfd)
};

struct WebSocketBridge {
  // On the loop once the websocket is open: the descriptors, taken over and
  // closed at the end; an error closes the websocket.
  std::function<Result<BridgeDescriptors>()> open;
  size_t read_size = 4096;  // at most this many bytes per outgoing message
  // Each text or binary message from the client, before its payload is written.
  std::function<void(size_t size)> on_message;
  // A failed write of a payload to the descriptor (the session goes on).
  std::function<void(const Error&)> on_write_error;
  // Once, when the session ends, before the descriptors are closed: why
  // ("EOF" for a clean end) and whether the client's side ended it.
  std::function<void(const std::string& why, bool by_client)> on_end;
};

// Checks the handshake headers, takes the connection over and answers 101
// (no extra headers), then runs the bridge. An error means nothing was taken
// over when the request itself is not a valid handshake, and the connection
// was closed when the takeover or the answer failed.
Status AcceptWebSocketBridge(ResponseWriter& w, const IncomingRequest& req, WebSocketBridge bridge);

// The upgrades of an asynchronous handler, on the connection's loop (a
// writer that wraps another is looked through).

// Whether this writer's connection can be taken over for an upgrade
// (HTTP/1.1 on the event-loop engine; not HTTP/2 or HTTP/3).
bool CanUpgrade(AsyncResponseWriter& w);

// Opens the backend on `w`'s connection loop and runs the handshake. Error
// texts: "failed to connect to backend: ...", "failed to write websocket
// handshake: ...", "failed to read websocket response: ...", kNoHijackText.
asio::awaitable<Result<UpgradeAnswer>> DialUpgrade(AsyncResponseWriter& w, UpgradeDial dial);

// Takes the client connection over, writes `head` (the answer for the client,
// ending with the blank line) and the backend's buffered bytes, then pumps
// both ways until one side ends. Returns once the head is out (or failed:
// "failed to write response to frontend: ..."); the pump goes on alone.
asio::awaitable<Status> SpliceUpgrade(AsyncResponseWriter& w, std::string head,
                                      std::shared_ptr<UpgradeBackend> backend);

// As the blocking form below.
asio::awaitable<Status> AcceptWebSocketBridge(AsyncResponseWriter& w, const IncomingRequest& req,
                                              WebSocketBridge bridge);

}  // namespace tolvu::http
