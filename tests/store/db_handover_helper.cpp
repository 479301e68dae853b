// Test-only program: one side of a database hand-over between two processes.
//   hold <db dir> <events file> <max ms>   open, write every 20 ms until ten
//                                          writes after getting the database
//                                          back (or max ms), close
//   take <db dir> <events file> <hold ms>  open (queueing), write, close
// Each event goes to the events file as "<name> <unix ms> [detail]".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "foundation/log.hpp"
#include "store/database.hpp"

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Events {
 public:
  explicit Events(const char* path) : f_(std::fopen(path, "a")) {}
  ~Events() {
    if (f_) std::fclose(f_);
  }
  void Write(const std::string& line) {
    std::fprintf(f_, "%s\n", line.c_str());
    std::fflush(f_);
  }

 private:
  FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s hold|take <db dir> <events file> <ms>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  tolvu::ParseLevel("debug");
  Events ev(argv[3]);
  int ms = std::stoi(argv[4]);
  ev.Write(fmt::format("start {}", NowMs()));
  auto opened = tolvu::store::OpenDatabase(argv[2], true, mode == "hold" ? "first" : "second");
  if (!opened) {
    ev.Write(fmt::format("error {} {}", NowMs(), opened.error().message()));
    return 1;
  }
  auto& db = **opened;
  ev.Write(fmt::format("open {}", NowMs()));
  int failures = 0;
  if (mode == "hold") {
    std::atomic<bool> back{false};
    db.SetYieldCallbacks([&] { ev.Write(fmt::format("yield {}", NowMs())); },
                         [&] {
                           ev.Write(fmt::format("reacquire {}", NowMs()));
                           back = true;
                         });
    auto end = NowMs() + ms;
    int after_back = 0;
    for (int i = 0; NowMs() < end && after_back < 10; ++i) {
      if (back) ++after_back;
      int64_t start = NowMs();
      auto s = db.Set(fmt::format("/first/{}", i), "v");
      int64_t done = NowMs();
      ev.Write(fmt::format("op {} {} {}", start, done, s ? "ok" : "err:" + s.error().message()));
      if (!s) ++failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    // Still running when the first process queues again: it yields back.
    db.SetYieldCallbacks([&] { ev.Write(fmt::format("yield {}", NowMs())); }, nullptr);
    auto s = db.Set("/second/key", "taken");
    auto first = db.Get("/first/0");
    if (!s || !first || !*first) ++failures;
    ev.Write(fmt::format("wrote {} {}", NowMs(), s && first && *first ? "ok" : "failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  ev.Write(fmt::format("closing {}", NowMs()));
  auto c = db.Close();
  ev.Write(fmt::format("closed {} {}", NowMs(), c ? "ok" : c.error().message()));
  return failures == 0 && c ? 0 : 1;
}
