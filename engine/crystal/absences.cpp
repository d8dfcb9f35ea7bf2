// Systematic absences of the current space group: an operator whose rotation
// carries (h, k, l) onto itself multiplies its structure factor by the phase
// of the operator's translation, 2 pi (h, k, l) . t; when that is not a whole
// turn the structure factor equals itself times another phase, so it is 0.
#include <cmath>

#include "crystal/crystal.hpp"

tq_absence_rule tq_make_absence_rule() {
  tq_absence_rule rule;
  const tqspg* spg = tq_get_tqspg();
  if (!spg || spg->n_symm_opers <= 0 || !spg->symm_oper_matrix) return rule;
  for (int a = 0; a < spg->n_symm_opers; ++a) {
    const double* m = spg->symm_oper_matrix[a];
    tq_absence_rule::oper op;
    bool whole = true;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const double v = m[r * 4 + c];
        if (!(std::fabs(v) <= 64.0) || std::fabs(v - std::nearbyint(v)) > 1e-6) whole = false;
        op.rot[r * 3 + c] = whole ? static_cast<int>(std::nearbyint(v)) : 0;
      }
      op.shift[r] = m[r * 4 + 3] - std::floor(m[r * 4 + 3]);
    }
    // Only a translation that is not a lattice vector makes absences (and an
    // operator that is not whole numbers belongs to no lattice of indices).
    if (whole && (op.shift[0] != 0.0 || op.shift[1] != 0.0 || op.shift[2] != 0.0))
      rule.opers.push_back(op);
  }
  return rule;
}

bool tq_absence_rule::absent(int h, int k, int l) const {
  const long long x[3] = {h, k, l};
  for (const oper& op : opers) {
    bool fixed = true;
    for (int c = 0; c < 3 && fixed; ++c)
      fixed = x[0] * op.rot[c] + x[1] * op.rot[3 + c] + x[2] * op.rot[6 + c] == x[c];
    if (!fixed) continue;
    const double turn = static_cast<double>(x[0]) * op.shift[0] +
                        static_cast<double>(x[1]) * op.shift[1] +
                        static_cast<double>(x[2]) * op.shift[2];
    if (std::fabs(turn - std::nearbyint(turn)) > 1e-6) return true;
  }
  return false;
}
