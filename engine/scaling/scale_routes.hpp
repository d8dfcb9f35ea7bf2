// The two routes of the scale fit over the current parameter vector (CG;
// Newton with the singular-value step), each moving the parameters in units
// that give the target about the same curvature along every axis, and the
// eigen decomposition of the Hessian in those units that the CG route's map
// and the fit's optimum (scale_optimum.cpp) both take.
#pragma once

#include <cstddef>

#include "core/core.hpp"
#include "scaling/scaling.hpp"

// The CG route: at most ncyc iterations, ended when one changes the target
// by less than tol (relative); the line search's first and largest steps
// and its step count from `line_search`. nprint: the minimiser's rows.
void tq_scale_cg_run(int ncyc, double tol, const tqminparm& line_search, int nprint);

// The Newton route: at most maxcyc iterations with the tolerance tol;
// nprint: the rows' interval. f_end, when given, receives the target at the
// parameters the route ends at.
void tq_scale_newton_run(int maxcyc, double tol, int nprint, double* f_end = nullptr);

// The unit of a parameter whose diagonal curvature is `curvature`:
// 1/sqrt(curvature), so that the target's curvature along it is 1; an axis
// without a positive finite curvature keeps the unit 1.
double tq_scale_unit(double curvature);

// The Hessian h of the scale target over the m parameters index[0..m) (all
// of them, in order, when index is null), in units (D h D with D the m
// units), and its eigen decomposition (LAPACK dsyev: values ascending,
// vectors column by column). An eigenvalue below flat() in size, 1e-6 of
// the largest, marks a flat direction, where the Newton step's
// pseudo-inverse cuts too. Not valid when an entry is not finite or the
// decomposition failed.
class tq_scale_hessian_eigen {
 public:
  tq_scale_hessian_eigen(int m, const double* const* h, const int* index, const double* unit);
  bool valid() const { return valid_; }
  double value(int k) const { return w_[k]; }
  // Entry i of eigenvector k.
  double vector(int i, int k) const { return a_[i + static_cast<std::size_t>(m_) * k]; }
  // The largest eigenvalue in size, and the bound below which one is flat.
  double top() const { return top_; }
  double flat() const { return 1e-6 * top_; }

 private:
  int m_;
  tq_scratch<double> a_, w_;
  bool valid_ = false;
  double top_ = 0.0;
};
