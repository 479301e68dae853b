#pragma once
#include "tests/http/http_fixture.hpp"

namespace tolvu::test {

// One PKI per test program: making keys is the slow part of a TLS test. A
// function-local object (not a leaked one) so its directory goes at exit.
inline const TestPki& SharedPki() {
  static TestPki pki;
  return pki;
}

#define REQUIRE_PEERS(...)                                                                  \
  do {                                                                                      \
    for (const char* p : {__VA_ARGS__})                                                     \
      if (!::tolvu::test::HaveProgram(p)) TOLVU_MISSING_PEER() << p << " is not installed"; \
  } while (0)

#define START_SERVER(name, ...)                                                          \
  REQUIRE_PEERS("openssl");                                                              \
  ASSERT_TRUE(::tolvu::test::SharedPki().ok) << ::tolvu::test::SharedPki().error;        \
  ::tolvu::test::TestServer name(::tolvu::test::SharedPki() __VA_OPT__(, ) __VA_ARGS__); \
  ASSERT_EQ(name.error, "")

}  // namespace tolvu::test
