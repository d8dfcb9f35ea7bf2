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

#include "engine_test_util.hpp"
#include "crystal/crystal.hpp"

// The crystal tests use the shared engine fixture under their own name.
using CrystalTest = EngineTest;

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
