// Where a scale fit starts and where it ends: the start a refit takes (what
// the previous fit left, or the defaults a fresh job takes), and the step's
// optimum it must reach, with the iteration limit that reaches it measured
// from that start where the asked limit does not.
#pragma once

#include <functional>

#include "core/record_start.hpp"
#include "scaling/scaling.hpp"

// The start of a fit: the scale record's members and its per-partition
// arrays, put back on demand.
class tq_scale_start : public tq_record_start<tqscale> {
 public:
  explicit tq_scale_start(tqscale* sc);
};

// The fit in progress, while tq_opt_tqscale_param runs it: the start it took
// and its methods run again from there (the record put back at the start
// first), which is what a job with another iteration limit runs.
struct tq_scale_fit_run {
  const tq_scale_start* start = nullptr;
  std::function<void()> rerun;
  bool measuring = false;    // a rerun of the measurement: silent
  bool ended_short = false;  // ... and one of its steps ended short
};

// Makes `fit` the fit in progress for the scope.
class tq_scale_fit_scope {
 public:
  explicit tq_scale_fit_scope(tq_scale_fit_run* fit);
  ~tq_scale_fit_scope();
  tq_scale_fit_scope(const tq_scale_fit_scope&) = delete;
  tq_scale_fit_scope& operator=(const tq_scale_fit_scope&) = delete;

 private:
  tq_scale_fit_run* outer_;
};

// Whether a fit is in progress; whether a fit that ended short is being
// measured (its reruns print nothing).
bool tq_scale_fit_in_progress();
bool tq_scale_measuring();

// A refit's start: where the previous fit left the record, or the defaults
// (the flags cleared, as for a first fit) when they give the method's first
// step a lower target. `first_step` sets the first step's lists and flags.
void tq_scale_choose_start(tqscale* sc, const std::function<void()>& first_step);

// The end of a step whose parameters are the fit's answer: on to its optimum
// where the routes stopped short of it, and said, with the limit that
// reaches it, where the asked limit does not. `nprint`: the Newton rows.
void tq_scale_reach_optimum(tqscale* sc, int nprint);
