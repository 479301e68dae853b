#pragma once
// Answers the proxy builds itself (status pages, gate answers, rule bodies)
// are held whole until the exchange's code is done, so the before-write hook
// can compress them by the request's Accept-Encoding like backend answers.
// An answer that is flushed, handed over as a body source or grows past the
// limit is streamed instead, and the hook never touches it.
//
// Ownership: the writers borrow the writer they wrap for their own lifetime.
// Threads: one writer serves one exchange on one thread at a time.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "http/async_handler.hpp"
#include "http/transport.hpp"

namespace tolvu::proxy {

namespace asio = boost::asio;

// Compression of a whole built answer: on for every request at first, then
// as the record's `compress` says once it is known.
struct BeforeWriteHook {
  bool head = false;                           // the request's method is HEAD
  std::optional<std::string> accept_encoding;  // none: off

  static BeforeWriteHook For(const http::IncomingRequest& req);
  void Set(bool on, const http::IncomingRequest& req);
  void Run(int status, http::Header& headers, std::string& body) const;
  // Whether Run may touch the answer at all: with no encoding asked for it
  // does not look at the fields, so they need not be made into a map.
  bool MayChange(std::string_view body) const { return accept_encoding && !accept_encoding->empty() && !body.empty(); }
};

// Buffers a built answer over a blocking writer until Finish.
class BufferedAnswerWriter final : public http::ResponseWriter {
 public:
  BufferedAnswerWriter(http::ResponseWriter& inner, BeforeWriteHook hook) : inner_(inner), hook_(std::move(hook)) {}

  http::Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Status SendBody(std::shared_ptr<http::BodySource> body) override;
  Status Flush() override;
  bool CanFlush() const override { return inner_.CanFlush(); }
  bool CanHijack() const override { return inner_.CanHijack(); }
  Result<std::unique_ptr<http::Connection>> Hijack() override;
  bool Refuse() override;
  bool Abort() override;

  BeforeWriteHook& hook() { return hook_; }
  // Runs the hook on an answer still held whole and sends it.
  void Finish();

 private:
  // Sends what is held, untouched; everything later goes straight through.
  void Stream();

  http::ResponseWriter& inner_;
  BeforeWriteHook hook_;
  int status_ = 0;  // 0: none set
  std::string body_;
  bool streaming_ = false;
  bool done_ = false;
};

// The same over the event loop's writer: the answer goes out in one awaited
// write from Finish.
class LoopAnswerWriter final : public http::ResponseWriter {
 public:
  // The body's room is the thread's, kept between answers.
  LoopAnswerWriter(http::AsyncResponseWriter& w, BeforeWriteHook hook);
  // The same with BeforeWriteHook::For(req), set in place.
  LoopAnswerWriter(http::AsyncResponseWriter& w, const http::IncomingRequest& req);
  // The same with the request's HEAD-ness and Accept-Encoding value given.
  LoopAnswerWriter(http::AsyncResponseWriter& w, bool head, std::string_view accept_encoding);
  LoopAnswerWriter(LoopAnswerWriter&&) = default;
  LoopAnswerWriter& operator=(LoopAnswerWriter&&) = delete;
  ~LoopAnswerWriter() override;

  http::Header& header() override { return w_->header(); }
  void SetFixedFields(const std::shared_ptr<const http::FixedFields>& fields) override { w_->SetFixedFields(fields); }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Status SendBody(std::shared_ptr<http::BodySource> body) override;
  // The loop's writer cannot be flushed from here: what is held goes out
  // with Finish, untouched by the hook.
  Status Flush() override;
  bool Refuse() override { return w_->Refuse(); }

  BeforeWriteHook& hook() { return hook_; }
  // Finish without a wait: false when the answer does not fit the engine's
  // buffer (nothing sent), and Finish is to be awaited.
  bool FinishNow();
  asio::awaitable<void> Finish();
  // What was held goes on to `w` (the same exchange's writer, rebuilt where
  // the answer's coroutine runs).
  void Rebind(http::AsyncResponseWriter& w) { w_ = &w; }

  // Bodies handed over up to this size are copied and sent with the head.
  static constexpr size_t kInlineBodyLimit = 16384;

 private:
  void TakeBodyRoom();

  http::AsyncResponseWriter* w_;
  BeforeWriteHook hook_;
  int status_ = 0;
  std::string body_;
  bool streamed_ = false;
  bool hook_ran_ = false;
};

}  // namespace tolvu::proxy
