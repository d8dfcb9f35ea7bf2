// The direct and analytic structure-factor routes against exact sums by
// gemmi and cctbx (tools/gen_fc_reference.py, tests/data/model/fc_*.txt), on
// an orthorhombic cell (1cbs), an oblique one (1yjp) and anisotropic atoms
// (6c83); X-ray with five- and two-term form factors, and neutrons.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "model_test_util.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"

namespace {

using cplx = std::complex<double>;
using hkl = std::tuple<int, int, int>;

// Columns of the reference file after h k l.
enum ref_column { kGemmiX = 0, kCctbxX = 1, kCctbxTwoTerm = 2, kGemmiN = 3 };

struct fc_ref {
  std::string cell, spg;
  double dmin = 0.0;
  std::vector<hkl> index;
  std::vector<std::array<cplx, 4>> value;
};

fc_ref read_fc_ref(const std::string& name) {
  fc_ref r;
  std::ifstream in(model_data("fc_" + name + ".txt"));
  EXPECT_TRUE(in.good()) << name;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# cell ", 0) == 0) {
      const auto s = line.find(" spg "), d = line.find(" dmin ");
      r.cell = line.substr(7, s - 7);
      r.spg = line.substr(s + 5, d - s - 5);
      r.dmin = std::stod(line.substr(d + 6));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream w(line);
    int h, k, l;
    w >> h >> k >> l;
    std::array<cplx, 4> v;
    for (auto& c : v) {
      double a, b;
      w >> a >> b;
      c = cplx(a, b);
    }
    r.index.emplace_back(h, k, l);
    r.value.push_back(v);
  }
  return r;
}

// An HKL reflection file of the reference's indices, for XCRY.
std::string write_hkl(const fc_ref& r, const std::string& name) {
  const std::string path =
      std::string(::testing::TempDir()) + "/fc_" + name + "_" + std::to_string(getpid()) + ".hkl";
  FILE* f = std::fopen(path.c_str(), "w");
  for (const auto& [h, k, l] : r.index)
    std::fprintf(f, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
  std::fclose(f);
  return path;
}

// Atom system, one partition, form factors and the reflections of `name`.
void set_up(const std::string& name, const fc_ref& r, const std::string& xfor) {
  load_table(model_data(name + ".table"));
  std::string read;
  if (name == "1cbs")
    read = "read refl mtz file \"" + std::string(TEST_DATA_DIR) +
           "/mtz/1cbs_map.mtz\" coid FOBS=FP SIGF=SIGFP\n";
  else
    read = "read refl hkl file \"" + write_hkl(r, name) + "\" coid FOBS SIGF\n";
  run_sections("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\n" + xfor +
               "XEND\nXCRY\nSPGN " + r.spg + "\nCELL " + r.cell + "\nRESO " +
               std::to_string(r.dmin - 0.001) + " 100\n" + read + "XEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
}

struct comparison {
  double r = 0.0;      // sum |F - Fref| / sum |Fref| (complex difference)
  double r_amp = 0.0;  // sum ||F| - |Fref|| / sum |Fref|
  double worst = 0.0;  // largest |F - Fref| / largest |Fref|
  int matched = 0;
};

comparison compare(const fc_ref& r, int column, const double* a, const double* b) {
  const tqrefdata* rd = tq_get_tqrefdata();
  std::map<hkl, cplx> mine;
  for (int i = 0; i < rd->nrefl; ++i) mine[{rd->h[i], rd->k[i], rd->l[i]}] = cplx(a[i], b[i]);
  comparison c;
  double num = 0.0, num_amp = 0.0, den = 0.0, big = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < r.index.size(); ++i) {
    auto it = mine.find(r.index[i]);
    if (it == mine.end()) continue;
    const cplx ref = r.value[i][column];
    num += std::abs(it->second - ref);
    num_amp += std::abs(std::abs(it->second) - std::abs(ref));
    den += std::abs(ref);
    big = std::max(big, std::abs(ref));
    worst = std::max(worst, std::abs(it->second - ref));
    ++c.matched;
  }
  c.r = num / den;
  c.r_amp = num_amp / den;
  c.worst = worst / big;
  return c;
}

std::vector<double> direct_sum(std::vector<double>* b) {
  const int n = tq_get_tqrefdata()->nrefl;
  std::vector<double> a(n);
  b->assign(n, 0.0);
  tq_sum_struct_factor_direct("test", a.data(), b->data());
  return a;
}

class DirectSF : public EngineTest {};

struct direct_case {
  const char* model;
  const char* xfor;
  int column;
};

// Exact sums agree with gemmi and cctbx to their printed precision, in every
// cell shape, with anisotropic atoms, two-term rows and neutron lengths.
TEST_F(DirectSF, MatchesGemmiAndCctbx) {
  const char* five = "ATMF H 5 C 5 N 5 O 5 S 5 P 5\n";
  const direct_case cases[] = {
      {"1cbs", five, kGemmiX},
      {"1cbs", five, kCctbxX},
      {"1yjp", five, kGemmiX},
      {"6c83", five, kCctbxX},
      {"1cbs", "", kCctbxTwoTerm},
      {"6c83", "", kCctbxTwoTerm},
      {"1yjp", "DIFF NEUTRON\n", kGemmiN},
      {"6c83", "DIFF NEUTRON\n", kGemmiN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " column " + std::to_string(c.column));
    tq_renew_tolvek();
    const fc_ref r = read_fc_ref(c.model);
    set_up(c.model, r, c.xfor);
    std::vector<double> b;
    const std::vector<double> a = direct_sum(&b);
    const comparison cmp = compare(r, c.column, a.data(), b.data());
    EXPECT_EQ(cmp.matched, static_cast<int>(r.index.size()));
    // XCRY keeps the cell in single precision: 45.65 becomes 45.6500015, which
    // moves 1cbs's phases by up to 5e-6 rad at 1.8 A; the rest is print
    // precision.
    EXPECT_LT(cmp.r, 2e-6);
    EXPECT_LT(cmp.worst, 2e-6);
  }
}

// Friedel mates are complex conjugates, and the printed form lists every
// reflection.
TEST_F(DirectSF, FriedelMatesAndPrintedList) {
  const fc_ref r = read_fc_ref("1yjp");
  set_up("1yjp", r, "");
  tqrefdata* rd = tq_get_tqrefdata();
  std::vector<double> b;
  const std::vector<double> a = direct_sum(&b);
  for (int i = 0; i < rd->nrefl; ++i) {
    rd->h[i] = -rd->h[i];
    rd->k[i] = -rd->k[i];
    rd->l[i] = -rd->l[i];
  }
  std::vector<double> b2;
  const std::vector<double> a2 = direct_sum(&b2);
  for (int i = 0; i < rd->nrefl; ++i) {
    EXPECT_NEAR(a2[i], a[i], 1e-9 * (1.0 + std::abs(a[i])));
    EXPECT_NEAR(b2[i], -b[i], 1e-9 * (1.0 + std::abs(b[i])));
  }
  const std::string out = captured([] { tq_calc_struct_factor_direct(); });
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), rd->nrefl);
  char first[80];
  std::snprintf(first, sizeof first, "%5d %5d %5d   %15.8f  %15.8f \n", rd->h[0], rd->k[0],
                rd->l[0], a2[0], b2[0]);
  EXPECT_EQ(out.substr(0, std::string(first).size()), first);
}

// The analytic route (exponential and sine/cosine tables) follows the exact
// sum to the tables' resolution, isotropic and anisotropic; it adds into the
// partition's raw arrays and leaves out atoms of zero occupancy and fixed
// atoms.
TEST_F(DirectSF, AnalyticFollowsTheExactSum) {
  for (const char* model : {"1cbs", "6c83"}) {
    SCOPED_TRACE(model);
    tq_renew_tolvek();
    const fc_ref r = read_fc_ref(model);
    set_up(model, r, "ATMF H 5 C 5 N 5 O 5 S 5 P 5\n");
    tq_run_tqexptab_checker();
    // Geometry frozen and nothing refined makes every atom fixed; free them.
    molsys* m = tq_get_molsys();
    ASSERT_TRUE(m->frzat && m->frzat->frozen);
    for (int i = 0; i < m->natom; ++i) m->frzat->frozen[i] = 0;
    const int n = tq_get_tqrefdata()->nrefl;
    tqstructfact* sf = tq_get_tqstructfact();
    tq_new_sftable(&sf->a_raw, 1, "test_a");
    tq_new_sftable(&sf->b_raw, 1, "test_b");
    sf->a_raw.rows[0] = static_cast<double*>(xmalloc(sizeof(double) * n, "test_a"));
    sf->b_raw.rows[0] = static_cast<double*>(xmalloc(sizeof(double) * n, "test_b"));
    sf->a_raw.nrefl = sf->b_raw.nrefl = n;
    for (int i = 0; i < n; ++i) sf->a_raw.rows[0][i] = sf->b_raw.rows[0][i] = 1.0;
    tq_calc_struct_factor_by_analytic(0);
    std::vector<double> a(n), b(n), b_exact;
    for (int i = 0; i < n; ++i) {
      a[i] = sf->a_raw.rows[0][i] - 1.0;
      b[i] = sf->b_raw.rows[0][i] - 1.0;
    }
    const std::vector<double> a_exact = direct_sum(&b_exact);
    double num = 0.0, den = 0.0;
    for (int i = 0; i < n; ++i) {
      num += std::abs(cplx(a[i], b[i]) - cplx(a_exact[i], b_exact[i]));
      den += std::abs(cplx(a_exact[i], b_exact[i]));
    }
    EXPECT_LT(num / den, 2e-4);

    // Zero occupancy everywhere, or every atom fixed: nothing is added.
    tqatomocc* occ = tq_get_tqatomocc();
    std::vector<double> keep(occ->occupancy, occ->occupancy + m->natom);
    for (int i = 0; i < m->natom; ++i) occ->occupancy[i] = 0.0;
    for (int i = 0; i < n; ++i) sf->a_raw.rows[0][i] = sf->b_raw.rows[0][i] = 0.0;
    tq_calc_struct_factor_by_analytic(0);
    for (int i = 0; i < m->natom; ++i) occ->occupancy[i] = keep[i];
    for (int i = 0; i < m->natom; ++i) m->frzat->frozen[i] = 1;
    tq_calc_struct_factor_by_analytic(0);
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
      sum += std::abs(sf->a_raw.rows[0][i]) + std::abs(sf->b_raw.rows[0][i]);
    EXPECT_EQ(sum, 0.0);
  }
}

// Images of a point inside a box: every operator's image of a point, in a
// box of one whole cell; a thin box takes only some.
TEST_F(DirectSF, SymmetryImagesInABox) {
  run_sections("XCRY\nSPGN P 21 21 21\nCELL 40 50 60 90 90 90\nXEND\n");
  double x[4], y[4], z[4];
  int count = -1;
  const double cell[6] = {0, 1, 0, 1, 0, 1};
  tq_popup_ualist_into_box(0.1, 0.2, 0.3, cell, &count, x, y, z);
  EXPECT_EQ(count, 4);
  for (int i = 0; i < count; ++i) {
    EXPECT_GE(x[i], 0.0);
    EXPECT_LT(x[i], 1.0);
  }
  const double thin[6] = {0.0, 0.2, 0, 1, 0, 1};
  tq_popup_ualist_into_box(0.1, 0.2, 0.3, thin, &count, x, y, z);
  EXPECT_EQ(count, 1);  // x images 0.1, 0.4, 0.9, 0.6
  EXPECT_DOUBLE_EQ(x[0], 0.1);
}

TEST_F(DirectSF, MissingRecordsStop) {
  tq_delete_molsys();
  EXPECT_FATAL(tq_calc_struct_factor_direct(),
               "tq_calc_struct_factor_direct\\(\\):\nmolsys object has not been created yet");
  EXPECT_FATAL(tq_calc_struct_factor_by_analytic(0),
               "tq_calc_struct_factor_by_analytic\\(\\):\nmolsys object has not been created yet");
  tq_delete_tqspg();
  EXPECT_FATAL(
      {
        double v[1];
        int c;
        tq_popup_ualist_into_box(0, 0, 0, v, &c, v, v, v);
      },
      "tq_popup_ualist_into_box\\(\\):\nTolvek: space group object has not been created yet");
}

}  // namespace

namespace {

// REPL gives weight 0 to the reflections the other file lacks while the
// section runs; XEND puts the weights back. A CALC leaves the scale-refit
// request and the target-dispatch switch as they were.
class XfccSection : public EngineTest {};

TEST_F(XfccSection, ReplaceZeroesMissingWeightsUntilXend) {
  load_table(model_data("1cbs.table"));
  const std::string mtz = std::string(TEST_DATA_DIR) + "/mtz/1cbs_map.mtz";
  // The current data: every index up to 9 on each axis; the MTZ lacks the
  // systematic absences among them (h00 with h odd, ...).
  const std::string hkl =
      std::string(::testing::TempDir()) + "/xfcc_w_" + std::to_string(getpid()) + ".hkl";
  {
    FILE* f = std::fopen(hkl.c_str(), "w");
    for (int h = 0; h < 10; ++h)
      for (int k = 0; k < 10; ++k)
        for (int l = 0; l < 10; ++l)
          if (h + k + l > 0)
            std::fprintf(f, "HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n", h, k, l, 100.0, 1.0, 0.0, 1.0);
    std::fclose(f);
  }
  run_sections(
      "XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.5 50\n"
      "read refl hkl file \"" +
      hkl +
      "\" coid FOBS SIGF\nXEND\n"
      "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\nXEND\nXGRI\nXEND\n"
      "XFFT\nXEND\n");
  tqscale* sc = tq_get_tqscale();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  sc->update_overallscale = 7;
  tf->calc_derivatives = 3;
  run_sections("XFCC\nCALC\nXEND\n");
  EXPECT_EQ(sc->update_overallscale, 7);
  EXPECT_EQ(tf->calc_derivatives, 3);
  tqrefdata* rd = tq_get_tqrefdata();
  ASSERT_GT(rd->nrefl, 900);
  ASSERT_NE(rd->WT, nullptr);
  const std::vector<double> a0(tq_get_tqstructfact()->a_raw.rows[0],
                               tq_get_tqstructfact()->a_raw.rows[0] + rd->nrefl);

  // REPL alone, as the section runs it: the weights of the indices the file
  // lacks drop to 0, the others take the file's FC.
  tq_set_parser_from_text(
      std::vector<std::string>{"REPL FCALC WITH FC FROM mtz file \"" + mtz + "\" coid FC=FC"}, 0);
  std::string cmd;
  tq_get_tolvek_cmd_word(cmd);
  tq_xfc_replace_ctrl();
  tq_reset_tqparser();
  // Beyond 8 A and the absences: the file lacks about a quarter.
  int zero = 0, changed = 0;
  for (int i = 0; i < rd->nrefl; ++i) {
    zero += rd->WT[i] == 0.0f;
    const bool same = tq_get_tqstructfact()->a_raw.rows[0][i] == a0[i];
    changed += !same;
    if (rd->WT[i] == 0.0f) {
      EXPECT_TRUE(same) << i;
    }
  }
  EXPECT_GT(zero, 10);
  EXPECT_GT(changed, rd->nrefl / 2);

  // Through the section the weights come back at XEND.
  for (int i = 0; i < rd->nrefl; ++i) rd->WT[i] = 1.0f;
  run_sections("XFCC\nREPL FC WITH FC FROM mtz file \"" + mtz + "\" coid FC=FC\nXEND\n");
  for (int i = 0; i < rd->nrefl; ++i) EXPECT_EQ(rd->WT[i], 1.0f) << i;
}

}  // namespace
