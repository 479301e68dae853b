#pragma once
// The byte pump between two connected TCP sockets: bytes pass in both
// directions through a kernel pipe with splice where it can be made (they
// never enter the program's memory), or through copy buffers from the shared
// pool otherwise. One side's end of stream or failure ends the whole
// connection: a half-closed connection is not kept open.
//
// Ownership: StartPipe takes both sockets and closes them when the pipe ends.
// The buffer pool lives until exit. Threads: StartPipe runs on the loop's
// thread; `done` is called there. The pool may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "proxy/event_loop.hpp"

namespace tolvu::proxy {

inline constexpr size_t kCopyBufferBytes = 131072;
inline constexpr size_t kSpliceChunkBytes = 32768;

// Reusable copy buffers of kCopyBufferBytes. A pump holds one only while
// bytes it read are not yet written, so idle connections hold none.
class CopyBufferPool {
 public:
  static CopyBufferPool& Process();
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buffer);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

struct PipeResult {
  uint64_t bytes_up = 0;    // client to backend, as written to the backend
  uint64_t bytes_down = 0;  // backend to client, as written to the client
  bool spliced = false;
};

// Both sockets must be connected and non-blocking. `allow_splice` false takes
// the copy path at once (as when a pipe cannot be made).
void StartPipe(EventLoop& loop, UniqueFd client, UniqueFd backend, bool allow_splice,
               std::function<void(const PipeResult&)> done);

}  // namespace tolvu::proxy
