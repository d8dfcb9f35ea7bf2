// The model's FFT structure factors at settings the script asked, measured
// once against an exact sum: said when a shell is off by more than 1%,
// refused when off by more than |Fc| itself, when one reflection measured is
// off by more than the largest exact |F| measured, or when not finite. On an asked grid
// without XFFT B0 the engine's B0 follows what is measured.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/record_start.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "model/density_folding.hpp"
#include "model/fc_advice.hpp"
#include "model/model.hpp"

namespace {

// Structure factors off from the exact sum by more than this share
// (R(|F|) in a shell) are said, with the causes found and the cure.
constexpr double kFcAccuracy = 0.01;
// ... and by more than |Fc| itself, or not finite, they are refused: no
// file, map or target is to be made from them.
constexpr double kFcAbsurd = 1.0;
// A shell whose sample puts it beyond this share is summed whole, so that
// the stop at |Fc| itself does not hang on the sample's error (a random P 1
// model at 0.7 A: 99.9% by a sample, 114% whole).
constexpr double kWholeShellAbove = 0.5;
// ... and so is one the sample puts near the 1% line, where the sample's
// error would decide between silence and a warning (1cbs's own data with
// XGRI FRAC 0.47: within 1% by the sample, 1.03% whole).
constexpr double kNearLineLow = 0.75 * kFcAccuracy, kNearLineHigh = 1.25 * kFcAccuracy;
// A closer look sums first kFirstLook of the shell's reflections, and where
// that still puts it near a line (within a tenth of the 1% line, or beyond
// kWholeShellAgain) at most kCloserLook (whole up to data of about 30,000
// reflections; beyond, spread over it by rank, whose sampling error is a few
// hundredths of the figure), so that it stays a fraction of a second on a
// 20,000-atom model: most shells the first sample puts near the 1% line lie
// clear of it at 600 reflections (6c83 in P 1 at 1.8 A on the engine's own
// grid asked: two shells near the line, 0.85% at 600 and at 3,000).
constexpr long kFirstLook = 600;
constexpr long kCloserLook = 3000;
constexpr double kNearAgainLow = 0.9 * kFcAccuracy, kNearAgainHigh = 1.1 * kFcAccuracy;
constexpr double kWholeShellAgain = 0.7;

// The reflections the measurement takes: ten shells of equal count (as the
// accuracy is stated), kMeasuredPerShell from each shell spread over it by
// rank and more from the last two, where the grid's folding is largest.
constexpr int kShells = 10;
constexpr int kMeasuredPerShell = 40;
constexpr int kMeasuredOuter = 150;
// Beside them, along each axis, the reflections whose images on the grid
// (the index along the axis moved by the grid's size) come nearest: folding
// from a coarse axis gathers in the axial and near-axial reflections at the
// data's edge (2ERL at 1.0 A with XFFT B0 60: ten reflections hold 40% of
// the last shell's error, which a sample by rank misses). They are summed
// whole and stand for themselves; the rest of each shell is sampled.
constexpr int kEdgePerAxis = 32;

// A shell whose mean |F| is below this share of the data's root mean
// square does not count: the relative error of a vanishing |F| is noise.
constexpr double kVanishing = 1e-3;
// Where a shell that would decide the figure lies within this factor of
// that line, the data's root mean square and the shell's mean are taken
// again from kFirstLook reflections of every shell (the whole data up to
// 6,000 reflections): the sample's root mean square is a few per cent off,
// enough to count a shell at 9.05e-4 of it (1cbs with every B + 60 at 1.5 A
// and XFFT B0 100: 7.7% said where every shell that counts is within 0.88%).
constexpr double kNearVanishing = 2.0;

// A reflection whose |Fc| is off from its exact sum by more than this share
// of the largest exact |F| measured is no longer a structure factor of the
// model: where one of the reflections measured is, the structure factors
// are refused whatever their shells give (3al1 at 1.8 A with XFFT B0 300:
// 75.7% in the worst shell, and the reflection 0 -2 14 off by 998 where the
// largest exact |F| measured is 393).
constexpr double kAbsurdReflection = 1.0;

struct fc_measurement {
  double worst = 0.0;                // R(|F|) of the worst shell whose |F| does not vanish
  double d_low = 0.0, d_high = 0.0;  // that shell's d range
  int count = 0;                     // reflections summed
  double largest_exact = 0.0;        // the largest exact |F| measured
  double largest_off = 0.0;          // the largest | |Fc| - exact |F| | measured
  int off_at = -1;                   // ... at this reflection
  bool unmade = false;               // a cure whose grid cannot be made
  // Whether a reflection measured is off by more than the largest exact |F|.
  bool absurd_reflection() const { return largest_off > kAbsurdReflection * largest_exact; }
  bool sound() const { return worst <= kFcAccuracy && !absurd_reflection(); }
  // Whether these structure factors are nearer the exact sum than `o`'s:
  // none of their reflections absurd where one of o's is, else the worst
  // shell.
  bool better_than(const fc_measurement& o) const {
    if (absurd_reflection() != o.absurd_reflection()) return !absurd_reflection();
    return worst < o.worst;
  }
};

// The data's reflections in resolution order, ties by index, so that the
// shells and the sample do not depend on the order of the file.
struct resolution_order {
  int n = 0;
  std::vector<double> s2;
  std::vector<int> order;  // reflections by rank
  std::vector<int> shell;  // per reflection
  long bound[kShells + 1] = {};
};

double s2_of(const double* m, double h, double k, double l) {
  return h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] + h * l * m[4] + k * l * m[5];
}

resolution_order order_reflections(const tq_refl_view& rd, const double* m) {
  resolution_order o;
  o.n = rd.nrefl;
  const auto n = static_cast<std::size_t>(o.n);
  o.s2.resize(n);
  o.order.resize(n);
  o.shell.resize(n);
  for (int r = 0; r < o.n; ++r) {
    o.s2[r] = s2_of(m, rd.h[r], rd.k[r], rd.l[r]);
    o.order[r] = r;
  }
  std::sort(o.order.begin(), o.order.end(), [&](int a, int b) {
    if (o.s2[a] != o.s2[b]) return o.s2[a] < o.s2[b];
    if (rd.h[a] != rd.h[b]) return rd.h[a] < rd.h[b];
    if (rd.k[a] != rd.k[b]) return rd.k[a] < rd.k[b];
    return rd.l[a] < rd.l[b];
  });
  for (int sh = 0; sh <= kShells; ++sh) o.bound[sh] = static_cast<long>(o.n) * sh / kShells;
  for (int sh = 0; sh < kShells; ++sh)
    for (long i = o.bound[sh]; i < o.bound[sh + 1]; ++i)
      o.shell[static_cast<std::size_t>(o.order[static_cast<std::size_t>(i)])] = sh;
  return o;
}

// The reflections nearest the grid's limit along each axis (kEdgePerAxis
// each, by the resolution of their image, ties by index).
std::vector<char> edge_reflections(const tq_refl_view& rd, const double* m, const int size[3]) {
  std::vector<char> edge(static_cast<std::size_t>(rd.nrefl), 0);
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<std::pair<double, int>> near;
    near.reserve(static_cast<std::size_t>(rd.nrefl));
    for (int r = 0; r < rd.nrefl; ++r) {
      double idx[3] = {static_cast<double>(rd.h[r]), static_cast<double>(rd.k[r]),
                       static_cast<double>(rd.l[r])};
      if (idx[axis] == 0.0) continue;
      idx[axis] -= idx[axis] > 0.0 ? size[axis] : -size[axis];
      near.emplace_back(s2_of(m, idx[0], idx[1], idx[2]), r);
    }
    const auto take = std::min<std::size_t>(near.size(), kEdgePerAxis);
    std::partial_sort(near.begin(), near.begin() + static_cast<long>(take), near.end(),
                      [&](const auto& a, const auto& b) {
                        if (a.first != b.first) return a.first < b.first;
                        const int x = a.second, y = b.second;
                        if (rd.h[x] != rd.h[y]) return rd.h[x] < rd.h[y];
                        if (rd.k[x] != rd.k[y]) return rd.k[x] < rd.k[y];
                        return rd.l[x] < rd.l[y];
                      });
    for (std::size_t i = 0; i < take; ++i) edge[static_cast<std::size_t>(near[i].second)] = 1;
  }
  return edge;
}

// The reflections summed, each with the shell it is in and the number of
// the shell's reflections it stands for.
struct fc_sample {
  std::vector<int> which, shell;
  std::vector<double> weight;
  void add(int r, int sh, double w) {
    which.push_back(r);
    shell.push_back(sh);
    weight.push_back(w);
  }
};

// The reflections of shell `sh` summed: its edge reflections, and `want`
// of the rest spread over it by rank, each standing for its share.
void draw_shell(const resolution_order& o, const std::vector<char>& edge, int sh, long want,
                fc_sample* sample) {
  std::vector<int> rest;
  for (long i = o.bound[sh]; i < o.bound[sh + 1]; ++i) {
    const int r = o.order[static_cast<std::size_t>(i)];
    if (edge[static_cast<std::size_t>(r)])
      sample->add(r, sh, 1.0);
    else
      rest.push_back(r);
  }
  const long size = static_cast<long>(rest.size());
  want = std::min(size, want);
  for (long i = 0; i < want; ++i)
    sample->add(rest[static_cast<std::size_t>((2 * i + 1) * size / (2 * want))], sh,
                static_cast<double>(size) / static_cast<double>(want));
}

fc_sample draw_sample(const resolution_order& o, const std::vector<char>& edge) {
  fc_sample sample;
  for (int sh = 0; sh < kShells; ++sh)
    draw_shell(o, edge, sh, sh >= kShells - 2 ? kMeasuredOuter : kMeasuredPerShell, &sample);
  return sample;
}

// |Fc| of the FFT at reflection r: every partition's but the bulk solvent's.
double fft_amplitude(int r) {
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqsyspart* sp = tq_get_tqsyspart();
  double fa = 0.0, fb = 0.0;
  for (int p = 0; p < sp->npart; ++p) {
    if (p == sp->solvent_part || p >= sf->a_raw.ntable || !sf->a_raw.rows[p]) continue;
    fa += sf->a_raw.rows[p][r];
    fb += sf->b_raw.rows[p][r];
  }
  return std::hypot(fa, fb);
}

// Weighted sums of one shell: |difference| and exact |F|.
struct shell_sums {
  double diff = 0.0, sum = 0.0;
  long count = 0;
};

// The exact |F| of the reflections summed so far, kept while one set of
// structure factors is measured: the engine's B0 tried in turn and the cures
// measured take them again, and share most of their reflections.
struct exact_sums {
  std::vector<double> f;  // per reflection; negative where not summed yet
};

// The exact |F| at the reflections `which`, summed where not known yet.
std::vector<double> exact_amplitudes(const char* who, const std::vector<int>& which,
                                     exact_sums* known) {
  tq_refl_view rd;
  const int n = tq_get_refl_view(&rd) ? rd.nrefl : 0;
  if (static_cast<int>(known->f.size()) != n) known->f.assign(static_cast<std::size_t>(n), -1.0);
  std::vector<int> missing;
  for (const int r : which)
    if (known->f[static_cast<std::size_t>(r)] < 0.0) {
      known->f[static_cast<std::size_t>(r)] = 0.0;  // a reflection drawn twice is summed once
      missing.push_back(r);
    }
  const std::size_t m = missing.size();
  std::vector<double> a(m), b(m);
  if (m > 0)
    tq_sum_struct_factor_direct_at(who, missing.data(), static_cast<int>(m), a.data(), b.data());
  for (std::size_t j = 0; j < m; ++j)
    known->f[static_cast<std::size_t>(missing[j])] = std::hypot(a[j], b[j]);
  std::vector<double> f(which.size());
  for (std::size_t j = 0; j < which.size(); ++j)
    f[j] = known->f[static_cast<std::size_t>(which[j])];
  return f;
}

// The sample's sums, shell by shell, and the data's mean |F|^2 with each
// reflection standing for its share (`square`, `total`); the largest exact
// |F| and the largest difference into `out`.
struct measure_state {
  exact_sums* known;
  fc_measurement* out;
  std::vector<char> used;  // per reflection: summed for this measurement
};

void add_sums(const char* who, const fc_sample& sample, measure_state* ms,
              shell_sums shells[kShells], double* square, double* total) {
  fc_measurement* out = ms->out;
  const std::vector<double> exact = exact_amplitudes(who, sample.which, ms->known);
  for (std::size_t j = 0; j < sample.which.size(); ++j) {
    char& used = ms->used[static_cast<std::size_t>(sample.which[j])];
    out->count += !used;
    used = 1;
    const double w = sample.weight[j];
    shell_sums& s = shells[sample.shell[j]];
    const double off = std::fabs(fft_amplitude(sample.which[j]) - exact[j]);
    out->largest_exact = std::max(out->largest_exact, exact[j]);
    if (!(off <= out->largest_off)) {
      out->largest_off = off;
      out->off_at = sample.which[j];
    }
    s.diff += w * off;
    s.sum += w * exact[j];
    ++s.count;
    *square += w * exact[j] * exact[j];
    *total += w;
  }
}

// The data's root mean square of |F|, each reflection summed standing for
// its share of the shell: the sample's own would weigh the outer shells,
// with their small |F|, twice over.
double rms_of(double square, double total) {
  return std::sqrt(square / std::max(total, 1.0));
}

// The FFT structure factors (every partition's but the bulk solvent's)
// against the exact sum: the sample, and a shell summed whole (up to
// kCloserLook reflections) where the sample puts it near the 1% line or
// near |Fc| itself.
fc_measurement measure_fc(const char* who, exact_sums* known) {
  fc_measurement out;
  tq_refl_view rd;
  const tqgrid* g = tq_get_tqgrid();
  if (!tq_get_refl_view(&rd) || rd.nrefl <= 0) return out;
  const double* m = tq_get_tqrecicell()->dspacing_coef;
  const resolution_order o = order_reflections(rd, m);
  const int size[3] = {g->nx, g->ny, g->nz};
  const std::vector<char> edge = edge_reflections(rd, m, size);
  const fc_sample sample = draw_sample(o, edge);
  measure_state ms{known, &out, std::vector<char>(static_cast<std::size_t>(o.n), 0)};
  shell_sums shells[kShells];
  double square = 0.0, total = 0.0;
  add_sums(who, sample, &ms, shells, &square, &total);
  double rms = rms_of(square, total);
  // A shell that would count above 1% with its mean near the vanishing
  // line: every shell is looked at again for the mean square and the means.
  bool near_vanishing = false;
  for (int sh = 0; sh < kShells; ++sh) {
    const long in_shell = o.bound[sh + 1] - o.bound[sh];
    if (in_shell <= 0 || !(shells[sh].sum > 0.0)) continue;
    const double mean = shells[sh].sum / in_shell;
    near_vanishing = near_vanishing ||
                     (shells[sh].diff / shells[sh].sum > kFcAccuracy &&
                      mean < kNearVanishing * kVanishing * rms &&
                      mean * kNearVanishing >= kVanishing * rms);
  }
  if (near_vanishing) {
    fc_sample more;
    for (int sh = 0; sh < kShells; ++sh) draw_shell(o, edge, sh, kFirstLook, &more);
    shell_sums again[kShells];
    square = total = 0.0;
    add_sums(who, more, &ms, again, &square, &total);
    rms = rms_of(square, total);
    for (int sh = 0; sh < kShells; ++sh)
      if (again[sh].count >= shells[sh].count) shells[sh] = again[sh];
  }
  for (int sh = 0; sh < kShells; ++sh) {
    const long in_shell = o.bound[sh + 1] - o.bound[sh];
    // A shell whose exact |F| are all 0 (every occupancy 0) has no share to
    // be off by: a reflection off from 0 is caught by the largest exact |F|.
    if (in_shell <= 0 || !(shells[sh].sum > 0.0) ||
        !(shells[sh].sum / in_shell >= kVanishing * rms))
      continue;
    double r = shells[sh].diff / shells[sh].sum;
    const bool near_line = r > kNearLineLow && r <= kNearLineHigh;
    long looked = shells[sh].count;
    bool closer = r > kWholeShellAbove || near_line;
    for (const long want : {kFirstLook, kCloserLook}) {
      if (!closer || looked >= in_shell || (want == kFirstLook && looked >= kFirstLook)) continue;
      fc_sample more;
      draw_shell(o, edge, sh, want, &more);
      shell_sums again[kShells];
      double unused_square = 0.0, unused_total = 0.0;
      add_sums(who, more, &ms, again, &unused_square, &unused_total);
      r = again[sh].diff / again[sh].sum;
      looked = again[sh].count;
      closer = r > kWholeShellAgain || (r > kNearAgainLow && r <= kNearAgainHigh);
    }
    if (!(r <= out.worst)) {
      out.worst = r;
      out.d_low = 1.0 / std::sqrt(o.s2[static_cast<std::size_t>(o.order[o.bound[sh]])]);
      out.d_high = 1.0 / std::sqrt(o.s2[static_cast<std::size_t>(o.order[o.bound[sh + 1] - 1])]);
    }
  }
  return out;
}

// Whether every structure factor of the placed partitions is a finite
// number.
bool all_finite() {
  const tqstructfact* sf = tq_get_tqstructfact();
  const tqsyspart* sp = tq_get_tqsyspart();
  bool finite = true;
  for (int p = 0; p < sp->npart && finite; ++p) {
    if (p == sp->solvent_part || p >= sf->a_raw.ntable || !sf->a_raw.rows[p]) continue;
    const double* a = sf->a_raw.rows[p];
    const double* b = sf->b_raw.rows[p];
    for (int r = 0; r < sf->a_raw.nrefl && finite; ++r)
      finite = std::isfinite(a[r]) && std::isfinite(b[r]);
  }
  return finite;
}

// The model's structure factors made again on the settings in the records,
// the engine's B0 chosen for them; not measured again.
void remake() {
  tqstructfact* sf = tq_get_tqstructfact();
  sf->fc_measuring = 1;
  tq_get_tqradcut()->update_flag = 1;
  // The fixed atoms' part too: its cache follows the pre-factors alone.
  sf->recompute_fixed = 1;
  tq_set_pre_factor();
  tq_calc_tqradcut();
  tq_calc_system_struct_factor();
  sf->fc_measuring = 0;
}

// ... with the engine's B0 set to `b0` (its radii and pre-factors with it).
void remake_with_b0(double b0) {
  tq_get_tqatomb()->B0 = b0;
  remake();
}

// The engine's B0 on an asked grid comes from the folding predicted, within
// its cap; where the structure factors measure off all the same (the
// pre-factor multiplies a residual larger than the cap allows for), smaller
// B0 are measured in turn - a half, a quarter, none - and the engine keeps
// the first within 1%, else the best.
fc_measurement b0_from_measurement(const char* who, const fc_measurement& first,
                                   exact_sums* known) {
  tqatomb* ab = tq_get_tqatomb();
  const double start = ab->B0;
  double best_b0 = start, current = start;
  fc_measurement best = first;
  for (const double b0 : {0.5 * start, 0.25 * start, 0.0}) {
    remake_with_b0(b0);
    current = b0;
    if (!all_finite()) continue;
    const fc_measurement m = measure_fc(who, known);
    if (m.better_than(best)) {
      best = m;
      best_b0 = b0;
    }
    if (best.sound()) break;
  }
  if (current != best_b0) remake_with_b0(best_b0);
  return best;
}

// The records a cure changes, kept while cures are measured and put back
// after: the grid's sizes (not its tables, which follow the sizes and are
// made again), the sub-grids, B0, the cut-off and the atoms' form-factor
// rows. The counts the records' blocks were made with, and what the blocks
// and results made meanwhile were made for (tables_made, radii_for), follow
// those blocks and results.
class kept_settings {
 public:
  kept_settings()
      : grid_(tq_get_tqgrid(), {},
              {at(grid_rec(), grid_rec().tab_nsym), at(grid_rec(), grid_rec().tab_nrefl),
               at(grid_rec(), grid_rec().tab_npiece), at(grid_rec(), grid_rec().tables_made)}),
        sub_(tq_get_tqsubgrid(), {}),
        atomb_(tq_get_tqatomb(), {},
               {at(atomb_rec(), atomb_rec().radii_for),
                at(atomb_rec(), atomb_rec().niso), at(atomb_rec(), atomb_rec().naniso),
                at(atomb_rec(), atomb_rec().natom)}),
        radcut_(tq_get_tqradcut(), {},
                {at(radcut_rec(), radcut_rec().nradius),
                 at(radcut_rec(), radcut_rec().update_flag)}) {
    if (molformfact* mf = tq_get_molformfact())
      forms_.emplace(mf, std::vector<tq_record_start<molformfact>::member>{
                             at(*mf, mf->ngauss), at(*mf, mf->aff_row)},
                     std::vector<tq_record_start<molformfact>::member>{at(*mf, mf->natom)});
  }
  void put() const {
    grid_.put();
    sub_.put();
    atomb_.put();
    radcut_.put();
    if (forms_ && tq_get_molformfact()) forms_->put();
  }

 private:
  template <class T, class M>
  static typename tq_record_start<T>::member at(const T& r, const M& m) {
    return tq_record_start<T>::at(r, m);
  }
  static const tqgrid& grid_rec() { return *tq_get_tqgrid(); }
  static const tqatomb& atomb_rec() { return *tq_get_tqatomb(); }
  static const tqradcut& radcut_rec() { return *tq_get_tqradcut(); }

  tq_record_start<tqgrid> grid_;
  tq_record_start<tqsubgrid> sub_;
  tq_record_start<tqatomb> atomb_;
  tq_record_start<tqradcut> radcut_;
  std::optional<tq_record_start<molformfact>> forms_;
};

// The records as the advised settings would leave them in a job of their
// own: the grid XGRI FRAC (or the engine's d/3) makes, under the same
// memory budget; the engine's B0, cut-off or five-Gaussian rows. False
// (nothing changed) where the grid cannot be made: finer along an edge than
// a grid holds, or its FFT work grid beyond the memory available (data
// whose limit is set by one huge index, (1000000 0 0): d/3 is 1.5e-5 A).
bool apply_cure(const tq_fc_cure& c) {
  tqgrid* g = tq_get_tqgrid();
  tqatomb* ab = tq_get_tqatomb();
  tqradcut* rc = tq_get_tqradcut();
  const tqresol* res = tq_get_tqresol();
  const double d = res ? res->high_res : 0.0;
  if ((c.frac > 0.0 || c.engine_grid) && d > 0.0) {
    // As XGRI reads FRAC: in single precision, times d.
    const double spacing = c.engine_grid ? tq_grid_spacing_for_resolution(d)
                                         : static_cast<double>(static_cast<float>(c.frac)) * d;
    const double* edge = tq_get_tqcell()->cell;
    double points = 1.0;
    for (int axis = 0; axis < 3; ++axis) {
      if (!(edge[axis] / spacing < kTqMaxGridAxis)) return false;
      points *= edge[axis] / spacing;
    }
    if (!(8.0 * points <= static_cast<double>(tq_get_memory_available_bytes()))) return false;
    g->input_sx = g->input_sy = g->input_sz = spacing;
    g->size_by_default = c.engine_grid ? 1 : 0;
    tq_set_tqgrid_nxyz_by_sxyz();
    tq_get_ideal_fftgrid();
    // As the grid's set-up leaves it: one piece, cut under a memory budget.
    tqsubgrid* sg = tq_get_tqsubgrid();
    sg->whole_grid = 1;
    sg->nsubx = sg->nsuby = sg->nsubz = 1;
    sg->ngx = g->nx;
    sg->ngy = g->ny;
    sg->ngz = g->nz;
    tq_cut_subgrid(sg, g->nx, g->ny, g->nz);
  }
  if (c.engine_b0) ab->b0_explicit = 0;
  // The engine's B0 chosen afresh, as in a job that starts on these settings.
  if (!ab->b0_explicit) ab->b0_made.forget();
  if (c.engine_ecut) {
    rc->rad_cutoff = kTqDefaultRadCutoff;
    rc->cutoff_explicit = 0;
  }
  molformfact* mf = tq_get_molformfact();
  const molsys* ms = tq_get_molsys();
  if (!c.five_types.empty() && mf && mf->ngauss && mf->aff_row && ms && ms->atominfo) {
    const std::string types = " " + c.five_types + " ";
    for (int i = 0; i < mf->natom && i < ms->natom; ++i) {
      const std::string name = ms->atominfo->atom_name[i];
      const int five = tq_five_term_row(name.c_str());
      if (five >= 0 && types.find(" " + name + " ") != std::string::npos) {
        mf->aff_row[i] = five;
        mf->ngauss[i] = 5;
      }
    }
  }
  return true;
}

// The worst shell a cure gives, measured as a job on it would measure its
// own structure factors (the engine's B0 on an asked grid following what is
// measured); infinite where they are not finite.
fc_measurement measure_cure(const char* who, const tq_fc_cure& c, const kept_settings& k,
                            exact_sums* known) {
  k.put();
  fc_measurement m;
  if (!apply_cure(c)) {
    m.unmade = true;
    m.worst = std::numeric_limits<double>::infinity();
    return m;
  }
  remake();
  if (!all_finite()) {
    m.worst = std::numeric_limits<double>::infinity();
    return m;
  }
  m = measure_fc(who, known);
  const tqatomb* ab = tq_get_tqatomb();
  if (!m.sound() && !ab->b0_explicit && !tq_get_tqgrid()->size_by_default && ab->B0 > 0.0)
    m = b0_from_measurement(who, m, known);
  return m;
}

// What a reflection off by more than the largest exact |F| measured shows,
// as the stop names it: ", and by 998.3 at the reflection 0 -2 14 (the
// largest exact |Fc| measured is 393.2)".
std::string absurd_text(const fc_measurement& m) {
  if (!m.absurd_reflection()) return "";
  tq_refl_view rd;
  char text[200];
  if (!tq_get_refl_view(&rd) || m.off_at < 0 || m.off_at >= rd.nrefl) return "";
  std::snprintf(text, sizeof text,
                ", and by %.4g at the reflection %d %d %d (the largest exact |Fc| measured is "
                "%.4g)",
                m.largest_off, rd.h[m.off_at], rd.k[m.off_at], rd.l[m.off_at], m.largest_exact);
  return text;
}

// The first cure measured within 1%, as "the structure factors are sound
// with ..."; where none is, what each gave. The job's own settings and
// structure factors are made again afterwards.
std::string measured_cure(const char* who, const std::vector<tq_fc_cure>& cures,
                          exact_sums* known) {
  const kept_settings k;
  std::string tried, advice;
  for (const tq_fc_cure& c : cures) {
    const fc_measurement m = measure_cure(who, c, k, known);
    if (m.sound()) {
      advice = "the structure factors are sound " + tq_fc_cure_text(c);
      break;
    }
    tried += (tried.empty() ? "" : ", ") + tq_fc_cure_text(c) +
             (m.unmade ? " gives a grid that cannot be made"
                       : " gives " + tq_share_of_fc(m.worst, "") + absurd_text(m));
  }
  k.put();
  remake();
  if (!advice.empty()) return advice;
  return "no setting tried was measured within 1%: " + tried;
}

}  // namespace

void tq_check_fc_accuracy(bool varying_on_grid) {
  const char* who = "tq_calc_system_struct_factor():";
  tqgrid* g = tq_get_tqgrid();
  tqstructfact* sf = tq_get_tqstructfact();
  tqatomb* ab = tq_get_tqatomb();
  const tqradcut* rc = tq_get_tqradcut();
  if (!g || !sf || !ab || !tq_get_tqsyspart() || g->nx < 1 || g->ny < 1 || g->nz < 1 ||
      tq_fold::on_coarse_grid(g) || sf->fc_measuring)
    return;
  const double s = tq_data_s_max();
  const bool finite = all_finite();
  const bool asked = !g->size_by_default || ab->b0_explicit || (rc && rc->cutoff_explicit);
  if (finite && !asked) return;
  const int size[3] = {g->nx, g->ny, g->nz};
  // Measured once per state (core/kept.hpp): the atoms' values, the cell,
  // the reflections and their limit, the asked settings, and the grid's
  // sizes and B0 as they stand (a measurement tries others); and again for a
  // new atom system (XMOL forgets what was measured).
  auto measured_for = [&] {
    return sf->fc_checked.stale({tq_part::cell, tq_part::reflections, tq_part::atom_values,
                                 tq_part::partitions, tq_part::fc_settings},
                                {static_cast<std::uint64_t>(size[0]),
                                 static_cast<std::uint64_t>(size[1]),
                                 static_cast<std::uint64_t>(size[2]),
                                 std::bit_cast<std::uint64_t>(ab->B0)});
  };
  if (!measured_for() && finite) return;
  sf->fc_checked.made();
  if (!(s > 0.0)) {
    if (!finite)
      tq_fail(who, "the model's structure factors are not finite numbers with %s.\n",
              tq_fc_asked_settings().c_str());
    return;
  }
  exact_sums known;
  fc_measurement m = finite ? measure_fc(who, &known) : fc_measurement{};
  if (finite && m.sound()) return;
  if (finite && !ab->b0_explicit && !g->size_by_default && ab->B0 > 0.0) {
    m = b0_from_measurement(who, m, &known);
    // Measured for the B0 the measurement chose.
    measured_for();
    sf->fc_checked.made();
    if (m.sound()) return;
  }
  const tq_fc_settings_text why = tq_explain_fc_settings(varying_on_grid, s);
  const bool stopping = !finite || !(m.worst <= kFcAbsurd) || m.absurd_reflection();
  // What the warning or the stop advises is measured first: a cure that
  // does not give 1% is not advised.
  const std::string cure = measured_cure(who, why.cures, &known);
  if (stopping) {
    const std::string off = finite ? "off from an exact sum by " + tq_share_of_fc(m.worst, "") +
                                         " in a shell" + absurd_text(m)
                                   : "not finite numbers";
    tq_fail(who, "the model's structure factors at %.2f A would be %s with %s: %s; %s.\n", 1.0 / s,
            off.c_str(), tq_fc_asked_settings().c_str(), why.causes.c_str(), cure.c_str());
  }
  // Said once per setting and state of the atoms: the figure measured for
  // atoms whose B a host moved since is another figure, said again.
  char cause[200];
  std::snprintf(cause, sizeof cause, "fc-accuracy:%016llx",
                static_cast<unsigned long long>(sf->fc_checked.made_for));
  tq_warn_about(cause,
                "the model's structure factors are off from an exact sum by about %s in the "
                "shell %.2f-%.2f A (measured at %d reflections, where 1%% is allowed) with %s: "
                "%s; %s",
                tq_share_of_fc(m.worst, " of |Fc|").c_str(), m.d_low, m.d_high, m.count,
                tq_fc_asked_settings().c_str(), why.causes.c_str(), cure.c_str());
}
