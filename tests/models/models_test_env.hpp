#pragma once
// The record texts in these tests hold times written in the local zone: run
// every test in UTC so the expected texts end in "Z".

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/build_info.hpp"

namespace tolvu::models::testenv {

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    InitBuildInfo();
  }
};

inline ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

}  // namespace tolvu::models::testenv
