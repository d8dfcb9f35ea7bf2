// Diagonal-Hessian tables and the diagonal Hessian built from them. The
// tables are checked on the P1 and P-1 hand cases against sums written with
// std::exp over the 1cbs reflections (orthogonal cell, so q_x = h / a), and
// the per-atom Hessian against the direct second derivatives of A and B
// with sin and cos, where equal second derivatives in A and B make the
// phase average exact; only the tau binning is shared with the code.
#include <cmath>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"

namespace {

constexpr double kA = 45.65, kB = 47.56, kC = 77.61;

// A carbon (isotropic, B 15) and a nitrogen (anisotropic) at general places,
// one partition, the 1cbs reflections in `spg`, the full set chosen, the
// SIM target (scale 1) and second derivatives ahah[i], bhbh[i] per position.
void build(const char* spg, double ahah_base, double bhbh_base, bool equal_derivs = false) {
  const double x[] = {3.1, 12.4}, y[] = {7.7, 2.2}, z[] = {11.3, 30.9};
  const double b[] = {15.0, 20.0}, occ[] = {0.8, 1.0}, vdw[] = {1.7, 1.55};
  const int q[] = {0, 0}, an[] = {6, 7}, w[] = {0, 0}, ion[] = {0, 0}, aniso[] = {0, 1};
  const double u6[12] = {0, 0, 0, 0, 0, 0, 0.25, 0.2, 0.3, 0.0, 0.0, 0.0};
  tq_add_xmodel_piece(2, x, y, z, b, occ, q, an, w, ion, vdw, aniso, u6);
  captured([&] {
    run_sections("XMOL\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n");
    run_sections(std::string("XCRY\nSPGN ") + spg +
                 "\nCELL 45.65 47.56 77.61 90 90 90\nRESO 3.0 8.0\nread refl mtz file \"" +
                 TEST_DATA_DIR + "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\nXEND\n");
    tq_run_atfrmfactbase_checker();
    tq_make_molformfact();
    tq_run_tqexptab_checker();
  });
  for (int i = 0; i < 2; ++i) {
    ms()->frzat->frozen[i] = 0;
    tq_get_tqatomb()->refine_b[i] = 1;
    tq_get_tqatomocc()->refine_occ[i] = 1;
  }
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->dataset = 3;
  tf->target_type = 5;
  tf->need_hxyz = tf->need_hb = tf->need_ho = 1;
  const int n = tq_get_target_set_size(3);
  ASSERT_GT(n, 100);
  tf->ahah = tq_alloc_array<double>(n, "t_ahah");
  tf->bhbh = tq_alloc_array<double>(n, "t_bhbh");
  for (int i = 0; i < n; ++i) {
    tf->ahah[i] = ahah_base + 0.001 * (i % 17);
    tf->bhbh[i] = equal_derivs ? tf->ahah[i] : bhbh_base + 0.002 * (i % 5);
  }
  tf->npos = n;
  tf->hxyz = tq_alloc_array<double>(6, "t_hxyz");
  tf->hu = tq_alloc_array<double>(6, "t_hu");
  tf->ho = tq_alloc_array<double>(2, "t_ho");
  tf->huo = tq_alloc_array<double>(2, "t_huo");
  tf->natom_alloc = 2;
}

using HessianTables = EngineTest;

TEST_F(HessianTables, FreshRecordAndBinEdges) {
  const tqhesstab* ht = tq_get_tqhesstab();
  const double want_d[] = {5, 20, 50, 100, 0.25, 0.5, 0.75, 1.0, 4.0, 2.0, 1.3333333333333333, 1.0};
  const double got_d[] = {ht->tau_end1,      ht->tau_end2,      ht->tau_end3,
                          ht->tau_end4,      ht->tau_step1,     ht->tau_step2,
                          ht->tau_step3,     ht->tau_step4,     ht->tau_inv_step1,
                          ht->tau_inv_step2, ht->tau_inv_step3, ht->tau_inv_step4};
  for (int m = 0; m < 12; ++m) EXPECT_EQ(got_d[m], want_d[m]) << m;
  EXPECT_EQ(ht->bin_end1, 20);
  EXPECT_EQ(ht->bin_end2, 50);
  EXPECT_EQ(ht->bin_end3, 90);
  EXPECT_EQ(ht->nbin, 140);
  EXPECT_EQ(ht->tab_xx, nullptr);
  EXPECT_EQ(ht->nt, nullptr);
  const std::pair<double, int> edges[] = {
      {0.0, 0},   {0.2499, 0},  {0.25, 1},   {4.99, 19},  {5.0, 20},
      {5.01, 20}, {19.99, 49},  {20.0, 50},  {20.75, 51}, {49.99, 89},
      {50.0, 90}, {99.99, 139}, {100.0, -1}, {250.0, -1}, {-0.2, 0},
  };
  for (const auto& [tau, bin] : edges) EXPECT_EQ(tq_hesstab_bin(tau), bin) << tau;
  const std::pair<int, double> taus[] = {{0, 0.0},   {19, 4.75},  {20, 5.0},  {49, 19.5},
                                         {50, 20.0}, {89, 49.25}, {90, 50.0}, {139, 99.0}};
  for (const auto& [b, tau] : taus) EXPECT_EQ(tq_hesstab_tau(ht, b), tau) << b;
}

// Sum over the set of (weight of the reflection) x g(h, k, l) x
// exp(-tau s^2 / 4), written from the cell edges.
template <class W, class G>
double table_sum(double tau, W weight, G g) {
  const tqcross* cr = tq_get_tqcross();
  const tqrefdata* rd = tq_get_tqrefdata();
  double sum = 0.0;
  for (int i = 0; i < cr->nrefl; ++i) {
    const int r = cr->order[i];
    const double h = rd->h[r] / kA, k = rd->k[r] / kB, l = rd->l[r] / kC;
    const double s2 = h * h + k * k + l * l;
    sum += weight(i) * g(h, k, l, s2) * std::exp(-tau * s2 / 4.0);
  }
  return sum;
}

TEST_F(HessianTables, HandCasesP1AndPMinus1) {
  for (const char* spg : {"P 1", "P -1"}) {
    SCOPED_TRACE(spg);
    build(spg, 2.0, 5.0);
    captured([] { tq_make_hesstab(); });
    const tqhesstab* ht = tq_get_tqhesstab();
    const tqtargetfunc* tf = tq_get_tqtargetfunc();
    const bool centro = std::string(spg) == "P -1";
    // P1: too = alpha + beta; P-1: too = 4 alpha, the B part drops out.
    auto too = [&](int i) { return centro ? 4.0 * tf->ahah[i] : tf->ahah[i] + tf->bhbh[i]; };
    int checked = 0;
    for (int b = 0; b < ht->nbin; ++b) {
      if (!ht->nt[0][b]) {
        EXPECT_EQ(ht->tab_oo[0][b], 0.0);
        continue;
      }
      const double tau = tq_hesstab_tau(ht, b);
      const double oo = table_sum(tau, too, [](double, double, double, double) { return 1.0; });
      const double xx = table_sum(tau, too, [](double h, double, double, double) { return h * h; });
      const double bb =
          table_sum(tau, too, [](double, double, double, double s2) { return s2 * s2; });
      EXPECT_NEAR(ht->tab_oo[0][b], oo, 2e-4 * std::fabs(oo)) << b;
      EXPECT_NEAR(ht->tab_xx[0][b], xx, 2e-4 * std::fabs(xx)) << b;
      if (ht->nti[0][b]) {
        EXPECT_NEAR(ht->tab_bb[0][b], bb, 2e-4 * std::fabs(bb)) << b;
      }
      ++checked;
    }
    EXPECT_GT(checked, 5);
    tq_shutdown_tolvek();
    tq_renew_tolvek();
  }
}

// An acentric group with a centric zone: in P 1 21 1 the two copies of an
// atom have opposite rotated indices on the h0l reflections (a fixed phase
// sum, so too = 4 alpha as in P-1), equal ones on 0k0 (a fixed phase
// difference, the screw's (-1)^k: too = 2 (alpha + beta) (1 + (-1)^k)), and
// pair with nothing elsewhere (too = 2 (alpha + beta)). Copies paired only by
// equal or opposite rotation matrices would give every reflection the last
// form and halve the h0l zone's part of the coordinate terms.
TEST_F(HessianTables, CentricZoneOfAnAcentricGroup) {
  build("P 1 21 1", 2.0, 5.0);
  captured([] { tq_make_hesstab(); });
  const tqhesstab* ht = tq_get_tqhesstab();
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqcross* cr = tq_get_tqcross();
  const tqrefdata* rd = tq_get_tqrefdata();
  auto too = [&](int i) {
    const int r = cr->order[i];
    const double a = tf->ahah[i], b = tf->bhbh[i];
    if (rd->k[r] == 0) return 4.0 * a;
    if (rd->h[r] == 0 && rd->l[r] == 0) return 2.0 * (a + b) * (rd->k[r] % 2 == 0 ? 2.0 : 0.0);
    return 2.0 * (a + b);
  };
  int zone = 0;
  for (int i = 0; i < cr->nrefl; ++i) zone += rd->k[cr->order[i]] == 0;
  ASSERT_GT(zone, 20);
  int checked = 0;
  for (int b = 0; b < ht->nbin; ++b) {
    if (!ht->nt[0][b]) continue;
    const double tau = tq_hesstab_tau(ht, b);
    const double oo = table_sum(tau, too, [](double, double, double, double) { return 1.0; });
    const double xx = table_sum(tau, too, [](double h, double, double, double) { return h * h; });
    const double yy = table_sum(tau, too, [](double, double k, double, double) { return k * k; });
    const double zz = table_sum(tau, too, [](double, double, double l, double) { return l * l; });
    EXPECT_NEAR(ht->tab_oo[0][b], oo, 2e-4 * std::fabs(oo)) << b;
    EXPECT_NEAR(ht->tab_xx[0][b], xx, 2e-4 * std::fabs(xx)) << b;
    EXPECT_NEAR(ht->tab_yy[0][b], yy, 2e-4 * std::fabs(yy)) << b;
    EXPECT_NEAR(ht->tab_zz[0][b], zz, 2e-4 * std::fabs(zz)) << b;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}

// The isotropic carbon marks nti, the anisotropic nitrogen nta; without the
// B/U Hessian neither is marked and the B and U tables stay 0.
TEST_F(HessianTables, NeededBinsFollowTheAtoms) {
  build("P 1", 1.0, 1.0);
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  tf->need_hb = 0;
  captured([] { tq_make_hesstab(); });
  const tqhesstab* ht = tq_get_tqhesstab();
  int nt = 0;
  for (int b = 0; b < ht->nbin; ++b) {
    nt += ht->nt[0][b];
    EXPECT_EQ(ht->nti[0][b] + ht->nta[0][b], 0);
    EXPECT_EQ(ht->tab_bb[0][b] + ht->tab_uo[0][b] + ht->tab_uu[0][3 * b], 0.0);
  }
  EXPECT_GT(nt, 3);
  tf->need_hb = 1;
  captured([] { tq_make_hesstab(); });
  int nti = 0, nta = 0;
  for (int b = 0; b < ht->nbin; ++b) {
    nti += ht->nti[0][b];
    nta += ht->nta[0][b];
    EXPECT_EQ(ht->nt[0][b], ht->nti[0][b] || ht->nta[0][b]) << b;
  }
  EXPECT_GT(nti, 0);
  EXPECT_GT(nta, 0);
  // A fixed atom with nothing refined needs no bins.
  for (int i = 0; i < 2; ++i) {
    ms()->frzat->frozen[i] = 1;
    tq_get_tqatomb()->refine_b[i] = 0;
    tq_get_tqatomocc()->refine_occ[i] = 0;
  }
  captured([] { tq_make_hesstab(); });
  for (int b = 0; b < ht->nbin; ++b) EXPECT_EQ(ht->nt[0][b], 0);
}

// A second XPAR with a bulk-solvent partition changes the partition count:
// the tables are remade for it, the solvent partition's rows stay null.
TEST_F(HessianTables, RemadeWhenThePartitionCountChanges) {
  build("P 1", 1.0, 1.0);
  captured([] { tq_make_hesstab(); });
  EXPECT_EQ(tq_get_tqhesstab()->ntable, 1);
  captured([] {
    run_sections("XPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n");
    tq_make_hesstab();
  });
  const tqhesstab* ht = tq_get_tqhesstab();
  const tqsyspart* sp = tq_get_tqsyspart();
  ASSERT_EQ(sp->npart, 2);
  EXPECT_EQ(ht->ntable, 2);
  EXPECT_NE(ht->tab_xx[0], nullptr);
  EXPECT_EQ(ht->tab_xx[sp->solvent_part], nullptr);
  EXPECT_EQ(ht->nt[sp->solvent_part], nullptr);
}

// Direct second derivatives in P1 with ahah = bhbh = c: the sums of
// c (dA/dp)^2 + c (dB/dp)^2 over the reflections, with the exponentials of
// each Gaussian pair read at the lower end of the pair's tau bin.
TEST_F(HessianTables, DiagonalHessianAgainstDirectDerivatives) {
  build("P 1", 3.0, 0.0, true);
  captured([] { tq_calc_target_diag_hession(); });
  const tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqhesstab* ht = tq_get_tqhesstab();
  const tqatomb* ab = tq_get_tqatomb();
  const molformfact* mf = tq_get_molformfact();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  const double two_pi = 6.283185307179586;
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    const double o = tq_get_tqatomocc()->occupancy[t];
    const int slot = ab->b_slot[t];
    const double B =
        slot >= 0
            ? ab->b_list[slot]
            : 8 * M_PI * M_PI *
                  (ab->u_list[6 * ~slot] + ab->u_list[6 * ~slot + 1] + ab->u_list[6 * ~slot + 2]) /
                  3.0;
    const double* a = fb->coef_a[mf->aff_row[t]];
    const double* bc = fb->coef_b[mf->aff_row[t]];
    // f^2 per reflection, the pair exponentials at their binned tau.
    auto f2 = [&](double s2) {
      double sum = 0.0;
      for (int j = 0; j < mf->ngauss[t]; ++j)
        for (int k = 0; k < mf->ngauss[t]; ++k) {
          const int bin = tq_hesstab_bin(bc[j] + bc[k] + 2.0 * B);
          if (bin >= 0) sum += a[j] * a[k] * std::exp(-tq_hesstab_tau(ht, bin) * s2 / 4.0);
        }
      return sum;
    };
    auto c = [&](int i) { return tf->ahah[i]; };
    const double hx = table_sum(0.0, c, [&](double h, double, double, double s2) {
      return two_pi * two_pi * h * h * f2(s2);
    });
    const double hz = table_sum(0.0, c, [&](double, double, double l, double s2) {
      return two_pi * two_pi * l * l * f2(s2);
    });
    const double hoo = table_sum(0.0, c, [&](double, double, double, double s2) { return f2(s2); });
    EXPECT_NEAR(tf->hxyz[3 * t], hx * o * o, 1e-3 * hx * o * o);
    EXPECT_NEAR(tf->hxyz[3 * t + 2], hz * o * o, 1e-3 * hz * o * o);
    EXPECT_NEAR(tf->ho[t], hoo, 1e-3 * hoo);
    if (slot >= 0) {
      const double hbb = table_sum(
          0.0, c, [&](double, double, double, double s2) { return s2 * s2 / 16.0 * f2(s2); });
      const double hbo =
          table_sum(0.0, c, [&](double, double, double, double s2) { return -s2 / 4.0 * f2(s2); });
      EXPECT_NEAR(tf->hu[3 * t], hbb * o * o, 1e-3 * hbb * o * o);
      EXPECT_NEAR(tf->huo[t], hbo * o, 1e-3 * std::fabs(hbo * o));
    }
  }
}

TEST_F(HessianTables, FixedAtomGetsZerosAndIsotropicKeepsItsOtherHu) {
  build("P 1", 1.0, 1.0);
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  ms()->frzat->frozen[1] = 1;
  tq_get_tqatomb()->refine_b[1] = 0;
  tq_get_tqatomocc()->refine_occ[1] = 0;
  for (int m = 0; m < 6; ++m) tf->hxyz[m] = tf->hu[m] = 9.0;
  tf->ho[1] = tf->huo[1] = 9.0;
  captured([] { tq_calc_target_diag_hession(); });
  for (int m = 3; m < 6; ++m) {
    EXPECT_EQ(tf->hxyz[m], 0.0);
    EXPECT_EQ(tf->hu[m], 0.0);
  }
  EXPECT_EQ(tf->ho[1], 0.0);
  EXPECT_EQ(tf->huo[1], 0.0);
  EXPECT_GT(tf->hxyz[0], 0.0);
  EXPECT_EQ(tf->hu[1], 9.0);
  EXPECT_EQ(tf->hu[2], 9.0);
}

// The debug listing gives every atom's row a line of its own: an isotropic
// carbon (BB) and an anisotropic nitrogen (UU), all four kinds asked for.
TEST_F(HessianTables, DebugListingOneRowALine) {
  build("P 1", 1.0, 1.0);
  tq_set_verbsys_debug(1);
  const std::string out = captured([] { tq_calc_target_diag_hession(); });
  tq_set_verbsys_debug(0);
  std::vector<std::string> rows;
  std::size_t at = 0;
  while ((at = out.find("DEBUG HESS(", at)) != std::string::npos) {
    const std::size_t end = out.find('\n', at);
    rows.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  const std::vector<std::string> kinds = {"XYZ", "XYZ", "OO", "OO", "BB", "UU", "UO", "UO"};
  ASSERT_EQ(rows.size(), kinds.size()) << out;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].rfind("DEBUG HESS(" + kinds[k] + "): ", 0), 0u) << rows[k];
    EXPECT_EQ(rows[k].find("DEBUG", 1), std::string::npos) << rows[k];
  }
}

TEST_F(HessianTables, Refusals) {
  const MissingCase cases[] = {
      {"tables without tqsyspart", [] { tq_delete_tqsyspart(); }, [] { tq_open_hesstab_mem(); },
       "tq_open_hesstab_mem():", "tqsyspart object has not been created yet. \n"},
      {"Hessian without tqhesstab", [] { tq_delete_tqhesstab(); },
       [] { tq_calc_target_diag_hession(); },
       "tq_calc_target_diag_hession():", "tqhesstab object has not been created yet.\n"},
  };
  for (const MissingCase& c : cases) expect_missing_record_stop(c);
  const ChildRun r = run_in_child([] {
    build("P 1", 1.0, 1.0);
    tq_free_array(tq_get_tqtargetfunc()->ahah);
    tq_make_hesstab();
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\ntq_make_hesstab():\nthe target's second derivatives have not been "
                       "computed for the"),
            std::string::npos)
      << r.out;
  const ChildRun bad_set = run_in_child([] {
    build("P 1", 1.0, 1.0);
    tq_get_tqtargetfunc()->dataset = 4;
    tq_make_hesstab();
  });
  EXPECT_EQ(bad_set.exit_code, 1);
  EXPECT_NE(bad_set.out.find(
                "\ntq_make_hesstab():\nNot valid choice for choosing reflection data set. \n"),
            std::string::npos)
      << bad_set.out;
}

}  // namespace
