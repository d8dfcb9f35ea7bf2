// Test helper: records made by the code under test live until the test
// binary exits, owned here, so a test can hold plain pointers without leaking.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PDB.hpp"

template <class T>
T* Keep(T* p) {
  static std::vector<std::unique_ptr<T>> held;
  held.emplace_back(p);
  return p;
}

// A structure read from PDB text or a PDB file, kept until exit; the reader's
// progress lines on standard error are swallowed.
inline StructureRecord* ReadText(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  testing::internal::CaptureStderr();
  StructureRecord* s = Keep(PDBRead(f));
  testing::internal::GetCapturedStderr();
  std::fclose(f);
  return s;
}

inline StructureRecord* ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  testing::internal::CaptureStderr();
  StructureRecord* s = Keep(PDBRead(f));
  testing::internal::GetCapturedStderr();
  std::fclose(f);
  return s;
}
