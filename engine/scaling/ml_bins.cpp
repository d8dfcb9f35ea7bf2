// Likelihood parameters by resolution bins: SigmaA per partition and bin
// (weights of the partitions' scaled structure factors) and the model-error
// variance SigmaA_wc per bin, estimated by alternating a likelihood fit of
// SigmaA with a fixed-point update of SigmaA_wc.
#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/newton.hpp"
#include "scaling/scaling.hpp"

namespace {

constexpr const char* kNoMl = "tqml object has not been created yet.\n";
constexpr const char* kNoVerb = "tqverbsys object has not been created yet.\n";
constexpr const char* kNoPart = "tqsyspart object has not been created yet. \n";
constexpr const char* kNoRefl = "tqrefdata object has not been created yet. \n";
constexpr const char* kNoCross = "tqcross object has not been created \n";
constexpr const char* kNoSf = "tqstructfact object has not been created yet \n";
constexpr const char* kNoDataset = "There is no dataset for ML parameter fittings\n";

// Stays null until tq_set_whichbin_maker registers a function. make_whichbin tests it before the
// call, because a build of the bins cannot finish without a maker.
tq_whichbin_maker g_whichbin = nullptr;

// The target's bin table through the registered maker; with no target record
// ever made, the stop the maker gives without one.
void make_whichbin() {
  if (!g_whichbin)
    tq_fail("tq_set_ml_whichbin():", "tqtargetfunc object has not been created yet.\n");
  g_whichbin();
}

// The two print levels overlap only on the positive side. A verb_ml of 2 turns on both verbose and
// report, 1 turns on report alone, -1 also gives report alone, and -2 gives the progress lines
// without the final parameter lists.
bool verbose(const tqverbsys* v) {
  return v->verb_ml > 1 || v->verb_ml == -2;
}
bool report(const tqverbsys* v) {
  return v->verb_ml > 0 || v->verb_ml == -1;
}

// The two save arrays are not part of this test. tq_calc_ml_param_bins checks them separately
// before it decides to keep a table.
bool bins_built(const tqmlbin* mb) {
  return mb->range && mb->nref && mb->refl && mb->sigmaA && mb->sigmaA_wc;
}

// The common gate of the binned routines: whoever gets a pointer from here may index range, nref,
// refl, sigmaA and sigmaA_wc for bins 0 to nbin - 1 without testing them again. It does not
// compare partition counts, so callers that loop over partitions check npart_alloc themselves.
tqmlbin* built_bins(const char* who) {
  tqml* ml = tq_need(tq_get_tqml(), who, kNoMl);
  tqmlbin* mb = tq_need(ml->tqmlbin, who, kNoMl);
  if (!bins_built(mb)) tq_fail(who, "The likelihood bins have not been set up yet.\n");
  return mb;
}

// The scaled model structure factors every binned routine reads.
void need_scaled(const tqstructfact* sf, int npart, int nrefl, const char* who) {
  // Tables larger than needed are accepted; only too few partitions or too few reflections stop
  // the run. Together with the row test below, this lets the inner loops read rows[p][r] for p <
  // npart and r < nrefl without further checks.
  if (!sf->a_scaled.rows || !sf->b_scaled.rows || sf->a_scaled.ntable < npart ||
      sf->b_scaled.ntable < npart || sf->a_scaled.nrefl < nrefl || sf->b_scaled.nrefl < nrefl)
    tq_fail(who, "The scaled model structure factors have not been computed yet.\n");
  for (int p = 0; p < npart; ++p)
    if (!sf->a_scaled.rows[p] || !sf->b_scaled.rows[p])
      tq_fail(who, "The scaled model structure factors have not been computed yet.\n");
}

// The format must consume exactly one double, since it is handed to printf once per value. With 8
// values and 6 per line, a break follows the sixth value and the last test closes the short second
// line; with 12 values that test adds nothing, so no blank line appears.
void print_per_bin(const double* v, int n, const char* fmt, int per_line) {
  for (int b = 0; b < n; ++b) {
    std::printf(fmt, v[b]);
    if ((b + 1) % per_line == 0) std::printf("\n");
  }
  if (n % per_line != 0) std::printf("\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry and cycle
// ---------------------------------------------------------------------------

void tq_calc_ml_param() {
  std::fflush(stdout);
  // The method chooses between two separate parameter sets, one held in tqmlbin and one in
  // tqmlcon. A value that is neither of the two stops here, before either set is changed.
  tqml* ml = tq_need(tq_get_tqml(), "tq_calc_ml_param():", "ML object has not been created \n");
  if (ml->method == TQ_ML_BINS)
    tq_calc_ml_param_bins();
  else if (ml->method == TQ_ML_CONTINUOUS)
    tq_calc_ml_param_cont();
  else
    tq_fail("tq_calc_ml_param():",
            "ML parameters must be estimated with bins or continuous function. \n");
  std::fflush(stdout);
}

void tq_set_whichbin_maker(tq_whichbin_maker fn) {
  g_whichbin = fn;
}

void tq_calc_ml_param_bins() {
  const char* who = "tq_calc_ml_param_bins():";
  // Each cycle fits SigmaA with SigmaA_wc held fixed, then updates SigmaA_wc with the new SigmaA.
  // Tables that still match the current state are kept, so a repeated call continues from the last
  // estimate and does not start from 1.0 again.
  tqverbsys* vs = tq_need(check_and_get_tqverbsys(), who, kNoVerb);
  tqml* ml = tq_need(tq_get_tqml(), who, kNoMl);
  tqmlbin* mb = tq_need(ml->tqmlbin, who, kNoMl);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  if (verbose(vs)) std::printf("\noptimize parameters SigmaA and SigmaA_wc: \n");
  // Tables built for another bin or partition count, or for other
  // reflections or another cell, are built again (as a fresh job builds them).
  const bool other_state = mb->bins_made.stale(
      {tq_part::cell, tq_part::reflections, tq_part::partitions});
  // The set-up lowers nbin to the number of occupied bins and copies it to nbin_alloc, so the two
  // differ only when nbin was changed afterwards. If 20 bins were asked for and 18 were used, both
  // read 18 and the table is kept; setting nbin back to 20 forces a rebuild.
  if (bins_built(mb) &&
      (other_state || mb->nbin != mb->nbin_alloc || sp->npart != mb->npart_alloc))
    tq_release_ml_bins(mb);
  // A release leaves refl and sigmaA null, so the block above leads into this one. The second
  // release clears a partly built set, for instance one that lacks only its save arrays, before
  // the set-up allocates again.
  if (!bins_built(mb) || !mb->sigmaA_save || !mb->sigmaA_wc_save) {
    tq_release_ml_bins(mb);
    tq_init_ml_bins();
    // Runs after the bins have been set up, so a maker that reads the new ranges finds them
    // complete.
    make_whichbin();
  }
  mb->bins_made.made();
  for (int cycle = 0; cycle < ml->ncyc; ++cycle) {
    if (verbose(vs)) {
      std::printf("ML parameter fitting cycle: %d \n", cycle);
      std::fflush(stdout);
    }
    // The order matters: this fit reads the SigmaA_wc left by the previous cycle, or by
    // tq_init_ml_bins in the first one, and the update that follows reads the SigmaA found here.
    tq_calc_sigmaA_param();
    tq_make_ml_sigmaA_wc_ig();
    // The first cycle has no earlier estimate to compare with. Starting both changes at 1.0 keeps
    // it from passing the 0.06 test, so at least two cycles run when ncyc allows them.
    double d_wc = 1.0, d_sa = 1.0;
    if (cycle > 0) tq_get_ml_param_delta_bins(&d_wc, &d_sa);
    // The save must follow the comparison above. Saved earlier, the old and new values would be
    // equal and each later cycle would look converged.
    tq_save_ml_param_bins();
    if (verbose(vs)) {
      std::printf("at cycle: %d  DeltaSigmaA=%8.4f  DeltaSigmaA_wc=%8.4f \n", cycle, d_sa, d_wc);
      std::fflush(stdout);
    }
    // Both relative changes have to be at most 6 percent. A settled SigmaA alone is not enough,
    // because a moving SigmaA_wc changes the weights of the next SigmaA fit.
    if (d_sa <= 0.06 && d_wc <= 0.06) break;
  }
}

void tq_init_ml_bins() {
  // The set-up leaves each SigmaA at 1.0, so the update that follows measures the model error of
  // the plain sum of the scaled partitions. The first SigmaA fit needs that variance.
  tq_setup_ml_bins();
  tq_make_ml_sigmaA_wc_ig();
}

// ---------------------------------------------------------------------------
// Bin set-up
// ---------------------------------------------------------------------------

void tq_release_ml_bins(tqmlbin* mb) {
  tq_free_array(mb->range);
  tq_free_array(mb->nref);
  if (mb->refl) {
    // The number of reflection lists is remembered apart from nbin, because nbin may have been
    // changed since the lists were allocated. Counting with the new nbin would leak lists or read
    // past the pointer table; nbin serves only when no count was recorded.
    const int ntable = mb->nrefl_table > 0 ? mb->nrefl_table : mb->nbin;
    for (int b = 0; b < ntable; ++b)
      if (mb->refl[b]) xfree(mb->refl[b]);
    xfree(mb->refl);
    mb->refl = nullptr;
  }
  mb->nrefl_table = 0;
  tq_free_2d_double_array(mb->sigmaA);
  mb->sigmaA = nullptr;
  tq_free_2d_double_array(mb->sigmaA_save);
  mb->sigmaA_save = nullptr;
  tq_free_array(mb->sigmaA_wc);
  tq_free_array(mb->sigmaA_wc_save);
  tq_free_array(mb->a_work);
  tq_free_array(mb->b_work);
  // Zeroed counts mark the record as unbuilt, so the transfer routines reject a fit for any
  // positive number of partitions until the set-up has run again.
  mb->nbin_alloc = 0;
  mb->npart_alloc = 0;
}

void tq_setup_ml_bins() {
  const char* who = "tq_setup_ml_bins():";
  tq_need(check_and_get_tqverbsys(), who, kNoVerb);
  tqml* ml = tq_need(tq_get_tqml(), who, kNoMl);
  tqmlbin* mb = tq_need(ml->tqmlbin, who, kNoMl);
  tqsyspart* sp =
      tq_need(tq_get_tqsyspart(), who, "System partition object has not been created yet. \n");
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, kNoRefl);
  tqcross* c = tq_need(tq_get_tqcross(), who, kNoCross);
  // The requested number of cells stays in this local variable for the whole set-up, because
  // mb->nbin may be lowered below while the loops over cells still need the original count.
  const int nbin = mb->nbin;
  if (nbin < 1) tq_fail(who, "there are no bins defined. \n");
  const int* list;
  const int n = tq_get_ml_dataset_list(c, ml->dataset, &list);
  if (n <= 0) tq_fail(who, "%s", kNoDataset);
  const int npart = sp->npart;
  if (npart < 1) tq_fail(who, "There are no partitions defined.\n");
  // Comes before the resolution scan, which reads smod[0] without a further test.
  if (rd->nrefl <= 0) tq_fail(who, "%s", kNoDataset);
  tq_need_ml_columns(rd, who);
  tq_release_ml_bins(mb);

  // The limits come from all reflections, while the bins are filled only from the chosen dataset.
  // A small test set can therefore leave cells empty even though the whole data set covers them.
  double smin = rd->smod[0], smax = rd->smod[0];
  for (int r = 1; r < rd->nrefl; ++r) {
    smin = std::fmin(smin, rd->smod[r]);
    smax = std::fmax(smax, rd->smod[r]);
  }
  if (!std::isfinite(smin) || !std::isfinite(smax))
    tq_fail(who, "The resolution of the reflections is not a finite number.\n");
  // The margin keeps the extreme reflections inside the outer cells and the cell width above zero.
  // If all reflections share one |s|, the span is still about 2e-10, so the division by h stays
  // defined.
  smin -= 1e-10;
  if (smin < 0.0) smin = 0.0;
  smax += 1e-10;
  // Cells are equally wide in |s|, not equally filled. From 0.1 to 0.5 with 4 bins the width is
  // 0.1, and a reflection at 0.34 gives 2.4 and falls into cell 2.
  const double h = (smax - smin) / nbin;
  // A reflection's bin is its computed cell, so an |s| on a cell edge can
  // never leave a bin list short or overfull.
  tq_scratch<int> cell(static_cast<std::size_t>(n), "psmb_cell");
  tq_scratch<int> hist(static_cast<std::size_t>(nbin), "psmb_nt");
  for (int k = 0; k < nbin; ++k) hist[k] = 0;
  for (int j = 0; j < n; ++j) {
    int k = static_cast<int>((rd->smod[list[j]] - smin) / h);
    if (k < 0) k = 0;
    // Rounding in the quotient can give nbin for the largest |s|, which belongs to the last cell.
    if (k >= nbin) k = nbin - 1;
    cell[j] = k;
    ++hist[k];
  }
  int nused = 0;
  for (int k = 0; k < nbin; ++k) nused += hist[k] > 0;
  // Empty cells are dropped, so later code never meets a bin without members. Counts of 5, 0, 3, 2
  // give three bins, and nbin becomes 3 for all routines that follow and for the next set-up too.
  if (nused < nbin) {
    tq_warn("there are %d bins, rather than %d bins, used in ML", nused, nbin);
    mb->nbin = nused;
  }
  mb->range = tq_alloc_array<double[2]>(nused, "psmb_sr");
  mb->nref = tq_alloc_array<int>(nused, "psmb_nr");
  mb->refl = tq_alloc_array<int*>(nused, "psmb_re");
  mb->nrefl_table = nused;
  mb->sigmaA = tq_new_2d_double_array(npart, nused, "psmb_sa");
  mb->sigmaA_wc = tq_alloc_array<double>(nused, "psmb_sw");
  mb->sigmaA_save = tq_new_2d_double_array(npart, nused, "psmb_sas");
  mb->sigmaA_wc_save = tq_alloc_array<double>(nused, "psmb_sws");
  mb->a_work = tq_alloc_array<double>(npart, "psmb_Aw");
  mb->b_work = tq_alloc_array<double>(npart, "psmb_Bw");
  // Unit weights mean that each partition enters with its scaled structure factor unchanged. The
  // saved copies start at the same values, so a comparison made before the first save has defined
  // input.
  for (int p = 0; p < npart; ++p)
    for (int b = 0; b < nused; ++b) mb->sigmaA[p][b] = mb->sigmaA_save[p][b] = 1.0;
  for (int b = 0; b < nused; ++b) mb->sigmaA_wc[b] = mb->sigmaA_wc_save[b] = 1.0;

  // Cells in order of |s| become bins; bin_of maps a cell to its bin.
  tq_scratch<int> bin_of(static_cast<std::size_t>(nbin), "psmb_bof");
  // The edges are built by repeated addition, while the cells were computed by a division, so the
  // two can disagree in the last bits. The range correction in the filling loop below absorbs that
  // difference.
  double lower = smin;
  int b = 0;
  for (int k = 0; k < nbin; ++k) {
    const double upper = lower + h;
    // Marks a dropped cell. For counts 5, 0, 3, 2 the map becomes 0, -1, 1, 2, and the resolution
    // interval of the empty cell belongs to no range. The filling loop never reads the -1, since a
    // cell with a member has a count above zero.
    bin_of[k] = -1;
    if (hist[k] > 0) {
      bin_of[k] = b;
      mb->nref[b] = hist[k];
      mb->range[b][0] = lower;
      mb->range[b][1] = upper;
      mb->refl[b] = tq_alloc_array<int>(hist[k], "psmb_rb");
      ++b;
    }
    lower = upper;
  }
  tq_scratch<int> fill(static_cast<std::size_t>(nused), "psmb_fill");
  for (int i = 0; i < nused; ++i) fill[i] = 0;
  for (int j = 0; j < n; ++j) {
    const int bb = bin_of[cell[j]];
    const double s = rd->smod[list[j]];
    // Each list holds reflection indices in the order of the dataset list. hist and cell come from
    // the same pass, so fill ends exactly at nref and cannot run past the list.
    mb->refl[bb][fill[bb]++] = list[j];
    // The ranges hold their members, so a range lookup finds the bin the
    // set-up gave (an edge value may differ in the last bit).
    if (s < mb->range[bb][0]) mb->range[bb][0] = s;
    // The ranges are closed below and open above. A member equal to the upper edge would fail the
    // lookup's s < upper test, so the edge moves to the next double above it.
    if (!(s < mb->range[bb][1])) mb->range[bb][1] = std::nextafter(s, HUGE_VAL);
  }
  // Records the sizes the arrays really have. Later routines compare against these values and not
  // against the requested ones.
  mb->nbin_alloc = mb->nbin;
  mb->npart_alloc = npart;

  if (tq_get_verbsys_debug()) {
    // The limit of nbin - 6 keeps the reads at i + 4 inside the arrays; with 6 bins or fewer
    // nothing is printed. The list dump below uses the same guard with a stride of 50 and reads up
    // to i + 40.
    for (int i = 0; i < mb->nbin - 6; i += 6)
      std::printf(
          "DEBUG TQML BINS: %4d %4d %11.4e %11.4e %4d %4d %11.4e %11.4e %4d %4d %11.4e %11.4e", i,
          mb->nref[i], mb->range[i][0], mb->range[i][1], i + 2, mb->nref[i + 2],
          mb->range[i + 2][0], mb->range[i + 2][1], i + 4, mb->nref[i + 4], mb->range[i + 4][0],
          mb->range[i + 4][1]);
    for (int bb = 0; bb < mb->nbin; ++bb)
      for (int i = 0; i < mb->nref[bb] - 50; i += 50)
        std::printf(
            "DEBUG TQML REFBIN: %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d %4d", bb, i,
            mb->refl[bb][i], bb, i + 10, mb->refl[bb][i + 10], bb, i + 20, mb->refl[bb][i + 20], bb,
            i + 30, mb->refl[bb][i + 30], bb, i + 40, mb->refl[bb][i + 40]);
  }
}

// ---------------------------------------------------------------------------
// SigmaA_wc update
// ---------------------------------------------------------------------------

void tq_make_ml_sigmaA_wc_ig() {
  // A fixed-point iteration: the figure of merit of each reflection depends on the current
  // SigmaA_wc, and the mean expected squared error under that figure of merit becomes the next
  // SigmaA_wc. SigmaA stays fixed, and the measurement error SIGF is not used here.
  const char* who = "tq_make_ml_sigmaA_wc_ig():";
  tqverbsys* vs = tq_need(check_and_get_tqverbsys(), who, kNoVerb);
  tqml* ml = tq_need(tq_get_tqml(), who, kNoMl);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, kNoRefl);
  tq_need(tq_get_tqcross(), who, kNoCross);
  tqstructfact* sf = tq_need(tq_get_tqstructfact(), who, kNoSf);
  tqmlbin* mb = built_bins(who);
  const int npart = sp->npart, nbin = mb->nbin;
  if (npart != mb->npart_alloc) tq_fail(who, "Number of variables is not expected. \n");
  tq_need_ml_columns(rd, who);
  need_scaled(sf, npart, rd->nrefl, who);
  if (verbose(vs)) std::printf("optimize SigmaA_wc: \n  Iter       Delta \n");
  // The new values wait here until all bins are done, because the convergence test needs the old
  // and the new set together.
  tq_scratch<double> nw(static_cast<std::size_t>(nbin), "pmmswi_st");
  for (int iter = 0; iter < ml->sigmaA_wc_ncyc; ++iter) {
    for (int b = 0; b < nbin; ++b) {
      double sum = 0.0;
      int m = 0;
      for (int i = 0; i < mb->nref[b]; ++i) {
        const int r = mb->refl[b][i];
        if (r < 0 || r >= rd->nrefl || tq_ml_skip_reflection(rd, r)) continue;
        double A = 0.0, B = 0.0;
        for (int p = 0; p < npart; ++p) {
          A += mb->sigmaA[p][b] * sf->a_scaled.rows[p][r];
          B += mb->sigmaA[p][b] * sf->b_scaled.rows[p][r];
        }
        const double F = std::sqrt(A * A + B * B), fo = rd->FOBS[r];
        // Centric reflections carry twice the weight in the variance, which turns X into fo * F /
        // (SigmaA_wc * epsilon) for them. With epsilon 1, SigmaA_wc 1, fo 10 and F 8, a centric
        // reflection has w = 2, X = 80 and tanh(X) = 1, so it adds (100 + 64 - 160) / 2 = 2 to the
        // sum.
        const double w = rd->centric[r] ? 2.0 * rd->epsilon[r] : rd->epsilon[r];
        const double X = 2.0 * fo * F / (mb->sigmaA_wc[b] * w);
        const double fm = rd->centric[r] ? std::tanh(X) : tq_bessel_i1_ratio(X);
        sum += (fo * fo + F * F - 2.0 * fo * F * fm) / w;
        ++m;
      }
      // The mean runs over the reflections really used. A bin whose members were all skipped gets
      // 1.0, and 1.0 is also the lower limit elsewhere, which keeps the divisor in X and the
      // denominator of the convergence test above zero.
      double v = m > 0 ? sum / m : 1.0;
      nw[b] = v < 1.0 ? 1.0 : v;
    }
    double rel = 1.0;
    // The first pass is never tested, because it starts from values that may be far from this
    // model. From the second pass on, the old values are those of this loop and at least 1.0 each.
    if (iter > 0) {
      double num = 0.0, den = 0.0;
      for (int b = 0; b < nbin; ++b) {
        num += std::fabs(mb->sigmaA_wc[b] - nw[b]);
        den += std::fabs(mb->sigmaA_wc[b]);
      }
      rel = num / den;
      if (verbose(vs)) std::printf(" %5d  %10.4f \n", iter, rel);
    }
    // The copy comes after the change has been measured; the final pass is copied too, so the
    // table ends with the newest values even when the loop stops.
    for (int b = 0; b < nbin; ++b) mb->sigmaA_wc[b] = nw[b];
    if (iter > 0 && rel < 0.01) break;
  }
  if (tq_get_verbsys_debug())
    for (int j = 0; j < nbin - 6; j += 6)
      std::printf("DEBUG SIGAA WC IG: %12.4e %12.4e %12.4e %12.4e %12.4e %12.4e", mb->sigmaA_wc[j],
                  mb->sigmaA_wc[j + 1], mb->sigmaA_wc[j + 2], mb->sigmaA_wc[j + 3],
                  mb->sigmaA_wc[j + 4], mb->sigmaA_wc[j + 5]);
  if (report(vs)) {
    std::printf(" SigmaA_wc: \n");
    print_per_bin(mb->sigmaA_wc, nbin, " %12.4f", 6);
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// SigmaA fits
// ---------------------------------------------------------------------------

void tq_calc_sigmaA_param() {
  // Minimizer 1 runs the conjugate-gradient fit and 2 the Newton fit. Any other value leaves
  // SigmaA as it is, and the calling cycle then updates only SigmaA_wc.
  tqml* ml = tq_need(tq_get_tqml(), "tq_calc_sigmaA_param():", kNoMl);
  if (ml->minimizer == 1)
    tq_run_ml_sigmaA_cg();
  else if (ml->minimizer == 2)
    tq_run_ml_sigmaA_newton();
}

namespace {

// These two wrappers only drop the returned count, to fit the callback shape of the Newton
// minimiser.
void nt_upload_sigmaA(int n, double* x) {
  tq_upload_ml_sigmaA(n, x);
}
void nt_download_sigmaA(int n, double* x) {
  tq_download_ml_sigmaA(n, x);
}

// SigmaA per partition after a fit, eight bins a line.
void list_sigmaA(const tqmlbin* mb) {
  for (int p = 0; p < mb->npart_alloc; ++p) {
    std::printf(" SigmaA for partition: %d \n", p);
    print_per_bin(mb->sigmaA[p], mb->nbin, " %8.4f", 8);
  }
}

}  // namespace

void tq_run_ml_sigmaA_cg() {
  const char* who = "tq_run_ml_sigmaA_cg():";
  tqverbsys* vs = tq_need(check_and_get_tqverbsys(), who, kNoVerb);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqmlbin* mb = built_bins(who);
  if (report(vs)) std::printf(" fit parameters in SigmaA with CG method: \n");
  int n = sp->npart;
  const std::size_t un = static_cast<std::size_t>(n);
  tq_scratch<double> q(un, "porpp_q"), d(un, "porpp_d"), g(un, "porpp_g"), w1(un, "popp_wrk1"),
      w2(un, "popp_wrk2"), qold(un, "porpp_qold");
  for (int b = 0; b < mb->nbin; ++b) {
    // The callbacks receive no bin number. They find their column of SigmaA through current_bin,
    // so it must be set before the minimiser is called, and two bins cannot be fitted at the same
    // time.
    mb->current_bin = b;
    if (verbose(vs)) {
      std::printf(" current working bin: %d \n", b);
      std::fflush(stdout);
    }
    // The settings are passed by address, so they are declared inside the loop and each bin begins
    // with the same values whatever the minimiser did to them.
    double f = 0.0, tol = 5e-5, step0 = 0.05, stepmax = 1.0;
    int maxiter = 5, maxls = 5, print = verbose(vs) ? 2 : 0;
    // q is not filled here. The present SigmaA of the bin reaches the minimiser through the
    // download callback, and trial values go back into the table through the evaluation callback.
    tq_cg_minimize(&n, q.get(), &f, g.get(), d.get(), w1.get(), w2.get(), qold.get(), &maxiter,
                   &tol, &step0, &stepmax, &maxls, &print, tq_cg_eval_ml_sigmaA,
                   tq_cg_download_ml_sigmaA);
  }
  std::fflush(stdout);
  if (report(vs)) list_sigmaA(mb);
  std::fflush(stdout);
}

void tq_run_ml_sigmaA_newton() {
  const char* who = "tq_run_ml_sigmaA_newton():";
  tqverbsys* vs = tq_need(check_and_get_tqverbsys(), who, kNoVerb);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqmlbin* mb = built_bins(who);
  if (report(vs)) std::printf(" fit parameters in SigmaA with Newton method: \n");
  const int n = sp->npart;
  // The one block is cut up in the call below: five vectors of n, an n by n matrix, 2n further
  // values and the work area. For n = 2 these start at 0, 10, 14 and 18, and the total is 18 +
  // lwork. A changed offset or size must be changed in both places.
  const int lwork = 5 * n > 1000 ? 5 * n : 1000;
  tq_scratch<double> block(static_cast<std::size_t>(2 * n + n * (n + 5) + lwork), "prmFcn_x");
  double* x = block.get();
  double** h = tq_new_2d_double_array(n, n, "prmFcn_h");
  for (int b = 0; b < mb->nbin; ++b) {
    mb->current_bin = b;
    if (verbose(vs)) {
      std::printf(" current working bin: %d \n", b);
      std::fflush(stdout);
    }
    tq_newton_minimize(n, x, h, x + n, x + 2 * n, x + 3 * n, x + 4 * n, x + 5 * n,
                       x + 5 * n + n * n, 2 * n, x + 7 * n + n * n, lwork, 20, 10, 0.001,
                       verbose(vs) ? 1 : 0, tq_calc_ml_param_res_bin, nt_upload_sigmaA,
                       nt_download_sigmaA, 2);
  }
  tq_free_2d_double_array(h);
  std::fflush(stdout);
  if (report(vs)) list_sigmaA(mb);
  std::fflush(stdout);
}

int tq_upload_ml_sigmaA(int n, double* x) {
  const char* who = "tq_upload_ml_sigmaA():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqmlbin* mb = built_bins(who);
  // Besides the count, the active bin is checked, because a call from outside the two fitting
  // loops may find current_bin out of range after a rebuild with fewer bins.
  if (n != sp->npart || n != mb->npart_alloc || mb->current_bin < 0 || mb->current_bin >= mb->nbin)
    tq_fail(who, "Number of variables is not expected. \n");
  for (int p = 0; p < n; ++p) {
    double v = x[p];
    // Limits the stored weight to 0.001 to 6.0, so -0.3 is stored as 0.001 and 7.2 as 6.0. The
    // caller's vector is left unchanged, and the target then sees the stored value, not the one in
    // x.
    if (v < 0.001) v = 0.001;
    if (v > 6.0) v = 6.0;
    mb->sigmaA[p][mb->current_bin] = v;
  }
  return n;
}

int tq_download_ml_sigmaA(int n, double* x) {
  const char* who = "tq_download_ml_sigmaA():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqmlbin* mb = built_bins(who);
  if (n != sp->npart || n != mb->npart_alloc || mb->current_bin < 0 || mb->current_bin >= mb->nbin)
    tq_fail(who, "Number of variables is not expected. \n");
  // The inverse of the upload for the active bin. Values written by the upload come back already
  // limited.
  for (int p = 0; p < n; ++p) x[p] = mb->sigmaA[p][mb->current_bin];
  return n;
}

void tq_calc_ml_param_res_bin(int n, int want_gradient, int want_hessian, double* value,
                              double* gradient, double** hessian) {
  const char* who = "tq_calc_ml_param_res_bin():";
  // The target of one bin as a function of its SigmaA. It takes the weights from the table and not
  // from an argument, so trial values must be uploaded first. The gradient and Hessian arguments
  // may be null when they are not wanted.
  tq_need(tq_get_tqml(), who, kNoMl);
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, kNoRefl);
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet. \n");
  tqmlbin* mb = built_bins(who);
  if (n != sp->npart || n != mb->npart_alloc) tq_fail(who, "Number of variables is unexpected. \n");
  const int b = mb->current_bin;
  if (b < 0 || b >= mb->nbin) tq_fail(who, "Number of variables is unexpected. \n");
  tq_need_ml_columns(rd, who);
  need_scaled(sf, n, rd->nrefl, who);
  if (want_gradient)
    for (int p = 0; p < n; ++p) gradient[p] = 0.0;
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = 0; q < n; ++q) hessian[p][q] = 0.0;
  double total = 0.0;
  // The per-partition work arrays belong to the bin record and are shared between calls. They hold
  // npart_alloc values, which the check of n above guarantees to be enough.
  double* ap = mb->a_work;
  double* bp = mb->b_work;
  // The phase coefficients count only as a complete set: the flag must be on and all four columns
  // present, otherwise zeros are passed along with use_hl off.
  const int use_hl = rd->use_hl && rd->HLA && rd->HLB && rd->HLC && rd->HLD;
  for (int i = 0; i < mb->nref[b]; ++i) {
    const int r = mb->refl[b][i];
    if (r < 0 || r >= rd->nrefl || tq_ml_skip_reflection(rd, r)) continue;
    double A = 0.0, B = 0.0;
    for (int p = 0; p < n; ++p) {
      ap[p] = sf->a_scaled.rows[p][r];
      bp[p] = sf->b_scaled.rows[p][r];
      A += mb->sigmaA[p][b] * ap[p];
      B += mb->sigmaA[p][b] * bp[p];
    }
    const int centric = rd->centric[r] ? 1 : 0;
    const double w = centric ? 2.0 * rd->epsilon[r] : rd->epsilon[r];
    // The variance joins the model error and the measurement error; only the model part is doubled
    // for centric reflections. With epsilon 1, SigmaA_wc 100 and SIGF 5 it is 100 + 50 = 150 for
    // an acentric and 200 + 50 = 250 for a centric reflection.
    const double V = w * mb->sigmaA_wc[b] + 2.0 * double(rd->SIGF[r]) * double(rd->SIGF[r]);
    double hl[4] = {0, 0, 0, 0};
    if (use_hl) {
      hl[0] = rd->HLA[r];
      hl[1] = rd->HLB[r];
      hl[2] = rd->HLC[r];
      hl[3] = rd->HLD[r];
    }
    const double fo = rd->FOBS[r];
    double f, dA = 0, dB = 0, dAA = 0, dBB = 0, dAB = 0, fom;
    // The Hessian variant also returns the first derivatives, so one call per reflection is enough
    // whatever was asked for.
    if (want_hessian)
      tq_calc_ml_refl_fgh(centric, use_hl, V, fo, A, B, hl[0], hl[1], hl[2], hl[3], &f, &dA, &dB,
                          &dAA, &dBB, &dAB, &fom);
    else if (want_gradient)
      tq_calc_ml_refl_fg(centric, use_hl, V, fo, A, B, hl[0], hl[1], hl[2], hl[3], &f, &dA, &dB,
                         &fom);
    else
      tq_calc_ml_refl_f(centric, use_hl, V, fo, A, B, hl[0], hl[1], hl[2], hl[3], &f);
    total += f;
    // A and B are linear in the weights, so their derivatives with respect to weight p are simply
    // ap[p] and bp[p]. For the same reason the Hessian below has no term with second derivatives
    // of A or B.
    if (want_gradient)
      for (int p = 0; p < n; ++p) gradient[p] += dA * ap[p] + dB * bp[p];
    if (want_hessian)
      for (int p = 0; p < n; ++p)
        for (int q = 0; q <= p; ++q)
          hessian[p][q] +=
              dAA * ap[p] * ap[q] + dBB * bp[p] * bp[q] + dAB * (ap[p] * bp[q] + ap[q] * bp[p]);
  }
  // Only the lower triangle was summed; the upper one is copied once after the loop, so callers
  // receive the full symmetric matrix.
  if (want_hessian)
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) hessian[p][q] = hessian[q][p];
  *value = total;
  if (tq_get_verbsys_debug()) {
    std::printf("DEBUG PARAM RES BIN: Target = %15.8e", total);
    if (want_gradient)
      for (int p = 0; p < n; ++p)
        std::printf("DEBUG PARAM RES BIN: Grad[%4d] = %15.8e", p, gradient[p]);
    if (want_hessian)
      for (int p = 0; p < n; ++p)
        for (int q = 0; q < n; ++q)
          std::printf("DEBUG PARAM RES BIN: Hess[%4d][%4d] = %15.8e", p, q, hessian[p][q]);
  }
  return;
}

void tq_cg_download_ml_sigmaA(int* n, double* x) {
  std::fflush(stdout);
  tq_download_ml_sigmaA(*n, x);
  std::fflush(stdout);
}

void tq_cg_eval_ml_sigmaA(int* n, double* x, double* value, double* gradient) {
  std::fflush(stdout);
  // The upload must come first, because the target reads its weights from the table. A trial value
  // outside the limits is therefore evaluated at the limit.
  tq_upload_ml_sigmaA(*n, x);
  tq_calc_ml_param_res_bin(*n, 1, 0, value, gradient, nullptr);
  std::fflush(stdout);
}

void tq_eval_ml_sigmaA_fgh(int* n, int* want_value, int* want_gradient, int* want_hessian,
                           double* x, double* value, double* gradient, double* hessian) {
  const int nn = *n;
  const int wh = *want_hessian;
  // Asking for the Hessian also computes and writes the gradient, even with want_gradient at zero.
  // The caller must then supply room for both, with the Hessian as n * n values row by row.
  const int wg = *want_gradient || wh;
  tq_scratch<double> g;
  double** h = nullptr;
  if (wg) g.reset(static_cast<std::size_t>(nn), "pmsbf_g");
  if (wh) h = tq_new_2d_double_array(nn, nn, "pmsbf_h");
  tq_upload_ml_sigmaA(nn, x);
  double v;
  tq_calc_ml_param_res_bin(nn, wg, wh, &v, g.get(), h);
  if (*want_value) *value = v;
  if (*want_gradient || wh)
    for (int p = 0; p < nn; ++p) gradient[p] = g[p];
  if (wh)
    for (int p = 0; p < nn; ++p)
      for (int q = 0; q < nn; ++q) hessian[p * nn + q] = h[p][q];
  tq_free_2d_double_array(h);
}

// ---------------------------------------------------------------------------
// Changes, saving, lookups
// ---------------------------------------------------------------------------

void tq_get_ml_param_delta_bins(double* delta_sigmaA_wc, double* delta_sigmaA) {
  const char* who = "tq_get_ml_param_delta_bins():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqmlbin* mb = built_bins(who);
  // Takes the smaller of the two partition counts, so a partition added after the set-up is not
  // read beyond the saved arrays.
  const int npart = sp->npart < mb->npart_alloc ? sp->npart : mb->npart_alloc;
  double num = 0.0, den = 0.0;
  // The change is the sum of absolute differences over the sum of saved magnitudes. Saved values
  // 100 and 200 against new values 110 and 190 give 20 / 300 = 0.067, which is above the 0.06
  // limit and asks for another cycle.
  for (int b = 0; b < mb->nbin; ++b) {
    num += std::fabs(mb->sigmaA_wc_save[b] - mb->sigmaA_wc[b]);
    den += std::fabs(mb->sigmaA_wc_save[b]);
  }
  *delta_sigmaA_wc = num / (den + 1e-15);
  num = den = 0.0;
  for (int p = 0; p < npart; ++p)
    for (int b = 0; b < mb->nbin; ++b) {
      num += std::fabs(mb->sigmaA_save[p][b] - mb->sigmaA[p][b]);
      den += std::fabs(mb->sigmaA_save[p][b]);
    }
  *delta_sigmaA = num / (den + 1e-15);
}

void tq_save_ml_param_bins() {
  // Makes the current values the reference for the next tq_get_ml_param_delta_bins. The save
  // arrays must exist, which built_bins does not test; the set-up allocates them together with the
  // others.
  tqmlbin* mb = built_bins("tq_save_ml_param_bins():");
  for (int b = 0; b < mb->nbin; ++b) mb->sigmaA_wc_save[b] = mb->sigmaA_wc[b];
  for (int p = 0; p < mb->npart_alloc; ++p)
    for (int b = 0; b < mb->nbin; ++b) mb->sigmaA_save[p][b] = mb->sigmaA[p][b];
}

double tq_get_ml_bin_scale_factor(const tqmlbin* mb, int partition, double s) {
  // The last bin is the answer whenever no range holds s. That covers values beyond either end of
  // the data and values inside a dropped empty cell. The partition index is not checked here;
  // tq_get_ml_scale_factor does that.
  int bin = mb->nbin - 1;
  for (int b = 0; b < mb->nbin; ++b)
    if (mb->range[b][0] <= s && s < mb->range[b][1]) {
      bin = b;
      break;
    }
  return mb->sigmaA[partition][bin];
}

double tq_get_ml_scale_factor(int partition, double s) {
  // Gives the factor for one partition under the active method. A method that is neither binned
  // nor continuous gives 1.0, which leaves the structure factor unchanged.
  tqml* ml = tq_need(tq_get_tqml(), "tq_get_ml_scale_factor():", kNoMl);
  if (ml->method == TQ_ML_BINS) {
    const tqmlbin* mb = built_bins("tq_get_ml_scale_factor():");
    if (partition < 0 || partition >= mb->npart_alloc)
      tq_fail("tq_get_ml_scale_factor():", "Partition %d has no likelihood scale.\n", partition);
    return tq_get_ml_bin_scale_factor(mb, partition, s);
  }
  if (ml->method == TQ_ML_CONTINUOUS) {
    const tqmlcon* mc = ml->tqmlcon;
    if (!mc || !mc->k_part || partition < 0 || partition >= mc->npart)
      tq_fail("tq_get_ml_scale_factor():", "Partition %d has no likelihood scale.\n", partition);
    return tq_calc_ml_cont_scale_factor(mc, partition, s);
  }
  return 1.0;
}

// ---------------------------------------------------------------------------
// Alternative SigmaA_wc estimate (Newton steps per bin)
// ---------------------------------------------------------------------------

void tq_calc_ml_sigmaA_wc_res_bin(double* total, double* gradient, double* curvature) {
  // Sums the likelihood over all bins and gives its first and second derivative for each
  // SigmaA_wc. A bin's variance touches only its own reflections, so the second derivatives form a
  // diagonal and one number per bin is enough. Both arrays need nbin elements.
  const char* who = "tq_calc_ml_sigmaA_wc_res_bin():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, kNoPart);
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, kNoRefl);
  tqstructfact* sf =
      tq_need(tq_get_tqstructfact(), who, "tqstructfact object has not been created yet. \n");
  tqmlbin* mb = built_bins(who);
  const int npart = sp->npart;
  if (npart != mb->npart_alloc) tq_fail(who, "Number of variables is unexpected. \n");
  tq_need_ml_columns(rd, who);
  need_scaled(sf, npart, rd->nrefl, who);
  const int use_hl = rd->use_hl && rd->HLA && rd->HLB && rd->HLC && rd->HLD;
  *total = 0.0;
  for (int b = 0; b < mb->nbin; ++b) {
    gradient[b] = curvature[b] = 0.0;
    for (int i = 0; i < mb->nref[b]; ++i) {
      const int r = mb->refl[b][i];
      if (r < 0 || r >= rd->nrefl || tq_ml_skip_reflection(rd, r)) continue;
      double A = 0.0, B = 0.0;
      for (int p = 0; p < npart; ++p) {
        A += mb->sigmaA[p][b] * sf->a_scaled.rows[p][r];
        B += mb->sigmaA[p][b] * sf->b_scaled.rows[p][r];
      }
      const int centric = rd->centric[r] ? 1 : 0;
      const double w = centric ? 2.0 * rd->epsilon[r] : rd->epsilon[r];
      const double V = w * mb->sigmaA_wc[b] + 2.0 * double(rd->SIGF[r]) * double(rd->SIGF[r]);
      double hl[4] = {0, 0, 0, 0};
      if (use_hl) {
        hl[0] = rd->HLA[r];
        hl[1] = rd->HLB[r];
        hl[2] = rd->HLC[r];
        hl[3] = rd->HLD[r];
      }
      double f, dv, dvv, fom;
      tq_calc_ml_refl_fgh_sig(centric, use_hl, V, rd->FOBS[r], A, B, hl[0], hl[1], hl[2], hl[3], &f,
                              &dv, &dvv, &fom);
      *total += f;
      // The variance V contains w * SigmaA_wc, so each derivative with respect to SigmaA_wc brings
      // one factor w: once for the gradient and squared for the curvature.
      gradient[b] += dv * w;
      curvature[b] += dvv * w * w;
    }
  }
  if (tq_get_verbsys_debug()) {
    std::printf("DEBUG SIGAA WC RES BIN: Target = %15.8e", *total);
    for (int b = 0; b < mb->nbin; ++b)
      std::printf("DEBUG SIGAA WC RES BIN: RES/GRAD %6d %15.8e %15.8e", b, gradient[b],
                  curvature[b]);
  }
}

void tq_calc_ml_sigmaA_wc_param() {
  tqmlbin* mb = built_bins("tq_calc_ml_sigmaA_wc_param():");
  const int nbin = mb->nbin;
  std::printf("\n Estimate SigmaA_wc: \n  Iter      Target  Delta-RMSD \n");
  std::fflush(stdout);
  tq_scratch<double> res(static_cast<std::size_t>(nbin), "pcmswp_res");
  tq_scratch<double> gres(static_cast<std::size_t>(nbin), "pcmswp_gres");
  tq_scratch<double> delta(static_cast<std::size_t>(nbin), "pcmswp_delta");
  // Each pass takes one Newton step in all bins. Because the bins are independent, each step is a
  // plain division of gradient by curvature and no linear system is solved.
  for (int iter = 0; iter < mb->sigmaA_wc_newton_ncyc; ++iter) {
    double total;
    tq_calc_ml_sigmaA_wc_res_bin(&total, res.get(), gres.get());
    double ss = 0.0;
    for (int b = 0; b < nbin; ++b) {
      // A bin without curvature (no reflection) takes no step.
      delta[b] = gres[b] != 0.0 ? res[b] / gres[b] : 0.0;
      mb->sigmaA_wc[b] -= delta[b];
      // The same floor of 1.0 as in the fixed-point update. From 3 with gradient 10 and curvature
      // 2 the step is 5, the value would be -2 and becomes 1.0, while the full step of 5 still
      // counts in the RMS below.
      if (mb->sigmaA_wc[b] < 1.0) mb->sigmaA_wc[b] = 1.0;
      ss += delta[b] * delta[b];
    }
    const double rms = std::sqrt(ss / nbin);
    // The target shown belongs to the values before this step, since it was computed before they
    // moved. The stop test compares an absolute RMS step with 1.0, not a relative change.
    std::printf(" %5d  %10.4f  %10.4f \n", iter, total, rms);
    if (rms < 1.0) break;
  }
  for (int b = 0; b < nbin; ++b) std::printf("sigmaA_wc[%d] = %10.4f \n", b, mb->sigmaA_wc[b]);
}
