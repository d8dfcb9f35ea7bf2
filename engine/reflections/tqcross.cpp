// The free-set and resolution-bin record: creator, destroyer and setters.
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

template <class T>
void release(T*& p) {
  if (p) xfree(p);
  p = nullptr;
}

tqcross* cross_or_fail(const char* name) {
  tqcross* c = tq_need(tq_get_tqcross(), name, "tqcross object has not been created yet\n");
  return c;
}

}  // namespace

void tq_new_tqcross() {
  tq_set_tqcross(tq_new_record<tqcross>("pnp_cr"));
}

// The bin lists are released by the count they were made with, whatever
// `nbin` says now.
void tq_release_tqcross_bins(tqcross* c) {
  if (c->bin_refl) {
    for (int b = 0; b < c->nbin_alloc; ++b) release(c->bin_refl[b]);
    release(c->bin_refl);
  }
  c->nbin_alloc = 0;
  release(c->bin_range);
  release(c->bin_count);
  release(c->refl_bin);
  release(c->bin_r);
  release(c->bin_rfree);
}

void tq_delete_tqcross() {
  tqcross* c = tq_get_tqcross();
  if (!c) return;
  release(c->free);
  release(c->work);
  release(c->order);
  tq_release_tqcross_bins(c);
  tq_delete_record(c);
  tq_set_tqcross(nullptr);
}

void tq_set_tqcross_percent(double percent) {
  cross_or_fail("tq_set_tqcross_percent()")->percent = percent;
}
void tq_set_tqcross_seed(int seed) {
  cross_or_fail("tq_set_tqcross_seed()")->seed = seed;
}
void tq_set_tqcross_nbin(int nbin) {
  cross_or_fail("tq_set_tqcross_nbin()")->nbin = nbin;
}

// ---------------------------------------------------------------------------
// Work and free sets, resolution bins, and the XCRO section.

namespace {

const char* const kSplit = "tq_set_work_free_reflection():";

tqrefdata* data_or_fail(const char* name, const char* msg) {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) tq_fail(name, "%s", msg);
  return rd;
}

int* new_ints(int n, const char* tag) {
  return n > 0 ? static_cast<int*>(xmalloc(sizeof(int) * static_cast<std::size_t>(n), tag))
               : nullptr;
}

const char* test_label(const tqrefdata* rd) {
  return rd->label[COID_TEST].empty() ? tq_coid_word(COID_TEST) : rd->label[COID_TEST].c_str();
}

// A free set of more than half the data is a flag column of the other
// convention read with the default flag (0 free in one, 1 free in the
// other): the scale is then fitted on the few work reflections and R and
// free R still come out plausible. Said on standard error with the count of
// each flag value and the flag of the smallest set; the set read is used.
void warn_large_free_set(const tqcross* c, const tqrefdata* rd) {
  if (c->nrefl <= 0 || 2LL * c->nfree <= c->nrefl) return;
  std::map<short, int> counts;
  for (int i = 0; i < c->nrefl; ++i) ++counts[rd->TEST[i]];
  std::string listed;
  short smallest = c->free_flag;
  int fewest = c->nrefl + 1;
  for (const auto& [value, n] : counts) {
    listed += (listed.empty() ? "" : ", ") + std::to_string(value) + ": " + std::to_string(n);
    if (n < fewest) {
      fewest = n;
      smallest = value;
    }
  }
  // A column of one value (all 0, say) marks no free set whatever flag is
  // asked for: the advice is then to choose one, not another flag.
  char advice[200];
  if (counts.size() == 1)
    std::snprintf(advice, sizeof advice,
                  "the column holds no other value, so it marks no free set: let XCRO choose one "
                  "(PARA percent=5) or read a column of free flags");
  else
    std::snprintf(advice, sizeof advice, "INPUT free_flag=%d (XCRO) would take the small set",
                  smallest);
  tq_warn("the free set read from column %s with flag %d holds %d of the %d reflections "
          "(%.2f%%), more than half; the column's flag values and their counts are %s; %s; the "
          "set read is used",
          test_label(rd), c->free_flag, c->nfree, c->nrefl, 100.0 * c->nfree / c->nrefl,
          listed.c_str(), advice);
}

// A free set read from a file that puts a reflection in it and its Friedel
// mate (or a symmetry equivalent given as a row of its own) in the work set
// lets the free reflection's twin into the fit, and free R falls towards R.
// Said on standard error with the count of such groups; the set read is
// used.
void warn_split_mates(const tqcross* c, const tqrefdata* rd) {
  const int n = c->nrefl;
  std::vector<int> group(static_cast<std::size_t>(n));
  const int ngroup = tq_refl_index_groups(n, rd->h, rd->k, rd->l, true, nullptr, group.data());
  if (ngroup == n) return;
  // Per group: 1 free seen, 2 work seen.
  std::vector<char> seen(static_cast<std::size_t>(ngroup), 0);
  for (int i = 0; i < n; ++i)
    seen[static_cast<std::size_t>(group[static_cast<std::size_t>(i)])] |=
        rd->TEST[i] == c->free_flag ? 1 : 2;
  const int split = static_cast<int>(std::count(seen.begin(), seen.end(), 3));
  if (split > 0)
    tq_warn("the free set read from column %s with flag %d splits %d groups of Friedel mates "
            "or symmetry equivalents given as reflections of their own between the free and "
            "the work set, so free R is biased towards R; the set read is used (XCRO PARA "
            "draws a set that keeps each group together)",
            test_label(rd), c->free_flag, split);
}

// What helps when the highest resolution bin holds none of the free
// reflections (its free R cannot be made): the counts, and the settings that
// put a free reflection there for sure. A drawn set takes one group of
// equivalent reflections from each stratum of the groups in |s| order, so
// it has one in the highest bin whenever every group of the last stratum
// has a reflection there; a set read from the file has one there once the
// bin is wide enough to reach its free reflection of highest resolution.
std::string highest_bin_help(const tqcross* c, const tqrefdata* rd) {
  const int nrefl = c->nrefl, nbin = c->nbin_alloc, hb = nbin - 1;
  // Each reflection's place in |s| order, as the bins take them.
  std::vector<int> sorted(static_cast<std::size_t>(nrefl)), place(sorted.size());
  tq_argsort_double(nrefl, rd->smod, sorted.data());
  for (int p = 0; p < nrefl; ++p) place[static_cast<std::size_t>(sorted[p])] = p;
  // Whether the highest of nb bins (nrefl / nb reflections) reaches place p.
  auto reaches = [&](int nb, int p) { return p >= nrefl - nrefl / nb; };
  // The last place of each group, and the least of them from group g on.
  std::vector<int> group(sorted.size());
  const int ngroup = tq_refl_index_groups(nrefl, rd->h, rd->k, rd->l, true, sorted.data(),
                                          group.data());
  std::vector<int> last(static_cast<std::size_t>(ngroup), -1);
  for (int i = 0; i < nrefl; ++i) {
    int& l = last[static_cast<std::size_t>(group[static_cast<std::size_t>(i)])];
    l = std::max(l, place[static_cast<std::size_t>(i)]);
  }
  for (int g = ngroup - 2; g >= 0; --g)
    last[static_cast<std::size_t>(g)] =
        std::min(last[static_cast<std::size_t>(g)], last[static_cast<std::size_t>(g + 1)]);
  // A draw at `percent` over nb bins that cannot miss the highest bin.
  auto draw_reaches = [&](double percent, int nb) {
    const int n = static_cast<int>(ngroup * percent / 100.0);
    return n > 0 && n < ngroup && reaches(nb, last[static_cast<std::size_t>(ngroup - ngroup / n)]);
  };
  int percent = 0;
  for (int p = 1; p <= static_cast<int>(kTqMaxFreePercent) && !percent; ++p)
    if (draw_reaches(p, nbin)) percent = p;
  int fewer = 0;
  int free_last = -1;
  for (int q = 0; q < c->nfree; ++q)
    free_last = std::max(free_last, place[static_cast<std::size_t>(c->free[q])]);
  for (int nb = nbin - 1; nb >= 1 && !fewer; --nb)
    if (c->free_from_file ? reaches(nb, free_last) : draw_reaches(c->percent, nb)) fewer = nb;

  const std::string set =
      c->free_from_file
          ? tq_format("read from column %s with flag %d", test_label(rd), c->free_flag)
          : tq_format("drawn at %g percent with seed %d", c->percent, c->seed);
  std::string help = tq_format(
      "Reflections: %d, free: %d (%s), resolution bins: %d; the highest bin (%.3f to %.3f A) "
      "holds %d reflections and none of the free ones, so its free R cannot be made.",
      nrefl, c->nfree, set.c_str(), nbin, 1.0 / c->bin_range[hb][1], 1.0 / c->bin_range[hb][0],
      c->bin_count[hb]);
  if (percent > 0)
    help += tq_format(" XCRO PARA percent=%d draws a free set with reflections in the highest "
                      "bin%s.",
                      percent, c->free_from_file ? " in place of the one read" : "");
  if (fewer > 0)
    help += c->free_from_file
                ? tq_format(" XCRO with PARA nbin=%d, then INPUT, keeps the set read in %d "
                            "bin%s.",
                            fewer, fewer, fewer == 1 ? "" : "s")
                : tq_format(" XCRO PARA nbin=%d draws one at %g percent with reflections in "
                            "the highest of its %d wider bin%s.",
                            fewer, c->percent, fewer, fewer == 1 ? "" : "s");
  if (percent == 0 && fewer == 0)
    help += " The data are too few for a free set in every bin: R is the measure to use.";
  return help + "\n";
}

}  // namespace

void tq_set_work_free_reflection_by_read(short flag) {
  static const char* name = "tq_set_work_free_reflection_by_read():";
  tqcross* c = cross_or_fail(name);
  tqrefdata* rd = data_or_fail(name, "tqrefdata object has not been created yet\n");
  if (rd->nrefl > 0 && !rd->TEST) tq_fail(name, "The reflection data have no TEST column \n");
  release(c->order);
  release(c->work);
  release(c->free);
  c->nrefl = rd->nrefl;
  c->nfree = 0;
  c->free_from_file = true;
  c->free_flag = flag;
  for (int i = 0; i < c->nrefl; ++i) c->nfree += rd->TEST[i] == flag;
  c->nwork = c->nrefl - c->nfree;
  c->order = new_ints(c->nrefl, "pswfrr_wf");
  c->work = new_ints(c->nwork, "pswfrr_pw");
  c->free = new_ints(c->nfree, "pswfrr_pf");
  int nw = 0, nf = 0;
  for (int i = 0; i < c->nrefl; ++i) {
    c->order[i] = i;
    if (rd->TEST[i] == flag)
      c->free[nf++] = i;
    else
      c->work[nw++] = i;
  }
  if (rd->read_id != c->free_checked_read || flag != c->free_checked_flag) {
    c->free_checked_read = rd->read_id;
    c->free_checked_flag = flag;
    warn_large_free_set(c, rd);
    warn_split_mates(c, rd);
  }
}

void tq_set_work_free_reflection_by_seed() {
  static const char* name = "tq_set_work_free_reflection_by_seed():";
  tqcross* c = cross_or_fail(name);
  tqrefdata* rd = data_or_fail(name, "tqrefdata object has not been created yet\n");
  release(c->order);
  c->nrefl = rd->nrefl;
  c->free_from_file = false;
  if (c->nrefl > 0 && !rd->smod)
    tq_fail(name, "The reflection data have not been completed yet \n");
  c->order = new_ints(c->nrefl, "pswfr_wf");
  if (c->nrefl > 0) tq_argsort_double(c->nrefl, rd->smod, c->order);
  release(c->work);
  release(c->free);
  c->nwork = c->nfree = 0;
  if (c->percent <= 0) return;
  // A reflection, its Friedel mate and its symmetry equivalents given as
  // rows of their own are one measurement: they are drawn together, or the
  // free set's twin in the work set would pull free R down to R. The groups
  // are numbered in |s| order; data of unique indices give one group per
  // reflection and the draw of one reflection per stratum.
  tq_scratch<int> group(static_cast<std::size_t>(c->nrefl), "pswfr_grp");
  const int ngroup =
      tq_refl_index_groups(c->nrefl, rd->h, rd->k, rd->l, true, c->order, group.get());
  const int n = static_cast<int>(ngroup * c->percent / 100.0);
  // Neither message has a routine line before it.
  if (n <= 0)
    tq_fail(nullptr, "There is no reflection left for Rfree based on Rfree-percentage: %f \n",
            c->percent);
  if (n >= ngroup)
    tq_fail(nullptr,
            "There is no reflection left for working set based on Rfree-percentage: %f \n",
            c->percent);
  // One free group drawn from each of n consecutive strata of the groups in
  // |s| order; every reflection of a drawn group is free.
  tq_scratch<int> marked(static_cast<std::size_t>(ngroup), "pswfr_ifr");
  tq_scratch<int> gap(static_cast<std::size_t>(n), "psrwfr_gap");
  for (int g = 0; g < ngroup; ++g) marked[g] = 0;
  for (int i = 0; i < n; ++i) gap[i] = ngroup / n + (i < ngroup % n ? 1 : 0);
  // The draw restarts the process's generator from its seed (a negative seed
  // restarts it): a job draws the same free set from the same seed whatever
  // drew numbers before it in the process (a kicked map, an earlier draw,
  // another engine of the host).
  int state = c->seed > 0 ? -c->seed : (c->seed < 0 ? c->seed : -1), start = 0;
  for (int i = 0; i < n; ++i) {
    const int end = start + gap[i];
    int pos = tq_rand_int_range(&state, start, end);
    if (pos >= end) pos = end - 1;  // u is below 1, but keep the draw inside its stratum
    marked[pos] = 1;
    start = end;
  }
  c->nfree = 0;
  for (int p = 0; p < c->nrefl; ++p) c->nfree += marked[group[c->order[p]]];
  c->nwork = c->nrefl - c->nfree;
  c->free = new_ints(c->nfree, "pswfr_pf");
  c->work = new_ints(c->nwork, "pswfr_pw");
  int nf = 0, nw = 0;
  for (int p = 0; p < c->nrefl; ++p) {
    if (marked[group[c->order[p]]])
      c->free[nf++] = c->order[p];
    else
      c->work[nw++] = c->order[p];
  }
}

void tq_set_rfactor_bins() {
  static const char* name = "tq_set_rfactor_bins():";
  tqrefdata* rd = data_or_fail(name, "tqrefdata object has not been created yet. \n");
  tqcross* c = tq_need(tq_get_tqcross(), name, "tqcross object has not been created \n");
  const int nbin = c->nbin, nrefl = rd->nrefl;
  // Every bin must hold at least one reflection for its range to exist.
  if (nbin <= 0 || nrefl < nbin || !rd->smod)
    tq_fail(name, "Cannot divide %d reflections into %d resolution bins \n", nrefl, nbin);
  tq_release_tqcross_bins(c);
  c->bin_range = static_cast<double(*)[2]>(xmalloc(sizeof(double[2]) * nbin, "psrb_sr"));
  c->bin_count = new_ints(nbin, "psrb_nb");
  c->bin_refl = static_cast<int**>(xmalloc(sizeof(int*) * nbin, "psrb_rb"));
  c->nbin_alloc = nbin;
  c->refl_bin = new_ints(nrefl, "psrb_br");
  c->bin_r = static_cast<double*>(xmalloc(sizeof(double) * nbin, "psrb_rfa"));
  c->bin_rfree = static_cast<double*>(xmalloc(sizeof(double) * nbin, "psrb_rfr"));
  tq_scratch<int> sorted(static_cast<std::size_t>(nrefl), "psrb_si");
  // A split drawn at random has just sorted the reflections by |s| (its
  // order); one read from the file keeps them as they are.
  if (!c->free_from_file && c->order && c->nrefl == nrefl)
    std::copy(c->order, c->order + nrefl, sorted.get());
  else
    tq_argsort_double(nrefl, rd->smod, sorted.get());
  int pos = 0;
  for (int b = 0; b < nbin; ++b) {
    const int cnt = nrefl / nbin + (b < nrefl % nbin ? 1 : 0);
    c->bin_count[b] = cnt;
    c->bin_refl[b] = new_ints(cnt, "psrb_br2");
    for (int q = 0; q < cnt; ++q) {
      const int i = sorted[pos + q];
      c->bin_refl[b][q] = i;
      c->refl_bin[i] = b;
    }
    c->bin_range[b][0] = rd->smod[sorted[pos]];
    c->bin_range[b][1] = rd->smod[sorted[pos + cnt - 1]];
    c->bin_r[b] = c->bin_rfree[b] = -1.0;  // not computed yet
    pos += cnt;
  }
  const int hb = nbin - 1;
  tq_set_hv_nbin(nbin);
  tq_set_hv_high_res_hb(1.0 / c->bin_range[hb][1]);
  tq_set_hv_low_res_hb(1.0 / c->bin_range[hb][0]);
  tq_set_hv_nrefl_hb(c->bin_count[hb]);
  if (c->nfree > 0) {
    int p = 0, k = 0;
    for (int q = 0; q < c->nrefl; ++q) p += c->refl_bin[c->order[q]] == hb;
    for (int q = 0; q < c->nfree; ++q) k += c->refl_bin[c->free[q]] == hb;
    if (k == 0)
      tq_fail(name,
              "There is no reflections defined in the test highest bin.\n"
              "Plese use Tolvek test/work reflection partition method.\n%s",
              highest_bin_help(c, rd).c_str());
    tq_set_hv_nrefl_rfree_hb(k);
    tq_set_hv_rfree_percent_hb(static_cast<double>(k) / p);
  }
  int nfile = 0;
  tq_get_original_nrefl_bin(c->bin_range[hb][0], c->bin_range[hb][1], &nfile);
  if (nfile == 0) tq_fail(name, "There is no reflections defined in the highest bin.\n");
  tq_set_hv_complete_ratio_hb(static_cast<double>(c->bin_count[hb]) / nfile);
}

void tq_set_work_free_reflection(int mode, short flag) {
  tqcross* c = cross_or_fail(kSplit);
  tqrefdata* rd = data_or_fail(kSplit, "tqrefdata object has not been created yet\n");
  if (mode == 1 && !rd->TEST) {
    std::printf("\n%s\n", kSplit);
    std::printf("Free and working sets will be set by Tolvek with \n");
    std::printf("seed = %d, percentage = %5.2f \n", c->seed, c->percent);
  }
  if (mode == 1 && rd->TEST) {
    bool any = false;
    for (int i = 0; i < rd->nrefl && !any; ++i) any = rd->TEST[i] == flag;
    if (!any) tq_fail(kSplit, "There is no flag value \"%d\" for free testing set.\n", flag);
    tq_set_work_free_reflection_by_read(flag);
  } else {
    tq_set_work_free_reflection_by_seed();
  }
  tq_set_rfactor_bins();
  tq_set_hv_rfree_nrefl(c->nfree);
  tq_set_hv_rfree_percent(c->nrefl > 0 ? static_cast<double>(c->nfree) / c->nrefl : 0.0);
}

void tq_print_bin_rfactor() {
  tqcross* c = tq_need(tq_get_tqcross(),
                       "tq_print_bin_rfactor():", "tqcross object has not been created \n");
  if (!c->bin_count) return;
  if (c->nfree > 0)
    std::printf("bin #  nreflection  high_res   low_res   RFree       R\n");
  else
    std::printf("bin #  nreflection  high_res   low_res       R\n");
  // A negative bin R was not computed (or the bin holds none of that set's
  // reflections): it is shown as absent, not as a number.
  auto r_text = [](double r) {
    char buf[32];
    if (r < 0.0)
      std::snprintf(buf, sizeof buf, "%6s", "-");
    else
      std::snprintf(buf, sizeof buf, "%6.3f", r);
    return std::string(buf);
  };
  for (int b = 0; b < c->nbin_alloc; ++b) {
    const double hi = 1.0 / c->bin_range[b][1], lo = 1.0 / c->bin_range[b][0];
    if (c->nfree > 0)
      std::printf("%5d  %11d  %8.3f  %8.3f  %s  %s\n", b + 1, c->bin_count[b], hi, lo,
                  r_text(c->bin_rfree[b]).c_str(), r_text(c->bin_r[b]).c_str());
    else
      std::printf("%5d  %11d  %8.3f  %8.3f  %s\n", b + 1, c->bin_count[b], hi, lo,
                  r_text(c->bin_r[b]).c_str());
  }
}

void tq_print_free_set_note() {
  const tqcross* c = tq_get_tqcross();
  if (c && c->free_from_file) {
    const tqrefdata* rd = tq_get_tqrefdata();
    std::printf("Free set: read from the data, column %s, flag %d; %d of %d reflections, "
                "percentage = %5.2f\n",
                rd ? test_label(rd) : tq_coid_word(COID_TEST), c->free_flag, c->nfree, c->nrefl,
                c->nrefl > 0 ? 100.0 * c->nfree / c->nrefl : 0.0);
    return;
  }
  if (!c || c->nfree <= 0) {
    std::printf("Free set: none (no TEST column read and no free set chosen)\n");
    return;
  }
  std::printf(
      "Free set: not read from the data (no TEST column); %d reflections chosen by Tolvek, "
      "seed = %d, percentage = %5.2f\n",
      c->nfree, c->seed, c->percent);
}

void tq_fprint_bin_rfactor_mid() {
  tqverbsys* v =
      tq_need(tq_get_tqverbsys(), "tq_fprint_bin_rfactor_mid():", "tqverbsys is not created yet\n");
  if (v->verb_binr > 0) tq_print_bin_rfactor();
}

void tq_fprint_bin_rfactor_fin() {
  tqverbsys* v =
      tq_need(tq_get_tqverbsys(), "tq_fprint_bin_rfactor_fin():", "tqverbsys is not created yet\n");
  if (v->verb_binr == 0) tq_print_bin_rfactor();
}

namespace {

// The int value of `key` among the command's keys; false when it was not given.
bool key_int(const std::vector<tq_command_key>& keys, const char* key, int* out,
             const char* name) {
  const tq_command_key* k = tq_command_key_of(keys, key);
  if (!k) return false;
  long long whole = 0;
  if (!tq_whole_integer(k->value.c_str(), &whole) || whole > INT_MAX || whole < INT_MIN)
    tq_fail(name, "Failed to convert int value from string %s of key %s\n", k->value.c_str(),
            key);
  *out = static_cast<int>(whole);
  return true;
}

}  // namespace

int tq_cross_validate_ctrl() {
  static const char* name = "tq_cross_validate_ctrl():";
  std::string cmd, rest;
  for (;;) {
    cmd.clear();
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "XEND") return 0;
    if (cmd == "PARA") {
      rest.clear();
      tq_get_rest_of_tolvek_cmdline(rest);
      const std::vector<tq_command_key> k =
          tq_read_command_keys(rest, {"percent", "seed", "NBIN"});
      if (const tq_command_key* pk = tq_command_key_of(k, "percent")) {
        const std::string* v = &pk->value;
        double p = 0.0;
        if (!tq_whole_real(v->c_str(), &p))
          tq_fail(name, "Failed to convert double value from string \"%s\" of key \"%s\"\n",
                  v->c_str(), "percent");
        // A share of 0 or below would leave the run without a free set, and
        // one above half would fit the scale on fewer reflections than it
        // tests: neither is a free set, so neither is taken in silence.
        if (!(p > 0.0 && p <= kTqMaxFreePercent))
          tq_fail(name,
                  "XCRO PARA percent=%s: the free set's share of the reflections must lie above "
                  "0 and at most %g percent (5 to 10 is usual)\n",
                  v->c_str(), kTqMaxFreePercent);
        tq_set_tqcross_percent(p);
      }
      int n = 0;
      if (key_int(k, "seed", &n, name)) {
        if (n <= 0) {
          tq_warn("not a valid seed value %d, reset it to the default value 137", n);
          n = 137;
        }
        tq_set_tqcross_seed(n);
      }
      if (key_int(k, "NBIN", &n, name)) {
        if (n > kTqMaxBins)
          tq_fail(name, "NBIN %d is above the largest number of bins, %d\n", n, kTqMaxBins);
        if (n <= 0) {
          tq_warn("not a valid nbin value %d, reset it to the default value 10", n);
          n = 10;
        }
        tq_set_tqcross_nbin(n);
      }
      tq_set_work_free_reflection(0, 1);
    } else if (cmd == "INPU") {
      rest.clear();
      tq_get_rest_of_tolvek_cmdline(rest);
      tqrefdata* rd = data_or_fail(name, "tqrefdata object has not been created yet\n");
      int flag = rd->format == TQ_FMT_MTZ ? 0 : 1;
      key_int(tq_read_command_keys(rest, {"free_flag"}), "free_flag", &flag, name);
      tq_set_work_free_reflection(1, static_cast<short>(flag));
    } else {
      tq_fail(name, "*** Unknow xcross task: %s ***\n", cmd.c_str());
    }
  }
}
