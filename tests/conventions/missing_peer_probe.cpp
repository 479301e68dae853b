// A test program with one test whose peer never exists, run by
// peers_test.cpp with and without TOLVU_TEST_REQUIRE_PEERS.
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

TEST(MissingPeerProbe, NeedsAProgramThatIsNotThere) {
  if (!tolvu::test::HaveProgram("tolvu-no-such-peer")) TOLVU_MISSING_PEER() << "tolvu-no-such-peer is not installed";
  ADD_FAILURE() << "reached the body without its peer";
}
