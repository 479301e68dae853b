#pragma once
// Byte streams in and out of the cache's streamed values.

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "foundation/result.hpp"

namespace tolvu::store {

// A source of bytes read to its end: Read fills up to buf.size() bytes and
// returns how many; 0 means the end of the stream. The same shape as the HTTP
// layer's body reader, so a request or response body adapts in a few lines.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Releases what the reader holds (an open file); later Reads return 0.
  virtual void Close() {}
};

// Reads a shared in-memory buffer; Close does nothing beyond ending the stream.
class MemoryByteReader final : public ByteReader {
 public:
  explicit MemoryByteReader(std::shared_ptr<const std::string> data) : data_(std::move(data)) {}
  explicit MemoryByteReader(std::string data) : data_(std::make_shared<const std::string>(std::move(data))) {}
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override { pos_ = data_ ? data_->size() : 0; }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_ = 0;
};

// Reads an open file descriptor, which it owns and closes.
class FileByteReader final : public ByteReader {
 public:
  explicit FileByteReader(int fd) : fd_(fd) {}
  ~FileByteReader() override;
  FileByteReader(const FileByteReader&) = delete;
  FileByteReader& operator=(const FileByteReader&) = delete;
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  int fd_;
};

// Reads a whole stream into a string (tests, small bodies).
Result<std::string> ReadAll(ByteReader& r);

}  // namespace tolvu::store
