// The singular-value Newton step against numpy's pseudo-inverse, and the
// Newton minimiser on test functions (beside scipy's iteration counts), its
// line search, its iteration table and its stops.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "scaling/scaling.hpp"

namespace {

using Vec = std::vector<double>;

Vec read_numbers(std::istream& in, std::size_t n) {
  Vec v(n);
  for (double& x : v) in >> x;
  return v;
}

// p = step(H) r; H symmetric, so its row order does not matter.
Vec svd_step(Vec h, const Vec& r, Vec* s_out = nullptr) {
  int n = static_cast<int>(r.size());
  int lwork = std::max(5 * n, 1000), spare = 0;
  Vec rr = r, s(n), vt(n * n), p(n), c(n), work(lwork);
  tq_svd_newton_step(&n, h.data(), rr.data(), s.data(), vt.data(), p.data(), c.data(), &spare,
                     work.data(), &lwork);
  EXPECT_EQ(rr, r) << "r must be unchanged";
  if (s_out) *s_out = s;
  return p;
}

TEST(SvdNewtonStep, MatchesNumpyPinvOnRandomAndRankDeficientMatrices) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/scaling/svd_step_reference.txt");
  ASSERT_TRUE(in) << "run tools/gen_minimizer_reference.py";
  int ncase = 0;
  in >> ncase;
  ASSERT_GT(ncase, 0);
  for (int k = 0; k < ncase; ++k) {
    std::string kind;
    std::size_t n = 0;
    in >> kind >> n;
    const Vec h = read_numbers(in, n * n), r = read_numbers(in, n), want = read_numbers(in, n);
    const Vec p = svd_step(h, r);
    double scale = 1.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_NEAR(p[i], want[i], 1e-10 * scale) << kind << " n=" << n << " i=" << i;
  }
}

TEST(SvdNewtonStep, EdgeCases) {
  // Zero matrix: every singular value 0, the step 0.
  EXPECT_EQ(svd_step(Vec(9, 0.0), {1.0, 2.0, 3.0}), Vec(3, 0.0));
  // n = 1: r / H, or 0 for H = 0.
  EXPECT_DOUBLE_EQ(svd_step({4.0}, {2.0})[0], 0.5);
  EXPECT_DOUBLE_EQ(svd_step({-4.0}, {2.0})[0], -0.5);
  EXPECT_EQ(svd_step({0.0}, {2.0})[0], 0.0);
  // A singular value exactly at the cut survives; one just below it is dropped.
  const double cut = 9.999999974752427e-07;
  Vec s;
  Vec p = svd_step({1.0, 0.0, 0.0, cut}, {1.0, 1.0}, &s);
  EXPECT_EQ(s[1], cut);
  EXPECT_NEAR(p[1], 1.0 / cut, 1e-6 / cut);
  p = svd_step({1.0, 0.0, 0.0, std::nextafter(cut, 0.0)}, {1.0, 1.0}, &s);
  EXPECT_EQ(s[1], 0.0);
  EXPECT_EQ(p[1], 0.0);
  EXPECT_DOUBLE_EQ(p[0], 1.0);
}

TEST(SvdNewtonStep, DecomposeAndBackSubstituteSolveAGeneralSystem) {
  // 3 x 2 least squares: p = pinv(A) r.
  int m = 3, n = 2, lda = 3, ldvt = 2, lwork = 1000, ldu = 3;
  Vec a = {1.0, 2.0, 0.0, 0.0, 1.0, 1.0};  // column-major
  Vec s(2), vt(4), work(lwork), p(2), c(2), r = {1.0, 2.0, 3.0};
  tq_svd_decompose(a.data(), &m, &n, &lda, &ldvt, s.data(), vt.data(), work.data(), &lwork);
  tq_svd_back_substitute(a.data(), s.data(), vt.data(), &m, &n, &ldu, &ldvt, r.data(), p.data(),
                         c.data());
  // Normal equations: [[5, 2], [2, 2]] p = [5, 5] -> p = (0, 2.5).
  EXPECT_NEAR(p[0], 0.0, 1e-12);
  EXPECT_NEAR(p[1], 2.5, 1e-12);
}

// ---------------------------------------------------------------------------
// Test problems for the minimiser, reached through plain callbacks.

struct problem {
  std::string name;
  int n = 0;
  Vec x0, xmin, a, b;  // quadratic: 0.5 x.A.x - b.x (A row-major)
  Vec cur;             // parameters last uploaded
  int nvalue = 0, ngh = 0, nupload = 0;
};
problem* g_prob = nullptr;

double rosen_f(const Vec& x) {
  double f = 0.0;
  for (std::size_t i = 0; i + 1 < x.size(); ++i)
    f += 100.0 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1.0 - x[i], 2);
  return f;
}

void rosen_gh(const Vec& x, double* g, double** h) {
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = 0.0;
    for (std::size_t j = 0; j < n; ++j) h[i][j] = 0.0;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const double t = x[i + 1] - x[i] * x[i];
    g[i] += -400.0 * x[i] * t - 2.0 * (1.0 - x[i]);
    g[i + 1] += 200.0 * t;
    h[i][i] += 1200.0 * x[i] * x[i] - 400.0 * x[i + 1] + 2.0;
    h[i][i + 1] += -400.0 * x[i];
    h[i + 1][i] += -400.0 * x[i];
    h[i + 1][i + 1] += 200.0;
  }
}

bool is_quadratic_problem(const problem& p) {
  return !p.a.empty();
}
bool is_quadratic() {
  return is_quadratic_problem(*g_prob);
}

void eval_cb(int n, int want_g, int want_h, double* f, double* g, double** h) {
  const Vec& x = g_prob->cur;
  if (want_g || want_h)
    ++g_prob->ngh;
  else
    ++g_prob->nvalue;
  if (!is_quadratic()) {
    *f = rosen_f(x);
    if (want_g) {
      Vec hs(n * n);
      std::vector<double*> rows(n);
      for (int i = 0; i < n; ++i) rows[i] = &hs[i * n];
      rosen_gh(x, g, want_h ? h : rows.data());
    }
    return;
  }
  Vec ax(n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) ax[i] += g_prob->a[i * n + j] * x[j];
  *f = 0.0;
  for (int i = 0; i < n; ++i) *f += 0.5 * x[i] * ax[i] - g_prob->b[i] * x[i];
  if (want_g)
    for (int i = 0; i < n; ++i) g[i] = ax[i] - g_prob->b[i];
  if (want_h)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) h[i][j] = g_prob->a[i * n + j];
}
void upload_cb(int n, double* x) {
  ++g_prob->nupload;
  g_prob->cur.assign(x, x + n);
}
void download_cb(int n, double* x) {
  for (int i = 0; i < n; ++i) x[i] = g_prob->cur[i];
}

// Runs the minimiser with the callers' work layout; returns x.
Vec minimise(problem& p, int maxcyc, int maxreduce, double tol, int nprint, int report = 0,
             tq_newton_eval_fn eval = eval_cb) {
  g_prob = &p;
  const int n = p.n, lwork = std::max(5 * n, 10000);
  Vec block(static_cast<std::size_t>(2 * n + n * (n + 5) + lwork));
  double* x = block.data();
  double** h = tq_new_2d_double_array(n, n, "test_h");
  tq_newton_minimize(n, x, h, x + n, x + 2 * n, x + 3 * n, x + 4 * n, x + 5 * n, x + 5 * n + n * n,
                     2 * n, x + 7 * n + n * n, lwork, maxcyc, maxreduce, tol, nprint, eval,
                     upload_cb, download_cb, report);
  tq_free_2d_double_array(h);
  return Vec(x, x + n);
}

std::vector<problem> reference_problems(std::vector<std::string>* scipy_rows) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/scaling/newton_reference.txt");
  EXPECT_TRUE(in) << "run tools/gen_minimizer_reference.py";
  int np = 0;
  in >> np;
  std::vector<problem> out;
  for (int k = 0; k < np; ++k) {
    problem p;
    int cg_nit, cg_nfev, te_nit, te_nfev;
    std::string dfun, dx;
    in >> p.name >> p.n >> cg_nit >> cg_nfev >> te_nit >> te_nfev >> dfun >> dx;
    p.x0 = read_numbers(in, p.n);
    p.xmin = read_numbers(in, p.n);
    if (p.name.rfind("rosen", 0) != 0) {
      p.a = read_numbers(in, static_cast<std::size_t>(p.n) * p.n);
      p.b = read_numbers(in, p.n);
    }
    std::ostringstream row;
    row << "scipy CG " << cg_nit << " it/" << cg_nfev << " ev, trust-exact " << te_nit << " it/"
        << te_nfev << " ev";
    scipy_rows->push_back(row.str());
    out.push_back(p);
  }
  return out;
}

using NewtonMinimize = EngineTest;

// Rosenbrock in 2-D and 10-D (also from the alternating -1.2, 1 start, where
// the Hessian is indefinite on the way) to 1e-4, the quadratics (condition 1e4, and a
// rank-deficient one whose minimiser nearest the start is the answer of the
// pseudo-inverse step) to 1e-6, in x.
TEST_F(NewtonMinimize, ReachesTheMinimumOfTheTestProblems) {
  std::vector<std::string> scipy;
  std::vector<problem> probs = reference_problems(&scipy);
  ASSERT_EQ(probs.size(), 5u);
  for (std::size_t k = 0; k < probs.size(); ++k) {
    problem& p = probs[k];
    const double tol_x = is_quadratic_problem(p) ? 1e-6 : 1e-4;
    p.cur = p.x0;
    const Vec x = minimise(p, 200, 10, 0.0, 0);
    for (int i = 0; i < p.n; ++i) EXPECT_NEAR(x[i], p.xmin[i], tol_x) << p.name << " x" << i;
    std::printf("%-8s Newton %d it/%d ev; %s\n", p.name.c_str(), p.ngh, p.ngh + p.nvalue,
                scipy[k].c_str());
  }
}

TEST_F(NewtonMinimize, ConvexQuadraticTakesTheFullStepOnce) {
  problem p;
  p.n = 2;
  p.a = {4.0, 1.0, 1.0, 3.0};
  p.b = {1.0, 2.0};
  p.cur = {5.0, -7.0};
  const std::string out = captured([&] { minimise(p, 5, 10, 1e-3, 1); });
  const Vec x = Vec(p.cur);
  EXPECT_NEAR(x[0], 1.0 / 11.0, 1e-12);
  EXPECT_NEAR(x[1], 7.0 / 11.0, 1e-12);
  // Row 1 takes Lambda 1; row 2 starts at the minimum: the direction is zero,
  // the search fails and the fit stops with Delta 0.
  EXPECT_NE(out.find("  Iter        Target     Delta    Lambda \n"), std::string::npos) << out;
  EXPECT_NE(out.find("    1  "), std::string::npos);
  EXPECT_NE(out.find("1.0000 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("    2  "), std::string::npos) << out;
  EXPECT_EQ(out.find("    3  "), std::string::npos) << out;
}

// A target whose values are scripted: value-only calls return the listed
// values in order; the Hessian and gradient say "step 1 along +x".
Vec g_scripted;
std::size_t g_scripted_next = 0;
void scripted_eval(int n, int want_g, int want_h, double* f, double* g, double** h) {
  if (want_g || want_h) {
    *f = 10.0;
    for (int i = 0; i < n; ++i) {
      g[i] = i == 0 ? -1.0 : 0.0;
      for (int j = 0; j < n; ++j) h[i][j] = i == j ? 1.0 : 0.0;
    }
    return;
  }
  *f = g_scripted_next < g_scripted.size() ? g_scripted[g_scripted_next++] : 10.0;
  ++g_prob->nvalue;
}

TEST_F(NewtonMinimize, LineSearchCases) {
  struct row {
    const char* what;
    Vec values;     // value-only results: start, then trials
    int maxreduce;  //
    double want_x;  // accepted step along +x (0: unchanged)
    int want_values;
  } rows[] = {
      {"full step accepted", {10.0, 9.0, 9.0}, 10, 1.0, 3},
      {"halved step accepted", {10.0, 11.0, 9.0, 9.0}, 10, 0.5, 4},
      // f0 10, f(1) 12, f(0.5) 11: quadratic through (0,10),(0.5,11),(1,12) is a
      // line, den = 1*(1) - 0.5*(2) = 0 -> 0.5 * 0.5.
      {"interpolated (not convex)", {10.0, 12.0, 11.0, 9.0, 9.0}, 10, 0.25, 5},
      {"maxreduce 0 fails", {10.0, 11.0, 9.0}, 0, 0.0, 3},
      {"rising everywhere fails", Vec(1 + 1 + 11, 11.0), 10, 0.0, 13},
  };
  for (const row& r : rows) {
    problem p;
    p.n = 1;
    p.cur = {0.0};
    g_prob = &p;
    g_scripted = r.values;
    g_scripted[0] = 10.0;
    g_scripted_next = 0;
    const Vec x = minimise(p, 1, r.maxreduce, 1e-3, 0, 0, scripted_eval);
    EXPECT_DOUBLE_EQ(x[0], r.want_x) << r.what;
    EXPECT_DOUBLE_EQ(p.cur[0], r.want_x) << r.what << ": the records hold x after the iteration";
    EXPECT_EQ(p.nvalue, r.want_values - (r.want_x != 0.0 ? 1 : 0)) << r.what;
  }
}

TEST_F(NewtonMinimize, InterpolatedStepIsClamped) {
  // Convex, minimum inside [0.1, 0.5] of a1: (0, 10), (0.5, 10.5), (1, 14) has
  // its minimum at 1/6.
  EXPECT_NEAR(tq_newton_interpolate_step(0.5, 1.0, 10.0, 10.5, 14.0), 1.0 / 6.0, 1e-15);
  // Minimum beyond 0.5 a1: cut to 0.25; below 0.1 a1: raised to 0.05.
  EXPECT_DOUBLE_EQ(tq_newton_interpolate_step(0.5, 1.0, 10.0, 9.9, 12.0), 0.25);
  EXPECT_DOUBLE_EQ(tq_newton_interpolate_step(0.5, 1.0, 0.0, 10.0, 21.0), 0.05);
  // Not convex (a straight line): half of a1.
  EXPECT_DOUBLE_EQ(tq_newton_interpolate_step(0.5, 1.0, 10.0, 11.0, 12.0), 0.25);
}

TEST_F(NewtonMinimize, PrintIntervalAndMaxcycZero) {
  problem p;
  p.n = 2;
  p.a = {2.0, 0.0, 0.0, 2.0};
  p.b = {0.0, 0.0};
  struct row {
    int nprint, maxcyc;
    int want_rows;  // rows after the header
  } rows[] = {{0, 10, -1}, {1, 10, 3}, {3, 10, 1}, {-1, 10, 1}, {1, 0, 1}, {5, 0, 1}};
  for (const row& r : rows) {
    p.cur = {1.0, 1.0};
    p.nupload = p.nvalue = p.ngh = 0;
    // A quadratic with a non-finite-free start: the fit ends on iteration 2
    // (zero direction), so rows 0, 1, 2 exist when every row is printed.
    const std::string out = captured([&] { minimise(p, r.maxcyc, 10, 0.0, r.nprint); });
    int lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, r.want_rows + 1) << "nprint " << r.nprint << " maxcyc " << r.maxcyc << "\n"
                                      << out;
    if (r.maxcyc == 0) {
      EXPECT_EQ(p.nupload, 0);
      EXPECT_EQ(p.nvalue, 1);
      EXPECT_EQ(p.ngh, 0);
    }
  }
}

TEST_F(NewtonMinimize, ReportRowsCarryRFactors) {
  // Without a reporter (no target record yet) the R rows print zeros.
  problem p;
  p.n = 1;
  p.a = {2.0};
  p.b = {2.0};
  p.cur = {0.0};
  tq_set_rfactor_reporter([](double* rfree, double* r, int* has_r, int* has_rfree) {
    *rfree = 0.25;
    *r = 0.2;
    *has_r = 1;
    *has_rfree = 1;
  });
  std::string out = captured([&] { minimise(p, 5, 10, 1e-3, 1, 1); });
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "  Iter RFree     R        Target         Delta        Lambda\n");
  EXPECT_NE(out.find("     0 0.250 0.200 0.0000000e+00 1.0000000e+00\n"), std::string::npos) << out;
  tq_set_rfactor_reporter(nullptr);
  p.cur = {0.0};
  out = captured([&] { minimise(p, 5, 10, 1e-3, 1, 1); });
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "  Iter     R       Target        Delta        Lambda\n");
  EXPECT_NE(out.find("     0 0.000 0.0000000e+00 1.0000000e+00\n"), std::string::npos) << out;
}

void nan_eval(int, int want_g, int, double* f, double* g, double**) {
  *f = 1.0;
  if (want_g) g[0] = std::nan("");
}
void inf_value_eval(int, int, int, double* f, double*, double**) {
  *f = INFINITY;
}

TEST_F(NewtonMinimize, NonFiniteValueOrGradientIsAClearError) {
  problem p;
  p.n = 1;
  p.cur = {0.0};
  EXPECT_FATAL(minimise(p, 5, 10, 1e-3, 0, 0, nan_eval),
               "tq_newton_minimize\\(\\):\nGradient element 0 is not finite");
  EXPECT_FATAL(minimise(p, 5, 10, 1e-3, 0, 0, inf_value_eval),
               "tq_newton_minimize\\(\\):\nThe target value is not finite");
}

TEST(LsqReflectionTerms, MatchCentralDifferences) {
  const double v = 2.5, fo = 7.0, a = 3.0, b = -4.0, h = 1e-5;
  double f, da, db, daa, dbb, dab;
  tq_calc_lsq_refl_fgh(v, fo, a, b, &f, &da, &db, &daa, &dbb, &dab);
  EXPECT_DOUBLE_EQ(f, 4.0 / 2.5);
  auto val = [&](double aa, double bb) {
    double x;
    tq_calc_lsq_refl_f(v, fo, aa, bb, &x);
    return x;
  };
  auto grad = [&](double aa, double bb, double* ga, double* gb) {
    double x;
    tq_calc_lsq_refl_fg(v, fo, aa, bb, &x, ga, gb);
  };
  EXPECT_NEAR(da, (val(a + h, b) - val(a - h, b)) / (2 * h), 1e-7);
  EXPECT_NEAR(db, (val(a, b + h) - val(a, b - h)) / (2 * h), 1e-7);
  double ga1, gb1, ga2, gb2;
  grad(a + h, b, &ga1, &gb1);
  grad(a - h, b, &ga2, &gb2);
  EXPECT_NEAR(daa, (ga1 - ga2) / (2 * h), 1e-6);
  EXPECT_NEAR(dab, (gb1 - gb2) / (2 * h), 1e-6);
  grad(a, b + h, &ga1, &gb1);
  grad(a, b - h, &ga2, &gb2);
  EXPECT_NEAR(dbb, (gb1 - gb2) / (2 * h), 1e-6);
  // A zero model amplitude adds no derivative.
  tq_calc_lsq_refl_fgh(v, fo, 0.0, 0.0, &f, &da, &db, &daa, &dbb, &dab);
  EXPECT_EQ(da, 0.0);
  EXPECT_EQ(dab, 0.0);
  const double x[] = {3.0, 4.0};
  EXPECT_DOUBLE_EQ(tq_norm2(2, x), 5.0);
}

}  // namespace
