/*
 * Checks the folder layering twice over: once on the real source tree, which must give no
 * violations, and once on small planted trees that pin down each rule. Every planted case writes
 * the same set of headers plus one including file, runs CheckLayering on that tree, and compares
 * the result with the reason text the case expects. The cases depend on the folder order and
 * contract list in the checker, so a change there may need a change here.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/conventions/layering_check.hpp"
#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

// ADD_FAILURE does not stop the test, so one run lists every violation.
TEST(Layering, SourceTreeFollowsTheTable) {
  auto found = CheckLayering(TOLVU_SOURCE_DIR);
  for (const auto& v : found) ADD_FAILURE() << v.ToString();
}

// A planted tree: every file given, with the one under test holding `include`.
struct Case {
  const char* name;
  const char* file;     // the including file
  // Written out unchanged, so the quotes, angle brackets and leading spaces are part of what is
  // tested.
  const char* include;  // its include line
  const char* reason;   // a part of the expected reason; nullptr when it must pass
};

TEST(Layering, PlantedIncludes) {
  // Headers every case may point at.
  const std::vector<std::string> present = {
      "foundation/result.hpp",
      "store/database.hpp",
      "cluster/membership.hpp",
      "http/engine_internal.hpp",
      "http/server.hpp",
      "server/server.hpp",
      "proxy/waf_checker.hpp",
      "proxy/forward.hpp",
      "waf/ruleset.hpp",
      "dns/zone.hpp",
      "plugins/waf/plugin.hpp",
      "plugins/dns/plugin.hpp",
      "plugins/cloud/cloud_internal.hpp",
      "tests/support/helper.hpp",
      "cli/app.hpp",
  };
  // A target must also be in `present`: an include that resolves to no file in the tree is
  // ignored, so a passing case would prove nothing. Some cases pass the order and fail on another
  // rule: waf is at index 10 and dns at 11, so dns may look down to waf by rank, yet
  // waf/ruleset.hpp is refused because both are engines and it is no listed contract.
  const std::vector<Case> cases = {
      {"lower folder", "cluster/a.cpp", "#include \"store/database.hpp\"", nullptr},
      {"higher folder", "store/a.cpp", "#include \"cluster/membership.hpp\"", "cluster/ comes after store/"},
      {"higher folder, angled", "store/a.cpp", "#include <cluster/membership.hpp>", "cluster/ comes after store/"},
      {"higher folder, relative", "store/a.cpp", "#include \"../cluster/membership.hpp\"",
       "cluster/ comes after store/"},
      {"indented directive", "foundation/a.cpp", "  #  include \"store/database.hpp\"",
       "store/ comes after foundation/"},
      {"commented out", "store/a.cpp", "// #include \"cluster/membership.hpp\"", nullptr},
      {"system header", "store/a.cpp", "#include <vector>", nullptr},
      {"engine to server", "dns/a.cpp", "#include \"server/server.hpp\"", "server/ comes after dns/"},
      {"engine to plugin", "proxy/a.cpp", "#include \"plugins/waf/plugin.hpp\"", "plugins/ comes after proxy/"},
      {"engine to lower engine", "dns/a.cpp", "#include \"waf/ruleset.hpp\"", "through a listed contract"},
      {"listed contract", "waf/a.cpp", "#include \"proxy/waf_checker.hpp\"", nullptr},
      {"unlisted header of the contract's owner", "waf/a.cpp", "#include \"proxy/forward.hpp\"",
       "through a listed contract"},
      {"contract is only the listed consumer's", "dns/a.cpp", "#include \"proxy/waf_checker.hpp\"",
       "through a listed contract"},
      {"plugin to plugin", "plugins/dns/a.cpp", "#include \"plugins/waf/plugin.hpp\"", "another plugin"},
      {"plugin to its own header", "plugins/dns/a.cpp", "#include \"plugins/dns/plugin.hpp\"", nullptr},
      {"plugin to server", "plugins/dns/a.cpp", "#include \"server/server.hpp\"", nullptr},
      {"cli to plugin", "cli/a.cpp", "#include \"plugins/dns/plugin.hpp\"", nullptr},
      {"private header, own folder", "http/a.cpp", "#include \"http/engine_internal.hpp\"", nullptr},
      {"private header, other folder", "api/a.cpp", "#include \"http/engine_internal.hpp\"", "private header of http/"},
      {"private header, own tests", "tests/http/a_test.cpp", "#include \"http/engine_internal.hpp\"", nullptr},
      {"private header, other tests", "tests/api/a_test.cpp", "#include \"http/engine_internal.hpp\"",
       "private header of http/"},
      {"plugin private header, its tests", "tests/cloud/a_test.cpp", "#include \"plugins/cloud/cloud_internal.hpp\"",
       nullptr},
      {"plugin private header, cli", "cli/a.cpp", "#include \"plugins/cloud/cloud_internal.hpp\"", "private header"},
      {"tests include anything", "tests/store/a_test.cpp", "#include \"cli/app.hpp\"", nullptr},
      {"bench includes anything", "bench/a.cpp", "#include \"server/server.hpp\"", nullptr},
      {"library to tests", "server/a.cpp", "#include \"tests/support/helper.hpp\"", "belongs to no library"},
      {"folder outside the table", "extras/a.cpp", "#include \"foundation/result.hpp\"", "not in the layering table"},
  };
  for (const auto& c : cases) {
    // A fresh tree per case, since many cases reuse a name such as store/a.cpp and a leftover
    // would add its own violation.
    TempDir dir;
    for (const auto& p : present) ASSERT_TRUE(WriteFile(dir.File(p), "#pragma once\n"));
    ASSERT_TRUE(WriteFile(dir.File(c.file), std::string("// planted\n") + c.include + "\nint x;\n"));
    // Build folders are never read, whatever they hold.
    ASSERT_TRUE(WriteFile(dir.File("build-test/store/gen.cpp"), "#include \"cluster/membership.hpp\"\n"));

    // If build-test were read, gen.cpp would add a violation, as its top folder is not in the
    // table; passing cases would then fail and the others would count two.
    auto found = CheckLayering(dir.path());
    // The `continue` also keeps a null reason away from the find() call below.
    if (!c.reason) {
      EXPECT_TRUE(found.empty()) << c.name << ": " << (found.empty() ? "" : found[0].ToString());
      continue;
    }
    // Fatal, because found[0] is read next. One include yields at most one reason, so exactly one
    // entry is right.
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].file, c.file) << c.name;
    EXPECT_EQ(found[0].line, 2) << c.name;
    EXPECT_NE(found[0].reason.find(c.reason), std::string::npos) << c.name << ": " << found[0].ToString();
  }
}

}  // namespace
}  // namespace tolvu::test
