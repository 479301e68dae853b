/*
 * Runs the probe program once for each setting of TOLVU_TEST_REQUIRE_PEERS and tells a skip from a
 * failure by its exit code and output.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.hpp"

namespace tolvu::test {
namespace {

// The probe's one test misses its peer: a skip by hand, a failure where peers are required.
TEST(MissingPeer, SkipsByHandAndFailsWhenPeersAreRequired) {
  struct Case {
    const char* require;  // TOLVU_TEST_REQUIRE_PEERS, nullptr for unset
    bool fails;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    // env -u drops a value inherited from the caller, so the nullptr case is really unset. A
    // NAME=value pushed after it sets the variable again, and "" stays a case of its own.
    std::vector<std::string> argv = {"env", "-u", "TOLVU_TEST_REQUIRE_PEERS"};
    if (c.require) argv.push_back(std::string("TOLVU_TEST_REQUIRE_PEERS=") + c.require);
    argv.push_back(TOLVU_MISSING_PEER_PROBE);
    ChildResult r = RunChild(argv);
    std::string label = c.require ? c.require : "(unset)";
    if (c.fails) {
      EXPECT_NE(r.exit_code, 0) << label << "\n" << r.out;
      EXPECT_NE(r.out.find("TOLVU_TEST_REQUIRE_PEERS is set"), std::string::npos) << label << "\n" << r.out;
      EXPECT_NE(r.out.find("tolvu-no-such-peer is not installed"), std::string::npos) << label << "\n" << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.out;
      EXPECT_NE(r.out.find("[  SKIPPED ] 1 test"), std::string::npos) << label << "\n" << r.out;
    }
    // Skip or failure, the macro has to leave the test body at once.
    EXPECT_EQ(r.out.find("reached the body"), std::string::npos) << label << "\n" << r.out;
  }
}

}  // namespace
}  // namespace tolvu::test
