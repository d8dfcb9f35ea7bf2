// The Wilson plot: Fobs^2 averaged in resolution shells against the sum of
// the model atoms' squared form factors, a straight line through the
// logarithm of their ratio, and the scaled reflections it gives. XWIL sets
// it up, runs it and writes.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"

namespace {

// Reads commands until XEND: some set fields of the registered tqwilson record, RUN fits the line,
// and WRIT writes rescaled amplitudes. The run sorts reflections into shells, divides each shell's
// mean by the model's sum from tq_wilson_atomic_form_factor(), and leaves K and B in the record.
// The write step reads those two values, so RUN must come before WRIT, and a changed setting takes
// effect only at the next RUN.
const char* const kCtrl = "tq_wilson_ctrl():";
// More shells than this cannot hold a useful number of reflections each.
constexpr int kMaxBins = kTqMaxBins;

tqwilson* wilson_or_stop(const char* who) {
  return tq_need(tq_get_tqwilson(), who, "tqwilson object has not been created yet \n");
}

// One kept shell of the plot.
struct shell {
  // The abscissa of the fitted line; s2 is twice this value.
  double x;   // 0.5 s^2 at the centre
  double s2;  // s^2 at the centre
  int count;
  double sum;  // of Fobs^2
};

// RESO and SCAL: two limits in either order, commas or blanks between them.
// Returns false when the command holds no number.
bool read_limits(const char* what, double* high, double* low) {
  std::string rest;
  tq_get_tolvek_cmd_value(what, rest, 0);
  tq_commas_to_blanks(rest);
  float a = 0.0f, b = 0.0f;
  // A scan returns the place where it stopped, or null when it found no number, so the second scan
  // goes on where the first ended.
  const char* second = tq_scan_whole_real(rest.c_str(), &a);
  const char* third = second ? tq_scan_whole_real(second, &b) : nullptr;
  const int nread = !second ? 0 : third ? 2 : 1;
  // Nothing but the numbers: a word that is none ("nan", "0x2") or a third
  // number would be lost.
  const char* end = third ? third : second ? second : rest.c_str();
  while (*end == ' ' || *end == '\t') ++end;
  if (*end)
    tq_fail(kCtrl, "%s limits are not one or two decimal numbers: \"%s\"\n", what, rest.c_str());
  // Returns before anything is stored, so the caller's limits stay as they were.
  if (nread < 1) return false;
  // A single number is the low-resolution limit: "3.5" gives high 0 and low 3.5, and the run then
  // raises the 0 to the limit of the data.
  if (nread == 1) {
    b = a;
    a = 0.0f;
  }
  // Must come before the comparisons below, which are false for a NaN and would let it through.
  if (!std::isfinite(a) || !std::isfinite(b))
    tq_fail(kCtrl, "%s limits are not finite numbers: \"%s\"\n", what, rest.c_str());
  // A negative first limit becomes 0 and a negative second one 3, the defaults of the record. The
  // swap then orders the pair, so "4 2" gives high 2 and low 4.
  if (a < 0.0f) a = 0.0f;
  if (b < 0.0f) b = 3.0f;
  if (a > b) std::swap(a, b);
  *high = a;
  *low = b;
  return true;
}

}  // namespace

// Writes one sum for each of the nbin entries of s2, so both arrays must be that long. The input
// is s squared, not the plot's 0.5 s^2.
void tq_wilson_atomic_form_factor(int nbin, const double* s2, double* sumf2) {
  const char* who = "tq_wilson_atomic_form_factor():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tqspg* spg = tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  tqatomocc* occ = tq_need(tq_get_tqatomocc(), who, "tqatomocc object has not been created yet.\n");
  atfrmfactbase* base =
      tq_need(tq_get_atfrmfactbase(), who, "atmfrmfactbase object has not been created yet.\n");
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet. \n");
  // The loops below index these tables by atom, so tables made for fewer atoms would be read past
  // their end.
  if (!mf->ngauss || !mf->aff_row || mf->natom < ms->natom || !occ->occupancy ||
      occ->natom < ms->natom || !base->coef_a || !base->coef_b)
    tq_fail(who, "The per-atom form factors or occupancies do not cover the %d atoms.\n",
            ms->natom);

  // Atoms of one (formal charge, atomic number) share one form factor: group
  // them in atom order, each group weighted by its atoms' occupancy sum.
  struct group {
    // The index of the group's first atom, which stands for the whole group when the form factor
    // is looked up.
    int charge, z, first;
    double weight;
  };
  std::vector<group> groups;
  const int* charge = ms->atominfo->formal_charge;
  const int* znum = ms->atominfo->atomic_number;
  for (int a = 0; a < ms->natom; ++a) {
    group* g = nullptr;
    for (group& e : groups)
      if (e.charge == charge[a] && e.z == znum[a]) {
        g = &e;
        break;
      }
    if (!g) {
      groups.push_back({charge[a], znum[a], a, 0.0});
      // This pointer holds only until the next push_back, which may move the groups; it is used
      // once below and set anew for each atom.
      g = &groups.back();
    }
    g->weight += occ->occupancy[a];
  }

  const double nsym = spg->n_symm_opers;
  for (int i = 0; i < nbin; ++i) {
    double total = 0.0;
    for (const group& g : groups) {
      const int row = mf->aff_row[g.first];
      const int ng = mf->ngauss[g.first];
      double f = 0.0;
      for (int l = 0; l < ng; ++l)
        f += base->coef_a[row][l] * std::exp(-base->coef_b[row][l] * s2[i]);
      // Occupancy counts linearly, outside the square: occupancies 1.0 and 0.5 give weight 1.5,
      // and with f = 6 and 4 operators the group adds 4 * 1.5 * 36 = 216.
      total += nsym * g.weight * f * f;
    }
    sumf2[i] = total;
  }
}

// Builds missing form-factor tables, fills the shells, writes the optional plot file and fits the
// line. When no shell is kept it only warns, and K and B stay as they were.
void tq_wilson_run() {
  const char* who = "tq_wilson_run():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  atfrmfactbase* base = tq_need(tq_get_atfrmfactbase(), who,
                                "atomformfactorbase object has not been created yet. \n");
  if (base->natomformfactors == 0 || !base->coef_a || !base->coef_b) tq_run_atfrmfactbase_checker();
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet. \n");
  if (ms->natom <= 0) tq_fail_no_atoms(who);
  molformfact* mf =
      tq_need(tq_get_molformfact(), who, "molformfact object has not been created yet. \n");
  // Made here because tq_wilson_atomic_form_factor() only checks for these tables and does not
  // build them.
  if (!mf->ngauss || !mf->aff_row) tq_make_molformfact();
  tq_need(tq_get_tqcell(), who, "tqcell object has not been created yet \n");
  tq_need(tq_get_tqspg(), who, "tqspg object has not been created yet \n");
  tqwilson* w = wilson_or_stop(who);
  if (!rd->FOBS || rd->nrefl <= 0)
    tq_fail(who, "The reflection data hold no observed amplitudes (FOBS): no Wilson plot.\n");
  if (!rd->smod) tq_fail(who, "The reflection data have no resolution per reflection yet.\n");

  // Working ranges: the settings clipped to the data.
  double hi = w->reso_high, lo = w->reso_low;
  // Resolution is 1/s, so the low-resolution limit is the larger number. With smin 0.02 and smax
  // 0.5 the data span 50 to 2; settings of 3.0 and 0 become 3.0 and 2.
  lo = std::fmin(lo, 1.0 / rd->smin);
  hi = std::fmax(hi, 1.0 / rd->smax);
  // Clipped to the plot range, since there are no shells outside it to scale with.
  const double shi = std::fmax(w->scale_high, hi);
  const double slo = std::fmin(w->scale_low, lo);

  // Shells of equal width in x = 0.5 s^2.
  const int nbin = w->nbin;
  // For limits 4 and 2 with 10 shells, x runs from 0.03125 to 0.125 and dx is 0.009375.
  const double x0 = 0.5 / (lo * lo);
  const double dx = (0.5 / (hi * hi) - x0) / nbin;
  std::vector<double> lower(nbin), upper(nbin);
  std::vector<shell> shells(nbin);
  for (int i = 0; i < nbin; ++i) {
    // The edges are turned back from x to s, so reflections can be compared without converting
    // each one. A shell's upper edge is computed just as the next one's lower edge, which leaves
    // no gap between them.
    lower[i] = std::sqrt(2.0 * (x0 + i * dx));
    upper[i] = std::sqrt(2.0 * (x0 + (i + 1) * dx));
    shells[i].x = x0 + i * dx + 0.5 * dx;
    shells[i].s2 = 2.0 * shells[i].x;
    shells[i].count = 0;
    shells[i].sum = 0.0;
  }
  const double smax = hi > 1e-5 ? 1.0 / hi : 9999999.0;
  const double smin = 1.0 / lo;
  for (int r = 0; r < rd->nrefl; ++r) {
    const double s = rd->smod[r];
    if (s > smax || s < smin) continue;
    for (int i = 0; i < nbin; ++i) {
      // The lower edge belongs to the shell and the upper does not, so a reflection on a shared
      // edge is counted once, in the higher shell.
      if (lower[i] <= s && s < upper[i]) {
        const float f2 = rd->FOBS[r] * rd->FOBS[r];
        shells[i].sum += static_cast<double>(f2);
        ++shells[i].count;
        break;
      }
    }
  }

  // Empty and nearly empty shells are dropped, because the mean divides by the count and the
  // logarithm needs a positive sum. From here on an index no longer tells the shell's original
  // position.
  std::vector<shell> kept;
  for (const shell& sh : shells)
    if (sh.count != 0 && sh.sum >= 0.01) kept.push_back(sh);
  if (kept.empty()) {
    tq_warn("There is no reflection found in resolution range: %f %f", hi, lo);
    return;
  }

  const int nkept = static_cast<int>(kept.size());
  std::vector<double> s2(nkept), sumf2(nkept), y(nkept);
  for (int i = 0; i < nkept; ++i) s2[i] = kept[i].s2;
  tq_wilson_atomic_form_factor(nkept, s2.data(), sumf2.data());
  for (int i = 0; i < nkept; ++i) {
    // Written as a negated test so that a NaN stops here too.
    if (!(sumf2[i] > 0.0))
      tq_fail(who, "The model's form factors sum to %g at s^2 = %g: no Wilson ratio.\n", sumf2[i],
              s2[i]);
    // A sum of 600 over 3 reflections against a model sum of 100 gives ln 2, about 0.693.
    y[i] = std::log(kept[i].sum / kept[i].count / sumf2[i]);
  }

  // Written before the fit, so the plot is on disk even when too few shells are left for a line.
  if (w->plotfile) {
    std::printf(" Wilson plot data will be written to file \"%s\"\n", w->plotfile);
    std::printf(" The first column is 0.5 * s**2, and the second column is ln(Fobs**2/Fh**2) \n");
    std::FILE* fp = tq_open_output(w->plotfile, false);
    if (!fp) tq_fail(who, "Failed to open the Wilson plot file \"%s\" for writing.\n", w->plotfile);
    for (int i = 0; i < nkept; ++i) std::fprintf(fp, "%15.4f %15.4f\n", kept[i].x, y[i]);
    if (!tq_close_output(fp))
      tq_fail(who, "Failed to write the Wilson plot file \"%s\".\n", w->plotfile);
  }

  // The straight line through the scaling shells, strictly inside the
  // scaling range; two shells at least, or the line is not determined.
  double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
  int k = 0;
  for (int i = 0; i < nkept; ++i) {
    const double s = std::sqrt(s2[i]);
    // A shell is judged by its centre alone: with scaling limits 2 and 4, centres between s = 0.25
    // and 0.5 take part.
    if (!(1.0 / shi > s && s > 1.0 / slo)) continue;
    ++k;
    sx += kept[i].x;
    sy += y[i];
    sxy += kept[i].x * y[i];
    sxx += kept[i].x * kept[i].x;
  }
  if (k == 0) tq_fail(who, " Fatal: there are no bins for scaling.\n");
  // With one shell det is x * x - x * x = 0, and the divisions below would have no meaning.
  if (k == 1)
    tq_fail(who, " Fatal: one bin for scaling does not determine K and B; widen the SCAL range.\n");
  // Least squares for y = ln K - u * x. The points (0.1, 1.0) and (0.2, 0.6) give det 0.01, u = 4
  // and ln K = 1.4, so K is about 4.06 and B is 1.
  const double det = k * sxx - sx * sx;
  const double u = (sy * sx - k * sxy) / det;
  w->K = std::exp((sy * sxx - sxy * sx) / det);
  // With x = 0.5 s^2, exp(-2B s^2) equals exp(-4B x), so B is a quarter of u.
  w->B = 0.25 * u;
  std::printf("Wilson plot Fobs**2 = K * Fh**2 * exp(-2B*s**2) with K and B value:\n");
  std::printf("B: %15.5f", w->B);
  std::printf("K: %15.5f", w->K);
}

void tq_wilson_scaled_refl_write() {
  const char* who = "tq_wilson_scaled_refl_write():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), who, "tqrefdata object has not been created yet.\n");
  tqwilson* w = wilson_or_stop(who);
  // A run stores K as an exponential, which is positive, while a new record holds 0.
  if (w->K <= 0.0) tq_fail(who, "It seems Wilson plot has not been carried out yet\n");
  if (!rd->FOBS || !rd->smod || rd->nrefl <= 0)
    tq_fail(who, "The reflection data hold no observed amplitudes (FOBS) to scale.\n");
  float* scaled = static_cast<float*>(xmalloc(sizeof(float) * rd->nrefl, "pwsrw_Fo"));
  for (int r = 0; r < rd->nrefl; ++r) {
    const double s = rd->smod[r];
    // K and B describe squared amplitudes, hence the root: K = 4 with B = 0 halves each amplitude.
    scaled[r] = static_cast<float>(rd->FOBS[r] / std::sqrt(w->K * std::exp(-2.0 * w->B * s * s)));
  }
  // The writer takes the amplitudes from the data's FOBS column: lend it the
  // scaled ones for the one write.
  float* saved = rd->FOBS;
  rd->FOBS = scaled;
  // The result is kept until FOBS points to its own column again and the buffer is freed; failing
  // at once would leave the data on the scaled copy.
  const int result = tq_write_refdata_ctrl();
  rd->FOBS = saved;
  xfree(scaled);
  if (result != 0) tq_fail(who, "Failed to write Wilson scaled reflection data.\n");
}

int tq_wilson_ctrl() {
  std::printf(" \n");
  std::printf("begin wilson plot:\n");
  tqwilson* w = wilson_or_stop(kCtrl);
  tq_scratch<char> str(1024, "pwc_str");
  std::string cmd, rest, word;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "NBIN") {
      tq_get_tolvek_cmd_value("NBIN", rest, 1);
      int n = 0;
      long long whole = 0;
      bool range = false;
      // Text without a whole number and values outside the int range are refused before the cast
      // below could change them.
      if (!tq_scan_whole_integer(rest.c_str(), &whole, &range) || range || whole > INT_MAX ||
          whole < INT_MIN)
        tq_fail(kCtrl, "Failed to get nbin value from \"%s\"\n", rest.c_str());
      n = static_cast<int>(whole);
      if (n > kMaxBins)
        tq_fail(kCtrl, "NBIN %d is above the largest number of shells, %d\n", n, kMaxBins);
      // Zero or a negative count is passed over and the old one kept, since the run divides by
      // nbin.
      if (n > 0) w->nbin = n;
    } else if (cmd == "RESO") {
      read_limits("RESO", &w->reso_high, &w->reso_low);
    } else if (cmd == "SCAL") {
      read_limits("SCAL", &w->scale_high, &w->scale_low);
    } else if (cmd == "PLOT") {
      // A file name, whose words may begin as PLOT does ("plot1.txt"):
      // the whole rest of the line.
      tq_get_rest_of_tolvek_cmdline(rest);
      if (rest.empty()) tq_fail(kCtrl, "PLOT needs a file name.\n");
      // The record owns this copy, which tq_delete_tqwilson() frees. The extra byte takes the
      // terminating zero, and an earlier name is released before it is replaced.
      char* name = static_cast<char*>(xmalloc(rest.size() + 1, "pwc_plotfile"));
      std::memcpy(name, rest.c_str(), rest.size() + 1);
      if (w->plotfile) xfree(w->plotfile);
      w->plotfile = name;
    } else if (cmd == "WRIT") {
      if (!tq_get_next_tolvek_word(word)) tq_fail(kCtrl, "Failed to write keyword.\n");
      if (tq_strn_differs_nocase(word, "SCALEDREFL", 10))
        tq_fail(kCtrl, "Unknown Wilson write keyword: %s\n", word.c_str());
      tq_wilson_scaled_refl_write();
    } else if (cmd.compare(0, 3, "RUN") == 0) {
      // Only the first three letters are compared, so a longer word that begins with RUN starts
      // the run too.
      tq_wilson_run();
    } else if (cmd == "XEND") {
      break;
    } else {
      tq_fail(kCtrl, "*** Unknow xwilson task: \"%s\" ****\n", cmd.c_str());
    }
  }
  std::printf("end wilsion plot.\n");
  return 0;
}
