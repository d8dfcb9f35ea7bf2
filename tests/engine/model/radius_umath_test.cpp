// Lookup tables, density radii with the grid boundary and the XCUT section;
// the U-tensor maths against numpy.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model_test_util.hpp"

namespace {

using Radii = EngineTest;
using UMaths = EngineTest;

// 1cbs in its cell, form factors made, the exponential table filled.
void one_cbs_ready() {
  load_table(model_data("1cbs.table"));
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nXEND\nXMOL\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
}

TEST_F(Radii, ExponentialAndSineTables) {
  tq_run_tqexptab_checker();
  const tqexptab* et = tq_get_tqexptab();
  ASSERT_EQ(et->n, 300000);
  EXPECT_EQ(et->dx, 1e-4);
  for (int i : {0, 1, 12345, 299999}) EXPECT_EQ(et->table[i], std::exp(-i * 1e-4)) << i;
  const double* table = et->table;
  tq_run_tqexptab_checker();
  EXPECT_EQ(tq_get_tqexptab()->table, table);  // filled once
  tq_init_tqsincostab();
  const tqsincostab* sc = tq_get_tqsincostab();
  ASSERT_EQ(sc->n, 100000);
  EXPECT_EQ(sc->step, 6.28318548202515e-5);
  for (int i : {0, 25000, 99999}) {
    EXPECT_EQ(sc->sintab[i], std::sin(sc->step * i));
    EXPECT_EQ(sc->costab[i], std::cos(sc->step * i));
  }
  const auto blocks = tq_get_xmalloc_block_count();
  tq_init_tqsincostab();
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks);
}

// Each 1cbs radius is the upper end of the engine's final bisection interval,
// which holds the radius numpy finds with exact exponentials: the radius meets
// the cut-off (the interval's midpoint may fall short of it).
TEST_F(Radii, OneCbsAgainstExactExponentials) {
  one_cbs_ready();
  tq_calc_tqradcut();
  const tqradcut* rc = tq_get_tqradcut();
  const int natom = ms()->natom;
  std::ifstream in(model_data("1cbs_radius.txt"));
  std::string line;
  int n = 0, inside = 0, short_of_exact = 0;
  double maxr = 0.0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    int i;
    double exact, lo, hi;
    w >> i >> exact >> lo >> hi;
    ASSERT_LT(i, natom);
    const double r = rc->radius[i];
    const double steps = r / 0.078125;
    EXPECT_EQ(steps, std::floor(steps)) << i;
    EXPECT_EQ(std::fmod(steps, 2.0), 0.0) << "atom " << i << " radius " << r;
    EXPECT_EQ(r, hi) << "atom " << i << " exact " << exact << " interval " << lo;
    // Within the table's rounding of the exact exponential.
    short_of_exact += r < exact - 1e-3;
    inside += exact >= r - 0.15625 && exact <= r + 1e-3;
    maxr = std::fmax(maxr, r);
    ++n;
  }
  EXPECT_EQ(n, natom);
  EXPECT_EQ(short_of_exact, 0);
  EXPECT_EQ(inside, natom);
  EXPECT_EQ(rc->max_radius, maxr);
  // The boundary follows the largest radius: maxr a*, b*, c* around [0, 1].
  const tqboundary* b = tq_get_tqboundary();
  const double w[3] = {maxr / 45.65, maxr / 47.56, maxr / 77.61};
  EXPECT_NEAR(b->outer_xmin, -w[0], 1e-6);
  EXPECT_NEAR(b->outer_xmax, 1 + w[0], 1e-6);
  EXPECT_NEAR(b->inner_ymin, w[1], 1e-6);
  EXPECT_NEAR(b->inner_zmax, 1 - w[2], 1e-6);
  // A second computation reuses the array.
  const double* radius = rc->radius;
  tq_calc_tqradcut();
  EXPECT_EQ(tq_get_tqradcut()->radius, radius);
}

// Each radius search may start from the interval the one before it ended
// in; the radius must still be the bisection's. 6c83 (anisotropic, B from 36
// to 130) with the default rule at 1.5 A, in file order and reversed: every
// atom gets the same radius both ways, on the bisection's grid of 20 A.
TEST_F(Radii, RadiiDoNotDependOnTheAtomOrder) {
  std::ifstream in(model_data("6c83.table"));
  std::vector<std::string> pieces;  // each: its PIECE line, then atom lines reversed
  std::vector<std::vector<std::string>> atoms;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PIECE", 0) == 0) {
      pieces.push_back(line);
      atoms.emplace_back();
    } else if (!line.empty() && line[0] != '#') {
      ASSERT_FALSE(atoms.empty());
      atoms.back().push_back(line);
    }
  }
  const std::string reversed =
      std::string(::testing::TempDir()) + "/6c83_reversed_" + std::to_string(getpid()) + ".table";
  {
    std::ofstream out(reversed);
    for (std::size_t p = pieces.size(); p-- > 0;) {
      out << pieces[p] << "\n";
      for (std::size_t a = atoms[p].size(); a-- > 0;) out << atoms[p][a] << "\n";
    }
  }
  auto radii = [](const std::string& table) {
    load_table(table);
    captured([] {
      run_sections(
          "XCRY\nSPGN P 1 21 1\nCELL 21.937 4.866 23.477 90 107.08 90\nRESO 1.5 99\n"
          "read refl mtz file \"" +
          model_data("1yjp_hkl.mtz") + "\" coid FOBS=FP SIGF=SIGFP\nXEND\nXMOL\nHYDR NO\nXEND\n");
      tq_run_atfrmfactbase_checker();
      tq_make_molformfact();
      tq_run_tqexptab_checker();
      tq_calc_tqradcut();
    });
    const tqradcut* rc = tq_get_tqradcut();
    return std::vector<double>(rc->radius, rc->radius + rc->nradius);
  };
  const std::vector<double> forward = radii(model_data("6c83.table"));
  TearDown();
  SetUp();
  std::vector<double> backward = radii(reversed);
  std::remove(reversed.c_str());
  std::reverse(backward.begin(), backward.end());
  ASSERT_EQ(forward.size(), backward.size());
  ASSERT_GT(forward.size(), 4000u);
  long differ = 0;
  for (std::size_t a = 0; a < forward.size(); ++a) {
    differ += forward[a] != backward[a];
    EXPECT_EQ(std::fmod(forward[a] / 0.15625, 1.0), 0.0) << a << " " << forward[a];
  }
  EXPECT_EQ(differ, 0);
  const auto [lo, hi] = std::minmax_element(forward.begin(), forward.end());
  EXPECT_GE(*hi - *lo, 1.0);  // the radii spread over several intervals
}

TEST_F(Radii, EdgeRadii) {
  // Atom 0 ordinary, atom 1 with a B so large that its density still
  // matters at 20 A, atom 2 anisotropic, atom 3 with a negligible peak.
  std::vector<double> x{0, 1, 2, 3}, y{0, 0, 0, 0}, z{0, 0, 0, 0}, b{20, 3500, 0, 50000},
      occ{1, 1, 1, 1}, vdw{1.7, 1.7, 1.7, 1.7};
  std::vector<double> u6(24, 0.0);
  const double u2[6] = {0.3, 0.1, 0.2, 0.05, 0.0, 0.01};
  for (int t = 0; t < 6; ++t) u6[12 + t] = u2[t];
  std::vector<int> q{0, 0, 0, 0}, an{6, 6, 6, 6}, w{0, 0, 0, 0}, ion{0, 0, 0, 0}, aniso{0, 0, 1, 0};
  tq_add_xmodel_piece(4, x.data(), y.data(), z.data(), b.data(), occ.data(), q.data(), an.data(),
                      w.data(), ion.data(), vdw.data(), aniso.data(), u6.data());
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 30 30 30 90 90 90\nXEND\nXMOL\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  tq_run_tqexptab_checker();
  const std::string out = warned([] { tq_calc_tqradcut(); });
  EXPECT_EQ(out,
            "Warning: atom(C) has non-ignorable electron density contribution beyond the radius "
            "cutoff (20.000000).\n");
  const tqradcut* rc = tq_get_tqradcut();
  EXPECT_EQ(rc->radius[1], 20.0);
  EXPECT_EQ(rc->radius[3], 1.0);
  EXPECT_EQ(rc->max_radius, 20.0);
  // The anisotropic atom is the isotropic one with B = 8 pi^2 max |eigenvalue|.
  double w1, w2, w3;
  tq_calc_U_eigen_value(u2, &w1, &w2, &w3);
  const double beff = 78.95684051513672 * std::fmax(std::fabs(w1), std::fabs(w3));
  tq_get_tqatomb()->b_slot[0] = 0;
  tq_get_tqatomb()->b_list[0] = beff;
  const double r_aniso = rc->radius[2];
  captured([] { tq_calc_tqradcut(); });
  EXPECT_EQ(tq_get_tqradcut()->radius[0], r_aniso);
  // A tiny cut-off, then ECUT by XCUT.
  const std::string warn = warned([] { run_sections("XCUT\nPARA ECUT 0\nXEND\n"); });
  EXPECT_EQ(warn, "Warning: ecut <= 0.0, and reset it to 0.005\n");
  EXPECT_EQ(tq_get_tqradcut()->rad_cutoff, 0.005);
  run_sections("XCUT\nPARA ECUT 0.01\nPARA\nXEND\n");
  EXPECT_EQ(tq_get_tqradcut()->rad_cutoff, 0.01);
  EXPECT_EQ(tq_get_tqradcut()->update_flag, 1);
}

TEST_F(Radii, Refusals) {
  struct Case {
    const char* what;
    std::function<void()> body;
    const char* expected;
  };
  const Case cases[] = {
      {"width not positive",
       [] {
         one_cbs_ready();
         tq_set_tqatomb_B0(-1000.0);
         tq_calc_tqradcut();
       },
       "\n tq_calc_tqradcut():\n atom 0 (N): Gaussian width b + B + B0 = 19.9719 + 30.05 + -1000 "
       "is "
       "not positive \n"},
      {"no exponential table",
       [] {
         load_table(model_data("1yjp.table"));
         run_sections("XCRY\nSPGN P 21 21 21\nCELL 30 30 30\nXEND\nXMOL\nXEND\n");
         tq_run_atfrmfactbase_checker();
         tq_make_molformfact();
         tq_calc_tqradcut();
       },
       "\n tq_calc_tqradcut():\n tqexptab object has not been created yet \n"},
      {"form factors of another atom system",
       [] {
         std::vector<double> v{0, 0}, b{20, 20}, o{1, 1};
         std::vector<int> q{0, 0}, an{6, 1}, f{0, 0};
         tq_add_xmodel_piece(2, v.data(), v.data(), v.data(), b.data(), o.data(), q.data(),
                             an.data(), f.data(), f.data(), o.data(), nullptr, nullptr);
         run_sections("XCRY\nSPGN P 1\nCELL 30 30 30\nXEND\nXMOL\nXEND\n");
         tq_run_atfrmfactbase_checker();
         tq_make_molformfact();
         run_sections("XMOL\nHYDR YES\nXEND\n");
         tq_calc_tqradcut();
       },
       nullptr},
      {"exptab n 0", [] { tq_init_tqexptab(0, 1e-4); },
       "\ntq_init_tqexptab():\ninvalid input argument n = 0 \n"},
      {"XCUT unknown", [] { run_sections("XCUT\nECUT 3\nXEND\n"); },
       "\n tq_xcut_ctrl():\n *** Unknow xcut task: ECUT *** \n"},
      {"XCUT without XEND", [] { run_sections("XCUT\nPARA ECUT 0.004\n"); },
       "\n tq_xcut_ctrl():\n *** Unknow xcut task:  *** \n"},
      {"XCUT inf", [] { run_sections("XCUT\nPARA ECUT 1e999\nXEND\n"); },
       "\n tq_xcut_ctrl():\n ecut is not a finite number: inf \n"},
      {"isotropic atom to aniso_unk",
       [] {
         one_cbs_ready();
         double t[30], d[5], inv[30];
         tq_calc_aniso_unk(0, t, d, inv);
       },
       "\ntq_calc_aniso_unk():\nThis is an isotropic atom, why call me?\n"},
      {"isotropic atom to aniso_unk_oper",
       [] {
         one_cbs_ready();
         double t[30], d[5], inv[30];
         tq_calc_aniso_unk_oper(0, d, t, inv);
       },
       "\ntq_calc_aniso_unk_oper():\nisotropic atom should not reach here.\n"},
      {"singular inverse",
       [] {
         const double s[6] = {1, 1, 0, 0, 0, 0};
         double out[6];
         tq_calc_U_inverse(s, out);
       },
       "\ntq_calc_U_inverse_by_det():\nU tensor is singular (det 0)\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run_in_child(c.body);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    if (c.expected) {
      // XCRY's progress lines may come first.
      const std::string want = c.expected;
      ASSERT_GE(r.out.size(), want.size()) << c.what << ": " << r.out;
      EXPECT_EQ(r.out.substr(r.out.size() - want.size()), want) << c.what;
    } else {
      EXPECT_NE(r.out.find("molformfact object has not been created yet"), std::string::npos)
          << c.what;
    }
  }
}

// Determinant, inverse and eigenvalues of 1,000 random SPD tensors against
// numpy (det, inv, eigvalsh), to 1e-12 relative to the tensor's scale.
TEST_F(UMaths, RandomTensorsAgainstNumpy) {
  std::ifstream in(model_data("spd_tensors.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    double u[6], det, inv[6], eig[3];
    for (double& v : u) w >> v;
    w >> det;
    for (double& v : inv) w >> v;
    for (double& v : eig) w >> v;
    const double d = tq_calc_U_determinant(u);
    EXPECT_NEAR(d, det, 1e-12 * std::fabs(det)) << n;
    double out[6];
    tq_calc_U_inverse(u, out);
    double scale = 0.0;
    for (double v : inv) scale = std::fmax(scale, std::fabs(v));
    for (int t = 0; t < 6; ++t) EXPECT_NEAR(out[t], inv[t], 1e-12 * scale) << n << " term " << t;
    double w1, w2, w3;
    tq_calc_U_eigen_value(u, &w1, &w2, &w3);
    EXPECT_NEAR(w1, eig[0], 1e-12 * eig[2]) << n;
    EXPECT_NEAR(w2, eig[1], 1e-12 * eig[2]) << n;
    EXPECT_NEAR(w3, eig[2], 1e-12 * eig[2]) << n;
    ++n;
  }
  EXPECT_EQ(n, 1000);
}

TEST_F(UMaths, EigenvaluesOfDiagonalTensorsAscend) {
  const double cases[][3] = {{3, 1, 2}, {1, 2, 3}, {-1, 5, 0.5}, {2, 2, 2}};
  for (const auto& c : cases) {
    const double s[6] = {c[0], c[1], c[2], 0, 0, 0};
    double w[3];
    tq_calc_U_eigen_value(s, &w[0], &w[1], &w[2]);
    std::vector<double> want(c, c + 3);
    std::sort(want.begin(), want.end());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(w[k], want[k]);
  }
}

// Per-Gaussian tensors of an atom: U + c_k I with c_k = (b_k + B0)/(8 pi^2);
// with U = 0 the tensor of an isotropic atom of B 0; the constant term of a
// five-term row has b = 0; the operator frame of the default cell is the
// atoms' frame.
TEST_F(UMaths, PerGaussianTensors) {
  std::vector<double> x{0, 1}, y{0, 0}, z{0, 0}, b{0, 0}, occ{1, 1}, vdw{1.7, 1.7};
  // Atom 0 enters with a small U that XMOL accepts and is then set to 0.
  std::vector<double> u6{0.001, 0.001, 0.001, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const double u1[6] = {0.2, 0.3, 0.25, 0.02, -0.01, 0.03};
  for (int t = 0; t < 6; ++t) u6[6 + t] = u1[t];
  std::vector<int> q{0, 0}, an{26, 8}, w{0, 0}, ion{0, 0}, aniso{1, 1};
  tq_add_xmodel_piece(2, x.data(), y.data(), z.data(), b.data(), occ.data(), q.data(), an.data(),
                      w.data(), ion.data(), vdw.data(), aniso.data(), u6.data());
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 40 50 60 90 90 90\nXEND\nXMOL\nXEND\n");
  for (int t = 0; t < 6; ++t) tq_get_tqatomb()->u_list[t] = u6[t] = 0.0;
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  const molformfact* mf = tq_get_molformfact();
  const atfrmfactbase* fb = tq_get_atfrmfactbase();
  const double b0 = tq_get_tqatomb()->B0;
  for (int atom : {0, 1}) {
    const int ng = mf->ngauss[atom];
    EXPECT_EQ(ng, atom == 0 ? 5 : 2);
    double t[30], d[5], inv[30], t2[30], d2[5], inv2[30], oper[30];
    tq_calc_aniso_unk(atom, t, d, inv);
    tq_calc_aniso_unk_oper(atom, d2, t2, inv2);
    tq_transform_aniso_u_to_oper(atom, inv, oper);
    for (int k = 0; k < ng; ++k) {
      const double c = 0.01266514710411052 * (fb->coef_b[mf->aff_row[atom]][k] + b0);
      const double* u = atom == 0 ? u6.data() : u1;
      for (int j = 0; j < 6; ++j) EXPECT_DOUBLE_EQ(t[6 * k + j], u[j] + (j < 3 ? c : 0.0));
      EXPECT_DOUBLE_EQ(d[k], tq_calc_U_determinant(t + 6 * k));
      if (atom == 0) {
        EXPECT_NEAR(d[k], c * c * c, 1e-15);
        EXPECT_DOUBLE_EQ(inv[6 * k], 1.0 / c);
      }
      for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR(oper[6 * k + j], inv[6 * k + j], 1e-12 * std::fabs(inv[6 * k]));
        EXPECT_NEAR(t2[6 * k + j], t[6 * k + j], 1e-9);
      }
    }
    if (ng == 5) {
      EXPECT_EQ(fb->coef_b[mf->aff_row[atom]][4], 0.0);
    }
  }
}

}  // namespace
