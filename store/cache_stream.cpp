/*
 * Reads cached bytes in chunks from a shared buffer or an owned descriptor, and drains either into
 * one string by calling Read until it returns 0.
 */
#include "store/cache_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/sys_error.hpp"

namespace tolvu::store {

Result<size_t> MemoryByteReader::Read(std::span<char> buf) {
  // Without the position check, the subtraction below could wrap.
  if (!data_ || pos_ >= data_->size()) return 0;
  size_t n = std::min(buf.size(), data_->size() - pos_);
  std::memcpy(buf.data(), data_->data() + pos_, n);
  pos_ += n;
  return n;
}

FileByteReader::~FileByteReader() { Close(); }

Result<size_t> FileByteReader::Read(std::span<char> buf) {
  if (fd_ < 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Failf("read cache file: {}", ErrnoText(errno));
  }
}

void FileByteReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Forgetting the descriptor makes a second Close, such as the destructor's, a no-op; the
    // number may belong to another file by then.
    fd_ = -1;
  }
}

Result<std::string> ReadAll(ByteReader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace tolvu::store
