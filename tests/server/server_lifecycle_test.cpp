// The server object in process: start sequence, graceful stop with a failing
// plugin, reload keeping the plugins, cluster swaps; and the daemon files.

#include <fcntl.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "foundation/atomic_file.hpp"
#include "server/lifecycle.hpp"
#include "server/server.hpp"
#include "store/cache.hpp"
#include "store/database.hpp"
#include "tests/server/server_test_env.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::server {
namespace {

using test::TempDir;

// Ordered record of what the server called, shared by the plugins and clusters of a test. It is
// locked because the server may run on another thread than the one reading, as in the signal loop
// test.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    // Hands over the events and leaves an empty list in one locked step, so each comparison covers
    // only what happened since the previous Take.
    return std::exchange(events, {});
  }
};

// Logs each lifecycle call with its name. It keeps a plain pointer to the journal, which must
// outlive the server holding the plugin.
class RecordingPlugin : public BasePlugin {
 public:
  RecordingPlugin(std::string name, Journal* j, bool fail_stop = false)
      : name_(std::move(name)), j_(j), fail_stop_(fail_stop) {}
  std::string Name() override { return name_; }
  void OnStart(Server& s) override {
    j_->Add("start " + name_);
    // Runs again on every start, so after a reload the same path is registered a second time. The
    // reload test uses this to check that the route count doesn't grow.
    s.router().Get("/v2/" + name_, [](ApiContext& ctx) { ctx.response().body = "ok"; });
  }
  void OnConfigUpdate(Config&, Config&) override { j_->Add("config " + name_); }
  Status OnStop(Server& s) override {
    // The database is still open while plugins stop.
    j_->Add("stop " + name_ + (s.db() && !s.db()->IsClosed() ? " db-open" : " db-closed"));
    // The event is already logged at this point, so a failing stop still shows in the journal.
    if (fail_stop_) return Fail("boom in " + name_);
    return Ok();
  }

 private:
  std::string name_;
  Journal* j_;
  bool fail_stop_;
};

// The number tells instances apart in the journal: "shutdown 1" followed by "pull 2" means that
// the second cluster took over from the first.
class FakeCluster : public ServerCluster {
 public:
  explicit FakeCluster(Journal* j, int n) : j_(j), n_(n) {}
  Status Leave(Duration) override {
    j_->Add(fmt::format("leave {}", n_));
    return Ok();
  }
  Status Shutdown() override {
    j_->Add(fmt::format("shutdown {}", n_));
    return Ok();
  }
  std::vector<mesh::MeshMember> MeshMembers() override { return {}; }
  void RequestDataFromMembers() override { j_->Add(fmt::format("pull {}", n_)); }
  std::shared_ptr<store::ChangeSink> ChangeSink() override { return nullptr; }

 private:
  Journal* j_;
  int n_;
};

// Owns the directories, the ports and the journal. A test's server is a local of the test body, so
// it is destroyed before the journal that its plugins and clusters point to.
class ServerLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    api_port_ = test::FreeTcpPort();
    const std::map<std::string, std::string> env = {
        {"CONFIG_DIR", dir_.File("config")},
        {"DATA_DIR", dir_.File("data")},
        {"LOGS_DIR", dir_.File("logs")},
        {"API_PORT", std::to_string(api_port_)},
        {"HTTP_PORT", std::to_string(test::FreeTcpPort())},
        {"HTTPS_PORT", std::to_string(test::FreeTcpPort())},
        {"WIREGUARD_PORT", std::to_string(test::FreeUdpPort())},
        {"API_HOST", "127.0.0.1"},
    };
    // The environment must be complete before Make is called. The final 1 replaces values left by
    // the shell or by an earlier test.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("CONFIG_PATH");
    ::unsetenv("NOTIFY_SOCKET");
  }

  std::unique_ptr<Server> Make() {
    ServerOptions o;
    o.skip_handover = true;
    o.make_cluster = [this](Server&) -> Result<std::shared_ptr<ServerCluster>> {
      // Read each time a cluster is wanted, not when Make runs, so a test can flip the flag
      // between reloads. A failed attempt uses up no number: after two failures the first working
      // cluster is still 1.
      if (fail_cluster_) return Fail("no peers today");
      return std::make_shared<FakeCluster>(&journal_, ++clusters_);
    };
    return NewServer(std::move(o));
  }

  TempDir dir_;
  int api_port_ = 0;
  Journal journal_;
  int clusters_ = 0;
  bool fail_cluster_ = false;
};

// The stop of b fails in the middle of the list. The test wants c stopped, the cluster left and
// the database closed all the same, with the failure reported at the end.
TEST_F(ServerLifecycle, FailingPluginStopLeavesTheOthersStopped) {
  auto s = Make();
  s->Use(std::make_shared<RecordingPlugin>("a", &journal_))
      .Use(std::make_shared<RecordingPlugin>("b", &journal_, true))
      .Use(nullptr)
      .Use(std::make_shared<RecordingPlugin>("c", &journal_));
  // The null plugin was dropped, leaving a, b and c.
  ASSERT_EQ(s->plugins().size(), 3u);
  EXPECT_EQ(s->health().GetCurrentState(), kStateStarting);

  ASSERT_TRUE(s->StartServing());
  // Plugins start in the order they were added, and the cluster is asked for data only after the
  // last of them has started.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"start a", "start b", "start c", "pull 1"}));
  EXPECT_EQ(s->health().GetCurrentState(), kStateHealthy);
  ASSERT_NE(s->Cluster(), nullptr);
  EXPECT_EQ(s->ApiTcpPort(), api_port_);
  EXPECT_TRUE(test::WaitForTcpPort(api_port_, std::chrono::seconds(5)));
  std::string sock = s->config().Snapshot().api.sockPath;
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // Owner and group may use the socket and others may not. The mask removes the file type bits
  // that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The socket was staged in a private directory; nothing of that is left.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(sock).parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".api-sock-")) << e.path();

  auto stopped = s->GracefulStop(std::chrono::seconds(5));
  ASSERT_FALSE(stopped);
  // The error lists only the step that failed, although the stop ran to its end.
  EXPECT_EQ(stopped.error().message(), "errors during graceful shutdown: [plugin stop error: boom in b]");
  // The order is the contract: every plugin stops while the database is open, then the cluster is
  // left, then shut down.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"stop a db-open", "stop b db-open", "stop c db-open", "leave 1", "shutdown 1"}));
  EXPECT_EQ(s->Cluster(), nullptr);
  EXPECT_TRUE(s->db()->IsClosed());
  EXPECT_EQ(s->health().GetCurrentState(), kStateDown);
  // The port is expected to be closed, so this wait always runs its full time and is kept to 100
  // ms.
  EXPECT_FALSE(test::WaitForTcpPort(api_port_, std::chrono::milliseconds(100)));
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << "socket file left behind";
  // Nothing left to close: the immediate stop succeeds.
  EXPECT_TRUE(s->Stop());
}

TEST_F(ServerLifecycle, CacheLivesInThePrivateDataDirectory) {
  auto s = Make();
  EXPECT_EQ(s->cache().Directory(), dir_.File("data/cache"));
  EXPECT_EQ(s->cache().SectionCount(), 16);
  EXPECT_EQ(s->cache().GetMaxMemorySize(), 104857600);
  // Checks the cache root itself (the empty suffix), the persistent directory, and the first and
  // last of the 16 sections, 0 and 15. lstat doesn't follow links, so a symlink in place of a
  // directory would fail.
  for (std::string sub : {"", "/persistent", "/section_0", "/section_15"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir_.File("data/cache") + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

// A route that is still working when the stop begins.
class SlowRoutePlugin : public BasePlugin {
 public:
  explicit SlowRoutePlugin(std::promise<void>* entered) : entered_(entered) {}
  std::string Name() override { return "slow"; }
  void OnStart(Server& s) override {
    Server* srv = &s;
    s.router().Get("/v2/slow", [this, srv](ApiContext& ctx) {
      // A promise can be fulfilled only once, and a second set_value throws, so this route is good
      // for a single request per test.
      entered_->set_value();
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The Down state is the sign that the stop has begun. The 20 second limit keeps the handler
      // from hanging if that state never comes.
      while (srv->health().GetCurrentState() != kStateDown && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Long enough for a stop that did not wait to have closed the database.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The database is fetched after the waiting, so the answer describes it as the running stop
      // has left it.
      auto db = srv->db();
      ctx.response().body = db && !db->IsClosed() ? "db-open" : "db-closed";
    });
  }

 private:
  std::promise<void>* entered_;
};

// The API drains first: a request in flight when the stop begins is answered,
// and the database is still open for it.
TEST_F(ServerLifecycle, GracefulStopAnswersInFlightRequestsBeforeTheDatabaseCloses) {
  if (!test::HaveProgram("curl")) TOLVU_MISSING_PEER() << "curl is not installed";
  auto s = Make();
  std::promise<void> entered;
  auto entered_f = entered.get_future();
  s->Use(std::make_shared<SlowRoutePlugin>(&entered));
  ASSERT_TRUE(s->StartServing());
  // A copy taken before the client thread starts, so that thread never touches the server's config
  // while the server is stopping.
  ConfigData cfg = s->config().Snapshot();
  test::ChildResult answer;
  // curl needs its own thread: it blocks until the route answers, and the route waits for the stop
  // that this thread begins below. The limits grow outwards, 20 s in the route, 30 s for the stop,
  // 60 s for curl and 90 s for the child, so the innermost one gives up first.
  std::thread client([&] {
    answer = test::RunChild({"curl", "-sS", "--max-time", "60", "--cacert", cfg.api.caFile, "--unix-socket",
                             cfg.api.sockPath, "https://localhost/v2/slow"},
                            {}, "", std::chrono::seconds(90));
  });
  // Without this wait the stop could begin before the request arrived, and nothing would be in
  // flight.
  ASSERT_EQ(entered_f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(s->GracefulStop(std::chrono::seconds(30)));
  // answer is written by the client thread without a lock and may be read only after the join.
  client.join();
  EXPECT_EQ(answer.exit_code, 0) << answer.err;
  EXPECT_EQ(answer.out, "db-open");
  EXPECT_TRUE(s->db()->IsClosed());
}

TEST_F(ServerLifecycle, ReloadKeepsPluginsAndRoutesOnce) {
  auto s = Make();
  s->Use(std::make_shared<RecordingPlugin>("a", &journal_));
  ASSERT_TRUE(s->StartServing());
  size_t routes = s->router().Count();
  // Holding the old handle makes it possible to check after the reload that this database was
  // closed and not merely replaced.
  auto first_db = s->db();
  journal_.Take();

  ASSERT_TRUE(s->Reload());
  // The plugin hears of the new configuration before it is stopped. It is the same object that is
  // started again, while the cluster is a new one, number 2.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"config a", "stop a db-open", "leave 1", "shutdown 1", "start a", "pull 2"}));
  EXPECT_EQ(s->router().Count(), routes);
  EXPECT_TRUE(first_db->IsClosed());
  ASSERT_NE(s->db(), nullptr);
  EXPECT_FALSE(s->db()->IsClosed());
  // A write proves that the new database is usable, beyond its not being marked closed.
  EXPECT_TRUE(s->db()->Set("/after-reload", "yes"));
  EXPECT_TRUE(test::WaitForTcpPort(api_port_, std::chrono::seconds(5)));

  // A configuration file that no longer parses: no plugin hears of it, the
  // server still restarts on the values it held.
  ASSERT_TRUE(test::WriteFile(dir_.File("config/config.json"), "{not json", 0600));
  ASSERT_TRUE(s->Reload());
  // Compared with the first reload only "config a" is missing; the stop, the cluster change from 2
  // to 3 and the new start all still happen.
  EXPECT_EQ(journal_.Take(),
            (std::vector<std::string>{"stop a db-open", "leave 2", "shutdown 2", "start a", "pull 3"}));
  EXPECT_EQ(s->ApiTcpPort(), api_port_);
  EXPECT_TRUE(test::WaitForTcpPort(api_port_, std::chrono::seconds(5)));
  EXPECT_TRUE(s->GracefulStop(std::chrono::seconds(5)));
}

// A missing cluster is tolerated at startup but reported by ReloadCluster. The test then lets the
// factory succeed twice, to see a cluster appear and then be swapped.
TEST_F(ServerLifecycle, ClusterFailureRunsSingleNodeAndReloadClusterSwaps) {
  fail_cluster_ = true;
  auto s = Make();
  ASSERT_TRUE(s->StartServing());
  EXPECT_EQ(s->Cluster(), nullptr);
  EXPECT_EQ(s->health().GetCurrentState(), kStateHealthy);

  auto failed = s->ReloadCluster();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to re-initialize cluster: no peers today");

  fail_cluster_ = false;
  ASSERT_TRUE(s->ReloadCluster());
  // Holding this pointer keeps the first cluster alive, so the second can't get the same address
  // and make the comparison below meaningless.
  auto first = s->Cluster();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(s->ReloadCluster());
  EXPECT_NE(s->Cluster(), first);
  // The two failed attempts left no event. In a swap the old cluster is shut down without a leave,
  // and that happens before the new one asks for data.
  EXPECT_EQ(journal_.Take(), (std::vector<std::string>{"pull 1", "shutdown 1", "pull 2"}));
  EXPECT_TRUE(s->GracefulStop(std::chrono::seconds(5)));
}

// The signal loop: a reload signal keeps serving, a stop signal returns.
TEST_F(ServerLifecycle, SignalLoopReloadsThenStops) {
  auto s = Make();
  s->Use(std::make_shared<RecordingPlugin>("a", &journal_));
  // Start returns only when the signal loop ends, so it runs on its own thread and its result is
  // checked there.
  std::thread t([&] { EXPECT_TRUE(s->Start()); });
  ASSERT_TRUE(test::WaitForTcpPort(api_port_, std::chrono::seconds(10)));
  // Both signals are raised without a pause, so the loop must keep the second while the reload
  // runs and handle them in order.
  s->Raise(SIGHUP);
  s->Raise(SIGTERM);
  t.join();
  auto events = journal_.Take();
  // One start belongs to the launch and one to the reload. The last event names cluster 2 because
  // the reload had already retired cluster 1.
  EXPECT_EQ(std::count(events.begin(), events.end(), "start a"), 2) << fmt::format("{}", fmt::join(events, ", "));
  EXPECT_EQ(events.back(), "shutdown 2");
  EXPECT_TRUE(s->db()->IsClosed());
}

// --- daemon files ---

class DaemonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (h) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  TempDir home_;
  std::optional<std::string> old_home_;
};

TEST_F(DaemonFiles, PidFileRoundTripAndBadContent) {
  EXPECT_EQ(AppDir(), home_.path() + "/.tolvu");
  EXPECT_FALSE(ReadPidFile());
  ASSERT_TRUE(WritePidFile(4242));
  EXPECT_EQ(test::ReadFile(PidFilePath()), "4242");
  struct stat st {};
  ASSERT_EQ(::stat(PidFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadPidFile().value_or(0), 4242);

  // Only plain digits count as a PID: a newline, a space, a sign, trailing letters and an empty
  // file are all refused. The last value, 99999999999, is beyond the 2147483647 that a 32-bit
  // pid_t can hold.
  for (std::string bad : {"123\n", " 123", "", "-5", "12a", "99999999999"}) {
    ASSERT_TRUE(test::WriteFile(PidFilePath(), bad));
    EXPECT_FALSE(ReadPidFile()) << '"' << bad << '"';
  }
  ASSERT_TRUE(WritePidFile(77));
  // The file names 77, so a removal on behalf of 78 must leave it alone; the call for 77 then
  // deletes it.
  RemovePidFileIfOwn(78);
  EXPECT_TRUE(ReadPidFile());
  RemovePidFileIfOwn(77);
  EXPECT_FALSE(ReadPidFile());
  // The daemon may have removed its file before the stop command does: not a failure.
  EXPECT_TRUE(RemovePidFile());
  ASSERT_TRUE(WritePidFile(76));
  EXPECT_TRUE(RemovePidFile());
  EXPECT_FALSE(ReadPidFile());
  // To kill, PID 0 means the caller's process group and -1 means every process it may signal, so
  // StopProcess has to refuse such values before sending anything.
  EXPECT_FALSE(StopProcess(0));
  EXPECT_EQ(StopProcess(-1).error().message(), "invalid pid: -1");
}

// A stopping daemon checks the PID file names itself and removes it as one
// step: a restart's new file, written while the daemon is between the two,
// stays.
TEST_F(DaemonFiles, RemoveIfOwnIsOneStepAgainstAWriter) {
  ASSERT_TRUE(WritePidFile(77));
  // The test plays the writer by locking the application directory. flock belongs to the open file
  // description, so it also holds off a second open of the directory within this same process.
  int dir = ::open(AppDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread stopping([&] {
    RemovePidFileIfOwn(77);
    done = true;
  });
  // Time enough for a removal that ignored the lock to finish, which the next check would notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the daemon read and removed the file while a writer held the directory";
  ASSERT_TRUE(WriteFileAtomic(PidFilePath(), "88", 0644));  // the new daemon's file
  ::close(dir);
  // Closing the descriptor released the lock, so the removal goes on now. It finds 88 and not 77,
  // and must leave the file in place.
  stopping.join();
  EXPECT_EQ(ReadPidFile().value_or(0), 88);
}

TEST_F(DaemonFiles, LogTail) {
  struct Case {
    std::string text;
    int count;
    std::vector<std::string> want;
  };
  // A final newline ends the last line and adds no empty one, while an unfinished last line still
  // counts. Empty lines in the middle count as well: the last 2 of "a\n\nb\n" are "" and "b". Only
  // "\n" separates, so a "\r" stays in the text.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 10, {"a", "b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\r\nb\n", 5, {"a\r", "b"}},
      {"a\n\nb\n", 2, {"", "b"}},
      {"", 3, {}},
      {"a\n", 0, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(test::WriteFile(LogFilePath(), c.text));
    EXPECT_EQ(ReadLogTail(c.count), c.want) << '"' << c.text << "\" " << c.count;
  }
  ::unlink(LogFilePath().c_str());
  // A log file that doesn't exist gives an empty tail, just as an empty one does.
  EXPECT_TRUE(ReadLogTail(3).empty());
}

TEST_F(DaemonFiles, SameExecutableAndLiveness) {
  EXPECT_TRUE(IsSameExecutable(::getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  EXPECT_FALSE(ProcessAlive(-3));
  test::BackgroundChild sleeper({"/bin/sleep", "5"});
  const pid_t child = sleeper.pid();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessAlive(child));
  EXPECT_FALSE(IsSameExecutable(child));
  // The PID file now names a live process that runs another program, as happens when a PID is
  // reused after a daemon died. IsDaemonRunning must say not running and still return the PID it
  // read.
  ASSERT_TRUE(WritePidFile(child));
  auto d = IsDaemonRunning();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->running);
  EXPECT_EQ(d->pid, child);
  sleeper.Kill();
  EXPECT_FALSE(ProcessAlive(child));
}

TEST(DaemonDir, PrivateDirectoryWithoutHome) {
  TempDir tmp;
  const char* h = std::getenv("HOME");
  // HOME is saved as an optional string, so that an unset variable differs from an empty one when
  // it is put back at the end.
  std::optional<std::string> old = h ? std::optional<std::string>(h) : std::nullopt;
  ::unsetenv("HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The user database still names a home for most users; only test the
  // private directory when it does not.
  std::string dir = AppDir();
  if (dir.starts_with(tmp.path())) {
    // The user id in the name gives users who share a temporary directory separate paths.
    EXPECT_EQ(dir, tmp.path() + "/tolvu-" + std::to_string(::getuid()));
    ASSERT_TRUE(EnsureAppDir());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(dir.c_str(), 0777);
    // The directory exists and belongs to this user, but its mode is now 0777. EnsureAppDir has to
    // fail on it and not accept it as it is.
    EXPECT_FALSE(EnsureAppDir()) << "a directory others may write is not private";
  } else {
    EXPECT_TRUE(dir.ends_with("/.tolvu")) << dir;
  }
  if (old) ::setenv("HOME", old->c_str(), 1);
}

}  // namespace
}  // namespace tolvu::server
