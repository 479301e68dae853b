// A coroutine's yield to the rest of its loop: other work runs between two
// resumptions of the same coroutine, yields go on in the order they came, a
// loop that ends with yields waiting ends their coroutines, and a throw out
// of one resumption leaves the others to run.
#include "http/loop_turn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/event_loops.hpp"

namespace tolvu::test {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Yielder(asio::io_context& io, char name, int yields, std::string& trace) {
  for (int i = 0; i < yields; ++i) {
    trace += name;
    co_await http::YieldTurn(io);
  }
  trace += name;
}

// Three coroutines yield again and again while a handler keeps posting itself
// (the loop's other work): each resumption of a coroutine comes after that
// work has run once more, and the coroutines keep their order.
TEST(LoopTurn, OtherWorkRunsBetweenTwoResumptionsAndYieldsKeepTheirOrder) {
  constexpr int kYields = 500;
  auto io = http::NewLoop();
  std::string trace;
  int ticks = 0;
  bool done = false;
  std::function<void()> tick = [&] {
    trace += '.';
    ++ticks;
    if (!done) asio::post(*io, tick);
  };
  asio::post(*io, [&] {
    asio::post(*io, tick);
    for (char name : {'a', 'b', 'c'})
      asio::co_spawn(*io, Yielder(*io, name, kYields, trace), [&, name](std::exception_ptr e) {
        EXPECT_FALSE(e);
        if (name == 'c') done = true;
      });
  });
  io->run();
  ASSERT_TRUE(done);
  // Between two letters of the same coroutine there is a tick; the letters
  // between two ticks are each coroutine's at most once, in order a, b, c.
  std::vector<std::string> passes;
  std::string cur;
  for (char ch : trace) {
    if (ch == '.') {
      if (!cur.empty()) passes.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) passes.push_back(cur);
  size_t letters = 0;
  for (const auto& p : passes) {
    letters += p.size();
    for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << "between two ticks: " << p;
  }
  EXPECT_EQ(letters, 3u * (kYields + 1));
  EXPECT_GE(ticks, kYields);
}

struct CountsEnd {
  int* ended;
  ~CountsEnd() { ++*ended; }
};

asio::awaitable<void> WaitsForever(asio::io_context& io, int* ended, bool* resumed) {
  CountsEnd c{ended};
  co_await http::YieldTurn(io);
  *resumed = true;
}

// A loop destroyed while coroutines wait for their turn ends them (their
// frames are freed, with what they hold); a new loop on the same thread
// starts afresh and its yields run.
TEST(LoopTurn, ALoopThatEndsWithYieldsWaitingEndsTheirCoroutines) {
  int ended = 0;
  bool resumed = false;
  {
    auto io = http::NewLoop();
    for (int i = 0; i < 3; ++i) asio::co_spawn(*io, WaitsForever(*io, &ended, &resumed), asio::detached);
    // Each start runs up to the yield; the pass they joined is queued, not run.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(io->run_one(), 1u);
    EXPECT_EQ(ended, 0);
  }
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(resumed);

  auto io = http::NewLoop();
  std::string trace;
  asio::co_spawn(*io, Yielder(*io, 'x', 3, trace), asio::detached);
  asio::co_spawn(*io, Yielder(*io, 'y', 3, trace), asio::detached);
  io->run();
  EXPECT_EQ(trace, "xyxyxyxy");
}

// The pass runs whatever completion it holds: one that throws ends that run
// of the loop (as any handler's throw does), and the ones after it still run
// when the loop runs again.
TEST(LoopTurn, AThrowInOneResumptionLeavesTheRestToRun) {
  auto io = http::NewLoop();
  std::string ran;
  using Resume = std::function<void()>;
  asio::post(*io, [&] {
    http::loop_turn_detail::Queue(*io, Resume([&] { ran += '1'; }));
    http::loop_turn_detail::Queue(*io, Resume([&] {
      ran += '2';
      throw std::runtime_error("resumption failed");
    }));
    http::loop_turn_detail::Queue(*io, Resume([&] { ran += '3'; }));
  });
  EXPECT_THROW(io->run(), std::runtime_error);
  EXPECT_EQ(ran, "12");
  io->restart();
  io->run();
  EXPECT_EQ(ran, "123");
}

}  // namespace
}  // namespace tolvu::test
