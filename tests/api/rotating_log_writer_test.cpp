/*
 * Checks a rotating log writer against real files in a temporary directory. The tests open a
 * writer with a path, a maximum size in bytes and a number of siblings to keep, write lines
 * singly, in batches or as joined text, and read the log and its numbered siblings back. Sizes
 * include the CR LF that ends a line, and bytes already in the file at opening count towards the
 * maximum. Two tests block a rotation with a directory and then lift the block to see the writer
 * recover.
 */
#include "api/rotating_log_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "api/log_files.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::api {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& p) { return fs::exists(p); }

TEST(RotatingLogWriter, LineEndings) {
  test::TempDir dir;
  auto w = NewRotatingLogWriter(dir.File("sub/dir/out.log"), 0, 3);
  ASSERT_TRUE(w) << w.error().message();
  for (const char* line : {"abc", "abc\n", "abc\r\n", ""}) ASSERT_TRUE((*w)->Write(line));
  EXPECT_EQ(test::ReadFile(dir.File("sub/dir/out.log")), "abc\r\nabc\r\nabc\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("sub/dir").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode is 0755 less the masked bits, for example 0750 under a mask of 027.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE((*w)->Write("late"));
}

// Batches written without a sync of their own, mixed line endings among
// them, land whole and in order, also across a rotation in mid-batch; a later
// synced batch and Close succeed.
TEST(RotatingLogWriter, BatchesLeftUnsyncedLandWholeAcrossRotations) {
  test::TempDir dir;
  std::string path = dir.File("batch.log");
  auto w = NewRotatingLogWriter(path, 30, 1);
  ASSERT_TRUE(w);
  const std::vector<std::string> first = {"one\r\n", "two", "three\n"};  // 5 + 5 + 7 bytes
  size_t n = 0;
  ASSERT_TRUE((*w)->WriteLines(first, &n, false));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(test::ReadFile(path), "one\r\ntwo\r\nthree\r\n");
  // The file holds 17 bytes by now: 17 + 11 = 28 stays within 30, but 28 + 16 = 44 does not, so
  // the rotation falls between these two lines.
  const std::vector<std::string> second = {"four-four\r\n", "five-five-five"};  // 11 + 16: the second rotates
  ASSERT_TRUE((*w)->WriteLines(second, &n, false));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(test::ReadFile(path + ".1"), "one\r\ntwo\r\nthree\r\nfour-four\r\n");
  EXPECT_EQ(test::ReadFile(path), "five-five-five\r\n");
  ASSERT_TRUE((*w)->WriteLines({}, &n, true));  // nothing new: only the sync
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE((*w)->WriteLines(std::vector<std::string>{"six"}, &n, true));
  EXPECT_EQ(test::ReadFile(path), "five-five-five\r\nsix\r\n");
  ASSERT_TRUE((*w)->Close());
}

// Lines laid end to end land exactly as the same lines written one by one
// in a batch: the same files, rotated before the same lines, the same count
// written, also for a line longer than the maximum and runs past 64 KiB.
TEST(RotatingLogWriter, TextOfWholeLinesLandsAsTheSameBatchOfLines) {
  struct Case {
    const char* name;
    int64_t max_size;
    std::string existing;
    std::vector<std::vector<std::string>> batches;  // each line without its CR LF
  };
  const std::string k40k(40000, 'k');
  // In the exact-fit case 10 existing bytes and 8 + 2 new ones make 20, which still fits, and the
  // 3 bytes of the next line force the rotation. In the 90000 case two lines of 40002 bytes fit
  // and a third does not.
  const std::vector<Case> cases = {
      {"no rotation", 0, "", {{"a", "bb", "ccc"}, {"dddd"}}},
      {"rotation in mid-batch", 30, "", {{"one", "two", "three"}, {"four-four", "five-five-five"}}},
      {"fits exactly, then rotates", 20, "1234567890", {{"abcdefgh", "x"}}},
      {"a line longer than the maximum", 16, "old", {{"short", std::string(50, 'L'), "after"}}},
      {"existing file past the maximum", 10, std::string(40, 'z'), {{"first"}, {}}},
      {"runs past 64 KiB", 0, "", {{k40k, k40k, k40k, "tail"}}},
      {"runs past 64 KiB and rotations", 90000, "", {{k40k, k40k, k40k, k40k, "tail"}}},
      {"empty batch", 10, "", {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string by_lines = dir.File("lines.log"), by_text = dir.File("text.log");
    if (!c.existing.empty()) {
      ASSERT_TRUE(test::WriteFile(by_lines, c.existing));
      ASSERT_TRUE(test::WriteFile(by_text, c.existing));
    }
    auto a = NewRotatingLogWriter(by_lines, c.max_size, 2);
    auto b = NewRotatingLogWriter(by_text, c.max_size, 2);
    ASSERT_TRUE(a && b);
    for (const auto& batch : c.batches) {
      std::string text;
      std::vector<size_t> ends;
      for (const auto& line : batch) {
        text += line + "\r\n";
        // Each end is the offset just past that line's CR LF, counted from the start of the text:
        // "a", "bb", "ccc" give 3, 7 and 12.
        ends.push_back(text.size());
      }
      // Both counts start at a wrong value, so an empty batch has to set them to 0 and cannot pass
      // by leaving them alone.
      size_t n_lines = 99, n_text = 99;
      ASSERT_TRUE((*a)->WriteLines(batch, &n_lines, false));
      ASSERT_TRUE((*b)->WriteText(text, ends, &n_text, false));
      EXPECT_EQ(n_text, batch.size());
      EXPECT_EQ(n_text, n_lines);
    }
    // The files are compared while both writers are still open, so lines written without a sync
    // must already be visible to a reader.
    for (const char* suffix : {"", ".1", ".2"}) {
      SCOPED_TRACE(suffix);
      ASSERT_EQ(Exists(by_text + suffix), Exists(by_lines + suffix));
      if (Exists(by_lines + suffix)) {
        EXPECT_EQ(test::ReadFile(by_text + suffix), test::ReadFile(by_lines + suffix));
      }
    }
    EXPECT_TRUE((*b)->Close());
  }
}

// A rotation that cannot be made stops the text before the line that needed
// it, with what went before counted; the writer recovers once it can rotate.
TEST(RotatingLogWriter, TextStopsAtAFailedRotation) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  auto w = NewRotatingLogWriter(path, 12, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE(test::WriteFile(path + ".1/blocker", "x"));
  // The first two lines fill the 12 bytes exactly, so the third is the one that needs the blocked
  // rotation.
  const std::string text = "aaaa\r\nbbbb\r\ncccc\r\n";
  const std::vector<size_t> ends = {6, 12, 18};
  size_t n = 99;
  EXPECT_FALSE((*w)->WriteText(text, ends, &n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(test::ReadFile(path), "aaaa\r\nbbbb\r\n");
  fs::remove_all(path + ".1");
  // The caller resumes with the unwritten rest, and the ends count from the start of this new
  // text: the last line ends at 6, not at 18.
  ASSERT_TRUE((*w)->WriteText(std::string_view(text).substr(12), std::vector<size_t>{6}, &n));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(test::ReadFile(path + ".1"), "aaaa\r\nbbbb\r\n");
  EXPECT_EQ(test::ReadFile(path), "cccc\r\n");
}

TEST(RotatingLogWriter, RotatesBeforeALineThatWouldPassTheMaximum) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  ASSERT_TRUE(test::WriteFile(path, std::string(60, 'a')));
  auto w = NewRotatingLogWriter(path, 100, 3);
  ASSERT_TRUE(w);
  std::string line(48, 'b');  // 50 bytes with CR LF
  // 60 + 50 = 110 would pass 100, so the old content moves to .1 before the line is written.
  ASSERT_TRUE((*w)->Write(line));
  EXPECT_EQ(test::ReadFile(path + ".1"), std::string(60, 'a'));
  EXPECT_EQ(test::ReadFile(path), line + "\r\n");
  ASSERT_TRUE((*w)->Write(std::string(48, 'c')));  // 50 + 50 = 100: fits exactly
  EXPECT_FALSE(Exists(path + ".2"));
  // A line longer than the maximum goes whole into a fresh file.
  ASSERT_TRUE((*w)->Write(std::string(300, 'd')));
  EXPECT_EQ(fs::file_size(path), 302u);
  EXPECT_EQ(fs::file_size(path + ".1"), 100u);
  EXPECT_EQ(fs::file_size(path + ".2"), 60u);
}

TEST(RotatingLogWriter, ShiftsSiblingsAndDropsTheOldest) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(test::WriteFile(path + "." + std::to_string(n), "gen" + std::to_string(n)));
  ASSERT_TRUE(test::WriteFile(path, "current"));
  auto w = NewRotatingLogWriter(path, 10, 3);
  ASSERT_TRUE(w);
  // 7 + 6 = 13 bytes pass the maximum of 10. Each sibling moves up one number with its content,
  // and gen3, already at the limit of three, is dropped.
  ASSERT_TRUE((*w)->Write("next"));
  EXPECT_EQ(test::ReadFile(path + ".1"), "current");
  EXPECT_EQ(test::ReadFile(path + ".2"), "gen1");
  EXPECT_EQ(test::ReadFile(path + ".3"), "gen2");
  EXPECT_FALSE(Exists(path + ".4"));
  EXPECT_EQ(test::ReadFile(path), "next\r\n");
}

TEST(RotatingLogWriter, MaxFilesZeroKeepsOneSibling) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  auto w = NewRotatingLogWriter(path, 8, 0);
  ASSERT_TRUE(w);
  // The lines take 6, 6 and 7 bytes against a maximum of 8, so the second and third each rotate.
  // The second rotation replaces one1 in .1, since a limit of 0 still keeps one sibling.
  for (const char* l : {"one1", "two2", "three"}) ASSERT_TRUE((*w)->Write(l));
  EXPECT_EQ(test::ReadFile(path + ".1"), "two2\r\n");
  EXPECT_FALSE(Exists(path + ".2"));
  EXPECT_EQ(test::ReadFile(path), "three\r\n");
}

TEST(RotatingLogWriter, ExistingOversizeFileAndNoRotation) {
  test::TempDir dir;
  std::string path = dir.File("big.log");
  ASSERT_TRUE(test::WriteFile(path, std::string(5000, 'z')));
  auto w = NewRotatingLogWriter(path, 4096, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("first"));
  EXPECT_EQ(fs::file_size(path + ".1"), 5000u);
  EXPECT_EQ(test::ReadFile(path), "first\r\n");

  // A maximum of 0 turns rotation off: 100 lines of 102 bytes stay in one file.
  auto never = NewRotatingLogWriter(dir.File("never.log"), 0, 2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*never)->Write(std::string(100, 'n')));
  EXPECT_FALSE(Exists(dir.File("never.log.1")));
}

TEST(RotatingLogWriter, FailedRotationRecovers) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  auto w = NewRotatingLogWriter(path, 10, 1);
  ASSERT_TRUE(w);
  // 8 + 2 bytes fill the maximum exactly, so the next line needs a rotation.
  ASSERT_TRUE((*w)->Write("12345678"));
  // A non-empty directory where the rotated file must go makes rotation fail.
  ASSERT_TRUE(test::WriteFile(path + ".1/blocker", "x"));
  auto failed = (*w)->Write("more");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rename"), std::string::npos) << failed.error().message();
  EXPECT_FALSE((*w)->Write("still blocked"));
  fs::remove_all(path + ".1");
  ASSERT_TRUE((*w)->Write("after")) << "the writer must reopen and rotate once the obstacle is gone";
  // Neither refused line turns up in a file: a failed write is not kept back and written later.
  EXPECT_EQ(test::ReadFile(path + ".1"), "12345678\r\n");
  EXPECT_EQ(test::ReadFile(path), "after\r\n");
}

TEST(RotatingLogWriter, OpenFailureIsReported) {
  test::TempDir dir;
  // The parent of the log path is a regular file, so no directory can be made there.
  ASSERT_TRUE(test::WriteFile(dir.File("file"), "x"));
  EXPECT_FALSE(NewRotatingLogWriter(dir.File("file/app.log"), 0, 1));
}

TEST(RotatingLogWriter, ConcurrentWritersKeepLinesWhole) {
  test::TempDir dir;
  std::string path = dir.File("app.log");
  constexpr int kThreads = 8, kLines = 400;
  // The sibling limit is far above the number of files that 3200 short lines fill, so nothing is
  // dropped by rotation and a missing line means a lost write.
  auto w = NewRotatingLogWriter(path, 4096, 1000);
  ASSERT_TRUE(w);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs. What is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Length and letter follow from t and i, so the reader can work out what each line must
        // hold: t = 3 and i = 10 give 20 + 73 = 93 times the letter d.
        std::string payload(static_cast<size_t>(20 + (i * 7 + t) % 90), static_cast<char>('a' + t));
        ASSERT_TRUE((*w)->Write(fmt::format("t{} i{} {}", t, i, payload)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*w)->Close());
  std::set<std::string> seen;
  size_t count = 0;
  auto s = ReadLogFileLines(path, 0, 0, [&](std::string_view line) -> Status {
    ++count;
    int t = -1, i = -1;
    char payload[256] = {};
    std::string l(line);
    if (std::sscanf(l.c_str(), "t%d i%d %255s", &t, &i, payload) != 3) return Fail("torn line: " + l);
    std::string expect(static_cast<size_t>(20 + (i * 7 + t) % 90), static_cast<char>('a' + t));
    if (payload != expect) return Fail("mixed line: " + l);
    // The key is the text before the second space, such as "t3 i10". The line count and the number
    // of distinct keys must both be 3200, so a line lost and another doubled cannot cancel out.
    seen.insert(l.substr(0, l.find(' ', l.find(' ') + 1)));
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_TRUE(Exists(path + ".5"));  // it did rotate many times
  auto files = ListRotatedLogFiles(path);
  ASSERT_TRUE(files);
  // The longest line here is 119 bytes, so the exception for overlong lines does not come into
  // play.
  for (const auto& f : *files) EXPECT_LE(fs::file_size(f), 4096u) << f;
}

}  // namespace
}  // namespace tolvu::api
