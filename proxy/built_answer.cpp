#include "proxy/built_answer.hpp"

#include "foundation/thread_own.hpp"
#include "proxy/compression.hpp"

namespace tolvu::proxy {

BeforeWriteHook BeforeWriteHook::For(const http::IncomingRequest& req) {
  BeforeWriteHook h;
  h.Set(true, req);
  return h;
}

void BeforeWriteHook::Set(bool on, const http::IncomingRequest& req) {
  head = req.method == "HEAD";
  if (on)
    accept_encoding.emplace(req.headers->GetView("Accept-Encoding"));
  else
    accept_encoding.reset();
}

void BeforeWriteHook::Run(int status, http::Header& headers, std::string& body) const {
  if (!accept_encoding) return;
  CompressBufferedResponse(head, status == 0 ? 200 : status, headers, body, *accept_encoding);
}

void BufferedAnswerWriter::WriteHeader(int status) {
  if (streaming_) return inner_.WriteHeader(status);
  if (status_ == 0) status_ = status;
}

Result<size_t> BufferedAnswerWriter::Write(std::string_view data) {
  if (done_) return Fail("response already ended");
  if (streaming_) return inner_.Write(data);
  if (body_.size() + data.size() > static_cast<size_t>(kCompressMaxBody)) {
    Stream();
    return inner_.Write(data);
  }
  body_.append(data);
  return data.size();
}

void BufferedAnswerWriter::Stream() {
  if (streaming_) return;
  streaming_ = true;
  if (status_ != 0 || !body_.empty()) inner_.WriteHeader(status_ == 0 ? 200 : status_);
  if (!body_.empty()) {
    // A failure shows again on the caller's next write or at the engine's end.
    (void)inner_.Write(body_);
    body_.clear();
    body_.shrink_to_fit();
  }
}

Status BufferedAnswerWriter::SendBody(std::shared_ptr<http::BodySource> body) {
  if (done_) return Fail("response already ended");
  Stream();
  return inner_.SendBody(std::move(body));
}

Status BufferedAnswerWriter::Flush() {
  if (done_) return Ok();
  Stream();
  return inner_.Flush();
}

Result<std::unique_ptr<http::Connection>> BufferedAnswerWriter::Hijack() {
  if (status_ != 0 || !body_.empty()) return Fail("connection does not support hijacking after an answer began");
  streaming_ = true;
  return inner_.Hijack();
}

bool BufferedAnswerWriter::Refuse() {
  if (streaming_ || done_) return inner_.Refuse();
  if (!inner_.Refuse()) return false;
  status_ = 0;
  body_.clear();
  done_ = true;
  return true;
}

bool BufferedAnswerWriter::Abort() {
  Stream();
  done_ = true;
  return inner_.Abort();
}

void BufferedAnswerWriter::Finish() {
  if (streaming_ || done_) return;
  done_ = true;
  if (status_ == 0 && body_.empty()) return;  // nothing written: the engine's own ending
  hook_.Run(status_, inner_.header(), body_);
  inner_.WriteHeader(status_ == 0 ? 200 : status_);
  if (!body_.empty()) (void)inner_.Write(body_);  // a client that has gone needs no answer
}

namespace {

// The room of a loop's answer bodies, kept by the thread between answers: a
// gate's page would otherwise take a block from the heap and give it back
// for every answer.
struct BodyRoomTag;
using KeptBodyRoom = ThreadOwn<std::string, BodyRoomTag>;

// A large body's room is not kept, nor the string's own small one.
constexpr size_t kKeptBodyRoom = 4096;
constexpr size_t kShortRoom = std::string().capacity();

}  // namespace

LoopAnswerWriter::LoopAnswerWriter(http::AsyncResponseWriter& w, BeforeWriteHook hook)
    : w_(&w), hook_(std::move(hook)) {
  TakeBodyRoom();
}

LoopAnswerWriter::LoopAnswerWriter(http::AsyncResponseWriter& w, const http::IncomingRequest& req) : w_(&w) {
  hook_.Set(true, req);
  TakeBodyRoom();
}

LoopAnswerWriter::LoopAnswerWriter(http::AsyncResponseWriter& w, bool head, std::string_view accept_encoding) : w_(&w) {
  hook_.head = head;
  hook_.accept_encoding.emplace(accept_encoding);
  TakeBodyRoom();
}

void LoopAnswerWriter::TakeBodyRoom() {
  // Moved rather than swapped: a swap with a string in its own small room
  // copies that room.
  if (std::string* room = KeptBodyRoom::Mine(); room && room->capacity() > kShortRoom) body_ = std::move(*room);
}

LoopAnswerWriter::~LoopAnswerWriter() {
  std::string* room = KeptBodyRoom::Mine();
  if (!room || body_.capacity() > kKeptBodyRoom || body_.capacity() <= room->capacity()) return;
  body_.clear();
  *room = std::move(body_);
}

void LoopAnswerWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  w_->WriteHeader(status);
}

Result<size_t> LoopAnswerWriter::Write(std::string_view data) {
  body_.append(data);
  return data.size();
}

Status LoopAnswerWriter::SendBody(std::shared_ptr<http::BodySource> body) {
  streamed_ = true;
  // A small body of known size in memory goes out with the head in one write
  // (a cached answer): handed over, the head and the body would go apart.
  int64_t size = body ? body->Size() : -1;
  if (size < 0 || size > static_cast<int64_t>(kInlineBodyLimit) || body->File() || !body_.empty())
    return w_->SendBody(std::move(body));
  body_.reserve(static_cast<size_t>(size));
  Status st = Ok();
  for (;;) {
    auto piece = body->Pull(kInlineBodyLimit);
    if (!piece) {
      st = std::unexpected(piece.error());
      break;
    }
    if (piece->empty()) break;
    body_.append(*piece);
    if (body_.size() > static_cast<size_t>(size)) break;
  }
  if (st && body_.size() != static_cast<size_t>(size))
    st = Failf("body of {} bytes where {} were announced", body_.size(), size);
  if (!st) {
    body_.clear();
    (void)w_->Abort();  // the answer cannot end whole; an engine that cannot abort ends short
  }
  return st;
}

Status LoopAnswerWriter::Flush() {
  streamed_ = true;
  return Ok();
}

bool LoopAnswerWriter::FinishNow() {
  if (body_.empty()) return true;
  if (!streamed_ && !hook_ran_ && hook_.MayChange(body_)) hook_.Run(status_, w_->header(), body_);
  hook_ran_ = true;
  return w_->WriteNow(body_).has_value();  // a client that has gone needs no answer
}

asio::awaitable<void> LoopAnswerWriter::Finish() {
  if (body_.empty()) co_return;
  if (!streamed_ && !hook_ran_ && hook_.MayChange(body_)) hook_.Run(status_, w_->header(), body_);
  hook_ran_ = true;
  (void)co_await w_->Write(body_);  // a client that has gone needs no answer
}

}  // namespace tolvu::proxy
