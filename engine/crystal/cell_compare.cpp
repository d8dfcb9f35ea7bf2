// The cell comparison shared by XCRY's file checks and tolvekmap.
#include "crystal/cell_compare.hpp"

#include <cmath>
#include <cstdio>

std::string tq_cell_differences(const double given[6], const double file[6]) {
  static const char* const names[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
  std::string differ;
  for (int i = 0; i < 6; ++i)
    if (std::fabs(given[i] - file[i]) > 0.005 * std::fabs(file[i]))
      differ += std::string(differ.empty() ? "" : ", ") + names[i];
  return differ;
}

std::string tq_cell_text(const double cell[6]) {
  std::string s;
  for (int i = 0; i < 6; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", cell[i]);
    s += (i ? " " : "") + std::string(buf);
  }
  return s;
}
