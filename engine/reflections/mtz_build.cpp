// MTZ record builder: the columns named by label in the reflection-data
// record become its arrays, after the missing-value pass and the resolution
// and rejection rules shared by every format.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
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

  // Sources of the wanted columns.
  const float* src[TQ_NCOID + 1] = {};
  for (int id = COID_H; id <= COID_L; ++id) {
    const mtzcolumn* col = rd->label[id].empty() ? nullptr : tq_mtz_column_of(obj, rd->label[id]);
    if (!col)
      tq_fail(kBuilder, "%s (no column \"%s\" for %s; the file's columns are:%s)\n",
              tq_mtz_no_index_text(id), rd->label[id].c_str(), tq_coid_word(id),
              tq_refl_quoted_labels(file_labels(obj)).c_str());
    src[id] = col->values;
    if (!src[id] && obj->nref > 0) tq_fail(kBuilder, " The values of the mtz file have been released. \n");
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

  tqresol* res = tq_need(tq_get_tqresol(), kBuilder, " tqresol has not been created yet.\n");
  tqcell* cell = tq_need(tq_get_tqcell(), kBuilder, " tqcell has not been created yet \n");
  if (!reject) tq_fail(kBuilder, " tqrefreject has not been created yet\n");

  tq_reject_rules rules = tq_make_reject_rules(reject, res, cell, src[COID_FOBS], src[COID_SIGF],
                                               src[COID_IOBS], src[COID_SIGI]);
  if (report) rules.report();
  // Absent reflections are said with the largest value of what measures
  // them: beside Fo and Io, the amplitudes a map is made of.
  for (int id : {COID_IMEAN, COID_FP, COID_IP, COID_MAP_COEFFA, COID_FC})
    if (!rules.measure && src[id]) {
      rules.measure = src[id];
      rules.measure_id = id;
    }

  // The file's missing-value mark: NaN always; the VALM number as well when
  // the header gives one.
  std::optional<float> missing;
  if (!obj->valm_text.empty() && obj->valm_text.compare(0, 3, "NAN") != 0) missing = obj->valm;
  auto is_missing = [&](float v) { return std::isnan(v) || (missing && v == *missing); };

  // The reflections with whole indices, not 0 0 0, go on to the build tail
  // every builder shares (the finite pass with the file's missing mark, the
  // rules, the copy): an infinite value measures nothing either, and is
  // dropped as a missing one is and said on standard error. The indices
  // that pass are whole numbers within int's range (check_index): their
  // conversion is exact.
  const int nref = obj->nref;
  tq_scratch<int> indexed(static_cast<std::size_t>(nref), "pbrm_ix");
  tq_scratch<int> hkl[3];
  for (tq_scratch<int>& a : hkl) a.reset(static_cast<std::size_t>(nref), "pbrm_hkl");
  int nindexed = 0;
  for (int i = 0; i < nref; ++i) {
    const float h = src[COID_H][i], k = src[COID_K][i], l = src[COID_L][i];
    if (is_missing(h) || is_missing(k) || is_missing(l)) continue;
    check_index(i, h, "H");
    check_index(i, k, "K");
    check_index(i, l, "L");
    if (h == 0.0f && k == 0.0f && l == 0.0f) continue;
    hkl[0][i] = static_cast<int>(h);
    hkl[1][i] = static_cast<int>(k);
    hkl[2][i] = static_cast<int>(l);
    indexed[nindexed++] = i;
  }
  std::vector<tq_refl_source> checked;
  std::vector<tq_refl_column> columns;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (!src[id]) continue;
    checked.push_back({id, src[id], rd->label[id].c_str()});
    if (rd->wanted[id])
      columns.push_back({.id = id, .f = src[id], .label = rd->label[id].c_str()});
  }
  const tq_refl_kept kept =
      tq_refl_keep_rows(rules, nindexed, hkl[0].get(), hkl[1].get(), hkl[2].get(), checked,
                        "mtz", rd->read_path, indexed.get(), missing);
  tq_refl_fill_record(rd, rules, kBuilder, kept, hkl[0].get(), hkl[1].get(), hkl[2].get(),
                      columns, nref, 0);
  const int nkept = kept.nkept;

  tq_set_refl_reject_info(nref, nkept, kept.rows.get(), rd);
  release_unnamed_columns(rd, rd->mtzdata);

  if (report) tq_report_build_counts(nref, nkept);
}
