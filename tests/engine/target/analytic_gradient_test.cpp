// The target's gradient and diagonal Hessian by analytic sums (the analytic
// switch of the target record forced on): the gradient against central
// differences of the target the analytic structure factors give, also with
// a target scale other than 1, and against the FFT gradient; the Hessian
// diagonal against the direct summation route (isotropic atoms) and, for the
// anisotropic atom, against sums of the structure factors' own central
// differences; what fixed atoms, unrefined kinds, empty occupancies and
// cell shifts give; the host API reading the results; bad calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "assembly/host_api.hpp"
#include "core/constants.hpp"
#include "target/target_set.hpp"
#include "target/target_test_util.hpp"

namespace {

const char* const kLsf = "XTAR\nTYPE LSF\nDATA FULL\nXEND\n";

class AnalyticGradient : public EngineTest {
 protected:
  // The engine for one case, every atom refined in every kind, exp(-x) in
  // steps of 1e-5 (so the tabulated target is smooth at the steps of the
  // central differences) and the least-squares scale held at `k`.
  void setup(const target_case& c, double k = 1.0) {
    load_target_model(c);
    captured([&] {
      run_sections(target_script(c, "XFFT\nXEND\n", kLsf));
      prepare_evaluation(1, 1, 1);
      molsys* m = tq_get_molsys();
      for (int i = 0; i < m->natom; ++i) {
        tq_get_tqatomb()->refine_b[i] = 1;
        tq_get_tqatomocc()->refine_occ[i] = 1;
      }
      tq_init_tqexptab(3000000, 1e-5);
      if (k != 1.0) {
        tq_get_tqscale()->overall_k = k;
        tq_set_ls_scale_factor();
      }
    });
  }
  static void analytic(bool on) { tq_get_tqtargetfunc()->use_analytic = on ? 1 : 0; }
};

// Every gradient entry of the record: xyz per atom, B slots, U slots, occupancy.
std::vector<double> all_gradients() {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  const int natom = tq_get_molsys()->natom;
  std::vector<double> v(tf->gxyz, tf->gxyz + 3 * natom);
  v.insert(v.end(), tf->gb, tf->gb + ab->niso);
  v.insert(v.end(), tf->gu, tf->gu + 6 * ab->naniso);
  v.insert(v.end(), tf->go, tf->go + natom);
  return v;
}

// Sine and cosine in n steps of a turn in place of the engine's 100000: the
// analytic target is a staircase in the phases, and the central differences
// below must not see its steps (with 100000 steps they scatter by 1e-2).
void fine_sincos_tables(int n) {
  tqsincostab* sc = tq_get_tqsincostab();
  if (sc->sintab) xfree(sc->sintab);
  if (sc->costab) xfree(sc->costab);
  sc->n = n;
  sc->step = tq::kTwoPiSingle / n;
  sc->sintab = tq_alloc_array<double>(n, "test_sintab");
  sc->costab = tq_alloc_array<double>(n, "test_costab");
  for (int i = 0; i < n; ++i) {
    sc->sintab[i] = std::sin(i * sc->step);
    sc->costab[i] = std::cos(i * sc->step);
  }
}

double moved(double* p, double h) {
  const double v0 = *p;
  *p = v0 + h;
  double t = 0.0;
  captured([&] { t = value_only(); });
  *p = v0;
  return t;
}

// Central differences with Richardson's extrapolation (steps h and 2h): h =
// 2e-3 A in xyz, 0.05 A^2 in B, 5e-4 A^2 in U, 2e-3 in occupancy. Small
// steps: the least-squares target has a kink wherever an |Fc| passes 0, so
// larger steps move the differences off the slope (0.01 A doubles the error
// and 0.04 A multiplies it by 30 on 1yjp).
std::vector<double> central_differences(int atom) {
  const std::vector<double*> p = atom_params(atom);
  std::vector<double> cd(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const bool last = k + 1 == p.size();
    const double h = k < 3 || last ? 2e-3 : p.size() == 5 ? 0.05 : 5e-4;
    const double d1 = (moved(p[k], h) - moved(p[k], -h)) / (2 * h);
    const double d2 = (moved(p[k], 2 * h) - moved(p[k], -2 * h)) / (4 * h);
    cd[k] = (4 * d1 - d2) / 3;
  }
  return cd;
}

// 1cbs200 to 4 A (1598 of its 11919 reflections): each of the four target
// evaluations a moved parameter costs sums over all 200 atoms under the four
// operators of P 21 21 21, an eighth as long as to 2 A.
const target_case kCbsLow = {kCbs.name, kCbs.xcry, kCbs.grid, "RESO 4.0 99"};

TEST_F(AnalyticGradient, MatchesCentralDifferencesOfTheAnalyticTarget) {
  // The scale 0.8 makes the target scale factors differ from 1: a gradient
  // that left them out would be off by 20% there.
  const struct {
    const target_case* c;
    double k;
  } cases[] = {{&kYjp, 1.0}, {&kCbsLow, 1.0}, {&kYjp, 0.8}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.c->name) + " k " + std::to_string(tc.k));
    setup(*tc.c, tc.k);
    analytic(true);
    fine_sincos_tables(4000000);
    captured([] { evaluate(1, 1, 0); });
    const int natom = tq_get_molsys()->natom;
    // Of 1cbs200 its anisotropic atom (17: six U terms) and every 60th; of
    // 1yjp (its atom 0 anisotropic) every third, or every 11th at k = 0.8.
    std::vector<int> atoms;
    if (natom > 100)
      atoms = {17, 60, 120, 180};
    else
      for (int a = 0; a < natom; a += tc.k == 1.0 ? 3 : 11) atoms.push_back(a);
    std::vector<double> rel;
    double worst = 0.0;
    int worst_atom = -1;
    for (const int a : atoms) {
      const std::vector<double> g = atom_gradient(a);
      const std::vector<double> cdv = central_differences(a);
      const double r = rel_diff(g, cdv);
      rel.push_back(r);
      if (r > worst) worst = r, worst_atom = a;
    }
    std::printf("%s k %.1f: %zu atoms, per-atom relative error median %.2e, worst %.2e (atom %d)\n",
                tc.c->name, tc.k, rel.size(), median(rel), worst, worst_atom);
    // The differences of a tabulated target: held to what they resolve.
    EXPECT_LE(median(rel), 1e-3);
    EXPECT_LE(worst, 1e-2);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

TEST_F(AnalyticGradient, AgreesWithTheFftGradient) {
  for (const target_case* c : {&kYjp, &kCbs}) {
    SCOPED_TRACE(c->name);
    setup(*c);
    captured([] { evaluate(1, 1, 0); });
    const std::vector<double> fft = all_gradients();
    analytic(true);
    captured([] { evaluate(1, 1, 0); });
    const std::vector<double> an = all_gradients();
    std::vector<double> rel;
    const int natom = tq_get_molsys()->natom;
    const tqatomb* ab = tq_get_tqatomb();
    // Per atom: xyz, its B or U slot and its occupancy out of both vectors.
    auto atom_part = [&](const std::vector<double>& v, int a) {
      std::vector<double> out(v.begin() + 3 * a, v.begin() + 3 * a + 3);
      const int slot = ab->b_slot[a];
      if (slot >= 0)
        out.push_back(v[3 * natom + slot]);
      else
        for (int m = 0; m < 6; ++m) out.push_back(v[3 * natom + ab->niso + 6 * ~slot + m]);
      out.push_back(v[3 * natom + ab->niso + 6 * ab->naniso + a]);
      return out;
    };
    for (int a = 0; a < natom; ++a) rel.push_back(rel_diff(atom_part(an, a), atom_part(fft, a)));
    const double whole = rel_diff(an, fft);
    std::printf("%s analytic vs FFT: whole gradient %.2e, per atom median %.2e, worst %.2e\n",
                c->name, whole, median(rel), *std::max_element(rel.begin(), rel.end()));
    EXPECT_LE(whole, 1e-2);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// The direct route's diagonal (exact exp, sin and cos; isotropic atoms) on
// the same second derivatives: coordinates, B, occupancy and B-occupancy.
TEST_F(AnalyticGradient, HessianDiagonalEqualsTheDirectRoute) {
  for (const target_case* c : {&kYjp, &kCbs}) {
    SCOPED_TRACE(c->name);
    setup(*c);
    analytic(true);
    captured([] { evaluate(1, 1, 1); });
    const tqtargetfunc* tf = tq_get_tqtargetfunc();
    const tqatomb* ab = tq_get_tqatomb();
    const int natom = tq_get_molsys()->natom;
    std::vector<double> direct(12 * static_cast<std::size_t>(natom));
    captured([&] { tq_sum_target_hessian_direct("test", direct.data()); });
    double worst = 0.0;
    int checked = 0;
    for (int a = 0; a < natom; ++a) {
      if (ab->b_slot[a] < 0) continue;
      const double* d = &direct[12 * static_cast<std::size_t>(a)];
      const std::vector<double> mine = {tf->hxyz[3 * a], tf->hxyz[3 * a + 1], tf->hxyz[3 * a + 2],
                                        tf->hu[3 * a],   tf->ho[a],           tf->huo[a]};
      const std::vector<double> ref = {d[0], d[1], d[2], d[9], d[10], d[11]};
      for (std::size_t q = 0; q < ref.size(); ++q) {
        const double e = std::fabs(mine[q] - ref[q]) / std::max(std::fabs(ref[q]), 1e-300);
        worst = std::max(worst, e);
        EXPECT_LE(e, 1e-3) << "atom " << a << " term " << q;
      }
      ++checked;
    }
    std::printf("%s: %d isotropic atoms, worst relative difference from the direct route %.2e\n",
                c->name, checked, worst);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// The anisotropic atom 0 of 1yjp: its three U Hessian values and its
// U-occupancy coupling are means over their terms. The reference sums the
// target's second derivatives with the central differences of the analytic
// structure factors themselves (by U term and by occupancy).
TEST_F(AnalyticGradient, AnisotropicHessianValuesAreMeansOverTheirTerms) {
  setup(kYjp);
  analytic(true);
  captured([] { evaluate(1, 1, 1); });
  const int atom = 0;
  const tqatomb* ab = tq_get_tqatomb();
  ASSERT_LT(ab->b_slot[atom], 0);
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tq_target_set set = tq_chosen_target_set(tq_get_tqcross(), tf->dataset, "test", "bad");
  const int nrefl = tq_get_tqrefdata()->nrefl;
  // dA and dB of every reflection by one parameter, from the partition's sums.
  auto sf_slope = [&](double* p, double h, std::vector<double>& da, std::vector<double>& db) {
    tqstructfact* sf = tq_get_tqstructfact();
    std::vector<double> a[2], b[2];
    for (int side = 0; side < 2; ++side) {
      const double v0 = *p;
      *p = v0 + (side ? -h : h);
      std::fill(sf->a_raw.rows[0], sf->a_raw.rows[0] + nrefl, 0.0);
      std::fill(sf->b_raw.rows[0], sf->b_raw.rows[0] + nrefl, 0.0);
      tq_calc_struct_factor_by_analytic(0);
      a[side].assign(sf->a_raw.rows[0], sf->a_raw.rows[0] + nrefl);
      b[side].assign(sf->b_raw.rows[0], sf->b_raw.rows[0] + nrefl);
      *p = v0;
    }
    da.resize(nrefl);
    db.resize(nrefl);
    for (int r = 0; r < nrefl; ++r) {
      da[r] = (a[0][r] - a[1][r]) / (2 * h);
      db[r] = (b[0][r] - b[1][r]) / (2 * h);
    }
  };
  const std::vector<double*> p = atom_params(atom);  // x y z, six U, occupancy
  std::vector<double> dA[7], dB[7];
  for (int m = 0; m < 6; ++m) sf_slope(p[3 + m], 1e-3, dA[m], dB[m]);
  sf_slope(p[9], 1e-3, dA[6], dB[6]);
  auto pair_sum = [&](int m, int n) {
    double s = 0.0;
    for (int i = 0; i < set.n; ++i) {
      const int r = set.list[i];
      s += tf->ahah[i] * dA[m][r] * dA[n][r] + tf->bhbh[i] * dB[m][r] * dB[n][r];
    }
    return s;
  };
  const double want[4] = {
      (pair_sum(0, 0) + pair_sum(1, 1) + pair_sum(2, 2)) / 3.0,
      (pair_sum(0, 1) + pair_sum(0, 2) + pair_sum(1, 2)) / 3.0,
      (pair_sum(3, 3) + pair_sum(4, 4) + pair_sum(5, 5)) / 3.0,
      (pair_sum(0, 6) + pair_sum(1, 6) + pair_sum(2, 6)) / 3.0,
  };
  const double got[4] = {tf->hu[3 * atom], tf->hu[3 * atom + 1], tf->hu[3 * atom + 2],
                         tf->huo[atom]};
  for (int q = 0; q < 4; ++q) {
    std::printf("anisotropic atom, term %d: %.6e, from structure-factor slopes %.6e\n", q, got[q],
                want[q]);
    EXPECT_NEAR(got[q], want[q], 1e-3 * std::fabs(want[q])) << q;
  }
  // The occupancy Hessian is no mean.
  EXPECT_NEAR(tf->ho[atom], pair_sum(6, 6), 1e-3 * pair_sum(6, 6));
}

// Fixed atoms get zeros in every output; an atom with frozen coordinates
// gets zero xyz terms, one with occupancy 0 zero xyz and B terms but its
// occupancy terms; an isotropic atom's second and third hu values stay as
// they were; no reflection gives zeros everywhere.
TEST_F(AnalyticGradient, FixedAtomsUnrefinedKindsAndEmptyOccupancy) {
  setup(kYjp);
  analytic(true);
  captured([] { evaluate(1, 1, 1); });
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  molsys* ms = tq_get_molsys();
  tqatomb* ab = tq_get_tqatomb();
  tqatomocc* ao = tq_get_tqatomocc();
  const int natom = ms->natom;
  const int fixed = 3, frozen = 4, empty = 5;
  ASSERT_GE(ab->b_slot[fixed], 0);
  ASSERT_GE(ab->b_slot[frozen], 0);
  ASSERT_GE(ab->b_slot[empty], 0);
  ms->frzat->frozen[fixed] = 1;
  ab->refine_b[fixed] = 0;
  ao->refine_occ[fixed] = 0;
  ms->frzat->frozen[frozen] = 1;
  ao->occupancy[empty] = 0.0;
  for (double* a : {tf->gxyz, tf->hxyz, tf->hu}) std::fill(a, a + 3 * natom, 7.0);
  for (double* a : {tf->go, tf->ho, tf->huo}) std::fill(a, a + natom, 7.0);
  std::fill(tf->gb, tf->gb + ab->niso, 7.0);
  std::fill(tf->gu, tf->gu + 6 * ab->naniso, 7.0);
  captured([] { tq_calc_target_gradient_by_analytic(1, 1); });

  auto zero_xyz = [&](int a) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(tf->gxyz[3 * a + c], 0.0) << a;
      EXPECT_EQ(tf->hxyz[3 * a + c], 0.0) << a;
    }
  };
  zero_xyz(fixed);
  EXPECT_EQ(tf->gb[ab->b_slot[fixed]], 0.0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(tf->hu[3 * fixed + c], 0.0);
  EXPECT_EQ(tf->go[fixed], 0.0);
  EXPECT_EQ(tf->ho[fixed], 0.0);
  EXPECT_EQ(tf->huo[fixed], 0.0);

  zero_xyz(frozen);
  EXPECT_NE(tf->gb[ab->b_slot[frozen]], 0.0);
  EXPECT_NE(tf->hu[3 * frozen], 0.0);
  EXPECT_NE(tf->go[frozen], 0.0);

  zero_xyz(empty);
  EXPECT_EQ(tf->gb[ab->b_slot[empty]], 0.0);
  EXPECT_EQ(tf->hu[3 * empty], 0.0);
  EXPECT_EQ(tf->huo[empty], 0.0);
  EXPECT_NE(tf->go[empty], 0.0);
  EXPECT_NE(tf->ho[empty], 0.0);

  for (int a = 0; a < natom; ++a) {
    if (a == fixed || ab->b_slot[a] < 0) continue;
    EXPECT_EQ(tf->hu[3 * a + 1], 7.0) << a;
    EXPECT_EQ(tf->hu[3 * a + 2], 7.0) << a;
  }
  for (int c = 0; c < 6; ++c) EXPECT_NE(tf->gu[c], 7.0);

  // No reflection in the chosen set: the sums stay 0.
  tqcross* cr = tq_get_tqcross();
  const int keep = cr->nrefl;
  cr->nrefl = 0;
  captured([] { tq_calc_target_gradient_by_analytic(1, 1); });
  cr->nrefl = keep;
  for (double v : all_gradients()) EXPECT_EQ(v, 0.0);
  for (int i = 0; i < 3 * natom; ++i) EXPECT_EQ(tf->hxyz[i], 0.0);
  for (int i = 0; i < natom; ++i) EXPECT_EQ(tf->ho[i], 0.0);
}

// An atom moved by a lattice vector has the same derivatives.
TEST_F(AnalyticGradient, CellShiftGivesTheSameDerivatives) {
  setup(kYjp);
  analytic(true);
  captured([] { evaluate(1, 1, 1); });
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const std::vector<double> g0 = all_gradients();
  const std::vector<double> h0(tf->hxyz, tf->hxyz + 3 * tq_get_molsys()->natom);
  molsys* ms = tq_get_molsys();
  const double* f2o = tq_get_tqcell()->frac2orth;
  for (int a : {1, 7}) {  // one cell along a, two along -c
    const double n[3] = {a == 1 ? 1.0 : 0.0, 0.0, a == 1 ? 0.0 : -2.0};
    ms->coord->x[a] += f2o[0] * n[0] + f2o[1] * n[1] + f2o[2] * n[2];
    ms->coord->y[a] += f2o[4] * n[0] + f2o[5] * n[1] + f2o[6] * n[2];
    ms->coord->z[a] += f2o[8] * n[0] + f2o[9] * n[1] + f2o[10] * n[2];
  }
  captured([] { tq_calc_target_gradient_by_analytic(1, 1); });
  const std::vector<double> g1 = all_gradients();
  const std::vector<double> h1(tf->hxyz, tf->hxyz + 3 * tq_get_molsys()->natom);
  EXPECT_LE(rel_diff(g1, g0), 1e-9);
  EXPECT_LE(rel_diff(h1, h0), 1e-9);
}

// A hosting program reads what the analytic evaluation left.
TEST_F(AnalyticGradient, HostApiReadsTheAnalyticResults) {
  setup(kYjp);
  analytic(true);
  captured([] { evaluate(1, 1, 1); });
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  void (*grad)(int*, double*) = tq_get_recip_atom_ns_grad;
  void (*hess)(int*, double*) = tq_get_recip_atom_xyz_hess;
  void (*temp)(int*, int*, double*) = tq_get_recip_atom_temp_ns_grad;
  void (*occ)(int*, double*) = tq_get_recip_atom_occ_ns_grad;
  tq_set_tqtargetfunc_sw(1.0);
  double one = 1.0;
  tq_set_ref_ener_scale(&one);
  for (int i = 1; i <= tq_get_molsys()->natom; ++i) {
    const int a = i - 1;
    double g[3], h[3], t[6], o;
    int n;
    grad(&i, g);
    hess(&i, h);
    temp(&i, &n, t);
    occ(&i, &o);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(g[c], tf->gxyz[3 * a + c]);
      EXPECT_EQ(h[c], tf->hxyz[3 * a + c]);
    }
    const int slot = ab->b_slot[a];
    ASSERT_EQ(n, slot < 0 ? 6 : 1);
    for (int m = 0; m < n; ++m) EXPECT_EQ(t[m], slot < 0 ? tf->gu[6 * ~slot + m] : tf->gb[slot]);
    EXPECT_EQ(o, tf->go[a]);
  }
}

TEST_F(AnalyticGradient, BadCallsStopClearly) {
  const char* name = "tq_calc_target_gradient_by_analytic\\(\\):\n";
  // A fresh engine has every record but the exponential table's values.
  EXPECT_FATAL(tq_calc_target_gradient_by_analytic(1, 0),
               std::string(name) + "tqexptab object has not been created yet");
  EXPECT_FATAL(
      {
        tq_delete_atfrmfactbase();
        tq_calc_target_gradient_by_analytic(1, 0);
      },
      std::string(name) + "atmfrmfactbase object has not been created yet");
  setup(kYjp);
  analytic(true);
  captured([] { evaluate(1, 1, 0); });
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->dataset = 7;
  EXPECT_FATAL(tq_calc_target_gradient_by_analytic(1, 0),
               std::string(name) + "Not a valid choice for choosing reflection data set");
  tf->dataset = 3;
  // Second derivatives that no evaluation made.
  EXPECT_FATAL(tq_calc_target_gradient_by_analytic(0, 1),
               std::string(name) + "the target second derivatives have not been computed");
  // Result arrays made for fewer atoms than the model has.
  tf->natom_alloc = 3;
  EXPECT_FATAL(tq_calc_target_gradient_by_analytic(1, 0),
               std::string(name) + "the gradient and Hessian arrays have not been made");
  tf->natom_alloc = tq_get_molsys()->natom;
  // A B slot past the B list.
  tqatomb* ab = tq_get_tqatomb();
  const int keep = ab->b_slot[2];
  ab->b_slot[2] = ab->niso + 4;
  EXPECT_FATAL(tq_calc_target_gradient_by_analytic(1, 0), std::string(name) + "atom 2: B slot");
  ab->b_slot[2] = keep;
  // A coordinate that is not a number.
  tq_get_molsys()->coord->y[5] = NAN;
  EXPECT_FATAL(
      tq_calc_target_gradient_by_analytic(1, 0),
      std::string(name) + "atom 5: a coordinate, B, U or occupancy is not a finite number");
}

}  // namespace
