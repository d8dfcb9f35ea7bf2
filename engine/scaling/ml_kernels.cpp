// Per-reflection likelihood kernels: the negative log of the Rice (acentric)
// or folded-normal (centric) likelihood of Fo, up to a constant, with the
// exact derivatives in (A, B, var) each member returns and the figure of
// merit. One phase-integral call per evaluation; nothing is allocated. The
// derivatives take the gradient and Hessian of ln(I e^t) in the integral's
// arguments (tq_calc_prob_int_derivs), so they are those of the value as it
// is computed; the figure of merit is the length of the mean phase vector.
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

inline double kernel_fom(const tq_prob_derivs& d) {
  return std::sqrt(d.C1 * d.C1 + d.S1 * d.S1);
}

// dF/dvar = 1/(w var) - (S - 2 Fo P)/var^2, P = A ga + B gb.
inline double kernel_dvar(const kernel_in& k, const tq_prob_derivs& d) {
  const double w = k.centric ? 2.0 : 1.0;
  const double S = k.fo * k.fo + k.a * k.a + k.b * k.b;
  const double P = k.a * d.ga + k.b * d.gb;
  return 1.0 / (w * k.var) - (S - 2.0 * k.fo * P) / (k.var * k.var);
}

// d2F/dvar2 = -1/(w var^2) + 2 S/var^3 - 4 Fo P/var^3 - 4 Fo^2 V/var^4, V the
// Hessian of ln I taken along (A, B).
inline double kernel_dvar2(const kernel_in& k, const tq_prob_derivs& d) {
  const double w = k.centric ? 2.0 : 1.0;
  const double S = k.fo * k.fo + k.a * k.a + k.b * k.b;
  const double P = k.a * d.ga + k.b * d.gb;
  const double V = k.a * k.a * d.haa + 2.0 * k.a * k.b * d.hab + k.b * k.b * d.hbb;
  const double v = k.var, v2 = v * v, v3 = v2 * v, v4 = v3 * v;
  return -1.0 / (w * v2) + 2.0 * S / v3 - 4.0 * k.fo * P / v3 - 4.0 * k.fo * k.fo * V / v4;
}

inline void kernel_dab(const kernel_in& k, const tq_prob_derivs& d, double* dfa, double* dfb) {
  *dfa = (2.0 / k.var) * (k.a - k.fo * d.ga);
  *dfb = (2.0 / k.var) * (k.b - k.fo * d.gb);
}

inline void kernel_dab2(const kernel_in& k, const tq_prob_derivs& d, double* dfaa, double* dfbb,
                        double* dfab) {
  const double X = 2.0 * k.fo / k.var, X2 = X * X;
  *dfaa = 2.0 / k.var - X2 * d.haa;
  *dfbb = 2.0 / k.var - X2 * d.hbb;
  *dfab = -X2 * d.hab;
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
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(1, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  kernel_dab(k, d, dfa, dfb);
}

void tq_calc_ml_refl_fgh(int centric, int use_hl, double var, double fo, double a, double b,
                         double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                         double* dfb, double* dfaa, double* dfbb, double* dfab, double* fom) {
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(2, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  kernel_dab(k, d, dfa, dfb);
  kernel_dab2(k, d, dfaa, dfbb, dfab);
}

void tq_calc_ml_refl_fg_sig(int centric, int use_hl, double var, double fo, double a, double b,
                            double hla, double hlb, double hlc, double hld, double* f, double* dfv,
                            double* fom) {
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(1, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  *dfv = kernel_dvar(k, d);
}

void tq_calc_ml_refl_fgh_sig(int centric, int use_hl, double var, double fo, double a, double b,
                             double hla, double hlb, double hlc, double hld, double* f, double* dfv,
                             double* dfvv, double* fom) {
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(2, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  *dfv = kernel_dvar(k, d);
  *dfvv = kernel_dvar2(k, d);
}

void tq_calc_ml_refl_fg_all(int centric, int use_hl, double var, double fo, double a, double b,
                            double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                            double* dfb, double* dfv, double* fom) {
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(1, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  kernel_dab(k, d, dfa, dfb);
  *dfv = kernel_dvar(k, d);
}

void tq_calc_ml_refl_fgh_all(int centric, int use_hl, double var, double fo, double a, double b,
                             double hla, double hlb, double hlc, double hld, double* f, double* dfa,
                             double* dfb, double* dfv, double* dfaa, double* dfbb, double* dfvv,
                             double* dfab, double* dfav, double* dfbv, double* fom) {
  tq_prob_derivs d;
  tq_calc_prob_int_derivs(2, centric, use_hl, var, fo, a, b, hla, hlb, hlc, hld, &d);
  const kernel_in k{centric, var, fo, a, b};
  *f = kernel_value(k, d.I, d.t);
  *fom = kernel_fom(d);
  kernel_dab(k, d, dfa, dfb);
  *dfv = kernel_dvar(k, d);
  kernel_dab2(k, d, dfaa, dfbb, dfab);
  *dfvv = kernel_dvar2(k, d);
  const double v2 = var * var, v3 = v2 * var;
  *dfav = -2.0 * a / v2 + 2.0 * fo * d.ga / v2 + (4.0 * fo * fo / v3) * (a * d.haa + b * d.hab);
  *dfbv = -2.0 * b / v2 + 2.0 * fo * d.gb / v2 + (4.0 * fo * fo / v3) * (a * d.hab + b * d.hbb);
}
