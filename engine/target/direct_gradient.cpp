// Direct check routes of the target gradient and Hessian: plain sums over
// atoms, positions of the chosen set and operators, with exp, sin and cos
// evaluated directly, printed per atom. They write nothing into the target
// record. Anisotropic atoms have no term here: they are listed as not
// covered.
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"
#include "target/target_set.hpp"

namespace {

// Two pi rounded to single precision, about 1.7e-7 above the double value. The phases and the
// factors of their derivatives use the same constant, so the gradient matches the phases as
// computed here.
constexpr double kTwoPiSingle = 6.28318548202515;

// The pointers are borrowed from the global records and nothing here frees them.
struct direct_records {
  atfrmfactbase* fb;
  molsys* ms;
  tqcross* c;
  tqatomocc* ao;
  tqatomb* ab;
  tqtargetfunc* tf;
  tqcell* cell;
  molformfact* mf;
  tqrecicell* rc;
  tqspg* spg;
  tqrefdata* rd;
  tq_target_set set;
};

direct_records fetch(const char* who, bool hessian) {
  direct_records r;
  r.fb = tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  r.ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet.\n");
  r.c = tq_need(tq_get_tqcross(), who, "tqcross object has not been created yet.\n");
  r.ao = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  r.ab = tq_need(tq_get_tqatomb(), who, "tqatomb object has not been created yet.\n");
  // For the Hessian the target record is looked up after the reflection data instead. This changes
  // only which missing object is reported first.
  r.tf = hessian
             ? nullptr
             : tq_need(tq_get_tqtargetfunc(), who, "targetf object has not been created yet.\n");
  r.cell = tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet.\n");
  r.mf = tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet.\n");
  r.rc = tq_need(tq_get_tqrecicell(), who, "tqrecicell object has not been created yet.\n");
  r.spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");
  r.rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet.\n");
  if (hessian)
    r.tf = tq_need(tq_get_tqtargetfunc(), who, "targetf object has not been created yet.\n");
  r.set = tq_chosen_target_set(r.c, r.tf->dataset, who,
                               "Not valid choice for choosing reflection data set.\n");
  // Only the existence of this record is required; its values are not read, because the atoms'
  // contributions are computed here from scratch.
  tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet.\n");
  if (r.set.n > 0) {
    // The target derivatives must have been computed for this set beforehand, since the sums read
    // them by position.
    if (!r.tf->ah || !r.tf->bh || r.tf->npos < r.set.n)
      tq_fail(who, "the target derivatives have not been computed for the reflection set.\n");
    if (hessian && (!r.tf->ahah || !r.tf->bhbh || !r.tf->ahbh))
      tq_fail(who, "the target second derivatives have not been computed yet.\n");
  }
  return r;
}

// dA/dp and dB/dp of one atom for one reflection: x, y, z, B, occupancy.
struct atom_terms {
  double da[5], db[5];
};

// Per atom: its position brought into the cell, in the model frame.
void cell_position(const tqcell* cell, double x, double y, double z, double* xo) {
  const double* m = cell->orth2frac;
  const double* f2o = cell->frac2orth;
  double f[3];
  const double o[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    // Both matrices are stored as three rows of four numbers, with the translation in the fourth
    // column.
    f[i] = m[4 * i] * o[0] + m[4 * i + 1] * o[1] + m[4 * i + 2] * o[2] + m[4 * i + 3];
    f[i] -= std::floor(f[i]);
    // Rounding makes this step necessary: for f = -1e-17 the floor is -1 and the difference rounds
    // to exactly 1.0, which belongs at 0.
    if (f[i] >= 1.0) f[i] -= 1.0;
  }
  for (int i = 0; i < 3; ++i)
    xo[i] = f2o[4 * i] * f[0] + f2o[4 * i + 1] * f[1] + f2o[4 * i + 2] * f[2] + f2o[4 * i + 3];
}

// Runs `each(atom, position, terms)` for every isotropic atom and position
// of the set whose weight `keep` allows; returns the anisotropic atoms.
template <class Keep, class Each>
std::vector<int> sum_atoms(const direct_records& r, Keep keep, Each each) {
  std::vector<int> not_covered;
  const double* M = r.cell->orth2frac;
  const double* c6 = r.rc->dspacing_coef;
  const int nop = r.spg->n_symm_opers;
  for (int t = 0; t < r.ms->natom; ++t) {
    // A negative slot marks an atom with no isotropic B to read, so it is set aside before b_list
    // is indexed.
    const int slot = r.ab->b_slot[t];
    if (slot < 0) {
      not_covered.push_back(t);
      continue;
    }
    double xo[3];
    cell_position(r.cell, r.ms->coord->x[t], r.ms->coord->y[t], r.ms->coord->z[t], xo);
    const int ng = r.mf->ngauss[t];
    const int row = r.mf->aff_row[t];
    const double o = r.ao->occupancy[t];
    const double B = r.ab->b_list[slot];
    double fp[3];
    for (int i = 0; i < 3; ++i)
      fp[i] = M[4 * i] * xo[0] + M[4 * i + 1] * xo[1] + M[4 * i + 2] * xo[2];
    for (int i = 0; i < r.set.n; ++i) {
      const int ri = r.set.list[i];
      if (!keep(ri)) continue;
      const double h[3] = {static_cast<double>(r.rd->h[ri]), static_cast<double>(r.rd->k[ri]),
                           static_cast<double>(r.rd->l[ri])};
      const double s2 = c6[0] * h[0] * h[0] + c6[1] * h[1] * h[1] + c6[2] * h[2] * h[2] +
                        c6[3] * h[0] * h[1] + c6[4] * h[0] * h[2] + c6[5] * h[1] * h[2];
      double f0 = 0.0;
      for (int k = 0; k < ng; ++k)
        f0 += r.fb->coef_a[row][k] * std::exp(-(s2 * 0.25 * r.fb->coef_b[row][k]));
      // G leaves out the occupancy and F includes it. The occupancy derivative can then use G
      // directly, with no division that would fail at zero occupancy.
      const double G = f0 * std::exp(-B * 0.25 * s2);
      const double F = G * o;
      double Cc[3] = {0, 0, 0}, Sc[3] = {0, 0, 0}, C0 = 0.0, S0 = 0.0;
      for (int s = 0; s < nop; ++s) {
        const double* R = r.spg->symm_oper_matrix[s];
        double ph = 0.0;
        for (int j = 0; j < 3; ++j)
          ph += h[j] *
                (R[4 * j] * fp[0] + R[4 * j + 1] * fp[1] + R[4 * j + 2] * fp[2] + R[4 * j + 3]);
        ph *= kTwoPiSingle;
        const double cs = std::cos(ph), sn = std::sin(ph);
        for (int c = 0; c < 3; ++c) {
          // This is the derivative of h dot (R x) by Cartesian coordinate c. It goes through
          // column c of orth2frac, whose elements lie at c, 4 + c and 8 + c in the three-by-four
          // layout.
          double d = 0.0;
          for (int j = 0; j < 3; ++j)
            d += h[j] * (R[4 * j] * M[c] + R[4 * j + 1] * M[4 + c] + R[4 * j + 2] * M[8 + c]);
          Cc[c] += cs * d;
          Sc[c] += sn * d;
        }
        C0 += cs;
        S0 += sn;
      }
      atom_terms a;
      for (int c = 0; c < 3; ++c) {
        // With A = F sum(cos) and B = F sum(sin), differentiating the cosine brings in minus the
        // sine sum and differentiating the sine the cosine sum.
        a.da[c] = -kTwoPiSingle * F * Sc[c];
        a.db[c] = kTwoPiSingle * F * Cc[c];
      }
      // The B factor enters as exp(-B s2 / 4), so its derivative is the term itself times -s2 / 4:
      // for s2 = 0.25 the factor is -0.0625.
      a.da[3] = -0.25 * s2 * F * C0;
      a.db[3] = -0.25 * s2 * F * S0;
      a.da[4] = G * C0;
      a.db[4] = G * S0;
      each(t, i, a);
    }
  }
  return not_covered;
}

void print_not_covered(const std::vector<int>& atoms) {
  for (int t : atoms) std::printf("%4d  anisotropic atom: not covered by the direct route\n", t);
}

}  // namespace

// Adds up ah dA/dp + bh dB/dp for each atom. The array out must hold five values per atom and is
// cleared first. No weight test is needed, because the set-based target routines store zero
// derivatives for the positions left out.
void tq_sum_target_gradient_direct(const char* who, double* out) {
  const direct_records r = fetch(who, false);
  const int natom = r.ms->natom;
  for (int i = 0; i < 5 * natom; ++i) out[i] = 0.0;
  const tqtargetfunc* tf = r.tf;
  const std::vector<int> skipped = sum_atoms(
      r, [](int) { return true; },
      [&](int t, int i, const atom_terms& a) {
        double* g = out + 5 * t;
        for (int c = 0; c < 3; ++c) g[c] += tf->ah[i] * a.da[c] + tf->bh[i] * a.db[c];
        // The output order differs from atom_terms: slot 3 holds occupancy and slot 4 holds B,
        // while the terms have them the other way round.
        g[3] += tf->ah[i] * a.da[4] + tf->bh[i] * a.db[4];  // occupancy
        g[4] += tf->ah[i] * a.da[3] + tf->bh[i] * a.db[3];  // B
      });
  // NaN marks the atoms not covered, so that they cannot be mistaken for atoms with a zero
  // gradient; the printing routine tests the first value.
  for (int t : skipped)
    for (int c = 0; c < 5; ++c) out[5 * t + c] = NAN;
}

void tq_calc_target_gradient_direct() {
  const char* who = "tq_calc_target_gradient_direct():";
  const molsys* ms = tq_get_molsys();
  const int natom = ms ? ms->natom : 0;
  tq_scratch<double> g(static_cast<std::size_t>(5) * (natom > 0 ? natom : 1), "pstgd_tg");
  tq_sum_target_gradient_direct(who, g.get());
  std::printf("Target_Gradx Target_Grady Target_Gradz Target_Gradb Target_Grado \n");
  std::vector<int> skipped;
  for (int t = 0; t < natom; ++t) {
    const double* v = &g[5 * static_cast<std::size_t>(t)];
    if (std::isnan(v[0])) {
      skipped.push_back(t);
      continue;
    }
    // The heading lists B before occupancy, so slots 4 and 3 are printed in swapped order.
    std::printf("%4d  %15.5f %15.5f %15.5f %15.5f %15.5f \n", t, v[0], v[1], v[2], v[4], v[3]);
  }
  print_not_covered(skipped);
  std::fflush(stdout);
}

// Fills twelve values per atom: xx, yy, zz, xy, xz, yz from ahah and bhbh, then the three diagonal
// ahbh parts for x, y and z, then BB, occupancy-occupancy and B-occupancy.
void tq_sum_target_hessian_direct(const char* who, double* out) {
  const direct_records r = fetch(who, true);
  const int natom = r.ms->natom;
  for (int i = 0; i < 12 * natom; ++i) out[i] = 0.0;
  const tqtargetfunc* tf = r.tf;
  const tqrefdata* rd = r.rd;
  const std::vector<int> skipped = sum_atoms(
      r, [&](int ri) { return !tq_target_weight_out(rd, ri); },
      [&](int t, int i, const atom_terms& a) {
        double* h = out + 12 * t;
        const double aa = tf->ahah[i], bb = tf->bhbh[i], ab = tf->ahbh[i];
        // Only products of first derivatives enter; the second derivatives of A and B themselves,
        // weighted by ah and bh, are left out.
        auto P = [&](int c, int d) { return aa * a.da[c] * a.da[d] + bb * a.db[c] * a.db[d]; };
        h[0] += P(0, 0);
        h[1] += P(1, 1);
        h[2] += P(2, 2);
        h[3] += P(0, 1);
        h[4] += P(0, 2);
        h[5] += P(1, 2);
        // The mixed part is kept apart from the first six slots: the xx value with the ahbh
        // contribution is h[0] + h[6].
        for (int c = 0; c < 3; ++c) h[6 + c] += 2.0 * ab * a.da[c] * a.db[c];
        h[9] += aa * a.da[3] * a.da[3] + bb * a.db[3] * a.db[3];
        h[10] += aa * a.da[4] * a.da[4] + bb * a.db[4] * a.db[4];
        h[11] += aa * a.da[3] * a.da[4] + bb * a.db[3] * a.db[4];
      });
  for (int t : skipped)
    for (int c = 0; c < 12; ++c) out[12 * t + c] = NAN;
}

void tq_calc_target_hessian_direct() {
  const char* who = "tq_calc_target_hessian_direct():";
  const molsys* ms = tq_get_molsys();
  const int natom = ms ? ms->natom : 0;
  tq_scratch<double> h(static_cast<std::size_t>(12) * (natom > 0 ? natom : 1), "psth_th");
  tq_sum_target_hessian_direct(who, h.get());
  std::vector<int> skipped;
  std::printf("targetf hessian from direct method:\n");
  for (int t = 0; t < natom; ++t) {
    const double* v = &h[12 * static_cast<std::size_t>(t)];
    if (std::isnan(v[0])) {
      skipped.push_back(t);
      continue;
    }
    std::printf("%4d %10.1f %10.1f %10.1f   %10.1f %10.1f %10.1f \n", t, v[0], v[1], v[2], v[3],
                v[4], v[5]);
  }
  std::printf("Target_ahbh hessian:\n");
  for (int t = 0; t < natom; ++t) {
    const double* v = &h[12 * static_cast<std::size_t>(t)];
    // Atoms not covered are passed over silently here, since the first listing has already
    // collected them for the closing report.
    if (!std::isnan(v[0])) std::printf("%4d %10.1f %10.1f %10.1f \n", t, v[6], v[7], v[8]);
  }
  std::printf("Target_bb Target_oo Target_bo hessian:\n");
  for (int t = 0; t < natom; ++t) {
    const double* v = &h[12 * static_cast<std::size_t>(t)];
    if (!std::isnan(v[0])) std::printf("%4d %10.1f %10.1f %10.1f \n", t, v[9], v[10], v[11]);
  }
  print_not_covered(skipped);
  std::fflush(stdout);
}
