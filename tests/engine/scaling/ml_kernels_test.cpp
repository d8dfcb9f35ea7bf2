// Likelihood kernels and phase-probability integrals against scipy
// (tools/gen_ml_fixtures.py writes the references under tests/data/ml/), and
// every derivative against central differences of the value it belongs to.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_util.hpp"
#include "scaling/scaling.hpp"

namespace {

using MlKernels = EngineTest;

std::vector<std::vector<double>> read_table(const std::string& name) {
  std::ifstream f(std::string(TEST_DATA_DIR) + "/ml/" + name);
  EXPECT_TRUE(f.good()) << name;
  std::vector<std::vector<double>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::vector<double> row;
    double v;
    while (in >> v) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

double rel(double got, double want) {
  return std::fabs(got - want) / std::max(std::fabs(want), 1e-300);
}

// The ratio of the two large-argument polynomials carries both of their
// published errors (1.9e-7 and 2.2e-7 on values near 0.399): up to 1.03e-6
// relative as x grows; 5e-7 holds up to x = 20.
double ratio_tolerance(double x) {
  return std::fabs(x) <= 20.0 ? 5e-7 : 1.05e-6;
}

TEST_F(MlKernels, BesselAgainstScipyBothSidesOf375) {
  const auto rows = read_table("bessel_ref.txt");
  ASSERT_GT(rows.size(), 30u);
  for (const auto& r : rows) {
    const double x = r[0];
    double I, t;
    tq_bessel_i0_scaled(x, &I, &t);
    // i0e(x) = I0(x) e^-|x| = I e^(t - |x|)
    EXPECT_LE(rel(I * std::exp(t - std::fabs(x)), r[1]), 5e-7) << "i0 at x = " << x;
    const double ratio = tq_bessel_i1_ratio(x);
    if (x == 0.0)
      EXPECT_EQ(ratio, 0.0);
    else
      EXPECT_LE(rel(ratio, r[2]), ratio_tolerance(x)) << "i1/i0 at x = " << x;
  }
  // 3.75 exactly: I0 takes the large-argument form, the ratio the small one.
  double I, t;
  tq_bessel_i0_scaled(3.75, &I, &t);
  EXPECT_EQ(t, 3.75);
  tq_bessel_i0_scaled(3.7499999, &I, &t);
  EXPECT_EQ(t, 0.0);
}

TEST_F(MlKernels, TableRouteAgainstQuadIncludingShifts) {
  const auto rows = read_table("prob_int_ref.txt");
  ASSERT_GE(rows.size(), 10u);
  int shift40 = 0, shift80 = 0;
  for (const auto& r : rows) {
    double C1, S1, C2, S2, I, t;
    tq_calc_prob_table_m2(0, r[0], r[1], r[2], r[3], &C1, &S1, &C2, &S2, &I, &t);
    EXPECT_EQ(std::fmod(t, 40.0), 0.0);
    shift40 += t == 40.0;
    shift80 += t == 80.0;
    const double lnI = std::log(I) + t;
    // 1e-3 relative on the integral itself.
    EXPECT_LE(std::fabs(std::expm1(lnI - r[4])), 1e-3) << r[0] << " " << r[1];
    EXPECT_NEAR(C1, r[5], 1e-3);
    EXPECT_NEAR(S1, r[6], 1e-3);
    EXPECT_NEAR(C2, r[7], 1e-3);
    EXPECT_NEAR(S2, r[8], 1e-3);
    // The lower levels give the same integral and first moments.
    double I0, t0, c1, s1, I1, t1;
    tq_calc_prob_table(0, r[0], r[1], r[2], r[3], &I0, &t0);
    tq_calc_prob_table_m1(0, r[0], r[1], r[2], r[3], &c1, &s1, &I1, &t1);
    EXPECT_EQ(I0, I);
    EXPECT_EQ(t0, t);
    EXPECT_EQ(I1, I);
    EXPECT_EQ(c1, C1);
    EXPECT_EQ(s1, S1);
  }
  EXPECT_GT(shift40, 0);
  EXPECT_GT(shift80, 0);
  // e^(2 cos 2phi) over the circle is I0(2).
  double I, t;
  tq_calc_prob_table(0, 0, 0, 2, 0, &I, &t);
  EXPECT_EQ(t, 0.0);
  EXPECT_NEAR(I, 2.2795853023360673, 2.3e-3);
}

TEST_F(MlKernels, ClosedFormsAndTheirAgreementWithTheTable) {
  // Centric closed form: cosh and tanh, exactly.
  const double zs[] = {1e-3, 0.7, 5.0, 29.9, 30.0};
  for (double z : zs) {
    const double a = 0.6 * z, b = -0.8 * z;
    double C1, S1, C2, S2, I, t;
    tq_calc_prob_closed_m2(1, a, b, &C1, &S1, &C2, &S2, &I, &t);
    EXPECT_LE(rel(I, std::cosh(z)), 1e-9);
    EXPECT_EQ(t, 0.0);
    EXPECT_LE(rel(C1, 0.6 * std::tanh(z)), 1e-9);
    EXPECT_LE(rel(S1, -0.8 * std::tanh(z)), 1e-9);
    EXPECT_LE(rel(C2, 0.36 - 0.64), 1e-9);
    EXPECT_LE(rel(S2, 2 * 0.6 * -0.8), 1e-9);
  }
  // Above 30: cosh z as e^z / 2 with the exponent in the shift.
  double I, t, C1, S1;
  tq_calc_prob_closed_m1(1, 30.5, 0.0, &C1, &S1, &I, &t);
  EXPECT_EQ(I, 0.5);
  EXPECT_EQ(t, 30.5);
  EXPECT_EQ(C1, 1.0);
  // Acentric closed form: I0, and the moments of the von Mises distribution.
  for (double z : {0.3, 3.75, 12.0, 150.0}) {
    double c1, s1, c2, s2, ii, tt;
    tq_calc_prob_closed_m2(0, z * 0.28, z * 0.96, &c1, &s1, &c2, &s2, &ii, &tt);
    double tc1, ts1, tc2, ts2, ti, tt2;
    tq_calc_prob_table_m2(0, z * 0.28, z * 0.96, 0.0, 0.0, &tc1, &ts1, &tc2, &ts2, &ti, &tt2);
    EXPECT_LE(std::fabs(std::expm1(std::log(ti) + tt2 - std::log(ii) - tt)), 1e-3) << z;
    EXPECT_NEAR(c1, tc1, 1e-3);
    EXPECT_NEAR(s1, ts1, 1e-3);
    EXPECT_NEAR(c2, tc2, 1e-3);
    EXPECT_NEAR(s2, ts2, 1e-3);
  }
  // Zero argument: integral 1, no moments.
  double c1, s1, c2, s2;
  tq_calc_prob_closed_m2(0, 0.0, 0.0, &c1, &s1, &c2, &s2, &I, &t);
  EXPECT_EQ(I, 1.0);
  EXPECT_EQ(c1 + s1 + c2 + s2, 0.0);
  tq_calc_prob_closed_m2(1, 0.0, 0.0, &c1, &s1, &c2, &s2, &I, &t);
  EXPECT_EQ(c2 + s2, 0.0);
}

TEST_F(MlKernels, DispatchTakesTheClosedFormWithoutHlCandD) {
  // HL with |(C, D)| below 1e-5: closed form on (X A + HLA, X B + HLB), tables untouched.
  double I, t, Ic, tc;
  tq_calc_prob_int(0, 1, 20.0, 10.0, 3.0, -2.0, 0.5, 0.25, 5e-6, 0.0, &I, &t);
  tq_calc_prob_closed(0, 3.5, -1.75, &Ic, &tc);
  EXPECT_EQ(I, Ic);
  EXPECT_EQ(t, tc);
  EXPECT_EQ(tq_get_tqprobint()->exp_tab, nullptr);
  // A centric reflection on the HL route ignores C and D.
  tq_calc_prob_int(1, 1, 20.0, 10.0, 3.0, -2.0, 0.5, 0.25, 2.0, 1.0, &I, &t);
  tq_calc_prob_closed(1, 3.5, -1.75, &Ic, &tc);
  EXPECT_EQ(I, Ic);
  // With C and D the tables are made on first use.
  tq_calc_prob_int(0, 1, 20.0, 10.0, 3.0, -2.0, 0.5, 0.25, 2.0, 1.0, &I, &t);
  EXPECT_NE(tq_get_tqprobint()->exp_tab, nullptr);
  EXPECT_EQ(tq_get_tqprobint()->nangle, 360);
}

void table_at(double a) {
  double I, t;
  tq_calc_prob_table(0, a, 0.0, 1.0, 0.0, &I, &t);
}

TEST_F(MlKernels, NonFiniteExponentIsAClearError) {
  EXPECT_FATAL(table_at(std::nan("")),
               "tq_calc_prob_table\\(\\):\nThe phase-probability exponent is not a finite number");
  EXPECT_FATAL(table_at(HUGE_VAL), "not a finite number");
}

double kernel_f(int centric, int hl, double var, double fo, double a, double b) {
  double f;
  tq_calc_ml_refl_f(centric, hl, var, fo, a, b, 0.4, -0.3, 0.8, 0.5, &f);
  return f;
}

TEST_F(MlKernels, ValuesAgainstScipyRiceAndFoldedNormal) {
  const auto rows = read_table("kernel_ref.txt");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& r : rows) {
    const int c = static_cast<int>(r[0]);
    const double d =
        kernel_f(c, 0, r[1], r[2], r[4], r[5]) - kernel_f(c, 0, r[1], r[3], r[4], r[5]);
    // Measured against the size of the two values differenced.
    const double size = std::max({std::fabs(r[6]), std::fabs(r[7]), std::fabs(r[8])});
    EXPECT_LE(std::fabs(d - r[6]) / size, 1e-8)
        << "centric " << c << " var " << r[1] << " fo " << r[2] << " rel " << rel(d, r[6]);
  }
  // Large arguments stay finite.
  EXPECT_TRUE(std::isfinite(kernel_f(0, 0, 1.0, 1000.0, 1000.0, 0.0)));
  EXPECT_TRUE(std::isfinite(kernel_f(1, 0, 1.0, 1000.0, 1000.0, 0.0)));
}

struct deriv_case {
  int centric, hl;       // hl 0: off; 2: HL A and B only (closed form); 1: with C and D (tables)
  double z, var, angle;  // X|F| = 2 fo |F| / var, the variance term, the phase of (A, B)
};

// The sweep: centric and acentric, HL off and on, X|F| from 1e-3 through
// both sides of 3.75 and 30 to 2000, small and large var, three phases (so
// that B = 0 is never the only direction seen). The table route (HL C and D)
// adds a few rows of its own.
std::vector<deriv_case> derivative_sweep() {
  std::vector<deriv_case> cases;
  for (int centric : {0, 1})
    for (int hl : {0, 2})
      for (double z : {1e-3, 0.5, 3.0, 3.76, 10.0, 29.0, 31.0, 100.0, 2000.0})
        for (double var : {0.5, 50.0, 5000.0})
          for (double angle : {0.3, 1.2, 2.5}) cases.push_back({centric, hl, z, var, angle});
  for (double z : {0.5, 10.0, 100.0})
    for (double angle : {0.3, 2.5}) cases.push_back({0, 1, z, 80.0, angle});
  return cases;
}

TEST_F(MlKernels, DerivativesAgainstCentralDifferences) {
  for (const deriv_case& k : derivative_sweep()) {
    // |F| = 1.1 Fo: the model near the data, where the terms of every
    // derivative nearly cancel.
    const double fo = std::sqrt(k.z * k.var / 2.2), F = 1.1 * fo;
    const double a0 = F * std::cos(k.angle), b0 = F * std::sin(k.angle);
    SCOPED_TRACE(testing::Message() << "centric " << k.centric << " hl " << k.hl << " X|F| " << k.z
                                    << " var " << k.var << " phase " << k.angle);
    const int use_hl = k.hl ? 1 : 0;
    const double hla = k.hl ? 0.4 : 0.0, hlb = k.hl ? -0.3 : 0.0, hlc = k.hl == 1 ? 0.8 : 0.0,
                 hld = k.hl == 1 ? 0.5 : 0.0;
    auto all = [&](double var, double a, double b, double* out) {
      tq_calc_ml_refl_fgh_all(k.centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &out[0],
                              &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7],
                              &out[8], &out[9], &out[10]);
    };
    // out: f fa fb fv faa fbb fvv fab fav fbv fom
    double o[11];
    all(k.var, a0, b0, o);
    // The table route is piecewise constant at the exponential table's
    // resolution (4e-4 in each exponent), so it is differenced with long
    // steps and checked to the table's accuracy.
    const bool table = k.hl == 1;
    const double step = table ? 2e-2 : 1e-5;
    const double tol = table ? 2e-2 : 1e-6;
    const double ha = step * std::max(F, 1e-3 * std::sqrt(k.var)), hv = step * k.var;
    auto check = [&](double got, double num, double scale, const char* what) {
      EXPECT_LE(std::fabs(got - num) / std::max(std::fabs(num), scale), tol)
          << what << " got " << got << " num " << num;
    };
    // Errors are measured against the derivative, or where its terms cancel
    // against the size of the largest of them: (2/var)(|F| + Fo) for dF/dA,
    // 2/var (the curvature without the phase term) for the A, B curvatures.
    const double v = k.var, X = 2 * fo / v, S = fo * fo + F * F;
    const double sab = (2.0 / v) * (F + fo), sab2 = 2.0 / v;
    const double sv = S / (v * v), sv2 = S / (v * v * v) + X * X * F * F / (v * v);
    const double sav = (F + fo) / (v * v) + X * X * F / v;
    double p[11], m[11];
    all(k.var, a0 + ha, b0, p);
    all(k.var, a0 - ha, b0, m);
    check(o[1], (p[0] - m[0]) / (2 * ha), sab, "dF/dA");
    check(o[4], (p[1] - m[1]) / (2 * ha), sab2, "d2F/dA2");
    check(o[7], (p[2] - m[2]) / (2 * ha), sab2, "d2F/dAdB");
    check(o[8], (p[3] - m[3]) / (2 * ha), sav, "d2F/dAdvar");
    all(k.var, a0, b0 + ha, p);
    all(k.var, a0, b0 - ha, m);
    check(o[2], (p[0] - m[0]) / (2 * ha), sab, "dF/dB");
    check(o[5], (p[2] - m[2]) / (2 * ha), sab2, "d2F/dB2");
    check(o[7], (p[1] - m[1]) / (2 * ha), sab2, "d2F/dBdA");
    check(o[9], (p[3] - m[3]) / (2 * ha), sav, "d2F/dBdvar");
    all(k.var + hv, a0, b0, p);
    all(k.var - hv, a0, b0, m);
    check(o[3], (p[0] - m[0]) / (2 * hv), sv, "dF/dvar");
    check(o[6], (p[3] - m[3]) / (2 * hv), sv2, "d2F/dvar2");
    check(o[8], (p[1] - m[1]) / (2 * hv), sav, "d2F/dvardA");

    // Every member agrees with the full one on what it returns.
    double f, fa, fb, fom, fv, fvv;
    tq_calc_ml_refl_f(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &f);
    EXPECT_EQ(f, o[0]);
    tq_calc_ml_refl_fg(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &f, &fa, &fb,
                       &fom);
    double g[7];
    tq_calc_ml_refl_fgh(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &g[0], &g[1],
                        &g[2], &g[3], &g[4], &g[5], &g[6]);
    EXPECT_EQ(f, g[0]);
    EXPECT_EQ(fa, g[1]);
    EXPECT_EQ(fb, g[2]);
    EXPECT_EQ(fom, g[6]);
    EXPECT_EQ(fa, o[1]);
    EXPECT_EQ(g[3], o[4]);
    EXPECT_EQ(g[4], o[5]);
    EXPECT_EQ(g[5], o[7]);
    EXPECT_EQ(fom, o[10]);
    tq_calc_ml_refl_fg_sig(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &f, &fv, &fom);
    EXPECT_EQ(fv, o[3]);
    tq_calc_ml_refl_fgh_sig(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &f, &fv, &fvv,
                            &fom);
    EXPECT_EQ(fvv, o[6]);
    double q[5];
    tq_calc_ml_refl_fg_all(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &q[0], &q[1],
                           &q[2], &q[3], &q[4]);
    EXPECT_EQ(q[3], o[3]);
    EXPECT_EQ(q[4], o[10]);
    // The figure of merit stays the length of the phase integral's mean
    // phase vector (the Bessel ratio on the closed form).
    double C1, S1, I, t;
    tq_calc_prob_int_m1(k.centric, use_hl, k.var, fo, a0, b0, hla, hlb, hlc, hld, &C1, &S1, &I, &t);
    EXPECT_EQ(o[10], std::sqrt(C1 * C1 + S1 * S1));
  }
}

// A = B = 0: the curvature of ln I0 (acentric) or ln cosh (centric) at the
// origin is the same in every direction, X^2/2 (to the I0 polynomial's
// accuracy) and X^2.
TEST_F(MlKernels, CurvatureAtTheOriginIsIsotropic) {
  for (int centric : {0, 1}) {
    double o[11];
    const double var = 4.0, fo = 3.0, X = 2 * fo / var;
    tq_calc_ml_refl_fgh_all(centric, 0, var, fo, 0.0, 0.0, 0, 0, 0, 0, &o[0], &o[1], &o[2], &o[3],
                            &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10]);
    const double curv = centric ? 1.0 : 0.5;
    EXPECT_NEAR(o[4], 2.0 / var - X * X * curv, 1e-6 * X * X) << centric;
    EXPECT_NEAR(o[5], 2.0 / var - X * X * curv, 1e-6 * X * X) << centric;
    EXPECT_EQ(o[7], 0.0);
    EXPECT_EQ(o[1], 0.0);
    EXPECT_EQ(o[10], 0.0);
  }
}

TEST_F(MlKernels, FigureOfMeritIsTheBesselRatio) {
  // Acentric without HL: m = I1(X|F|)/I0(X|F|); against scipy's ratio.
  for (const auto& r : read_table("bessel_ref.txt")) {
    const double x = r[0];
    if (x <= 0.0) continue;
    // X|F| = 2 fo |F| / var = x with var 2, fo 1, |F| = x.
    double f, fa, fb, fom;
    tq_calc_ml_refl_fg(0, 0, 2.0, 1.0, 0.6 * x, 0.8 * x, 0, 0, 0, 0, &f, &fa, &fb, &fom);
    EXPECT_LE(rel(fom, r[2]), ratio_tolerance(x)) << x;
  }
  // Edge values of the kernels.
  double f, fa, fb, fom;
  tq_calc_ml_refl_fg(0, 0, 5.0, 2.0, 0.0, 0.0, 0, 0, 0, 0, &f, &fa, &fb, &fom);
  EXPECT_DOUBLE_EQ(f, std::log(5.0) + 4.0 / 5.0 - std::log(2.0));
  EXPECT_EQ(fom, 0.0);
  EXPECT_EQ(fa, 0.0);
  // Centric, X|F| > 30: F = ln(var)/2 + S/var - ln 0.5 - X|F|, figure of merit 1.
  tq_calc_ml_refl_fg(1, 0, 2.0, 10.0, 8.0, 0.0, 0, 0, 0, 0, &f, &fa, &fb, &fom);
  EXPECT_DOUBLE_EQ(f, std::log(2.0) / 2 + 164.0 / 2.0 - std::log(0.5) - 80.0);
  EXPECT_EQ(fom, 1.0);
}

}  // namespace
