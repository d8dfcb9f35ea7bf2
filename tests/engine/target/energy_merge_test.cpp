// Merge of the reflection target into a host's value, gradient and sparse
// Hessian, checked against host arrays laid out by hand: four host atoms
// (C, H, N, O), the hydrogen left out of the engine, N anisotropic, O with
// fixed coordinates.
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "model/model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/energy_merge.hpp"
#include "target/target.hpp"

namespace {

double* filled(int n, double base, const char* tag) {
  double* a = tq_alloc_array<double>(n, tag);
  for (int m = 0; m < n; ++m) a[m] = base + 0.5 * m;
  return a;
}

class EnergyMerge : public EngineTest {
 protected:
  // Engine atoms: 0 C (host 1), 1 N (host 3, anisotropic), 2 O (host 4, fixed).
  void SetUp() override {
    EngineTest::SetUp();
    const double x[] = {0, 1, 2, 3}, y[] = {0, 0, 0, 0}, z[] = {0, 0, 0, 0};
    const double b[] = {10, 11, 12, 13}, occ[] = {1, 1, 1, 1}, vdw[] = {1.7, 1.2, 1.55, 1.52};
    const int q[] = {0, 0, 0, 0}, an[] = {6, 1, 7, 8}, w[] = {0, 0, 0, 0}, ion[] = {0, 0, 0, 0};
    const int aniso[] = {0, 0, 1, 0};
    const double u6[24] = {0,   0,   0,   0,    0,    0,    0, 0, 0, 0, 0, 0,
                           0.2, 0.3, 0.4, 0.01, 0.02, 0.03, 0, 0, 0, 0, 0, 0};
    tq_add_xmodel_piece(4, x, y, z, b, occ, q, an, w, ion, vdw, aniso, u6);
    run_sections("XMOL\nXEND\n");
    molsys* m = ms();
    ASSERT_EQ(m->natom, 3);
    // XMOL starts every atom fixed: free all but the oxygen.
    const int fixed[] = {0, 0, 0, 1};
    for (int h = 0; h < 4; ++h) m->origmolsys->fixed_xyz[h] = fixed[h];
    const int frozen[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) m->frzat->frozen[i] = frozen[i];
    tqatomb* ab = tq_get_tqatomb();
    ASSERT_LT(ab->b_slot[1], 0);
    tqatomocc* ao = tq_get_tqatomocc();
    const int16_t rb[] = {1, 1, 0}, ro[] = {1, 1, 1};
    for (int i = 0; i < 3; ++i) {
      ab->refine_b[i] = rb[i];
      ao->refine_occ[i] = ro[i];
    }
    tqminimizer* mn = tq_get_tqminimizer();
    mn->need_xyz_min = mn->need_temp_min = mn->need_occ_min = 1;
    tqtargetfunc* tf = tq_get_tqtargetfunc();
    tf->target_ref = 40.0;
    tf->gxyz = filled(9, 1.0, "t_gxyz");
    tf->gb = filled(ab->niso, 20.0, "t_gb");
    tf->gu = filled(6, 30.0, "t_gu");
    tf->go = filled(3, 40.0, "t_go");
    tf->hu = filled(9, 50.0, "t_hu");
    tf->huo = filled(3, 60.0, "t_huo");
    tf->ho = filled(3, 70.0, "t_ho");
    tf->natom_alloc = 3;
    tf->niso_alloc = ab->niso;
    tf->naniso_alloc = 1;
    tf->sw = 2.0;
    tf->ew = 1.0;
    tf->ener_ksparse_pt = 2;
  }
};

// Expected arrays written out entry by entry for the weight d.
struct Expected {
  std::vector<double> grad, hess;
};

Expected by_hand(double d, bool xyz_from_model) {
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  const double* g = tf->gxyz;
  Expected e;
  if (xyz_from_model) {
    // Counted host atoms C, H (no engine atom: zeros), N; O is fixed.
    e.grad = {d * g[0], d * g[1], d * g[2], 0, 0, 0, d * g[3], d * g[4], d * g[5]};
  } else {
    // Unfrozen engine atoms C, N.
    e.grad = {d * g[0], d * g[1], d * g[2], d * g[3], d * g[4], d * g[5]};
  }
  e.grad.push_back(d * tf->gb[ab->b_slot[0]]);
  for (int m = 0; m < 6; ++m) e.grad.push_back(d * tf->gu[m]);
  const double* hu = tf->hu;
  const double c0 = hu[0], n0 = hu[3], n1 = hu[4], n2 = hu[5], nuo = tf->huo[1];
  e.hess = {0, 0,
            // C: B, then occupancy (2 entries)
            d * c0, d * tf->ho[0],
            // N: 9 U entries with 3 couplings, then occupancy (13 entries)
            d * n0, d * n1, d * n1, d * nuo, d * n0, d * n1, d * nuo, d * n0, d * nuo, d * n2,
            d * n2, d * n2, d * tf->ho[1],
            // O: occupancy only
            d * tf->ho[2]};
  return e;
}

TEST_F(EnergyMerge, LayoutAgainstHandMadeArrays) {
  for (const bool from_model : {true, false}) {
    tq_get_tqtargetfunc()->ew = from_model ? 1.0 : 0.0;
    const tq_merge_lengths len = tq_merge_ener_refl_lengths(1, 1, 1);
    const Expected e = by_hand(2.0, from_model);
    EXPECT_EQ(len.egrad, 0);
    ASSERT_EQ(len.grad, static_cast<int>(e.grad.size()));
    ASSERT_EQ(len.hess, static_cast<int>(e.hess.size()));
    std::vector<double> egrad(9, 0.0), grad(len.grad, 0.0), hess(len.hess, 0.0);
    double value = 5.0;
    // The by-address entry sizes its arrays with the same layout.
    int v = 1, g = 1, h = 1;
    tq_merge_ener_refl_fgh(&v, &g, &h, &value, egrad.data(), grad.data(), hess.data());
    EXPECT_EQ(value, 5.0 + 40.0 * 2.0);
    for (std::size_t k = 0; k < grad.size(); ++k) EXPECT_EQ(grad[k], e.grad[k]) << k;
    for (std::size_t k = 0; k < hess.size(); ++k) EXPECT_EQ(hess[k], e.hess[k]) << k;
  }
}

TEST_F(EnergyMerge, IsotropicAtomGetsTwoEntries) {
  // Only C refined: B and occupancy, two entries after the start.
  tq_get_tqatomb()->refine_b[1] = 0;
  tq_get_tqatomocc()->refine_occ[1] = 0;
  tq_get_tqatomocc()->refine_occ[2] = 0;
  EXPECT_EQ(tq_merge_ener_refl_lengths(0, 0, 1).hess, 2 + 2);
  std::vector<double> hess(4, 1.0);
  double value = 0.0;
  tq_merge_ener_refl_fgh(0, 0, 1, &value, {}, {}, hess);
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  EXPECT_EQ(hess[0], 1.0);
  EXPECT_EQ(hess[2], 1.0 + 2.0 * tf->hu[0]);
  EXPECT_EQ(hess[3], 1.0 + 2.0 * tf->ho[0]);
  EXPECT_EQ(value, 0.0);
}

// ures: with the coordinate gradient requested the scale is the ratio of the
// squared lengths (host energy plus its gradient over the X-ray gradient of
// the mapped counted atoms); without a gradient it is 1.0.
TEST_F(EnergyMerge, ScaleWorkedOut) {
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->ures = 1;
  tf->ew = 0.5;
  const tq_merge_lengths len = tq_merge_ener_refl_lengths(0, 1, 0);
  EXPECT_EQ(len.egrad, 9);
  std::vector<double> egrad = {1, 2, 3, 100, 100, 100, -1, 0.5, 2};
  std::vector<double> grad(len.grad, 0.25);
  double se = 0.0, sx = 0.0;
  for (const int k : {0, 1, 2, 6, 7, 8}) se += (egrad[k] + 0.25) * (egrad[k] + 0.25);
  for (int k = 0; k < 6; ++k) sx += tf->gxyz[k] * tf->gxyz[k];
  double value = 0.0;
  tq_merge_ener_refl_fgh(0, 1, 0, &value, egrad, grad, {});
  EXPECT_DOUBLE_EQ(tf->ref_ener_scale, se / (sx * 0.5));
  EXPECT_EQ(tf->ures, 0);
  EXPECT_DOUBLE_EQ(grad[0], 0.25 + tf->ref_ener_scale * 2.0 * tf->gxyz[0]);
  EXPECT_EQ(grad[3], 0.25);  // the hydrogen's three entries

  tf->ures = 1;
  tf->ref_ener_scale = 7.0;
  tq_merge_ener_refl_fgh(1, 0, 0, &value, {}, {}, {});
  EXPECT_EQ(tf->ref_ener_scale, 1.0);
  EXPECT_EQ(tf->ures, 0);
}

TEST_F(EnergyMerge, ZeroWeightLeavesEverything) {
  tq_get_tqtargetfunc()->sw = 0.0;
  const tq_merge_lengths len = tq_merge_ener_refl_lengths(1, 1, 1);
  EXPECT_EQ(len.grad + len.hess + len.egrad, 0);
  double value = 3.0;
  std::vector<double> grad(20, 1.0), hess(20, 1.0);
  int one = 1;
  tq_merge_ener_refl_fgh(&one, &one, &one, &value, grad.data(), grad.data(), hess.data());
  EXPECT_EQ(value, 3.0);
  for (double g : grad) EXPECT_EQ(g, 1.0);
}

TEST_F(EnergyMerge, GradOcc) {
  tq_get_tqtargetfunc()->ref_ener_scale = 0.5;
  tq_get_tqatomocc()->refine_occ[1] = 0;
  EXPECT_EQ(tq_target_gradocc_length(), 2);
  double value = 0.0, g[2] = {0, 0};
  tq_calc_target_gradocc(&value, g);
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  EXPECT_EQ(value, 40.0 * 0.5);  // the reflection weight is not applied
  EXPECT_EQ(g[0], tf->go[0] * 0.5);
  EXPECT_EQ(g[1], tf->go[2] * 0.5);
}

// Short host arrays, and records or results that are missing, stop clearly.
TEST_F(EnergyMerge, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string out;
  };
  const std::string name = "\ntq_merge_ener_refl_fgh():\n";
  const Case cases[] = {
      {"short gradient",
       [] {
         std::vector<double> grad(15), hess(18);
         double v = 0;
         tq_merge_ener_refl_fgh(1, 1, 1, &v, {}, grad, hess);
       },
       name + "the host's gradient array holds 15 entries; 16 are needed.\n"},
      {"short Hessian",
       [] {
         std::vector<double> grad(16), hess(17);
         double v = 0;
         tq_merge_ener_refl_fgh(1, 1, 1, &v, {}, grad, hess);
       },
       name + "the host's Hessian array holds 17 entries; 18 are needed.\n"},
      {"short energy gradient",
       [] {
         tq_get_tqtargetfunc()->ures = 1;
         std::vector<double> egrad(8), grad(16);
         double v = 0;
         tq_merge_ener_refl_fgh(0, 1, 0, &v, egrad, grad, {});
       },
       name + "the host's energy gradient array holds 8 entries; 9 are needed.\n"},
      {"no U gradient",
       [] {
         tq_free_array(tq_get_tqtargetfunc()->gu);
         std::vector<double> grad(16);
         double v = 0;
         tq_merge_ener_refl_fgh(0, 1, 0, &v, {}, grad, {});
       },
       name + "the U gradient has not been computed yet.\n"},
      {"negative Hessian start",
       [] {
         tq_get_tqtargetfunc()->ener_ksparse_pt = -1;
         std::vector<double> hess(18);
         double v = 0;
         tq_merge_ener_refl_fgh(0, 0, 1, &v, {}, {}, hess);
       },
       name + "the Hessian start -1 is negative.\n"},
      {"short occupancy gradient",
       [] {
         double v = 0, g[2];
         tq_calc_target_gradocc(&v, std::span<double>(g, 2));
       },
       "\ntq_calc_target_gradocc():\nthe host's occupancy gradient array holds 2 entries; 3 are "
       "needed.\n"},
      {"no minimizer",
       [] {
         tq_delete_tqminimizer();
         double v = 0;
         tq_merge_ener_refl_fgh(1, 0, 0, &v, {}, {}, {});
       },
       name + "tqminimizer has not been created yet.\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run_in_child(c.call);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

}  // namespace
