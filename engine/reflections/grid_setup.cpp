// The grid set-up that needs the reflection record: the coarse grid (sized
// from the largest indices), the whole-grid set-up, the reflection-to-grid
// tables, and the XGRI section that ends in that set-up. The grid record and
// its size rules live in crystal/tqgrid.cpp.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/numbers.hpp"
#include "core/constants.hpp"
#include "core/core.hpp"
#include "core/digest.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "reflections/reflections.hpp"

// ---------------------------------------------------------------------------
// Coarse grid and set-up
// ---------------------------------------------------------------------------

void tq_setup_coarse_grid() {
  const char* who = "tq_setup_coarse_grid():";
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "refdata object has not been created yet\n");
  tqcell* c = tq_need(tq_get_tqcell(), who, "tqcell object has not been defined yet \n");
  tqverbsys* v = tq_need(tq_get_tqverbsys(), who, "tqverbsys object has not been created yet\n");
  tqresol* r = tq_need(tq_get_tqresol(), who, "tqresol object has not been created yet \n");
  const double d = r->high_res;
  const int hkl_max[3] = {rd->hmax, rd->kmax, rd->lmax};
  // Two lower bounds per axis: room for the indices -hmax..hmax, and the
  // engine's spacing widened by the coarse factor.
  int by_index[3], by_spacing[3];
  for (int axis = 0; axis < 3; ++axis) {
    const long start1 = 2L * hkl_max[axis] + 1;
    by_index[axis] = start1 > kTqMaxGridAxis ? kTqMaxGridAxis : static_cast<int>(start1);
    // Without a usable resolution the sampling term gives no lower bound;
    // the size search then starts at 1.
    const double t = d > 0.0 ? c->cell[axis] / tq_grid_spacing_for_resolution(d) : 0.0;
    const double t2d =
        std::trunc(std::trunc(t < kTqMaxGridAxis ? t : kTqMaxGridAxis) * g->coarse_factor);
    by_spacing[axis] = (t2d >= 1.0 && t2d < kTqMaxGridAxis) ? static_cast<int>(t2d) : 1;
  }
  int m1[3], m2[3];
  tq_get_closest_ngrids(by_index, m1);
  tq_get_closest_ngrids(by_spacing, m2);
  int* coarse[3] = {&g->nx_coarse, &g->ny_coarse, &g->nz_coarse};
  double* scoarse[3] = {&g->sx_coarse, &g->sy_coarse, &g->sz_coarse};
  for (int axis = 0; axis < 3; ++axis) {
    *coarse[axis] = m1[axis] > m2[axis] ? m1[axis] : m2[axis];
    *scoarse[axis] = c->cell[axis] / *coarse[axis];
  }
  const double ratio = (static_cast<double>(g->nx_coarse) / g->nx) *
                       (static_cast<double>(g->ny_coarse) / g->ny) *
                       (static_cast<double>(g->nz_coarse) / g->nz);
  g->use_coarse = (ratio <= g->coarse_ratio_max && g->coarse_flag) ? 1 : 0;
  if (g->use_coarse == 1 && v->verb_coarse_grid) {
    std::printf("The coarse grid used: \n");
    std::printf("nx_coarse = %d  ny_coarse = %d  nz_coarse = %d \n", g->nx_coarse, g->ny_coarse,
                g->nz_coarse);
    std::printf("sx_coarse = %f  sy_coarse = %f  sz_coarse = %f \n", g->sx_coarse, g->sy_coarse,
                g->sz_coarse);
    std::printf("Ratio(coarse grid/fine grid)= %7.3f \n", ratio);
  }
}

namespace {

// The finest reflection of the data that a grid of spacing d x factor[a]
// along axis a (d that reflection's own spacing) cannot sample: an index so
// large (a mistyped index, a sentinel value) that no FFT grid has that many
// points along an axis. `remedy` is the cut that leaves it out.
struct unsampled_reflection {
  int i = -1;  // none
  int axis = 0;
  double d = 0.0, points = 0.0;
  std::string remedy;
};

unsampled_reflection find_unsampled_reflection(const double factor[3]) {
  unsampled_reflection u;
  const tqcell* c = tq_get_tqcell();
  const tqresol* r = tq_get_tqresol();
  const tqrefdata* rd = tq_get_tqrefdata();
  const tqrecicell* rc = tq_get_tqrecicell();
  if (!c || !r || !rd || !rc || !rd->h || !(r->high_res > 0.0)) return u;
  auto fits = [&](double d, int a) { return c->cell[a] / (factor[a] * d) < kTqMaxGridAxis; };
  // Said along the axis that needs the most points.
  int axis = -1;
  for (int a = 0; a < 3; ++a)
    if (!fits(r->high_res, a) &&
        (axis < 0 || c->cell[a] / factor[a] > c->cell[axis] / factor[axis]))
      axis = a;
  if (axis < 0) return u;
  const double* m = rc->dspacing_coef;
  auto d_of = [&](int i) {
    const double h = rd->h[i], k = rd->k[i], l = rd->l[i];
    return 1.0 / std::sqrt(h * h * m[0] + k * k * m[1] + l * l * m[2] + h * k * m[3] +
                           h * l * m[4] + k * l * m[5]);
  };
  // The finest reflection, and the finest one of a grid that can be made.
  int worst = 0;
  double next = 0.0;
  int nleft = 0;
  for (int i = 0; i < rd->nrefl; ++i) {
    const double d = d_of(i);
    if (d < d_of(worst)) worst = i;
    if (fits(d, 0) && fits(d, 1) && fits(d, 2)) {
      ++nleft;
      if (next == 0.0 || d < next) next = d;
    }
  }
  u.i = worst;
  u.axis = axis;
  u.d = d_of(worst);
  u.points = c->cell[axis] / (factor[axis] * u.d);
  u.remedy = nleft > 0 ? tq_format("XCRY RESO %.4f (the finest d of the other %d reflections) "
                                   "leaves it out",
                                   std::floor(next * 1e4) / 1e4, nleft)
                       : std::string("no reflection of the data can be sampled: check the indices");
  return u;
}

// A grid samples the data soundly when every index of a reflection inside the
// high-resolution limit d has a grid point of its own: along an axis of
// length a the indices run to a/d, so the grid needs more than 2a/d points,
// a spacing of at most d/2. A coarser grid folds reflections onto one
// another: maps and structure factors are aliased, not approximate. The
// request is the user's and is used as given (a quick look may want it), so
// this is said, not refused.
constexpr double kSamplingRatio = 2.0;

void warn_if_grid_too_coarse(const tqgrid* g) {
  const tqresol* r = tq_get_tqresol();
  if (!r || !(r->high_res > 0.0)) return;
  const double d = r->high_res;
  const double limit = d / kSamplingRatio;
  const double spacing[3] = {g->sx, g->sy, g->sz};
  const int size[3] = {g->nx, g->ny, g->nz};
  int worst = 0;
  for (int axis = 1; axis < 3; ++axis)
    if (spacing[axis] > spacing[worst]) worst = axis;
  if (!(spacing[worst] > limit)) return;
  const char* names = "abc";
  char cause[160];
  std::snprintf(cause, sizeof cause, "grid-too-coarse:%d,%d,%d:%.6g", size[0], size[1], size[2],
                d);
  // A limit finer than the digits show is given in three significant ones.
  auto length = [](double v, int decimals) {
    return v >= 0.1 ? tq_format("%.*f", decimals, v) : tq_format("%.3g", v);
  };
  // The engine's own grid is the cure, unless no grid can sample the finest
  // reflection (a huge index): then that reflection is the cause, and the
  // limit that leaves it out the cure.
  const double engine = 1.0 / tq::kGridSamplingDivisor;
  const double factor[3] = {engine, engine, engine};
  const unsampled_reflection u = find_unsampled_reflection(factor);
  const tqrefdata* rd = tq_get_tqrefdata();
  const std::string cure =
      u.i < 0 ? tq_format("XGRI FRAC %.2f (the engine's own d/%g when XGRI asks for nothing) "
                          "gives a sound grid",
                          engine, tq::kGridSamplingDivisor)
              : tq_format("the limit is that of the reflection %d %d %d (d = %.3g A), which no "
                          "grid can sample (it needs %.0f points along %c at d/%g, more than the "
                          "%d an FFT grid may have); %s",
                          rd->h[u.i], rd->k[u.i], rd->l[u.i], u.d, u.points, names[u.axis],
                          tq::kGridSamplingDivisor, kTqMaxGridAxis, u.remedy.c_str());
  tq_warn_about(cause,
                "the grid spacing along %c, %.3f A (%d points), is coarser than %s A, half "
                "the %s A high-resolution limit; reflections fold onto one another, so maps "
                "and structure factors are aliased; %s",
                names[worst], spacing[worst], size[worst], length(limit, 3).c_str(),
                length(d, 2).c_str(), cure.c_str());
}

}  // namespace

void tq_set_grids() {
  const char* who = "tq_set_grids():";
  tq_need(tq_get_tqcell(), who, "tqcell object has not been defined yet \n");
  tqsubgrid* s = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet. \n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet. \n");
  if (tq_get_ideal_fftgrid() != 0) tq_fail(who, "Failed to set up a grid for FFT \n");
  warn_if_grid_too_coarse(g);
  tq_setup_coarse_grid();
  s->whole_grid = 1;
  s->nsubx = s->nsuby = s->nsubz = 1;
  s->ngx = g->nx;
  s->ngy = g->ny;
  s->ngz = g->nz;
}

std::uint64_t tq_reflections_digest() {
  const tqrefdata* rd = tq_get_tqrefdata();
  tq_digest d;
  if (const tqresol* r = tq_get_tqresol()) {
    d.add(r->high_res);
    d.add(r->low_res);
  }
  if (!rd) return d.value();
  d.add(rd->hmax);
  d.add(rd->kmax);
  d.add(rd->lmax);
  d.add(tq_digest_columns(rd->h, rd->k, rd->l, rd->nrefl));
  return d.value();
}

namespace {

// The engine's own grid (nothing asked) samples at d/3 of the finest
// reflection kept, and XGRI FRAC at the fraction asked of it: a reflection
// no such grid can sample is said with the limit that leaves it out. (A
// spacing or sizes asked do not follow the reflections; a FRAC of 0 or below
// is an invalid spacing, said as such.)
void check_engine_grid_possible(const char* who) {
  const tqgrid* g = tq_get_tqgrid();
  if (!g || g->ask_sizes || g->ask_spacing == 1) return;
  const bool frac = g->ask_spacing == 2;
  const double engine = 1.0 / tq::kGridSamplingDivisor;
  const double factor[3] = {frac ? g->ask_s[0] : engine, frac ? g->ask_s[1] : engine,
                            frac ? g->ask_s[2] : engine};
  for (const double f : factor)
    if (!(f > 0.0) || !std::isfinite(f)) return;
  const unsampled_reflection u = find_unsampled_reflection(factor);
  if (u.i < 0) return;
  const tqrefdata* rd = tq_get_tqrefdata();
  const std::string rule = frac ? tq_format("d x %g, XGRI FRAC", factor[u.axis])
                                : tq_format("d/%g", tq::kGridSamplingDivisor);
  tq_fail(who,
          "the reflection %d %d %d (d = %.3g A) needs a grid of %.0f points along %c (%s), "
          "more than the %d an FFT grid may have, so no structure factors can be made for it; "
          "%s\n",
          rd->h[u.i], rd->k[u.i], rd->l[u.i], u.d, u.points, "abc"[u.axis], rule.c_str(),
          kTqMaxGridAxis, u.remedy.c_str());
}

}  // namespace

namespace {

// Takes the state a grid is made for (core/kept.hpp); true when it is not the
// one the grid was made for.
bool grid_stale(tqgrid* g) {
  return g->made.stale({tq_part::grid_request, tq_part::cell, tq_part::reflections});
}

}  // namespace

int tq_set_grids_and_asu() {
  tq_restore_tqgrid_request();
  check_engine_grid_possible("tq_set_grids_and_asu():");
  tq_run_tqgrid_io_checker();
  tq_set_grids();
  // Tables made for another grid are not this grid's.
  tq_free_ref2gind_tables(tq_get_tqgrid());
  const int status = tq_run_tqasu_checker();
  tqgrid* g = tq_get_tqgrid();
  grid_stale(g);
  g->made.made();
  return status;
}

bool tq_grid_is_current() {
  tqgrid* g = tq_get_tqgrid();
  return g && g->nx > 0 && g->ny > 0 && g->nz > 0 && !grid_stale(g);
}

void tq_need_current_grid() {
  tq_need(tq_get_tqgrid(), "tq_need_current_grid():", "tqgrid object has not been created yet. \n");
  if (tq_grid_is_current()) return;
  tq_set_grids_and_asu();
  tq_run_tqsubgrid_checker();
  tq_print_tqgrid();
}

// ---------------------------------------------------------------------------
// Reflection-to-grid tables
// ---------------------------------------------------------------------------

void tq_calc_ref2gind() {
  const char* who = "tq_calc_ref2gind():";
  tqsubgrid* s = tq_need(tq_get_tqsubgrid(), who, "tqsubgrid object has not been created yet.\n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqgrid* g = tq_need(tq_get_tqgrid(), who, "tqgrid object has not been created yet.\n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet.\n");

  const int nsym = spg->n_symm_opers;
  const int nrefl = rd->nrefl;
  const int wrap[3] = {s->whole_grid ? g->nx : s->ngx, s->whole_grid ? g->ny : s->ngy,
                       s->whole_grid ? g->nz : s->ngz};
  if (wrap[0] < 1 || wrap[1] < 1 || wrap[2] < 1)
    tq_fail(who, "the FFT grid has not been set up yet.\n");
  tq_free_ref2gind_tables(g);
  // Nothing to index: the tables stay absent rather than empty blocks.
  if (nsym <= 0 || nrefl <= 0 || !rd->h || !rd->k || !rd->l) return;

  // With the sine and cosine tables (the whole grid, or sub-grids with
  // SINCOSMEM) the unreduced third index and the phase shift are only
  // needed to fill them, so they are not kept: each table entry is made from
  // them as they are computed, with the same arithmetic.
  const bool tables = s->whole_grid || g->sincosmem;
  const int npiece = s->whole_grid ? 1 : s->nsubz;
  g->rgx = tq_new_2d_int_array(nsym, nrefl, "pcr_rgx");
  g->rgy = tq_new_2d_int_array(nsym, nrefl, "pcr_rgy");
  g->rgz = tq_new_2d_int_array(nsym, nrefl, "pcr_rgz");
  if (!tables) {
    g->rgz2 = tq_new_2d_int_array(nsym, nrefl, "pcr_rgz2");
    g->rt = tq_new_2d_double_array(nsym, nrefl, "pcr_rt");
  } else {
    g->sin_table = tq_new_3d_double_array(npiece, nsym, nrefl, "pcr_sin");
    g->cos_table = tq_new_3d_double_array(npiece, nsym, nrefl, "pcr_sin");
  }
  g->tab_nsym = nsym;
  g->tab_nrefl = nrefl;
  g->tab_npiece = tables ? npiece : 0;
  tq_ref2gind_stale(g, s);
  g->tables_made.made();
  // Reduced into [0, size): the same as adding the size until the index is
  // not negative and taking the remainder; one step for an index within one
  // size of the range, as nearly all are.
  auto reduce = [](long v, int size) {
    if (v >= 0 && v < size) return static_cast<int>(v);
    if (v < 0 && v >= -size) return static_cast<int>(v + size);
    return static_cast<int>(((v % size) + size) % size);
  };
  // Each entry on its own: reflections in ranges side by side on threads.
  tq_parallel_for(nrefl, 1024, [&](long r0, long r1) {
    for (int o = 0; o < nsym; ++o) {
      const double* m = spg->symm_oper_matrix[o];
      long rot[3][3];
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) rot[j][k] = std::lrint(m[4 * j + k]);  // halves to even
      const double t[3] = {m[3], m[7], m[11]};
      int* gx = g->rgx[o];
      int* gy = g->rgy[o];
      int* gz = g->rgz[o];
      for (int r = static_cast<int>(r0); r < r1; ++r) {
        const long h = rd->h[r], k = rd->k[r], l = rd->l[r];
        const long hkl[3] = {rot[0][0] * h + rot[1][0] * k + rot[2][0] * l,
                             rot[0][1] * h + rot[1][1] * k + rot[2][1] * l,
                             rot[0][2] * h + rot[1][2] * k + rot[2][2] * l};
        gx[r] = reduce(hkl[0], wrap[0]);
        gy[r] = reduce(hkl[1], wrap[1]);
        gz[r] = reduce(hkl[2], wrap[2]);
        const int z2 = static_cast<int>(hkl[2]);
        const double rt = t[0] * h + t[1] * k + t[2] * l;
        if (!tables) {
          g->rgz2[o][r] = z2;
          g->rt[o][r] = rt;
          continue;
        }
        for (int p = 0; p < npiece; ++p) {
          const double e = static_cast<double>(p) / g->nz;
          const double ang = (rt + e * z2) * tq::kTwoPiSingle;
          g->sin_table[p][o][r] = std::sin(ang);
          g->cos_table[p][o][r] = std::cos(ang);
        }
      }
    }
  });
  if (!tables) return;  // callers use rgz2 and rt

  if (tq_get_verbsys_debug()) {
    for (int o = 0; o < nsym; ++o)
      for (int i = 0; i < nrefl - 20; i += 20)
        std::printf("DEBUG REF2GRID: %3d %8d %15.7e % 15.7e %15.7e % 15.7e \n", o, i,
                    g->sin_table[0][o][i], g->cos_table[0][o][i], g->sin_table[0][o][i + 10],
                    g->cos_table[0][o][i + 10]);
  }
}

// ---------------------------------------------------------------------------
// XGRI section
// ---------------------------------------------------------------------------

namespace {

// YES on three letters or NO on two, without regard to case; -1 otherwise.
// SPAC: the three spacings, each present and above 0.
void read_spacing_command(const char* who) {
  double v[3];
  const char* keys[3] = {"SX", "SY", "SZ"};
  const char* missing[3] = {"Failed to get sx value.\n", "Failed to get sy value\n",
                            "Failed to get sz value\n"};
  const char* invalid[3] = {"Invalid sx value: %f\n", "Invalid sy value: %f\n",
                            "Invalid sz value: %f\n"};
  for (int i = 0; i < 3; ++i) {
    if (tq_get_tolvek_key_double_value(keys[i], &v[i]) != 0) tq_fail(who, "%s", missing[i]);
    if (!(v[i] > 0.0)) tq_fail(who, invalid[i], v[i]);
  }
  tq_ask_tqgrid_spacing(v[0], v[1], v[2]);
}

// NGRI: the three sizes, each present and above 0.
void read_ngrid_command(const char* who) {
  int v[3];
  const char* keys[3] = {"NX", "NY", "NZ"};
  const char* missing[3] = {"Failed to get nx value\n", "Failed to get ny value\n",
                            "Failed to get nz value\n"};
  const char* invalid[3] = {"Invalid nx value: %d\n", "Invalid ny value: %d\n",
                            "Invalid nz value: %d\n"};
  for (int i = 0; i < 3; ++i) {
    if (tq_get_tolvek_key_int_value(keys[i], &v[i]) != 0) tq_fail(who, "%s", missing[i]);
    if (v[i] <= 0) tq_fail(who, invalid[i], v[i]);
  }
  tq_ask_tqgrid_sizes(v[0], v[1], v[2]);
}

// FRAC: a fraction of the high-resolution limit, read in single precision
// (see tq::kMapGridFraction), so the spacing is double(f) x d.
void read_frac_command(const char* who) {
  std::string rest;
  tq_get_tolvek_cmd_value("FRAC", rest, 1);
  float f = 0.0f;
  if (!tq_scan_whole_real(rest.c_str(), &f) || !std::isfinite(f))
    tq_fail(who, "Invalid specification for frac: %s\n", rest.c_str());
  // This message has no routine line before it.
  if (f < 0.0f) tq_fail(nullptr, "Invalid frac value: %f\n", f);
  tqresol* r = tq_need(tq_get_tqresol(), who, "tqresol object has not been created yet.\n");
  const double d = r->high_res;
  if (!(d > 0.0))
    tq_fail(who,
            "Can not define spacing through fraction of high resolution.\n"
            "Since the high resolution is: %f \n",
            d);
  // Kept as a fraction: a later limit (another XCRY) gets the same fraction.
  tq_ask_tqgrid_fraction(static_cast<double>(f));
}

}  // namespace

int tq_grid_ctrl() {
  const char* who = "tq_grid_ctrl():";
  // The section's line buffer, kept under its tag for the memory report.
  tq_scratch<char> linebuf(1024, "pgc_str");
  std::string cmd, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    // SPAC, NGRI and FRAC each ask for the whole grid: a later one is the
    // request made again, and replaces the one before (tq_ask_tqgrid_*).
    if (cmd == "COAR" || cmd == "ASUC") {
      tq_get_tolvek_cmd_value(cmd, rest, 1);
      const int yn = tq_yes_no_value(rest);
      if (cmd == "COAR" && yn == 1) tq_set_coarse_grid_flag_on();
      if (cmd == "COAR" && yn == 0) tq_set_coarse_grid_flag_off();
      if (cmd == "ASUC" && yn == 1) tq_set_asu_check_flag_on();
      if (cmd == "ASUC" && yn == 0) tq_set_asu_check_flag_off();
    } else if (cmd == "SPAC") {
      read_spacing_command(who);
    } else if (cmd == "NGRI") {
      read_ngrid_command(who);
    } else if (cmd == "FRAC") {
      read_frac_command(who);
    } else if (cmd.size() >= 3 && cmd.compare(0, 3, "XEN") == 0) {
      break;
    } else {
      tq_fail(who, "*** Unknow xgrid task: %s ***\n", cmd.c_str());
    }
  }
  // The grid is a kept result of the request, the cell and the data
  // (core/kept.hpp): made here, and told, when the request is not the one
  // it was made for, as when it is made for a calculation.
  tq_need_current_grid();
  return 0;
}
