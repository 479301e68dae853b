/*
 * Runs the check-format script as a child process and judges it by exit code and error text. One
 * test points it at the repository itself; the other two share Plant, which fills a temporary
 * tree, and expect the script to name the badly formatted file and leave out excluded ones. Exit
 * code 77 is handled before any expectation on the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

const std::string kCheck = std::string(TOLVU_SOURCE_DIR) + "/scripts/check-format";
constexpr int kMissingTool = 77;

TEST(FormatCheck, RepositoryIsFormatted) {
  ChildResult r = RunChild({kCheck, TOLVU_SOURCE_DIR});
  if (r.exit_code == kMissingTool) TOLVU_MISSING_PEER() << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A tree with the repository's style, one formatted and one unformatted file.
void Plant(const TempDir& dir) {
  ASSERT_TRUE(WriteFile(dir.File(".clang-format"), ReadFile(std::string(TOLVU_SOURCE_DIR) + "/.clang-format")));
  ASSERT_TRUE(WriteFile(dir.File("store/good.cpp"), "int Good() { return 0; }\n"));
  ASSERT_TRUE(WriteFile(dir.File("store/bad.hpp"), "int   Bad( ){return 0;}\n"));
  // Misformatted on purpose: otherwise its absence from the output would not show that the folder
  // was skipped.
  ASSERT_TRUE(WriteFile(dir.File("build-x/gen.cpp"), "int   Gen( ){return 0;}\n"));
}

TEST(FormatCheck, PlantedUnformattedFileFails) {
  TempDir dir;
  Plant(dir);
  ChildResult r = RunChild({kCheck, dir.path()});
  if (r.exit_code == kMissingTool) TOLVU_MISSING_PEER() << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("store/bad.hpp"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("good.cpp"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("gen.cpp"), std::string::npos) << "build folders are not checked: " << r.err;

  // gen.cpp stays misformatted, so exit code 0 here also depends on build-x being left out.
  ASSERT_TRUE(WriteFile(dir.File("store/bad.hpp"), "int Bad() { return 0; }\n"));
  r = RunChild({kCheck, dir.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(FormatCheck, InAGitCheckoutNewFilesCountAndIgnoredOnesDoNot) {
  if (!HaveProgram("git")) TOLVU_MISSING_PEER() << "git is not installed";
  TempDir dir;
  Plant(dir);
  ASSERT_TRUE(WriteFile(dir.File(".gitignore"), "ignored/\nbuild-x/\n"));
  ASSERT_TRUE(WriteFile(dir.File("ignored/skip.cpp"), "int   Skip( ){return 0;}\n"));
  // Nothing is added to the index, so every planted file is still untracked.
  ASSERT_EQ(RunChild({"git", "-C", dir.path(), "init", "-q"}).exit_code, 0);
  ChildResult r = RunChild({kCheck, dir.path()});
  if (r.exit_code == kMissingTool) TOLVU_MISSING_PEER() << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("store/bad.hpp"), std::string::npos) << "an untracked new file is checked: " << r.err;
  EXPECT_EQ(r.err.find("skip.cpp"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tolvu::test
