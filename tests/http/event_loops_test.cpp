// Engines sharing the process's event loops: asynchronous handlers run on
// those loops' threads, blocking ones beside them, and one engine stopping
// leaves the others (and the loops) serving.
#include "http/event_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http/listener.hpp"
#include "http/server.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::set<std::thread::id> LoopThreads(http::EventLoops& loops) {
  std::set<std::thread::id> ids;
  for (size_t i = 0; i < loops.size(); ++i) {
    std::promise<std::thread::id> p;
    asio::post(loops.loop(i), [&] { p.set_value(std::this_thread::get_id()); });
    ids.insert(p.get_future().get());
  }
  return ids;
}

struct Seen {
  std::mutex mu;
  std::set<std::thread::id> threads;
  void Add() {
    std::lock_guard l(mu);
    threads.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> Get() {
    std::lock_guard l(mu);
    return threads;
  }
};

std::unique_ptr<http::HttpServer> Start(http::ServerOptions o, int& port) {
  auto s = std::make_unique<http::HttpServer>(std::move(o));
  auto l = http::Listener::Tcp("127.0.0.1", 0);
  if (!l) return nullptr;
  port = l->port();
  std::vector<http::Listener> ls;
  ls.push_back(std::move(*l));
  if (!s->Start(std::move(ls))) return nullptr;
  return s;
}

TEST(EventLoops, EnginesShareTheLoopsAndStopApart) {
  if (!HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto loops = std::make_shared<http::EventLoops>(3);
  ASSERT_EQ(loops->size(), 3u);
  auto loop_threads = LoopThreads(*loops);
  ASSERT_EQ(loop_threads.size(), 3u);

  Seen async_seen, blocking_seen;
  http::ServerOptions a;
  a.loops = loops;
  a.http2_prior_knowledge = true;
  a.async_handler = [&](http::AsyncResponseWriter& w, http::IncomingRequest&) -> asio::awaitable<void> {
    async_seen.Add();
    (void)co_await w.Write("async");
  };
  http::ServerOptions b;
  b.loops = loops;
  b.handler = [&](http::ResponseWriter& w, http::IncomingRequest&) {
    blocking_seen.Add();
    (void)w.Write("blocking");
  };
  int pa = 0, pb = 0;
  auto sa = Start(std::move(a), pa);
  auto sb = Start(b, pb);
  ASSERT_TRUE(sa && sb);

  auto get = [](int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + "/");
    return RunChild(argv, {}, "", 20s);
  };
  // Many connections, so the kernel hands them to more than one loop.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("http://127.0.0.1:" + std::to_string(pa) + "/" + std::to_string(i));
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "--parallel", "--parallel-immediate"};
  for (auto& u : many) {
    argv.push_back("-o");
    argv.push_back("/dev/null");
    argv.push_back(u);
  }
  auto r = RunChild(argv, {}, "", 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto h2 = get(pa, {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.out, "async");
  auto blk = get(pb);
  EXPECT_EQ(blk.out, "blocking");

  for (auto id : async_seen.Get()) EXPECT_TRUE(loop_threads.count(id)) << "an async handler ran off the loops";
  EXPECT_FALSE(async_seen.Get().empty());
  for (auto id : blocking_seen.Get()) EXPECT_FALSE(loop_threads.count(id)) << "a blocking handler ran on a loop";

  // One engine stops; the other goes on, and a new one starts on the same loops.
  EXPECT_TRUE(sa->Shutdown(2s));
  EXPECT_EQ(get(pb).out, "blocking");
  EXPECT_NE(get(pa).exit_code, 0);
  int pc = 0;
  auto sc = Start(b, pc);
  ASSERT_TRUE(sc);
  EXPECT_EQ(get(pc).out, "blocking");
  EXPECT_TRUE(sb->Shutdown(2s));
  EXPECT_TRUE(sc->Shutdown(2s));
}

}  // namespace
}  // namespace tolvu::test
