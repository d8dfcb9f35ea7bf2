// Phase-probability integrals of the likelihood kernels: closed forms (cosh
// for a centric reflection, I0 for an acentric one) and a table sum over the
// circle when the HL C and D terms are present. Both return the integral as a
// mantissa and a log shift so that large arguments never overflow.
#include <cmath>

#include "core/core.hpp"
#include "scaling/scaling.hpp"

namespace {

// 2 pi as the single-precision value the angle step is built from.
constexpr double kTwoPiTable = 6.2831854820251465;

// Polynomial approximations of the modified Bessel functions (Abramowitz and
// Stegun 9.8.1-9.8.4). y2 = (x/3.75)^2 for the small-argument forms, r =
// 3.75/|x| for the large-argument forms.
inline double as_i0_small(double y2) {  // 9.8.1: I0(x)
  return 1.0 +
         y2 * (3.5156229 +
               y2 * (3.0899424 +
                     y2 * (1.2067492 + y2 * (0.2659732 + y2 * (0.0360768 + y2 * 0.0045813)))));
}
inline double as_i0_large(double r) {  // 9.8.2: x^(1/2) e^(-x) I0(x)
  return 0.39894228 +
         r * (0.01328592 +
              r * (0.00225319 +
                   r * (-0.00157565 +
                        r * (0.00916281 +
                             r * (-0.02057706 +
                                  r * (0.02635537 + r * (-0.01647633 + r * 0.00392377)))))));
}
inline double as_i1_small(double y2) {  // 9.8.3: I1(x)/x
  return 0.5 +
         y2 * (0.87890594 +
               y2 * (0.51498869 +
                     y2 * (0.15084934 + y2 * (0.02658733 + y2 * (0.00301532 + y2 * 0.00032411)))));
}
inline double as_i1_large(double r) {  // 9.8.4: x^(1/2) e^(-x) I1(x)
  return 0.39894228 +
         r * (-0.03988024 +
              r * (-0.00362018 +
                   r * (0.00163801 +
                        r * (-0.01031555 +
                             r * (0.02282967 +
                                  r * (-0.02895312 + r * (0.01787654 + r * -0.00420059)))))));
}

// A polynomial c[0] + c[1] q + ... and its first two derivatives in q.
template <int N>
void poly_d2(const double (&c)[N], double q, double* p, double* dp, double* d2p) {
  double v = c[N - 1], d = 0.0, d2 = 0.0;
  for (int j = N - 2; j >= 0; --j) {
    d2 = d2 * q + 2.0 * d;
    d = d * q + v;
    v = v * q + c[j];
  }
  *p = v;
  *dp = d;
  *d2p = d2;
}

constexpr double kI0Small[7] = {1.0,       3.5156229, 3.0899424, 1.2067492,
                                0.2659732, 0.0360768, 0.0045813};
constexpr double kI0Large[9] = {0.39894228,  0.01328592, 0.00225319,  -0.00157565, 0.00916281,
                                -0.02057706, 0.02635537, -0.01647633, 0.00392377};

constexpr double kI1Small[7] = {0.5,        0.87890594, 0.51498869, 0.15084934,
                                0.02658733, 0.00301532, 0.00032411};
constexpr double kI1Large[9] = {0.39894228, -0.03988024, -0.00362018, 0.00163801, -0.01031555,
                                0.02282967, -0.02895312, 0.01787654,  -0.00420059};

// The closed form's integral (I, t), Bessel ratio m (or tanh) and the
// derivatives of ln(I e^t) in z = |(a, b)|: rho the first, rho_z = rho/z
// (finite at z = 0) and drho the second. I and m are those of
// tq_bessel_i0_scaled and tq_bessel_i1_ratio (or cosh and tanh) to the bit;
// the derivatives are those of the I0 polynomial as evaluated: 9.8.1 in
// y^2 = (z/3.75)^2 below 3.75, ln I = z - ln(z)/2 + ln(9.8.2 in 1/y) from
// 3.75 on, and of ln cosh z (z - ln 2 above 30).
struct closed_curv {
  double I, t, m;
  double rho, rho_z, drho;
};

closed_curv acentric_curv(double z) {
  constexpr double c = 3.75 * 3.75;
  closed_curv k;
  const double y = z / 3.75;
  double p, dp, d2p;
  if (y < 1.0) {
    const double y2 = y * y;
    poly_d2(kI0Small, y2, &p, &dp, &d2p);
    k.I = p;
    k.t = 0.0;
    double p1, d1, dd1;
    poly_d2(kI1Small, y2, &p1, &d1, &dd1);
    k.m = z * p1 / p;
    k.rho_z = 2.0 * dp / (c * p);
    k.rho = z * k.rho_z;
    const double s = 2.0 * z / c;
    k.drho = (d2p * s * s + 2.0 * dp / c) / p - k.rho * k.rho;
  } else {
    const double r = 1.0 / y;
    poly_d2(kI0Large, r, &p, &dp, &d2p);
    k.I = p / std::sqrt(z);
    k.t = z;
    double p1, d1, dd1;
    if (y > 1.0) {
      poly_d2(kI1Large, r, &p1, &d1, &dd1);
      k.m = p1 / p;
    } else {
      k.m = tq_bessel_i1_ratio(z);  // y = 1: the ratio takes its small form
    }
    const double l1 = dp / p;
    k.rho = 1.0 - 0.5 / z - (r / z) * l1;
    k.rho_z = k.rho / z;
    k.drho = (0.5 + 2.0 * r * l1 + r * r * (d2p / p - l1 * l1)) / (z * z);
  }
  return k;
}

closed_curv centric_curv(double z) {
  if (z <= 30.0) {
    const double ch = std::cosh(z), th = std::tanh(z);
    return {ch, 0.0, th, th, th / z, 1.0 / (ch * ch)};
  }
  return {0.5, z, 1.0, 1.0, 1.0 / z, 0.0};
}

tqprobint* tables_or_stop() {
  tqprobint* pi = tq_get_tqprobint();
  if (!pi) tq_fail("tq_calc_prob_table():", "TQProbInt object has not been created yet. \n");
  if (!pi->exp_tab) tq_make_prob_tables();
  return pi;
}

// The table sum over the circle, acentric only. Fills w_i in pi->work and
// returns W with t set; the moments are taken by the callers.
double table_weights(tqprobint* pi, double a, double b, double c, double d, double* t) {
  const int n = pi->nangle;
  double* e = pi->work;
  double g = 0.0;
  for (int i = 0; i < n; ++i) {
    e[i] = a * pi->cos_tab[i] + b * pi->sin_tab[i] + c * pi->cos2_tab[i] + d * pi->sin2_tab[i];
    if (e[i] > g || std::isnan(e[i])) g = e[i];
  }
  if (!std::isfinite(g))
    tq_fail("tq_calc_prob_table():", "The phase-probability exponent is not a finite number: %g \n",
            g);
  // The largest multiple of the table range not above the largest exponent.
  const double range = pi->exp_range;
  const double shift = g >= range ? range * std::floor(g / range) : 0.0;
  *t = shift;
  const double npoint = pi->exp_npoint;
  double W = 0.0;
  for (int i = 0; i < n; ++i) {
    const double delta = e[i] - shift;
    double w;
    if (delta >= 0.0) {
      const double kk = delta * pi->exp_inv_step;
      w = kk >= npoint ? std::exp(delta) : pi->exp_tab[static_cast<int>(kk)];
    } else if (delta > -range) {
      const double kk = -delta * pi->exp_inv_step;
      w = kk >= npoint ? 0.0 : 1.0 / pi->exp_tab[static_cast<int>(kk)];
    } else {
      w = 0.0;
    }
    e[i] = w;
    W += w;
  }
  return W;
}

}  // namespace

void tq_bessel_i0_scaled(double x, double* I, double* t) {
  const double ax = std::fabs(x);
  const double y = ax / 3.75;
  if (y < 1.0) {
    *I = as_i0_small(y * y);
    *t = 0.0;
  } else {
    *I = as_i0_large(1.0 / y) / std::sqrt(ax);
    *t = ax;
  }
}

double tq_bessel_i1_ratio(double x) {
  const double ax = std::fabs(x);
  const double y = ax / 3.75;
  if (y > 1.0) {
    const double r = 1.0 / y;
    const double sign = x < 0.0 ? -1.0 : 1.0;
    return sign * as_i1_large(r) / as_i0_large(r);
  }
  const double y2 = y * y;
  return x * as_i1_small(y2) / as_i0_small(y2);
}

tqprobint* tq_make_prob_tables() {
  tqprobint* pi =
      tq_need(tq_get_tqprobint(),
              "tq_make_prob_tables():", "The ProbInt object has not been created yet \n");
  if (pi->nangle <= 0) pi->nangle = 360;
  pi->angle_step = kTwoPiTable / pi->nangle;
  const int n = pi->nangle;
  double** tabs[4] = {&pi->cos_tab, &pi->sin_tab, &pi->cos2_tab, &pi->sin2_tab};
  const char* tags[4] = {"pmpt_cos", "pmpt_sin", "pmpt_cos2", "pmpt_sin2"};
  for (int j = 0; j < 4; ++j) {
    if (*tabs[j]) xfree(*tabs[j]);
    *tabs[j] = static_cast<double*>(xmalloc(sizeof(double) * (n + 2), tags[j]));
  }
  if (pi->work) xfree(pi->work);
  pi->work = static_cast<double*>(xmalloc(sizeof(double) * (n + 5), "pmpt_work"));
  for (int i = 0; i <= n; ++i) {
    const double theta = i * pi->angle_step;
    pi->cos_tab[i] = std::cos(theta);
    pi->sin_tab[i] = std::sin(theta);
    pi->cos2_tab[i] = std::cos(2.0 * theta);
    pi->sin2_tab[i] = std::sin(2.0 * theta);
  }
  if (pi->exp_range <= 0.0) pi->exp_range = 40.0;
  if (pi->exp_npoint <= 0.0) pi->exp_npoint = 100000.0;
  pi->exp_step = pi->exp_range / pi->exp_npoint;
  pi->exp_inv_step = 1.0 / pi->exp_step;
  const int np = static_cast<int>(pi->exp_npoint);
  if (pi->exp_tab) xfree(pi->exp_tab);
  pi->exp_tab = static_cast<double*>(xmalloc(sizeof(double) * (np + 2), "pmpt_exp"));
  for (int j = 0; j <= np; ++j) pi->exp_tab[j] = std::exp(j * pi->exp_step);
  return pi;
}

// ---------------------------------------------------------------------------
// Closed forms
// ---------------------------------------------------------------------------

void tq_calc_prob_closed(int centric, double a, double b, double* I, double* t) {
  const double z = std::sqrt(a * a + b * b);
  if (z <= 1e-12) {
    *I = 1.0;
    *t = 0.0;
  } else if (!centric) {
    tq_bessel_i0_scaled(z, I, t);
  } else if (z <= 30.0) {
    *I = std::cosh(z);
    *t = 0.0;
  } else {
    *I = 0.5;
    *t = z;
  }
}

void tq_calc_prob_closed_m1(int centric, double a, double b, double* C1, double* S1, double* I,
                            double* t) {
  const double z = std::sqrt(a * a + b * b);
  if (z <= 1e-12) {
    *I = 1.0;
    *t = 0.0;
    *C1 = 0.0;
    *S1 = 0.0;
    return;
  }
  const double u = a / z, v = b / z;
  double rho;
  if (!centric) {
    tq_bessel_i0_scaled(z, I, t);
    rho = tq_bessel_i1_ratio(z);
  } else if (z <= 30.0) {
    *I = std::cosh(z);
    *t = 0.0;
    rho = std::tanh(z);
  } else {
    *I = 0.5;
    *t = z;
    rho = 1.0;
  }
  *C1 = u * rho;
  *S1 = v * rho;
}

void tq_calc_prob_closed_m2(int centric, double a, double b, double* C1, double* S1, double* C2,
                            double* S2, double* I, double* t) {
  const double z = std::sqrt(a * a + b * b);
  if (z <= 1e-12) {
    *I = 1.0;
    *t = 0.0;
    *C1 = 0.0;
    *S1 = 0.0;
    if (centric && z > 0.0) {
      const double u = a / z, v = b / z;
      *C2 = u * u - v * v;
      *S2 = 2.0 * u * v;
    } else {
      *C2 = 0.0;
      *S2 = 0.0;
    }
    return;
  }
  const double u = a / z, v = b / z;
  if (!centric) {
    tq_bessel_i0_scaled(z, I, t);
    const double rho = tq_bessel_i1_ratio(z);
    *C1 = u * rho;
    *S1 = v * rho;
    const double f = 1.0 - 2.0 * rho / z;
    *C2 = (u * u - v * v) * f;
    *S2 = 2.0 * u * v * f;
    return;
  }
  double rho;
  if (z <= 30.0) {
    *I = std::cosh(z);
    *t = 0.0;
    rho = std::tanh(z);
  } else {
    *I = 0.5;
    *t = z;
    rho = 1.0;
  }
  *C1 = u * rho;
  *S1 = v * rho;
  *C2 = u * u - v * v;
  *S2 = 2.0 * u * v;
}

// ---------------------------------------------------------------------------
// Table forms (acentric); a centric reflection takes the closed form on (a, b)
// ---------------------------------------------------------------------------

void tq_calc_prob_table(int centric, double a, double b, double c, double d, double* I, double* t) {
  if (centric) {
    tq_calc_prob_closed(centric, a, b, I, t);
    return;
  }
  tqprobint* pi = tables_or_stop();
  const double W = table_weights(pi, a, b, c, d, t);
  *I = W * pi->angle_step / kTwoPiTable;
}

void tq_calc_prob_table_m1(int centric, double a, double b, double c, double d, double* C1,
                           double* S1, double* I, double* t) {
  if (centric) {
    tq_calc_prob_closed_m1(centric, a, b, C1, S1, I, t);
    return;
  }
  tqprobint* pi = tables_or_stop();
  const double W = table_weights(pi, a, b, c, d, t);
  *I = W * pi->angle_step / kTwoPiTable;
  double sc = 0.0, ss = 0.0;
  for (int i = 0; i < pi->nangle; ++i) {
    sc += pi->cos_tab[i] * pi->work[i];
    ss += pi->sin_tab[i] * pi->work[i];
  }
  *C1 = sc / W;
  *S1 = ss / W;
}

void tq_calc_prob_table_m2(int centric, double a, double b, double c, double d, double* C1,
                           double* S1, double* C2, double* S2, double* I, double* t) {
  if (centric) {
    tq_calc_prob_closed_m2(centric, a, b, C1, S1, C2, S2, I, t);
    return;
  }
  tqprobint* pi = tables_or_stop();
  const double W = table_weights(pi, a, b, c, d, t);
  *I = W * pi->angle_step / kTwoPiTable;
  double sc = 0.0, ss = 0.0, sc2 = 0.0, ss2 = 0.0;
  for (int i = 0; i < pi->nangle; ++i) {
    const double w = pi->work[i];
    sc += pi->cos_tab[i] * w;
    ss += pi->sin_tab[i] * w;
    sc2 += pi->cos2_tab[i] * w;
    ss2 += pi->sin2_tab[i] * w;
  }
  *C1 = sc / W;
  *S1 = ss / W;
  *C2 = sc2 / W;
  *S2 = ss2 / W;
}

// ---------------------------------------------------------------------------
// Dispatchers: closed form unless the HL C and D terms are present
// ---------------------------------------------------------------------------

namespace {

// Returns 1 when the table route is needed; (a, b) are the closed-form or
// table arguments either way.
inline int prob_args(int use_hl, double var, double fo, double A, double B, double hla, double hlb,
                     double hlc, double hld, double* a, double* b) {
  const double X = 2.0 * fo / var;
  if (!use_hl) {
    *a = X * A;
    *b = X * B;
    return 0;
  }
  *a = X * A + hla;
  *b = X * B + hlb;
  return std::sqrt(hlc * hlc + hld * hld) < 1e-5 ? 0 : 1;
}

}  // namespace

void tq_calc_prob_int(int centric, int use_hl, double var, double fo, double A, double B,
                      double hla, double hlb, double hlc, double hld, double* I, double* t) {
  double a, b;
  if (prob_args(use_hl, var, fo, A, B, hla, hlb, hlc, hld, &a, &b))
    tq_calc_prob_table(centric, a, b, hlc, hld, I, t);
  else
    tq_calc_prob_closed(centric, a, b, I, t);
}

void tq_calc_prob_int_m1(int centric, int use_hl, double var, double fo, double A, double B,
                         double hla, double hlb, double hlc, double hld, double* C1, double* S1,
                         double* I, double* t) {
  double a, b;
  if (prob_args(use_hl, var, fo, A, B, hla, hlb, hlc, hld, &a, &b))
    tq_calc_prob_table_m1(centric, a, b, hlc, hld, C1, S1, I, t);
  else
    tq_calc_prob_closed_m1(centric, a, b, C1, S1, I, t);
}

void tq_calc_prob_int_m2(int centric, int use_hl, double var, double fo, double A, double B,
                         double hla, double hlb, double hlc, double hld, double* C1, double* S1,
                         double* C2, double* S2, double* I, double* t) {
  double a, b;
  if (prob_args(use_hl, var, fo, A, B, hla, hlb, hlc, hld, &a, &b))
    tq_calc_prob_table_m2(centric, a, b, hlc, hld, C1, S1, C2, S2, I, t);
  else
    tq_calc_prob_closed_m2(centric, a, b, C1, S1, C2, S2, I, t);
}

void tq_calc_prob_int_derivs(int level, int centric, int use_hl, double var, double fo, double A,
                             double B, double hla, double hlb, double hlc, double hld,
                             tq_prob_derivs* d) {
  double a, b;
  if (prob_args(use_hl, var, fo, A, B, hla, hlb, hlc, hld, &a, &b) && !centric) {
    double C2 = 0.0, S2 = 0.0;
    if (level > 1)
      tq_calc_prob_table_m2(centric, a, b, hlc, hld, &d->C1, &d->S1, &C2, &S2, &d->I, &d->t);
    else
      tq_calc_prob_table_m1(centric, a, b, hlc, hld, &d->C1, &d->S1, &d->I, &d->t);
    d->ga = d->C1;
    d->gb = d->S1;
    d->haa = (1.0 + C2) / 2.0 - d->C1 * d->C1;
    d->hbb = (1.0 - C2) / 2.0 - d->S1 * d->S1;
    d->hab = S2 / 2.0 - d->C1 * d->S1;
    return;
  }
  // Closed form (a centric reflection takes it on either route).
  const double z = std::sqrt(a * a + b * b);
  if (z <= 1e-12) {
    // I = 1: no gradient; the curvature is the limit at the origin, the same
    // in every direction (1 for ln cosh, 9.8.1's for ln I0).
    d->I = 1.0;
    d->t = 0.0;
    d->C1 = d->S1 = d->ga = d->gb = d->hab = 0.0;
    d->haa = d->hbb = centric ? 1.0 : 2.0 * kI0Small[1] / (3.75 * 3.75);
    return;
  }
  const closed_curv k = centric ? centric_curv(z) : acentric_curv(z);
  const double u = a / z, v = b / z;
  d->I = k.I;
  d->t = k.t;
  d->C1 = u * k.m;
  d->S1 = v * k.m;
  d->ga = u * k.rho;
  d->gb = v * k.rho;
  // Hessian of ln I(|(a, b)|): drho along (a, b), rho/z across it.
  d->haa = k.drho * u * u + k.rho_z * v * v;
  d->hbb = k.drho * v * v + k.rho_z * u * u;
  d->hab = u * v * (k.drho - k.rho_z);
}
