// The loop's answer writer: a small body of known size handed over goes out
// with the head in one write; anything else is handed to the engine as it is,
// and a body that does not match its announced size never looks whole.
#include "proxy/built_answer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace tolvu::proxy {
namespace {

namespace asio = boost::asio;

// Records what reaches the engine.
class RecordingWriter final : public http::AsyncResponseWriter {
 public:
  explicit RecordingWriter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  http::Header& header() override { return headers_; }
  void WriteHeader(int status) override {
    // Keeps the first status, so a later call cannot hide what the head was sent with.
    if (!status_code) status_code = status;
  }
  asio::awaitable<Result<size_t>> Write(std::string_view data) override {
    // Copies the bytes, as the view may not outlive the call, and reports the whole piece as
    // written. Each call adds one entry, so the tests can tell one write from several.
    writes.emplace_back(data);
    co_return data.size();
  }
  asio::awaitable<Status> Flush() override { co_return Ok(); }
  Status SendBody(std::shared_ptr<http::BodySource> body) override {
    // Holds the source without reading it. A non-null pointer therefore means the body was passed
    // on and not written out.
    handed = std::move(body);
    return Ok();
  }
  bool Refuse() override { return false; }
  bool Abort() override {
    aborted = true;
    return true;
  }
  asio::any_io_executor executor() const override { return ex_; }

  // Zero until a head is written.
  int status_code = 0;
  std::vector<std::string> writes;
  std::shared_ptr<http::BodySource> handed;
  bool aborted = false;

 private:
  asio::any_io_executor ex_;
  http::Header headers_;
};

// The three ways a body can leave the writer under test. They exclude each other, so each branch
// below also checks that the signs of the other two are absent.
enum class Outcome { kWrittenWithHead, kHandedOver, kAborted };

TEST(LoopAnswerWriterTest, SmallKnownBodiesGoWithTheHeadOthersAreHandedOver) {
  test::TempDir dir;
  const std::string small(1024, 's');
  // The limit itself still goes with the head; one byte more, in the next string, is handed over.
  const std::string limit(LoopAnswerWriter::kInlineBodyLimit, 'l');
  const std::string large(LoopAnswerWriter::kInlineBodyLimit + 1, 'b');
  ASSERT_TRUE(test::WriteFile(dir.File("f"), small));
  struct Case {
    const char* name;
    // A function and not a finished body, so that each source is made when its row runs and a
    // generator starts at its first byte.
    std::function<std::shared_ptr<http::BodySource>()> make;
    Outcome want;
    std::string body;  // what the one write holds
  };
  // A generator that hands out `text` a few bytes at a time, announcing `size`.
  auto pieces = [](std::string text, int64_t size) {
    // Shared so that the position lives on between calls and is the same for every copy of the
    // function.
    auto pos = std::make_shared<size_t>(0);
    return http::GeneratorBody(
        [text, pos](std::span<char> buf) -> Result<size_t> {
          // At most 7 bytes a call: 1024 bytes take 146 reads of 7 and one of 2, and the read
          // after that returns 0, the end.
          size_t n = std::min<size_t>({buf.size(), 7, text.size() - *pos});
          std::copy_n(text.data() + *pos, n, buf.data());
          *pos += n;
          return n;
        },
        size);
  };
  // The wrong sizes lie either side of the 1024 bytes the generator gives: 1034 announced runs out
  // early and 1014 has bytes left over. The file is handed over although it is no larger than the
  // shared body in the first row, so size alone does not decide.
  std::vector<Case> cases = {
      {"shared 1 KiB", [&] { return http::SharedBytesBody(std::make_shared<const std::string>(small)); },
       Outcome::kWrittenWithHead, small},
      {"shared at the limit", [&] { return http::SharedBytesBody(std::make_shared<const std::string>(limit)); },
       Outcome::kWrittenWithHead, limit},
      {"empty", [&] { return http::SharedBytesBody(std::make_shared<const std::string>()); }, Outcome::kWrittenWithHead,
       ""},
      {"generator in pieces", [&] { return pieces(small, static_cast<int64_t>(small.size())); },
       Outcome::kWrittenWithHead, small},
      {"shared over the limit", [&] { return http::SharedBytesBody(std::make_shared<const std::string>(large)); },
       Outcome::kHandedOver, ""},
      {"unknown size", [&] { return pieces(small, -1); }, Outcome::kHandedOver, ""},
      {"file", [&] { return *http::FileBody(dir.File("f")); }, Outcome::kHandedOver, ""},
      {"shorter than announced", [&] { return pieces(small, static_cast<int64_t>(small.size()) + 10); },
       Outcome::kAborted, ""},
      {"longer than announced", [&] { return pieces(small, static_cast<int64_t>(small.size()) - 10); },
       Outcome::kAborted, ""},
      {"failing",
       [&] { return http::GeneratorBody([](std::span<char>) -> Result<size_t> { return Fail("gone"); }, 10); },
       Outcome::kAborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RecordingWriter inner(io.get_executor());
    LoopAnswerWriter w(inner, BeforeWriteHook{});
    w.header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    // The outcome is already known in this status, before Finish runs. A mismatch or a failing
    // source is reported here, while the head can still be held back.
    Status sent = w.SendBody(c.make());
    asio::co_spawn(io, w.Finish(), asio::detached);
    // Runs Finish to its end, so the records checked below are complete.
    io.run();
    EXPECT_EQ(inner.status_code, 200);
    switch (c.want) {
      case Outcome::kWrittenWithHead:
        EXPECT_TRUE(sent);
        EXPECT_EQ(inner.handed, nullptr);
        EXPECT_FALSE(inner.aborted);
        // An empty body needs no write of its own; the status checked above is all that reaches
        // the engine.
        if (c.body.empty()) {
          EXPECT_TRUE(inner.writes.empty());
        } else {
          ASSERT_EQ(inner.writes.size(), 1u);
          EXPECT_EQ(inner.writes[0], c.body);
        }
        break;
      case Outcome::kHandedOver:
        EXPECT_TRUE(sent);
        EXPECT_NE(inner.handed, nullptr);
        EXPECT_TRUE(inner.writes.empty());
        EXPECT_FALSE(inner.aborted);
        break;
      case Outcome::kAborted:
        EXPECT_FALSE(sent);
        EXPECT_TRUE(inner.aborted);
        EXPECT_TRUE(inner.writes.empty()) << "a partial body went out";
        EXPECT_EQ(inner.handed, nullptr);
        break;
    }
  }
}

// Answers written one after another on a thread (their bodies' room is
// the thread's, kept between them) each carry their own body alone, whatever
// the one before held; a writer moved elsewhere takes its body along.
TEST(LoopAnswerWriterTest, EachAnswerCarriesOnlyItsOwnBody) {
  // Short answers follow long ones on purpose: bytes left over from the 5000 would show in
  // "short". An answer without pieces and one with a single empty piece must both end in no write.
  const std::vector<std::vector<std::string>> answers = {
      {"first page"}, {}, {"a", "b"}, {std::string(5000, 'L')}, {"short"}, {std::string(300, 'p'), "!"}, {""}, {"x"},
  };
  for (const auto& pieces : answers) {
    asio::io_context io;
    RecordingWriter inner(io.get_executor());
    std::string want;
    {
      // The inner block ends both writers before the next answer begins, so the following one
      // meets whatever they left in the thread's room.
      LoopAnswerWriter w(inner, BeforeWriteHook{});
      w.WriteHeader(404);
      for (const auto& p : pieces) {
        ASSERT_TRUE(w.Write(p));
        want += p;
      }
      // Moved after the pieces were written and before Finish, so the body has to travel with the
      // writer.
      LoopAnswerWriter moved(std::move(w));
      asio::co_spawn(io, moved.Finish(), asio::detached);
      io.run();
    }
    // Labels failures with the start of the body, as the longest is 5000 bytes.
    SCOPED_TRACE(want.substr(0, 20));
    if (want.empty()) {
      EXPECT_TRUE(inner.writes.empty());
    } else {
      // Pieces are joined into one write: "a" and "b" arrive as "ab".
      ASSERT_EQ(inner.writes.size(), 1u);
      EXPECT_EQ(inner.writes[0], want);
    }
  }
}

}  // namespace
}  // namespace tolvu::proxy
