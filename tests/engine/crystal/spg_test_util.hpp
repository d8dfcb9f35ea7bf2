// Helpers shared by the space-group, symmetry, cell, resolution and
// asymmetric-unit tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"

// The engine prints on standard output; a death test sees standard error, so
// the statement runs with stdout redirected there.
#define EXPECT_FATAL(statement, regex)  \
  EXPECT_EXIT(                          \
      {                                 \
        std::fflush(stdout);            \
        dup2(2, 1);                     \
        statement;                      \
      },                                \
      ::testing::ExitedWithCode(1), regex)

// A fresh engine for every test, with the engine's data folder in reach.
class CrystalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VEYLA_DATA")) setenv("VEYLA_DATA", ENGINE_DATA_DIR, 1);
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
  }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_shutdown_tolvek();
  }
};

inline std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// Lines of a committed reference file, comments left out.
inline std::vector<std::string> reference_lines(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// A small database file written for one test.
inline std::string write_temp_file(const std::string& text) {
  char path[] = "/tmp/crystal_test_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size()) ? std::string(path) : std::string();
}

// Runs `f` with standard output captured and returns the text.
template <class F>
std::string captured(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
