// The help texts of the real binary against golden files. Set
// TOLVU_UPDATE_GOLDEN=1 to rewrite the files from the current output.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"
#include "tolvu_version.hpp"

namespace tolvu::test {
namespace {

// Runs the binary once for each row of a table that pairs a golden file with command arguments,
// and requires exit code 0, an empty stderr and the expected help text. The build's version is
// replaced by the placeholder before the two modes part, so the text that update mode writes is
// the same text that a normal run compares.
struct Golden {
  std::string file;
  std::vector<std::string> args;
};

TEST(HelpGolden, MatchesFiles) {
  // The rows reach help in different ways: by flag, by a bare group name, and by the word help
  // before or after the group.
  const std::vector<Golden> cases = {
      {"top.txt", {"--help"}},
      {"db.txt", {"db"}},
      {"proxies_list.txt", {"proxies", "list", "--help"}},
      {"proxies_create.txt", {"proxies", "create", "-h"}},
      {"servers_logs.txt", {"servers", "logs", "--help"}},
      {"api_tokens_update.txt", {"api-tokens", "update", "--help"}},
      {"certs.txt", {"help", "certs"}},
      {"certs_create.txt", {"certs", "help", "create"}},
      {"dns_delete.txt", {"dns", "help", "delete"}},
      {"volumes_create.txt", {"volumes", "create", "--help"}},
      {"networks_delete.txt", {"networks", "delete", "--help"}},
      {"serverlets_metrics.txt", {"serverlets", "metrics", "--help"}},
      {"crons_create.txt", {"crons", "create", "--help"}},
      {"crons_executions_get.txt", {"crons", "executions", "get", "--help"}},
      {"cloud_join.txt", {"cloud", "join", "--help"}},
      {"upgrade.txt", {"upgrade", "--help"}},
      {"status.txt", {"status", "--help"}},
  };
  // Only the presence of the variable counts, so a value of 0 also selects rewriting. The texts
  // are not compared in that mode.
  const bool update = std::getenv("TOLVU_UPDATE_GOLDEN") != nullptr;
  const std::string dir = std::string(TOLVU_SOURCE_DIR) + "/tests/cli/golden/";
  for (const auto& c : cases) {
    std::vector<std::string> argv{TOLVU_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildResult r = RunChild(argv, {{"LOG_FORMAT", ""}});
    EXPECT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.file;
    // The files hold "{{version}}" where the build's version is shown, so a
    // new version needs no new files.
    std::string out = r.out;
    const std::string version = TOLVU_VERSION;
    // The search resumes at the start of the inserted placeholder. It therefore needs a version
    // that is not empty and does not occur inside the placeholder itself.
    for (size_t at = out.find(version); at != std::string::npos; at = out.find(version, at))
      out.replace(at, version.size(), "{{version}}");
    if (update) {
      // A failed write ends the whole test, while a text that differs below lets the remaining
      // rows run.
      ASSERT_TRUE(WriteFile(dir + c.file, out)) << c.file;
      continue;
    }
    EXPECT_EQ(out, ReadFile(dir + c.file)) << c.file;
  }
}

}  // namespace
}  // namespace tolvu::test
