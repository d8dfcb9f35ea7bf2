// Shared helpers of the core tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "core/core.hpp"

// The engine prints on standard output; a death test sees standard error, so
// the statement runs with stdout redirected there.
#define EXPECT_FATAL(statement, regex)                                     \
  EXPECT_EXIT(                                                             \
      {                                                                    \
        std::fflush(stdout);                                               \
        dup2(2, 1);                                                        \
        statement;                                                         \
      },                                                                   \
      ::testing::ExitedWithCode(1), regex)

// A fresh engine for every test, torn down afterwards.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
  }
  void TearDown() override { tq_shutdown_tolvek(); }
};
