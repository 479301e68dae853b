#pragma once
// Shared set-up of the API framework tests: build information must be derived
// before responses are written.

#include <gtest/gtest.h>

#include "foundation/build_info.hpp"

namespace tolvu::api::testenv {

class Env : public ::testing::Environment {
 public:
  void SetUp() override { InitBuildInfo(); }
};

inline ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace tolvu::api::testenv
