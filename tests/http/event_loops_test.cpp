// Engines sharing the process's event loops: asynchronous handlers run on
// those loops' threads, blocking ones beside them, and one engine stopping
// leaves the others (and the loops) serving.
#include "http/event_loops.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// One request on an open connection; the answer names the loop that served it
// (its index among `order`), or -1 when the exchange failed.
int AskLoop(int fd, const std::vector<std::thread::id>& order) {
  static constexpr std::string_view kReq = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  if (::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kReq.size())) return -1;
  std::string got;
  char buf[512];
  for (;;) {
    auto end = got.find("\r\n\r\n");
    auto open = end == std::string::npos ? end : got.find('<', end);
    auto close = open == std::string::npos ? open : got.find('>', open);
    if (close != std::string::npos) {
      std::string id = got.substr(open + 1, close - open - 1);
      for (size_t i = 0; i < order.size(); ++i) {
        std::ostringstream os;
        os << order[i];
        if (os.str() == id) return static_cast<int>(i);
      }
      return -1;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<size_t>(n));
  }
}

struct SpreadFixture {
  std::shared_ptr<http::EventLoops> loops;
  std::vector<std::thread::id> order;  // loop i's thread
  std::unique_ptr<http::HttpServer> a, b;
  int pa = 0, pb = 0;

  explicit SpreadFixture(size_t n) : loops(std::make_shared<http::EventLoops>(n)) {
    for (size_t i = 0; i < n; ++i) {
      std::promise<std::thread::id> p;
      asio::post(loops->loop(i), [&] { p.set_value(std::this_thread::get_id()); });
      order.push_back(p.get_future().get());
    }
    http::ServerOptions o;
    o.loops = loops;
    o.async_handler = [](http::AsyncResponseWriter& w, http::IncomingRequest&) -> asio::awaitable<void> {
      std::ostringstream os;
      os << '<' << std::this_thread::get_id() << '>';
      (void)co_await w.Write(os.str());
    };
    a = Start(o, pa);
    b = Start(o, pb);
  }
};

// Connections opened one after another over two engines on the same loops land
// evenly, counted across both engines; a loop whose connections all closed
// gets the next ones.
TEST(EventLoops, ConnectionsSpreadEvenlyOverTheLoops) {
  constexpr size_t kLoops = 4, kPerLoop = 6;
  SpreadFixture f(kLoops);
  ASSERT_TRUE(f.a && f.b);
  std::vector<int> fds;
  std::vector<int> served;
  for (size_t i = 0; i < kLoops * kPerLoop; ++i) {
    int fd = ConnectLoopback(i % 2 ? f.pb : f.pa);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    served.push_back(AskLoop(fd, f.order));
    ASSERT_GE(served.back(), 0) << "connection " << i;
  }
  std::vector<size_t> by_answer(kLoops);
  for (int l : served) ++by_answer[static_cast<size_t>(l)];
  EXPECT_EQ(by_answer, std::vector<size_t>(kLoops, kPerLoop));
  EXPECT_EQ(f.a->ConnectionsPerLoop(), std::vector<size_t>(kLoops, kPerLoop));
  EXPECT_EQ(f.b->ConnectionsPerLoop(), f.a->ConnectionsPerLoop());

  // Loop 2's clients leave; the next connections all go there.
  for (size_t i = 0; i < fds.size(); ++i)
    if (served[i] == 2) {
      ::close(fds[i]);
      fds[i] = -1;
    }
  EXPECT_TRUE(WaitFor([&] { return f.a->ConnectionsPerLoop()[2] == 0; }, 10s)) << "closed connections still counted";
  for (size_t i = 0; i < kPerLoop; ++i) {
    int fd = ConnectLoopback(f.pa);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    EXPECT_EQ(AskLoop(fd, f.order), 2) << "connection " << i << " after the leave";
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return f.a->ConnectionsPerLoop() == std::vector<size_t>(kLoops, 0); }, 10s));
  EXPECT_TRUE(f.a->Shutdown(2s));
  EXPECT_TRUE(f.b->Shutdown(2s));
}

// A burst of connections opened before any is served: loops accept them in
// whatever order the kernel wakes them, and each still ends up with about its
// share, a few keep-alive clients as much as many (a handful must not all be
// served by one loop while the others idle).
TEST(EventLoops, ABurstOfConnectionsSpreadsOverTheLoops) {
  constexpr size_t kLoops = 4;
  // Loops choosing at the same instant may pick the same one: a loop more per
  // concurrent chooser at most, and one more at most when each has two.
  struct Case {
    size_t conns, slack;
  };
  for (Case c : {Case{64, kLoops}, Case{2 * kLoops, 1}}) {
    SCOPED_TRACE(c.conns);
    SpreadFixture f(kLoops);
    ASSERT_TRUE(f.a);
    std::vector<int> fds;
    for (size_t i = 0; i < c.conns; ++i) {
      int fd = ConnectLoopback(f.pa);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    std::vector<size_t> by_answer(kLoops);
    for (int fd : fds) {
      int l = AskLoop(fd, f.order);
      ASSERT_GE(l, 0);
      ++by_answer[static_cast<size_t>(l)];
    }
    for (size_t l = 0; l < kLoops; ++l) {
      EXPECT_LE(by_answer[l], c.conns / kLoops + c.slack) << "loop " << l;
      EXPECT_GE(by_answer[l], c.conns / kLoops - c.slack) << "loop " << l;
    }
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(f.a->Shutdown(2s));
    EXPECT_TRUE(f.b->Shutdown(2s));
  }
}

// Work a loop's sockets need from elsewhere (adopting a descriptor) runs on
// that loop's thread: called from outside it waits for the loop, called on
// the loop it runs at once instead of waiting for itself, and what it throws
// reaches the caller.
TEST(EventLoops, CallOnLoopRunsOnTheLoopsThread) {
  http::EventLoops loops(2);
  auto threads = LoopThreads(loops);
  std::promise<std::thread::id> p0;
  asio::post(loops.loop(0), [&] { p0.set_value(std::this_thread::get_id()); });
  auto loop0 = p0.get_future().get();

  std::thread::id ran;
  http::CallOnLoop(loops.loop(0), [&] { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, loop0);

  // From loop 1 into loop 0, and from loop 0 into itself.
  std::promise<std::pair<std::thread::id, std::thread::id>> nested;
  asio::post(loops.loop(1), [&] {
    std::thread::id outer, inner;
    http::CallOnLoop(loops.loop(0), [&] {
      outer = std::this_thread::get_id();
      http::CallOnLoop(loops.loop(0), [&] { inner = std::this_thread::get_id(); });
    });
    nested.set_value({outer, inner});
  });
  auto f = nested.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "a call on its own loop waited for itself";
  auto [outer, inner] = f.get();
  EXPECT_EQ(outer, loop0);
  EXPECT_EQ(inner, loop0);

  EXPECT_THROW(http::CallOnLoop(loops.loop(1), [] { throw std::runtime_error("refused"); }), std::runtime_error);
  // The loop that threw still serves.
  ran = {};
  http::CallOnLoop(loops.loop(1), [&] { ran = std::this_thread::get_id(); });
  EXPECT_TRUE(threads.count(ran));
  EXPECT_NE(ran, loop0);
}

}  // namespace
}  // namespace tolvu::test
