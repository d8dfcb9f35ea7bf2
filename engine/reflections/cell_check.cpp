// XCRY's cell and space group against the MTZ file it reads and the model
// file XMOD READ read (model.hpp), with the cell rule tolvekmap uses.
#include "reflections/cell_check.hpp"

#include <cmath>
#include <cstdio>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"

const std::array<double, 6>* tq_mtz_cell_of_columns(const mtzdata& mtz,
                                                    const std::vector<std::string>& labels) {
  for (const std::string& label : labels) {
    const mtzcrystal* crystal = nullptr;
    if (!tq_mtz_column_of(&mtz, label, &crystal)) continue;
    if (crystal->cell) return &*crystal->cell;
    break;
  }
  return mtz.cell ? &*mtz.cell : nullptr;
}

tq_space_group_view tq_mtz_space_group(const mtzdata& mtz) {
  tq_space_group_view v;
  if (!mtz.symm || mtz.symm->spgroup <= 0) return v;
  v.number = mtz.symm->spgroup % 1000;
  v.name = mtz.symm->spgname;
  tq_trim_blanks(v.name);
  const std::vector<std::string>& texts = mtz.symm->symm;
  if (texts.empty() || static_cast<int>(texts.size()) != mtz.symm->nsymm) return v;
  for (const std::string& text : texts) {
    tq_symop_rows op{};
    if (!tq_read_symop_text(text.c_str(), &op)) {
      v.operators.clear();
      break;
    }
    v.operators.push_back(op);
  }
  return v;
}

namespace {

// A file's cell as the check compares it: the cell when it is one; else
// none, said on standard error (every format alike): a cell of zeros, and
// one with an edge or angle of 0 or below, an angle of 180 or more or a
// value that is no number, give no crystal to compare XCRY's with.
std::optional<std::array<double, 6>> cell_to_compare(const std::string& path, const tqrefdata& rd,
                                                     const double cell[6]) {
  bool any = false, sound = true;
  for (int i = 0; i < 6; ++i) {
    any = any || cell[i] != 0.0;
    sound = sound && std::isfinite(cell[i]) && cell[i] > 0.0 && (i < 3 || cell[i] < 180.0);
  }
  if (sound) return std::array<double, 6>{cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
  if (!rd.xcry_file_checks) return std::nullopt;
  if (!any)
    tq_warn("the cell of the reflection file \"%s\" is all zeros: it gives no cell, and XCRY's "
            "cell is not compared with it",
            path.c_str());
  else
    tq_warn("the cell of the reflection file \"%s\", %g %g %g %g %g %g, has an edge or angle "
            "of 0 or below (or an angle of 180 or more, or a value that is no number): it is no "
            "cell, and XCRY's cell is not compared with it",
            path.c_str(), cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]);
  return std::nullopt;
}

}  // namespace

void tq_note_xcry_mtz(const std::string& path, tqrefdata& rd) {
  tq_xcry_mtz_note& note = rd.xcry_mtz;
  note = tq_xcry_mtz_note();
  const mtzdata* mtz = rd.mtzdata;
  if (!mtz) return;
  note.pending = true;
  note.path = path;
  // The crystal of the first data column asked for that the file holds.
  std::vector<std::string> asked;
  for (int id = COID_L + 1; id <= TQ_NCOID; ++id)
    if (rd.wanted[id] && !rd.label[id].empty()) asked.push_back(rd.label[id]);
  if (const std::array<double, 6>* cell = tq_mtz_cell_of_columns(*mtz, asked))
    note.cell = cell_to_compare(path, rd, cell->data());
  note.space_group = tq_mtz_space_group(*mtz);
}

void tq_note_xcry_text_crystal(const std::string& path, tqrefdata& rd, const double* cell,
                               const std::string& group_name, int group_number) {
  tq_xcry_mtz_note& note = rd.xcry_mtz;
  note = tq_xcry_mtz_note();
  note.pending = true;
  note.path = path;
  if (cell) note.cell = cell_to_compare(path, rd, cell);
  std::string name = group_name;
  tq_trim_blanks(name);
  tq_space_group_view found;
  if (!name.empty() && tq_find_spg_by_name("spgbase.dat", name.c_str(), &found) &&
      (group_number <= 0 || found.number == group_number))
    note.space_group = found;
  else if (group_number > 0)
    note.space_group.number = group_number;
}

void tq_check_xcry_against_files() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) return;
  const tq_xcry_mtz_note mtz = rd->xcry_mtz;
  rd->xcry_mtz = tq_xcry_mtz_note();
  if (!rd->xcry_file_checks) return;
  const tqcell* cell = tq_get_tqcell();
  const tqspg* spg = tq_get_tqspg();
  if (mtz.pending && cell && cell->cell[0] > 0.0) {
    if (mtz.cell) tq_warn_xcry_cell(cell->cell, mtz.cell->data(), mtz.path);
    if (spg) tq_warn_xcry_space_group(*spg, mtz.space_group, mtz.path);
  }
  tq_check_model_crystal_against_xcry();
}

bool tq_xcry_file_checks() {
  const tqrefdata* rd = tq_get_tqrefdata();
  return !rd || rd->xcry_file_checks;
}

tq_xcry_file_checks_off::tq_xcry_file_checks_off()
    : rd_(tq_get_tqrefdata()),
      generation_(tq_engine_generation()),
      was_on_(rd_ ? rd_->xcry_file_checks : true) {
  if (rd_) rd_->xcry_file_checks = false;
}

tq_xcry_file_checks_off::~tq_xcry_file_checks_off() {
  // Only the record switched off, if the engine that holds it still runs.
  if (rd_ && tq_tolvek_exists() && tq_engine_generation() == generation_ &&
      tq_get_tqrefdata() == rd_)
    rd_->xcry_file_checks = was_on_;
}
