// MTZ record builder: the columns named by label in the reflection-data
// record become its arrays, after the missing-value pass and the resolution
// and rejection rules shared by every format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crystal/crystal.hpp"
#include "reflections/refl_internal.hpp"

namespace {

const char* const kBuilder = " tq_build_tqrefdata_mtz():";

// An index must be a whole number that an int holds: a value such as 3e9
// would wrap, and 1.5 would be rounded to an index that was never measured.
void check_index(int i, float v, const char* axis) {
  const double d = v;
  if (!(std::fabs(d) <= 2147483647.0) || d != std::trunc(d))
    tq_fail(kBuilder,
            " Reflection %d of the mtz file has the index %s = %g, which is not an integer "
            "within +-2147483647. \n",
            i + 1, axis, d);
}

// The file's columns that no id of the record names are never read again
// (a new READ reads the file anew, and every later build and count reads the
// indices and the named columns only): their values go, so the file's spare
// columns are not held beside everything made from it.
void release_unnamed_columns(const tqrefdata* rd, mtzdata* obj) {
  std::vector<const mtzcolumn*> named;
  for (const std::string& label : tq_named_column_labels(rd))
    if (const mtzcolumn* col = tq_mtz_column_of(obj, label)) named.push_back(col);
  for (mtzcrystal* cr : obj->crystal)
    for (mtzdataset* ds : cr->dataset)
      for (mtzcolumn* col : ds->column)
        if (col->values && std::find(named.begin(), named.end(), col) == named.end()) {
          xfree(col->values);
          col->values = nullptr;
        }
}

// Every column label of the file, in file order.
std::vector<std::string> file_labels(const mtzdata* obj) {
  std::vector<std::string> have;
  for (const mtzcrystal* cr : obj->crystal)
    for (const mtzdataset* ds : cr->dataset)
      for (const mtzcolumn* col : ds->column) have.push_back(col->label);
  return have;
}

// The file's missing mark: NaN always; the VALM number as well when the
// header gives one.
struct missing_mark {
  std::optional<float> valm;
  bool operator()(float v) const { return std::isnan(v) || (valm && v == *valm); }
  std::string text() const {
    return valm ? tq_format("NaN or the VALM value %g", static_cast<double>(*valm)) : "NaN";
  }
};

missing_mark mark_of(const mtzdata* obj) {
  missing_mark m;
  if (!obj->valm_text.empty() && obj->valm_text.compare(0, 3, "NAN") != 0) m.valm = obj->valm;
  return m;
}

// The columns of the record's labels: H, K and L must be there; a wanted
// item the file lacks is said and no longer wanted. PHIM and MAP_COEFF take
// no values of their own.
void find_sources(tqrefdata* rd, const mtzdata* obj, const float* src[]) {
  for (int id = COID_H; id <= COID_L; ++id) {
    const mtzcolumn* col = rd->label[id].empty() ? nullptr : tq_mtz_column_of(obj, rd->label[id]);
    if (!col)
      tq_fail(kBuilder, "%s (no column \"%s\" for %s; the file's columns are:%s)\n",
              tq_mtz_no_index_text(id), rd->label[id].c_str(), tq_coid_word(id),
              tq_refl_quoted_labels(file_labels(obj)).c_str());
    src[id] = col->values;
    if (!src[id] && obj->nref > 0)
      tq_fail(kBuilder, " The values of the mtz file have been released. \n");
  }
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (!rd->wanted[id]) continue;
    const mtzcolumn* col = rd->label[id].empty() ? nullptr : tq_mtz_column_of(obj, rd->label[id]);
    if (!col) {
      // A wanted id without a label has nothing to look up: it is reported
      // by its own word.
      tq_refl_warn_missing_label("mtz", id,
                                 rd->label[id].empty() ? tq_coid_word(id) : rd->label[id],
                                 file_labels(obj));
      rd->wanted[id] = 0;
      continue;
    }
    if (id == COID_PHIM || id == COID_MAP_COEFF) continue;
    src[id] = col->values;
  }
}

// The file's rows whose indices are there, whole numbers within int's range
// (check_index: their conversion is exact) and not 0 0 0, with those
// indices; and how many rows lack each index.
struct indexed_rows {
  int n = 0;
  tq_scratch<int> rows;
  tq_scratch<int> hkl[3];
  int missing[3] = {0, 0, 0};  // rows that lack each index
  int without = 0;             // rows that lack any
};

void take_indices(int nref, const float* const src[], const missing_mark& missing,
                  indexed_rows& ix) {
  ix.rows.reset(static_cast<std::size_t>(nref), "pbrm_ix");
  for (tq_scratch<int>& a : ix.hkl) a.reset(static_cast<std::size_t>(nref), "pbrm_hkl");
  for (int i = 0; i < nref; ++i) {
    const float v[3] = {src[COID_H][i], src[COID_K][i], src[COID_L][i]};
    bool lacks = false;
    for (int a = 0; a < 3; ++a)
      if (missing(v[a])) {
        ++ix.missing[a];
        lacks = true;
      }
    if (lacks) {
      ++ix.without;
      continue;
    }
    check_index(i, v[0], "H");
    check_index(i, v[1], "K");
    check_index(i, v[2], "L");
    if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f) continue;
    for (int a = 0; a < 3; ++a) ix.hkl[a][i] = static_cast<int>(v[a]);
    ix.rows[ix.n++] = i;
  }
}

// What stands for FOBS when no column was read as FOBS: intensities (those
// of IOBS or IMEAN, or the mean of I(+) and I(-)), which the build's common
// rule makes amplitudes (tq_refl_amplitudes_of_intensities), else the mean of
// F(+) and F(-).
struct made_amplitudes {
  const float* io = nullptr;  // the intensities and their sigmas, when they stand for FOBS
  const float* sigi = nullptr;
  tq_scratch<float> mean, sigma;  // a pair's mean (intensities or amplitudes) and its sigma
  const float* f = nullptr;       // the amplitudes' mean, when it stands for FOBS
  const float* sf = nullptr;
  std::string note;         // what was made of what, said once a read
  std::vector<int> paired;  // the pair's items: a value missing on one side is no missing F
  std::string both_missing; // the pair's labels, for a row that lacks both
  bool any() const { return io || f; }
};

// The item's column as the messages name it: "IOBS=IMEAN".
std::string item_text(const tqrefdata* rd, int id) {
  return std::string(tq_coid_word(id)) + (rd->label[id].empty() ? "" : "=" + rd->label[id]);
}

// One Friedel pair's mean for each row, as cctbx averages Bijvoet mates:
// each side weighted by 1/sigma^2; a side whose sigma is 0 or below weighs
// nothing, so the other side is the mean, and a pair whose sigmas are both 0
// or below gives 0 with sigma 0 (no measurement, which the rules reject). The
// side given where the other is missing is the mean too; the number of those
// rows into *one_side.
void mean_of_pair(const float* const v[4], int nref, const missing_mark& missing, float* mean,
                  float* sigma, int* one_side) {
  for (int r = 0; r < nref; ++r) {
    double val[2] = {0, 0}, sig[2] = {0, 0};
    int have = 0;
    for (int side = 0; side < 2; ++side) {
      const float* a = v[2 * side];
      const float* s = v[2 * side + 1];
      if (!a || !s || missing(a[r]) || missing(s[r])) continue;
      val[have] = a[r];
      sig[have] = s[r];
      ++have;
    }
    double x = std::numeric_limits<double>::quiet_NaN(), sx = x;
    if (have == 2) {
      // The sigma is the one the weights give (two values say too little of
      // their spread to widen it).
      const double w0 = sig[0] > 0 ? 1.0 / (sig[0] * sig[0]) : 0.0;
      const double w1 = sig[1] > 0 ? 1.0 / (sig[1] * sig[1]) : 0.0;
      x = w0 + w1 > 0 ? (w0 * val[0] + w1 * val[1]) / (w0 + w1) : 0.0;
      sx = w0 + w1 > 0 ? 1.0 / std::sqrt(w0 + w1) : 0.0;
    } else if (have == 1) {
      x = val[0];
      sx = sig[0];
      ++*one_side;
    }
    mean[r] = static_cast<float>(x);
    sigma[r] = static_cast<float>(sx);
  }
}

bool make_amplitudes(const tqrefdata* rd, const float* const src[], int nref,
                     const missing_mark& missing, made_amplitudes& made) {
  if (src[COID_FOBS] || nref <= 0) return false;
  const auto rule = std::string("F = sqrt(I) and sigma(F) = sigma(I)/(2F)");
  int one_side = 0;
  const std::pair<int, int> single[] = {{COID_IOBS, COID_SIGI}, {COID_IMEAN, COID_SIGIMEAN}};
  for (const auto& [i, si] : single) {
    if (!src[i] || !src[si]) continue;
    made.io = src[i];
    made.sigi = src[si];
    made.note = "FOBS and SIGF are made from the intensities " + item_text(rd, i) + " and " +
                item_text(rd, si) + ", " + rule;
    return true;
  }
  const struct {
    int v[4];
    bool intensities;
  } pairs[] = {{{COID_IP, COID_SIGIP, COID_IM, COID_SIGIM}, true},
               {{COID_FP, COID_SIGFP, COID_FM, COID_SIGFM}, false}};
  for (const auto& p : pairs) {
    const bool plus_given = src[p.v[0]] && src[p.v[1]], minus_given = src[p.v[2]] && src[p.v[3]];
    if (!plus_given && !minus_given) continue;
    made.mean.reset(static_cast<std::size_t>(nref), "pbrm_mean");
    made.sigma.reset(static_cast<std::size_t>(nref), "pbrm_msig");
    (p.intensities ? made.io : made.f) = made.mean.get();
    (p.intensities ? made.sigi : made.sf) = made.sigma.get();
    const float* v[4] = {src[p.v[0]], src[p.v[1]], src[p.v[2]], src[p.v[3]]};
    if (!plus_given) v[0] = v[1] = nullptr;
    if (!minus_given) v[2] = v[3] = nullptr;
    mean_of_pair(v, nref, missing, made.mean.get(), made.sigma.get(), &one_side);
    if (!plus_given || !minus_given) {
      // One side of the pair read: its values are the reflection's (Friedel's
      // law: F(-h,-k,-l) = F(h,k,l) but for the anomalous signal).
      const int a = plus_given ? p.v[0] : p.v[2], sa = plus_given ? p.v[1] : p.v[3];
      // A column of merged data (type F or J, not an anomalous G or K) read
      // under a side's item is no side of a pair: said as what it is.
      const mtzcolumn* col = tq_mtz_column_of(rd->mtzdata, rd->label[a]);
      const bool merged = col && (col->type == 'F' || col->type == 'J');
      if (merged)
        made.note = tq_format(
            "FOBS and SIGF are made from the %s %s and %s, a column of merged %s (type %c) read "
            "under the items of one side of a Friedel pair%s; %s=%s %s=%s reads it as such",
            p.intensities ? "intensities" : "amplitudes", item_text(rd, a).c_str(),
            item_text(rd, sa).c_str(), p.intensities ? "intensities" : "amplitudes", col->type,
            p.intensities ? (", " + rule).c_str() : "", p.intensities ? "IOBS" : "FOBS",
            rd->label[a].c_str(), p.intensities ? "SIGI" : "SIGF", rd->label[sa].c_str());
      else
        made.note = tq_format(
            "FOBS and SIGF are made from one side of a Friedel pair, the %s %s and %s%s",
            p.intensities ? "intensities" : "amplitudes", item_text(rd, a).c_str(),
            item_text(rd, sa).c_str(), p.intensities ? (", " + rule).c_str() : "");
      return true;
    }
    made.paired.assign(p.v, p.v + 4);
    const std::string plus = item_text(rd, p.v[0]), minus = item_text(rd, p.v[2]);
    made.both_missing = rd->label[p.v[0]] + " and " + rd->label[p.v[2]] + " both (made FOBS)";
    made.note = tq_format(
        "FOBS and SIGF are made from the mean of %s %s and %s weighted by 1/sigma^2 (the one "
        "given where the other is missing: %d reflections; a side whose sigma is 0 or below "
        "weighs nothing), sigma = 1/sqrt(1/sigma+^2 + 1/sigma-^2)%s; %s=%s %s=%s reads one of "
        "them instead",
        p.intensities ? "the intensities" : "the amplitudes", plus.c_str(), minus.c_str(),
        one_side, p.intensities ? (", then " + rule).c_str() : "",
        p.intensities ? "IOBS" : "FOBS", rd->label[p.v[0]].c_str(),
        p.intensities ? "SIGI" : "SIGF", rd->label[p.v[1]].c_str());
    return true;
  }
  return false;
}

// The missing values of the columns read, counted for each column once a
// read when any row lacks one (an anomalous file's F(-) lacks every centric
// reflection): the rows that lack one are rejected.
void say_missing_values(tqrefdata* rd, const mtzdata* obj, const indexed_rows& ix,
                        const std::vector<tq_refl_source>& checked, const made_amplitudes& made,
                        const missing_mark& missing) {
  if (rd->read_id != 0 && rd->missing_said == rd->read_id) return;
  std::vector<int> count(checked.size(), 0);
  int rows = 0;
  for (int q = 0; q < ix.n; ++q) {
    const int i = ix.rows[q];
    bool lacks = false;
    for (std::size_t s = 0; s < checked.size(); ++s)
      if (missing(checked[s].v[i])) {
        ++count[s];
        lacks = true;
      }
    rows += lacks;
  }
  std::string listed;
  auto list = [&](const std::string& column, int n) {
    if (n > 0) listed += (listed.empty() ? "" : ", ") + column + " " + std::to_string(n);
  };
  for (int a = 0; a < 3; ++a) {
    const int id = COID_H + a;
    list(rd->label[id] + " (read as " + tq_coid_word(id) + ")", ix.missing[a]);
  }
  for (std::size_t s = 0; s < checked.size(); ++s) {
    const tq_refl_source& c = checked[s];
    if (c.label)
      list(std::string(c.label) + " (read as " + tq_coid_word(c.id) + ")", count[s]);
    else if (c.id == COID_FOBS && !made.both_missing.empty())
      list(made.both_missing, count[s]);
  }
  // Rows without their indices never reached the list of indexed rows.
  rows += ix.without;
  if (rows == 0) return;
  rd->missing_said = rd->read_id;
  tq_warn("the mtz file \"%s\" lacks values (%s) in columns read: %s, of its %d reflections; "
          "the %d reflection%s that lack%s one %s rejected and counted among the rejected "
          "reflections",
          rd->read_path.c_str(), missing.text().c_str(), listed.c_str(), obj->nref, rows,
          rows == 1 ? "" : "s", rows == 1 ? "s" : "", rows == 1 ? "is" : "are");
}

// The columns whose values the finite pass checks (those read, and the
// amplitudes made of a pair, which stand for FOBS and SIGF) and those copied
// into the record (the wanted ones).
void list_columns(const tqrefdata* rd, const float* const src[], const made_amplitudes& made,
                  tq_refl_columns& cols) {
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (!src[id]) continue;
    // A pair's side that is missing leaves the mean of the other.
    if (std::find(made.paired.begin(), made.paired.end(), id) == made.paired.end())
      cols.checked.push_back({id, src[id], rd->label[id].c_str()});
    if (rd->wanted[id])
      cols.copied.push_back({.id = id, .f = src[id], .label = rd->label[id].c_str()});
  }
  if (made.f) cols.take_amplitudes(made.f, made.sf);
}

}  // namespace

const char* tq_mtz_no_index_text(int id) {
  static const char* const texts[3] = {" mtz does not have \"H\" column defined.\n",
                                       " mtz does not have \"K\" column defined.\n",
                                       " mtz does not have \"L\" column defined.\n"};
  return texts[id - COID_H];
}

std::vector<std::string> tq_named_column_labels(const tqrefdata* rd) {
  std::vector<std::string> named;
  for (int id = COID_H; id <= TQ_NCOID; ++id)
    if ((id <= COID_L || rd->wanted[id]) && !rd->label[id].empty()) named.push_back(rd->label[id]);
  return named;
}

void tq_build_tqrefdata_mtz(tqrefdata* rd, tqrefreject* reject, int report) {
  if (!rd) tq_fail(kBuilder, " The reflection data object has not been created yet \n");
  const mtzdata* obj = rd->mtzdata;
  if (!obj) tq_fail(kBuilder, " mtz reflection data object has been created yet. \n");
  const float* src[TQ_NCOID + 1] = {};
  find_sources(rd, obj, src);

  tqresol* res = tq_need(tq_get_tqresol(), kBuilder, " tqresol has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), kBuilder, " tqcell has not been created yet \n");
  if (!reject) tq_fail(kBuilder, " tqrefreject has not been created yet\n");

  const int nref = obj->nref;
  const missing_mark missing = mark_of(obj);
  made_amplitudes made;
  make_amplitudes(rd, src, nref, missing, made);
  const float* fo = made.f ? made.f : src[COID_FOBS];
  const float* sigf = made.f ? made.sf : src[COID_SIGF];
  tq_reject_rules rules =
      tq_make_reject_rules(reject, res, cell, fo, sigf, src[COID_IOBS], src[COID_SIGI]);
  if (report) rules.report();
  // Absent reflections are said with the largest value of what measures
  // them: beside Fo and Io, the amplitudes a map is made of.
  for (int id : {COID_IMEAN, COID_FP, COID_IP, COID_MAP_COEFFA, COID_FC})
    if (!rules.measure && src[id]) {
      rules.measure = src[id];
      rules.measure_id = id;
    }

  // The reflections with whole indices, not 0 0 0, go on to the build tail
  // every builder shares (the finite pass with the file's missing mark, the
  // rules, the copy): an infinite value measures nothing either, and is
  // dropped as a missing one is and said on standard error.
  indexed_rows ix;
  take_indices(nref, src, missing, ix);
  tq_refl_columns cols;
  list_columns(rd, src, made, cols);
  tq_refl_made_amplitudes of_intensities;
  // Intensities standing for FOBS become amplitudes by the rule of every
  // format; the note says it, with the intensities of 0 or below.
  if (tq_refl_amplitudes_of_intensities(rd, rules,
                                        {nref, made.io, made.sigi, nullptr, rd->read_path},
                                        of_intensities, cols) &&
      of_intensities.nonpositive > 0)
    made.note += tq_format("; %d intensities of 0 or below give F = 0 and are rejected",
                           of_intensities.nonpositive);
  if (made.any() && rd->amplitudes_said != rd->read_id) {
    rd->amplitudes_said = rd->read_id;
    tq_note("the mtz file \"%s\" gives no amplitudes (FOBS) among the columns read: %s",
            rd->read_path.c_str(), made.note.c_str());
  }
  const tq_refl_kept kept =
      tq_refl_keep_rows(rules, ix.n, ix.hkl[0].get(), ix.hkl[1].get(), ix.hkl[2].get(),
                        cols.checked, "mtz", rd->read_path, ix.rows.get(), missing.valm);
  if (kept.nfinite < ix.n || ix.without > 0)
    say_missing_values(rd, obj, ix, cols.checked, made, missing);
  tq_refl_fill_record(rd, rules, kBuilder, kept, ix.hkl[0].get(), ix.hkl[1].get(),
                      ix.hkl[2].get(), cols.copied, nref, 0);

  tq_set_refl_reject_info(nref, kept.nkept, kept.rows.get(), rd);
  release_unnamed_columns(rd, rd->mtzdata);
  if (report) tq_report_build_counts(nref, kept.nkept);
}
