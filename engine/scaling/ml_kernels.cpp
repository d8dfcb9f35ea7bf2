// Per-reflection likelihood kernels: the negative log of the Rice (acentric)
// or folded-normal (centric) likelihood of Fo, up to a constant, with the
// exact derivatives in (A, B, var) each member returns and the figure of
// merit. One phase-integral call per evaluation; nothing is allocated.
#include <cmath>

#include "scaling/scaling.hpp"

namespace {

struct kernel_in {
  int centric;
  double var, fo, a, b;
};

// F = ln(var)/w + S/var - (ln I + t) - ln Fo (acentric).
inline double kernel_value(const kernel_in& k, double I, double t) {
  const double w = k.centric ? 2.0 : 1.0;
  const double S = k.fo * k.fo + k.a * k.a + k.b * k.b;
  double f = std::log(k.var) / w + S / k.var - (std::log(I) + t);
  if (!k.centric) f -= std::log(k.fo);
  return f;
}

inline double kernel_fom(double C1, double S1) {
  return std::sqrt(C1 * C1 + S1 * S1);
}

// dF/dvar = 1/(w var) - (S - 2 Fo P)/var^2.
inline double kernel_dvar(const kernel_in& k, double C1, double S1) {
  const double w = k.centric ? 2.0 : 1.0;
  const double S = k.fo * k.fo + k.a * k.a + k.b * k.b;
  const double P = k.a * C1 + k.b * S1;
  return 1.0 / (w * k.var) - (S - 2.0 * k.fo * P) / (k.var * k.var);
}

// The phase distribution's second moments, the curvature terms of every
// second derivative.
struct second_moments {
  double vcc, vss, vcs, P, V;
};

inline second_moments moments(const kernel_in& k, double C1, double S1, double C2, double S2) {
  second_moments m;
  m.vcc = (1.0 + C2) / 2.0 - C1 * C1;
  m.vss = (1.0 - C2) / 2.0 - S1 * S1;
  m.vcs = S2 / 2.0 - C1 * S1;
  m.P = k.a * C1 + k.b * S1;
  m.V = k.a * k.a * (1.0 + C2) / 2.0 + k.a * k.b * S2 + k.b * k.b * (1.0 - C2) / 2.0 - m.P * m.P;
  return m;
}

inline double kernel_dvar2(const kernel_in& k, const second_moments& m) {
  const double w = k.centric ? 2.0 : 1.0;
  const double S = k.fo * k.fo + k.a * k.a + k.b * k.b;
  const double v = k.var, v2 = v * v, v3 = v2 * v, v4 = v3 * v;
  return -1.0 / (w * v2) + 2.0 * S / v3 - 4.0 * k.fo * m.P / v3 - 4.0 * k.fo * k.fo * m.V / v4;
}

}  // namespace

void tq_calc_ml_refl_f(int centric, int use_hl, double var, double fo, double a, double b,
                       double hla, double hlb, double hlc, double hld, double* f) {
  double I, t;
  tq_calc_prob_int(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &I, &t);
  *f = kernel_value({centric, var, fo, a, b}, I, t);
}

void tq_calc_ml_refl_fg(int centric, int use_hl, double var, double fo, double a, double b,
                        double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                        double* dfb, double* fom) {
  double C1, S1, I, t;
  tq_calc_prob_int_m1(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &I, &t);
  *f = kernel_value({centric, var, fo, a, b}, I, t);
  *fom = kernel_fom(C1, S1);
  *dfa = (2.0 / var) * (a - fo * C1);
  *dfb = (2.0 / var) * (b - fo * S1);
}

void tq_calc_ml_refl_fgh(int centric, int use_hl, double var, double fo, double a, double b,
                         double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                         double* dfb, double* dfaa, double* dfbb, double* dfab, double* fom) {
  double C1, S1, C2, S2, I, t;
  tq_calc_prob_int_m2(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &C2, &S2, &I,
                      &t);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, I, t);
  *fom = kernel_fom(C1, S1);
  *dfa = (2.0 / var) * (a - fo * C1);
  *dfb = (2.0 / var) * (b - fo * S1);
  const second_moments m = moments(k, C1, S1, C2, S2);
  const double X = 2.0 * fo / var, X2 = X * X;
  *dfaa = 2.0 / var - X2 * m.vcc;
  *dfbb = 2.0 / var - X2 * m.vss;
  *dfab = -X2 * m.vcs;
}

void tq_calc_ml_refl_fg_sig(int centric, int use_hl, double var, double fo, double a, double b,
                            double hla, double hlb, double hlc, double hld, double* f, double* dfv,
                            double* fom) {
  double C1, S1, I, t;
  tq_calc_prob_int_m1(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &I, &t);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, I, t);
  *fom = kernel_fom(C1, S1);
  *dfv = kernel_dvar(k, C1, S1);
}

void tq_calc_ml_refl_fgh_sig(int centric, int use_hl, double var, double fo, double a, double b,
                             double hla, double hlb, double hlc, double hld, double* f, double* dfv,
                             double* dfvv, double* fom) {
  double C1, S1, C2, S2, I, t;
  tq_calc_prob_int_m2(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &C2, &S2, &I,
                      &t);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, I, t);
  *fom = kernel_fom(C1, S1);
  *dfv = kernel_dvar(k, C1, S1);
  *dfvv = kernel_dvar2(k, moments(k, C1, S1, C2, S2));
}

void tq_calc_ml_refl_fg_all(int centric, int use_hl, double var, double fo, double a, double b,
                            double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                            double* dfb, double* dfv, double* fom) {
  double C1, S1, I, t;
  tq_calc_prob_int_m1(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &I, &t);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, I, t);
  *fom = kernel_fom(C1, S1);
  *dfa = (2.0 / var) * (a - fo * C1);
  *dfb = (2.0 / var) * (b - fo * S1);
  *dfv = kernel_dvar(k, C1, S1);
}

void tq_calc_ml_refl_fgh_all(int centric, int use_hl, double var, double fo, double a, double b,
                             double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                             double* dfb, double* dfv, double* dfaa, double* dfbb, double* dfvv,
                             double* dfab, double* dfav, double* dfbv, double* fom) {
  double C1, S1, C2, S2, I, t;
  tq_calc_prob_int_m2(centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &C1, &S1, &C2, &S2, &I,
                      &t);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, I, t);
  *fom = kernel_fom(C1, S1);
  *dfa = (2.0 / var) * (a - fo * C1);
  *dfb = (2.0 / var) * (b - fo * S1);
  *dfv = kernel_dvar(k, C1, S1);
  const second_moments m = moments(k, C1, S1, C2, S2);
  const double X = 2.0 * fo / var, X2 = X * X;
  const double v2 = var * var, v3 = v2 * var;
  *dfaa = 2.0 / var - X2 * m.vcc;
  *dfbb = 2.0 / var - X2 * m.vss;
  *dfab = -X2 * m.vcs;
  *dfvv = kernel_dvar2(k, m);
  *dfav = -2.0 * a / v2 + 2.0 * fo * C1 / v2 + (4.0 * fo * fo / v3) * (a * m.vcc + b * m.vcs);
  *dfbv = -2.0 * b / v2 + 2.0 * fo * S1 / v2 + (4.0 * fo * fo / v3) * (a * m.vcs + b * m.vss);
}
