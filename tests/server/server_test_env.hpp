#pragma once
// Shared set-up of the server tests: build information must be derived
// before responses are written.

#include <gtest/gtest.h>

#include "foundation/build_info.hpp"

namespace tolvu::server::testenv {

class Env : public ::testing::Environment {
 public:
  void SetUp() override { InitBuildInfo(); }
};

inline ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace tolvu::server::testenv
