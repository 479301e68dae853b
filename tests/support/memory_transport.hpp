#pragma once
// An in-memory HTTP transport for unit tests: requests built in code and a
// response writer that records what an engine would have sent.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/transport.hpp"

namespace tolvu::test {

// A body that fails after handing out `ok_bytes` bytes.
class FailingBodyReader final : public http::BodyReader {
 public:
  FailingBodyReader(std::string data, std::string error) : data_(std::move(data)), error_(std::move(error)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= data_.size()) return Fail(error_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_, error_;
  size_t pos_ = 0;
};

// Counts how many bytes were read from the wrapped reader.
class CountingBodyReader final : public http::BodyReader {
 public:
  explicit CountingBodyReader(std::shared_ptr<http::BodyReader> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (n) total += *n;
    ++calls;
    return n;
  }
  size_t total = 0;
  size_t calls = 0;

 private:
  std::shared_ptr<http::BodyReader> inner_;
};

struct MemoryRequest {
  http::IncomingRequest in;

  MemoryRequest(std::string method, std::string target, std::string body = {}, std::string remote = "192.0.2.7:51234") {
    in.method = std::move(method);
    in.target = std::move(target);
    in.host = "api.example.test";
    in.remote_addr = std::move(remote);
    if (!body.empty()) {
      in.content_length = static_cast<int64_t>(body.size());
      in.body = std::make_shared<http::StringBodyReader>(std::move(body));
    }
  }
  MemoryRequest& Header(const std::string& name, std::string value) {
    in.headers->Add(name, std::move(value));
    return *this;
  }
};

// Records the head (status and the headers as they were when it went out),
// every body write and flushes. Writes fail once `fail_writes` is set.
class MemoryResponseWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return live_; }
  void WriteHeader(int status) override {
    ++write_header_calls;
    if (head_sent) return;
    head_sent = true;
    status_code = status;
    sent_headers = live_;
  }
  Result<size_t> Write(std::string_view data) override {
    if (fail_writes) return Fail("broken pipe");
    if (!head_sent) WriteHeader(200);
    body.append(data);
    writes.emplace_back(data);
    return data.size();
  }
  Status Flush() override {
    ++flushes;
    return Ok();
  }
  // Records where each handed-over piece lives (to show bodies sent without
  // a copy), then takes it in like the engines would.
  Status SendBody(std::shared_ptr<http::BodySource> src) override {
    if (!src) return Ok();
    ++handed_over;
    if (!head_sent && src->Size() >= 0 && !live_.Has("Content-Length"))
      live_.Set("Content-Length", std::to_string(src->Size()));
    for (;;) {
      auto piece = src->Pull(1 << 20);
      if (!piece) return Fail(piece.error());
      if (piece->empty()) return Ok();
      piece_addresses.push_back(piece->data());
      if (auto n = Write(*piece); !n) return Fail(n.error());
    }
  }
  bool Refuse() override {
    if (head_sent) return false;
    refused = true;
    return true;
  }

  bool head_sent = false;
  bool refused = false;
  int status_code = 0;
  int write_header_calls = 0;
  http::Header sent_headers;
  std::string body;
  std::vector<std::string> writes;
  int flushes = 0;
  int handed_over = 0;
  std::vector<const char*> piece_addresses;
  bool fail_writes = false;

 private:
  http::Header live_;
};

}  // namespace tolvu::test
