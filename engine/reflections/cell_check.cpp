// XCRY's cell and space group against the MTZ file it reads and the model
// file XMOD READ read (model.hpp), with the cell rule tolvekmap uses.
#include "reflections/cell_check.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "core/core.hpp"
#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"

namespace {

bool g_checks_on = true;

// The MTZ file of the running XCRY section, noted by its READ.
struct noted_mtz {
  bool pending = false;
  std::string path;
  std::optional<std::array<double, 6>> cell;
  int space_group = 0;  // the file's number of another setting less its thousands
  std::string space_group_name;
};
noted_mtz g_mtz;

}  // namespace

void tq_set_xcry_file_checks(bool on) {
  g_checks_on = on;
}

bool tq_xcry_file_checks() {
  return g_checks_on;
}

void tq_note_xcry_mtz(const std::string& path, const tqrefdata& rd) {
  g_mtz = noted_mtz();
  const mtzdata* mtz = rd.mtzdata;
  if (!mtz) return;
  g_mtz.pending = true;
  g_mtz.path = path;
  // The crystal of the first data column asked for that the file holds.
  for (int id = COID_L + 1; id <= TQ_NCOID && !g_mtz.cell; ++id) {
    if (!rd.wanted[id] || rd.label[id].empty()) continue;
    int icry = -1, ids = -1, icol = -1;
    if (!tq_find_mtz_column(mtz, rd.label[id].c_str(), &icry, &ids, &icol)) continue;
    if (icry >= 0 && icry < static_cast<int>(mtz->crystal.size()) &&
        mtz->crystal[static_cast<std::size_t>(icry)]->cell)
      g_mtz.cell = mtz->crystal[static_cast<std::size_t>(icry)]->cell;
    break;
  }
  if (!g_mtz.cell) g_mtz.cell = mtz->cell;
  // The file numbers other settings of a group by adding thousands (1004 is
  // P 1 1 21), so its group is the number modulo 1000.
  if (mtz->symm && mtz->symm->spgroup > 0) {
    g_mtz.space_group = mtz->symm->spgroup % 1000;
    g_mtz.space_group_name = mtz->symm->spgname;
    tq_trim_blanks(g_mtz.space_group_name);
  }
}

void tq_check_xcry_against_files() {
  const noted_mtz mtz = g_mtz;
  g_mtz = noted_mtz();
  if (!g_checks_on) return;
  const tqcell* cell = tq_get_tqcell();
  const tqspg* spg = tq_get_tqspg();
  if (mtz.pending && cell && cell->cell[0] > 0.0) {
    std::fflush(stdout);
    const char* file = mtz.path.c_str();
    if (mtz.cell) {
      const std::string differ = tq_cell_differences(cell->cell, mtz.cell->data());
      if (!differ.empty())
        std::fprintf(stderr,
                     "Warning: the cell given in XCRY (%s) differs by more than 0.5%% (%s) from "
                     "the cell of %s (%s); the cell given is used\n",
                     tq_cell_text(cell->cell).c_str(), differ.c_str(), file,
                     tq_cell_text(mtz.cell->data()).c_str());
    }
    const int given = spg ? spg->spg_id : 0;
    if (given > 0 && mtz.space_group > 0 && given != mtz.space_group) {
      std::string name = spg->user_spg_name.empty() ? spg->short_spg_name : spg->user_spg_name;
      tq_trim_blanks(name);
      const std::string named =
          mtz.space_group_name.empty() ? std::string() : ", " + mtz.space_group_name;
      std::fprintf(stderr,
                   "Warning: the space group given in XCRY (\"%s\", number %d) differs from the "
                   "space group of %s (number %d%s); the space group given is used\n",
                   name.c_str(), given, file, mtz.space_group, named.c_str());
    }
    std::fflush(stderr);
  }
  tq_check_model_crystal_against_xcry();
}
