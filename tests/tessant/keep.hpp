// Test helper: records made by the code under test live until the test
// binary exits, owned here, so a test can hold plain pointers without leaking.
#pragma once

#include <memory>
#include <vector>

template <class T>
T* Keep(T* p) {
  static std::vector<std::unique_ptr<T>> held;
  held.emplace_back(p);
  return p;
}
