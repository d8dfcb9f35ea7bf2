// Whether a cell fits the lattice of a space group: the group's rotations must
// leave the cell's metric unchanged. The rule of a group (which edges are
// equal, which angles fixed) comes from its own operators, so every setting
// (b- or c-unique monoclinic, rhombohedral or hexagonal axes) gets its own.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"

namespace {

using metric = std::array<double, 9>;  // row-major, fractional basis
using cell6 = std::array<double, 6>;

metric metric_of(const double c[6]) {
  const double d = tq::kPi / 180.0;
  const double ca = std::cos(c[3] * d), cb = std::cos(c[4] * d), cg = std::cos(c[5] * d);
  return {c[0] * c[0],      c[0] * c[1] * cg, c[0] * c[2] * cb,
          c[0] * c[1] * cg, c[1] * c[1],      c[1] * c[2] * ca,
          c[0] * c[2] * cb, c[1] * c[2] * ca, c[2] * c[2]};
}

cell6 cell_of(const metric& g) {
  const double a = std::sqrt(g[0]), b = std::sqrt(g[4]), c = std::sqrt(g[8]);
  const double r = 180.0 / tq::kPi;
  auto angle = [&](double v) { return std::acos(std::fmax(-1.0, std::fmin(1.0, v))) * r; };
  return {a, b, c, angle(g[5] / (b * c)), angle(g[2] / (a * c)), angle(g[1] / (a * b))};
}

// The mean of R^T G R over the group's rotations: a metric every rotation of
// the group leaves as it is.
metric symmetrised(const tqspg& spg, const metric& g) {
  metric sum{};
  for (int o = 0; o < spg.n_symm_opers; ++o) {
    const double* m = spg.symm_oper_matrix[o];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double s = 0.0;
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) s += m[4 * k + i] * g[3 * k + l] * m[4 * l + j];
        sum[3 * i + j] += s;
      }
  }
  for (double& v : sum) v /= spg.n_symm_opers;
  return sum;
}

// One relation of a lattice: values `first` and `second` of the cell are
// equal (second >= 0), or value `first` is `fixed`.
struct relation {
  int first;
  int second;
  double fixed;
};

const char* const kNames[6] = {"a", "b", "c", "alpha", "beta", "gamma"};

// The group's relations, read off the symmetrised metric of a cell that has
// none of its own (every edge and angle different).
std::vector<relation> relations_of(const tqspg& spg) {
  static const double generic[6] = {10.3, 13.7, 17.9, 77.0, 83.0, 101.0};
  const cell6 s = cell_of(symmetrised(spg, metric_of(generic)));
  std::vector<relation> out;
  auto same = [](double x, double y) { return std::fabs(x - y) <= 1e-6 * std::fabs(y); };
  for (int i = 0; i < 6; ++i) {
    if (i >= 3 && (same(s[i], 90.0) || same(s[i], 120.0))) {
      out.push_back({i, -1, same(s[i], 90.0) ? 90.0 : 120.0});
      continue;
    }
    // Tied to the first value of its kind it equals (a = b, alpha = beta).
    for (int j = i < 3 ? 0 : 3; j < i; ++j)
      if (same(s[i], s[j])) {
        out.push_back({j, i, 0.0});
        break;
      }
  }
  return out;
}

// "a = b, alpha = beta = 90, gamma = 120" for the relations.
std::string rule_text(const std::vector<relation>& rel) {
  std::string text;
  std::vector<bool> said(rel.size(), false);
  for (std::size_t r = 0; r < rel.size(); ++r) {
    if (said[r]) continue;
    std::string part = kNames[rel[r].first];
    if (rel[r].second < 0) {
      // Angles fixed to the same value go together.
      for (std::size_t q = r + 1; q < rel.size(); ++q)
        if (rel[q].second < 0 && rel[q].fixed == rel[r].fixed) {
          part += std::string(" = ") + kNames[rel[q].first];
          said[q] = true;
        }
      part += " = " + tq_format("%g", rel[r].fixed);
    } else {
      part += std::string(" = ") + kNames[rel[r].second];
      for (std::size_t q = r + 1; q < rel.size(); ++q)
        if (rel[q].second >= 0 && rel[q].first == rel[r].first) {
          part += std::string(" = ") + kNames[rel[q].second];
          said[q] = true;
        }
    }
    text += (text.empty() ? "" : ", ") + part;
  }
  return text;
}

}  // namespace

std::string tq_cell_lattice_problem(const tqspg& spg, const double cell[6]) {
  if (spg.n_symm_opers <= 0 || !spg.symm_oper_matrix) return "";
  const std::vector<relation> rel = relations_of(spg);
  // A relation holds to 1e-3 of its value (an edge typed to three decimals,
  // an angle to a tenth of a degree at 90).
  auto off = [](double x, double y) { return std::fabs(x - y) > 1e-3 * std::fabs(y); };
  std::string broken;
  for (const relation& r : rel) {
    const double x = cell[r.first];
    std::string part;
    if (r.second < 0 && off(x, r.fixed))
      part = tq_format("%s is %g, not %g", kNames[r.first], x, r.fixed);
    else if (r.second >= 0 && off(cell[r.second], x))
      part = tq_format("%s (%g) is not equal to %s (%g)", kNames[r.second], cell[r.second],
                       kNames[r.first], x);
    if (!part.empty()) broken += (broken.empty() ? "" : "; ") + part;
  }
  if (broken.empty()) return "";
  std::string group = spg.full_spg_name.empty() ? spg.short_spg_name : spg.full_spg_name;
  std::string kind = spg.crystal_system_name.empty() ? "" : spg.crystal_system_name + ": ";
  return "the cell (" + tq_cell_text(cell) + ") does not fit the lattice of space group " +
         group + " (" + kind + rule_text(rel) + "): " + broken;
}
