// The conjugate-gradient minimiser on test functions (against their known
// minima and beside scipy's conjugate-gradient minimiser), its end tests,
// its restart period, its first step and the stops on bad callbacks.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "cg_problems.hpp"
#include "engine_test_util.hpp"
#include "scaling/newton.hpp"
#include "scaling/scaling.hpp"

namespace {

// The callbacks take no context: the problem in hand and a log of the points
// evaluated live here.
const cgprob::problem* g_problem = nullptr;
std::vector<std::vector<double>> g_points;
int g_downloads = 0;

void evaluate(int* n, double* x, double* f, double* g) {
  g_points.emplace_back(x, x + *n);
  *f = g_problem->fg(*g_problem, x, g);
}

void download(int* n, double* x) {
  ++g_downloads;
  for (int i = 0; i < *n; ++i) x[i] = g_problem->x0[i];
}

struct run_result {
  std::vector<double> x, xsave;
  double f;
  tq_cg_stats stats;
};

run_result run_cg(const cgprob::problem& p, int maxiter, double tol, double step0 = 0.05,
                  double stepmax = 1.0, int maxls = 5, int print = 0) {
  g_problem = &p;
  g_points.clear();
  g_downloads = 0;
  int n = p.n;
  std::vector<double> x(n), g(n), xt(n), d(n), gold(n), xsave(n);
  run_result r{};
  tq_cg_minimize(&n, x.data(), &r.f, g.data(), xt.data(), d.data(), gold.data(), xsave.data(),
                 &maxiter, &tol, &step0, &stepmax, &maxls, &print, evaluate, download, &r.stats);
  r.x = x;
  r.xsave = xsave;
  return r;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

// scipy's results on the same problems: name -> (iterations, evaluations, x).
struct scipy_row {
  int nit = 0, nfev = 0;
  std::vector<double> x;
};

std::map<std::string, scipy_row> scipy_reference() {
  std::map<std::string, scipy_row> rows;
  std::ifstream in(std::string(TEST_DATA_DIR) + "/scaling/cg_scipy_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string name;
    scipy_row r;
    int n = 0;
    ls >> name >> r.nit >> r.nfev >> n;
    r.x.resize(n);
    for (double& v : r.x) ls >> v;
    rows[name] = r;
  }
  return rows;
}

TEST(CgMinimizer, ReachesTheMinimumOfEachTestFunction) {
  const auto scipy = scipy_reference();
  ASSERT_EQ(scipy.size(), 4u) << "tests/data/scaling/cg_scipy_reference.txt";
  for (const cgprob::problem& p :
       {cgprob::rosen(2), cgprob::rosen(10), cgprob::ill_conditioned(), cgprob::rank_deficient()}) {
    // The minimiser stops on the first rise or standstill of f; a stopped run
    // restarted from where it ended is what a fit driver's repeats do.
    const run_result r = run_cg(p, 20000, 0.0);
    EXPECT_LE(distance(r.x, p.xmin), p.tol_x) << p.name;
    EXPECT_EQ(r.x, r.xsave) << p.name;
    EXPECT_EQ(g_downloads, 1) << p.name;
    const scipy_row& s = scipy.at(p.name);
    EXPECT_LE(distance(s.x, p.xmin), p.tol_x) << p.name << ": scipy reference";
    std::printf(
        "%-20s this: %6d iterations %7ld evaluations   scipy CG: %6d iterations %7d "
        "evaluations\n",
        p.name.c_str(), r.stats.iterations, r.stats.evaluations, s.nit, s.nfev);
  }
}

TEST(CgMinimizer, IterationLimitOfOneOrLessRunsExactlyOneIteration) {
  const cgprob::problem p = cgprob::rosen(2);
  for (int maxiter : {1, 0, -3}) {
    const run_result r = run_cg(p, maxiter, 0.0);
    EXPECT_EQ(r.stats.iterations, 1) << maxiter;
    EXPECT_LT(r.f, 24.2) << maxiter;  // f(x0) = 24.2: one line search went down
  }
}

TEST(CgMinimizer, RestartsEveryNPlusOneIterationsWithAnEvaluationAtTheSamePoint) {
  // n = 1: iterations 2, 4, ... end with an evaluation at the returned x.
  cgprob::problem p = cgprob::ill_conditioned();
  p.n = 1;
  p.x0 = {5.0};
  p.xmin = {1.0};
  p.a = {3.0};
  p.c = {1.0};
  const run_result r = run_cg(p, 2, 0.0);
  ASSERT_EQ(r.stats.iterations, 2);
  ASSERT_GE(g_points.size(), 2u);
  EXPECT_EQ(g_points[g_points.size() - 1], g_points[g_points.size() - 2]);
  EXPECT_EQ(g_points.back(), r.x);
}

// With print 1 the R record is refreshed where its readers after the run
// see it: once at the start (the refresh that may make the work/free split)
// and once at the point the run returns, whether it ends on the tolerance,
// the iteration limit, a restart or a rise of f; never between iterations.
TEST(CgMinimizer, RFactorRefreshedAtTheStartAndAtTheReturnedPoint) {
  static std::vector<std::vector<double>> reports;
  tq_set_rfactor_reporter([](double*, double*, int* has_r, int* has_rfree) {
    reports.push_back(g_points.back());  // the point the caller's records hold
    *has_r = *has_rfree = 0;
  });
  for (const cgprob::problem& p :
       {cgprob::rosen(2), cgprob::rosen(10), cgprob::ill_conditioned(), cgprob::rank_deficient()})
    for (int maxiter : {1, 2, 3, 20000})
      for (int print : {0, 1, 2}) {
        reports.clear();
        const run_result r = run_cg(p, maxiter, 0.0, 0.05, 1.0, 5, print);
        const std::string what = p.name + " maxiter " + std::to_string(maxiter);
        if (print != 1) {
          EXPECT_TRUE(reports.empty()) << what << " print " << print;
          continue;
        }
        ASSERT_EQ(reports.size(), 2u) << what;
        EXPECT_EQ(reports.front(), p.x0) << what;
        EXPECT_EQ(reports.back(), r.x) << what;
      }
  tq_set_rfactor_reporter(nullptr);
}

TEST(CgMinimizer, ZeroInitialStepTakesAFirstTrialOfLengthOneThousandth) {
  cgprob::problem p = cgprob::ill_conditioned();
  run_cg(p, 1, 0.0, /*step0=*/0.0);
  ASSERT_GE(g_points.size(), 2u);
  EXPECT_EQ(g_points[0], p.x0);
  EXPECT_NEAR(distance(g_points[1], p.x0), 0.0010000000474974513, 1e-15);
}

TEST(CgMinimizer, ZeroGradientAtTheStartEndsAtTheStartWithoutAnUndefinedPoint) {
  cgprob::problem p = cgprob::ill_conditioned();
  p.x0 = p.c;  // the minimum itself: gradient exactly 0
  const run_result r = run_cg(p, 50, 0.0);
  EXPECT_EQ(r.stats.iterations, 1);
  EXPECT_EQ(r.x, p.c);
  for (const auto& pt : g_points)
    for (double v : pt) EXPECT_TRUE(std::isfinite(v));
}

// Scripted values and gradients, one row per evaluation, chosen so that the
// second line search starts with slope 0 and meets a flat point with slope 0:
// the cubic step is then 0/0.
double scripted(const cgprob::problem&, const double*, double* g) {
  static const double rows[][3] = {
      {1.0, -1.0, 0.0},  // start: first move along +x
      {2.0, 1.0, 0.0},   // first trial higher and rising: bracket closed
      {0.5, 0.5, -0.5},  // interpolated point; with this gradient the next
                         // direction is (0.5, 0.5) and the slope along it 0
      {0.5, 0.0, 0.0},   // flat trial with slope 0: both ends alike
      {0.5, 0.5, -0.5},  // the line search's start again
  };
  const std::size_t k = g_points.size() - 1;
  const double* row = rows[k < 5 ? k : 4];
  g[0] = row[1];
  g[1] = row[2];
  return row[0];
}

TEST(CgMinimizer, FlatCubicEndsTheLineSearchAtItsStartWithoutAnUndefinedPoint) {
  cgprob::problem p = cgprob::rosen(2);
  p.x0 = {0.0, 0.0};
  p.fg = scripted;
  // A line-search limit of -1 stops every interpolation after its first point.
  const run_result r = run_cg(p, 10, 0.0, 0.05, 1.0, -1);
  ASSERT_EQ(g_points.size(), 5u);
  for (const auto& pt : g_points)
    for (double v : pt) EXPECT_TRUE(std::isfinite(v));
  // The last evaluation is the start of the second line search, where the
  // minimiser stops (no change of f over the iteration).
  EXPECT_EQ(g_points[4], g_points[2]);
  EXPECT_EQ(r.x, g_points[2]);
  EXPECT_EQ(r.stats.iterations, 2);
  EXPECT_EQ(r.f, 0.5);
}

TEST(CgMinimizer, NonFiniteValueOrGradientFromTheCallbackStopsTheRun) {
  struct bad {
    const char* what;
    double (*fg)(const cgprob::problem&, const double*, double*);
    const char* message;
  };
  const bad cases[] = {
      {"value",
       [](const cgprob::problem& p, const double* x, double* g) {
         cgprob::rosenbrock(p, x, g);
         return g_points.size() > 2 ? NAN : 1.0;
       },
       "The function value of evaluation 3 is not a finite number: nan\n"},
      {"gradient",
       [](const cgprob::problem& p, const double* x, double* g) {
         const double f = cgprob::rosenbrock(p, x, g);
         g[1] = INFINITY;
         return f;
       },
       "Gradient element 2 of evaluation 1 is not a finite number: inf\n"},
  };
  for (const bad& c : cases) {
    cgprob::problem p = cgprob::rosen(2);
    p.fg = c.fg;
    const ChildRun r = run_in_child([&] { run_cg(p, 10, 0.0); });
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, std::string("\ntq_cg_minimize():\n") + c.message) << c.what;
  }
}

TEST(CgMinimizer, ConvergenceTestTable) {
  struct row {
    int maxiter, iter;
    double fold, fnew, tol;
    int done;
  };
  const row rows[] = {
      {5, 5, 10.0, 9.0, 0.0, 1},   // iteration limit
      {5, 2, 10.0, 9.0, 0.01, 0},  // relative change 0.1 above tol
      {5, 2, 10.0, 9.0, 0.1, 1},   // exactly tol
      {5, 2, 10.0, 10.5, 0.0, 1},  // the value rose
      {5, 2, 0.0, 0.0, 0.0, 1},    // no change at zero: 0 / 1e-12
      {0, 3, 1.0, 0.5, 1e-3, 0},   // a limit of 0 is never met
  };
  for (const row& c : rows) {
    int done = -1, n = 2, maxiter = c.maxiter, iter = c.iter, print = 0;
    double fold = c.fold, fnew = c.fnew, tol = c.tol, spare = 0.0;
    double x[2] = {1.5, -2.5}, xsave[2] = {0.0, 0.0};
    tq_cg_converged(&done, &n, &maxiter, &iter, &print, &fold, &fnew, x, xsave, &spare, &tol);
    EXPECT_EQ(done, c.done) << c.maxiter << " " << c.iter << " " << c.fold << " " << c.fnew;
    EXPECT_EQ(xsave[0], 1.5);
    EXPECT_EQ(xsave[1], -2.5);
  }
}

}  // namespace
