#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/atomic_file.hpp"
#include "foundation/byte_words.hpp"
#include "foundation/coarse_clock.hpp"
#include "foundation/notification.hpp"
#include "foundation/periodic_task.hpp"
#include "foundation/strings.hpp"
#include "foundation/sys_error.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu {
namespace {

using namespace std::chrono_literals;

TEST(Strings, TrimLowerCompareSplit) {
  struct TrimCase {
    std::string_view in, out;
  } trims[] = {
      {"", ""}, {"  ", ""}, {" a ", "a"}, {"\t\r\n\v\fa b\f\v\n\r\t", "a b"}, {"a", "a"}, {"\xc2\xa0x", "\xc2\xa0x"},
  };
  for (const auto& c : trims) EXPECT_EQ(Trim(c.in), c.out) << '"' << c.in << '"';

  EXPECT_EQ(AsciiLower("HeLLo-World_42"), "hello-world_42");
  // Bytes of UTF-8 sequences are never touched (Ä is C3 84).
  EXPECT_EQ(AsciiLower("\xc3\x84Z"), "\xc3\x84z");
  std::string s = "ABC";
  AsciiLowerInPlace(s);
  EXPECT_EQ(s, "abc");

  struct CmpCase {
    std::string_view a, b;
    bool equal;
  } cmps[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"@", "`", false} /* 0x40 vs 0x60: not letters */,
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : cmps) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_TRUE(StartsWithIgnoreCase("HTTPS://x", "https://"));
  EXPECT_FALSE(StartsWithIgnoreCase("http", "https://"));

  struct SplitCase {
    std::string_view in;
    std::vector<std::string_view> out;
  } splits[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
  };
  for (const auto& c : splits) EXPECT_EQ(Split(c.in, ','), c.out) << c.in;
}

// Into a string's own room: from short to long (the string grows), long to
// short, empty either way, and from a piece of the string itself.
TEST(Strings, AssignInPlaceGivesExactlyTheValue) {
  const std::string long_a(40, 'a'), long_b(300, 'b');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},          {"", "x"},        {"x", ""},        {"short", "application/json"},
      {"short", long_b}, {long_a, "tiny"}, {long_b, long_a}, {long_a, long_b},
  };
  for (const auto& [from, to] : cases) {
    std::string s = from;
    AssignInPlace(s, to);
    EXPECT_EQ(s, to) << from << " -> " << to;
    EXPECT_EQ(s.c_str()[s.size()], '\0');
  }
  std::string s = "0123456789abcdefghijklmnopqrstuvwxyz";
  AssignInPlace(s, std::string_view(s).substr(10, 20));
  EXPECT_EQ(s, "abcdefghijklmnopqrst");
  AssignInPlace(s, std::string_view(s).substr(0, 3));
  EXPECT_EQ(s, "abc");

  // Every length through the short moves and past them, each byte its own,
  // into strings of several sizes, and from every piece of the string itself.
  std::string text(48, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('!' + i);
  for (size_t n = 0; n <= 40; ++n) {
    const std::string_view want = std::string_view(text).substr(3, n);
    for (size_t had : {0, 2, 6, 15, 33}) {
      std::string into(had, '#');
      AssignInPlace(into, want);
      EXPECT_EQ(into, want) << n << " into " << had;
      EXPECT_EQ(into.c_str()[n], '\0');
    }
    for (size_t at = 0; at + n <= text.size(); ++at) {
      std::string self = text;
      const std::string piece = text.substr(at, n);
      AssignInPlace(self, std::string_view(self).substr(at, n));
      EXPECT_EQ(self, piece) << n << " from " << at;
    }
  }
}

// Texts of every length up to past the word reads: equal copies are equal,
// and a change of one bit at any place, or any other length, is not.
TEST(ByteWords, SameTextSeesEveryByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('A' + (i * 7) % 50);
    const std::string copy = a;  // its own bytes, elsewhere
    ASSERT_TRUE(SameText(a, copy)) << n;
    for (size_t i = 0; i < n; ++i)
      for (unsigned bit = 0; bit < 8; ++bit) {
        std::string b = a;
        b[i] = static_cast<char>(b[i] ^ (1u << bit));
        ASSERT_FALSE(SameText(a, b)) << n << " at " << i << " bit " << bit;
      }
    ASSERT_FALSE(SameText(a, a + "x")) << n;
    if (n > 0) {
      ASSERT_FALSE(SameText(a, a.substr(0, n - 1))) << n;
    }
  }
  EXPECT_TRUE(SameText("", ""));
  EXPECT_FALSE(SameText("127.0.0.1", "127.0.0.2"));
}

// Every byte value at every place of texts of every length up to past the
// vector reads: found exactly when it is one of those asked for, whatever
// the bytes around it (every other byte plain, or a byte just beside one asked for).
TEST(ByteWords, HasAnyByteOfSeesEveryPlace) {
  auto asked = [](unsigned c) { return c == '\r' || c == '\n' || c == ':' || c == ' '; };
  for (char fill : {'x', ';', '!', '\x9'}) {
    for (size_t n = 0; n <= 40; ++n) {
      const std::string plain(n, fill);
      ASSERT_FALSE((HasAnyByteOf<'\r', '\n', ':', ' '>(plain))) << n;
      for (size_t i = 0; i < n; ++i)
        for (unsigned c = 0; c < 256; ++c) {
          std::string t = plain;
          t[i] = static_cast<char>(c);
          ASSERT_EQ((HasAnyByteOf<'\r', '\n', ':', ' '>(t)), asked(c)) << n << " at " << i << " byte " << c;
        }
    }
  }
  // A NUL is a byte like any other, not the end of the text.
  EXPECT_TRUE((HasAnyByteOf<'\0'>(std::string_view("ab\0cd", 5))));
  EXPECT_FALSE((HasAnyByteOf<'\0'>(std::string_view("ab\0cd", 2))));
}

// Time limits placed from the coarse monotonic clock end late, not early:
// readings run on steady_clock's epoch, at most two ticks ahead of it (the
// coarse clock never runs ahead of the precise one), and, but where the
// kernel's tick stalls, not behind it; without the margin every reading would
// be behind.
TEST(CoarseClock, SteadyReadingsTrailNoLimit) {
  timespec res{};
  std::chrono::steady_clock::duration tick{};
  if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0)
    tick = std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  auto until = std::chrono::steady_clock::now() + 100ms;
  size_t readings = 0, behind = 0;
  for (auto before = std::chrono::steady_clock::now(); before < until; before = std::chrono::steady_clock::now()) {
    auto coarse = CoarseSteadyNow();
    auto after = std::chrono::steady_clock::now();
    ASSERT_LE(coarse, after + 2 * tick) << "reading " << readings;
    ASSERT_GE(coarse, before - 50ms) << "reading " << readings;
    if (coarse < before) ++behind;
    ++readings;
  }
  ASSERT_GT(readings, 0u);
  EXPECT_LE(behind * 10, readings) << behind << " of " << readings << " readings behind the precise clock";
}

TEST(ReadWholeFile, ReadsAndRefusesWhatItShould) {
  test::TempDir dir;
  std::string big(200000, 'x');  // more than one read
  big[123456] = '\0';
  ASSERT_TRUE(test::WriteFile(dir.File("f"), big));
  auto r = ReadWholeFile(dir.File("f"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, big);

  auto missing = ReadWholeFile(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.File("none") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), ENOENT);

  ASSERT_EQ(::symlink(dir.File("f").c_str(), dir.File("link").c_str()), 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("link")));
  auto link = ReadWholeFile(dir.File("link"), {.regular_file_only = true});
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), ELOOP) << link.error().message();

  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.File("d").c_str(), 0700), 0);
  for (const char* name : {"d", "fifo"}) {  // a FIFO must not block the open
    auto st = ReadWholeFile(dir.File(name), {.regular_file_only = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), dir.File(name) + " is not a regular file");
  }
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

TEST(Notification, WaitersSeeOneNotification) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitFor(20ms));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      n.Wait();
      ++woke;
    });
  n.Notify();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(n.WaitFor(0ms));
  n.Notify();  // a second notification changes nothing
  EXPECT_TRUE(n.HasBeenNotified());

  OneShotValue<std::string> v;
  std::thread setter([&] {
    v.Set("first");
    v.Set("second");
  });
  EXPECT_EQ(v.Take(), "first");
  setter.join();
}

TEST(PeriodicTask, RunsPausesResumesAndStops) {
  std::atomic<int> runs{0};
  PeriodicTask task(10ms, [&] { ++runs; });
  task.Start();
  task.Start();  // one thread only
  auto wait_for_runs = [&](int n) {
    for (int i = 0; i < 500 && runs < n; ++i) std::this_thread::sleep_for(10ms);
    return runs >= n;
  };
  ASSERT_TRUE(wait_for_runs(3));

  task.Pause();
  std::this_thread::sleep_for(20ms);  // a run under way when pausing may still end
  int paused_at = runs;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, paused_at) << "no run while paused";

  task.Resume();
  ASSERT_TRUE(wait_for_runs(paused_at + 2));
  task.Stop();
  task.Join();
  int stopped_at = runs;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs, stopped_at);
}

TEST(PeriodicTask, OverrunSkipsMissedBeatsAndStopFromInsideReturns) {
  std::atomic<int> runs{0};
  std::unique_ptr<PeriodicTask> task;
  task = std::make_unique<PeriodicTask>(10ms, [&] {
    // Ten periods long: a catch-up would fire the next runs back to back.
    if (++runs == 1) std::this_thread::sleep_for(100ms);
    if (runs == 3) task->Stop();
  });
  auto start = std::chrono::steady_clock::now();
  task->Start();
  for (int i = 0; i < 500 && runs < 3; ++i) std::this_thread::sleep_for(5ms);
  task->Join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(runs, 3);
  // First run at 10 ms ends at 110 ms; then one full period each: done no sooner than 130 ms.
  EXPECT_GE(took, 125ms);
}

}  // namespace
}  // namespace tolvu
