// The XCRY section and the shared reflection read and write commands.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <cstring>

#include "core/files_read.hpp"
#include "crystal/crystal.hpp"
#include "reflections/cell_check.hpp"
#include "reflections/column_check.hpp"
#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// Paths, item lists and labels had 1023-character buffers; longer text is
// refused rather than cut.
constexpr std::size_t kMaxText = 1023;

struct format_word {
  const char* prefix;
  int code;
};
const format_word kFormats[] = {
    {"MTZ", TQ_FMT_MTZ},   {"HKL", TQ_FMT_HKL},   {"CNS", TQ_FMT_CNS},  {"SCA", TQ_FMT_SCALEPACK},
    {"DTR", TQ_FMT_DTREK}, {"CIF", TQ_FMT_MMCIF}, {"MMC", TQ_FMT_MMCIF}};

int format_code(const std::string& word) {
  for (const format_word& f : kFormats)
    if (word.size() >= 3 && !tq_strn_differs_nocase(word, f.prefix, 3)) return f.code;
  return 0;
}

// Default MTZ labels by column id; null: no default.
const char* mtz_default_label(int id) {
  switch (id) {
    case COID_H:
      return "H";
    case COID_K:
      return "K";
    case COID_L:
      return "L";
    case COID_FOBS:
      return "FP";
    case COID_SIGF:
      return "SIGFP";
    case COID_IOBS:
      return "I";
    case COID_SIGI:
      return "SIGI";
    case COID_PHIB:
      return "PHIB";
    case COID_FC:
      return "FC";
    case COID_PHIC:
      return "PHIC";
    case COID_FPART:
      return "FPART";
    case COID_PHIP:
      return "PHIP";
    case COID_DP:
      return "DP";
    case COID_SIGDP:
      return "SIGDP";
    case COID_FP:
      return "F(+)";
    case COID_SIGFP:
      return "SIGF(+)";
    case COID_FM:
      return "F(-)";
    case COID_SIGFM:
      return "SIGF(-)";
    case COID_IP:
      return "I(+)";
    case COID_SIGIP:
      return "SIGI(+)";
    case COID_IM:
      return "I(-)";
    case COID_SIGIM:
      return "SIGI(-)";
    case COID_PHIM:
      return "PHIM";
    case COID_HLA:
      return "HLA";
    case COID_HLB:
      return "HLB";
    case COID_HLC:
      return "HLC";
    case COID_HLD:
      return "HLD";
    case COID_FOM:
      return "FOM";
    case COID_TEST:
      return "FreeR_flag";
    case COID_WT:
      return "WT";
    case COID_IMEAN:
      return "IMEAN";
    case COID_SIGIMEAN:
      return "SIGIMEAN";
    case COID_IC:
      return "IC";
    case COID_BATCH:
      return "BATCH";
    default:
      return nullptr;
  }
}

struct coid_item {
  std::string word;
  std::string label;  // empty: none given
};

// "FOBS=F_obs SIGF TEST = FreeR": ids, each with an optional label after an
// equals sign that may stand apart from both. An id given twice keeps its
// first label; the repeat is said (the parser's rule for keys).
std::vector<coid_item> parse_items(const std::string& text) {
  std::vector<std::string_view> ids;
  for (int id = 1; id <= TQ_NCOID; ++id) ids.emplace_back(tq_coid_word(id));
  std::vector<coid_item> items;
  for (tq_command_key& k : tq_read_command_items(text, ids))
    items.push_back({std::move(k.word), std::move(k.value)});
  return items;
}

int coid_of(const std::string& word, const char* name) {
  for (int id = 1; id <= TQ_NCOID; ++id)
    if (!tq_str_differs_nocase(word, tq_coid_word(id))) return id;
  tq_fail(name, " Invalid COID value: %s \n", word.c_str());
}

void check_length(const std::string& text, const char* name, const char* what) {
  if (text.size() > kMaxText)
    tq_fail(name, " The %s is longer than %zu characters. \n", what, kMaxText);
}

// Format word (REFL words skipped), FILE value and COID items of the current
// command, shared by the read and the write command.
struct refl_command {
  std::string format_word;
  int format = 0;
  std::string path;
  std::vector<coid_item> items;
};

refl_command parse_refl_command(const char* name, bool is_write) {
  refl_command cmd;
  std::string word;
  do {
    word.clear();
    tq_get_next_tolvek_cmd_word(word);
  } while (word == "REFL");
  cmd.format_word = word;
  cmd.format = format_code(word);
  if (!cmd.format) {
    if (is_write) tq_fail(name, "Unknow Fc file format \"%s\".\n", word.c_str());
    tq_fail(name, " Unknow reflection data type %s. \n", word.c_str());
  }
  if (tq_get_tolvek_key_string_value("FILE", cmd.path) != 0 || cmd.path.empty())
    tq_fail(name, " Failed to get reflection data file name. \n");
  check_length(cmd.path, name, "reflection file name");
  std::string rest;
  tq_get_tolvek_key_endof_string("COID", rest);
  check_length(rest, name, "column list");
  cmd.items = parse_items(rest);
  for (const coid_item& it : cmd.items) check_length(it.label, name, "column label");
  return cmd;
}

// Numbers of a text whose commas became blanks, up to `limit` of them; the
// first word that is no number (as a whole) ends them. *whole tells whether
// they are the whole text (nothing but blanks after them).
std::vector<double> read_numbers(const std::string& text, std::size_t limit, bool* whole) {
  std::vector<double> v;
  const char* p = text.c_str();
  const char* at = p;
  double x = 0.0;
  while (v.size() < limit && (p = tq_scan_whole_real(p, &x))) {
    v.push_back(x);
    at = p;
  }
  while (*at == ' ' || *at == '\t') ++at;
  *whole = *at == '\0';
  return v;
}

}  // namespace

namespace {

// What the read failure messages call each format.
const char* format_name(int format) {
  switch (format) {
    case TQ_FMT_MTZ: return "MTZ";
    case TQ_FMT_HKL: return "HKL";
    case TQ_FMT_CNS: return "CNS";
    case TQ_FMT_SCALEPACK: return "scalepack";
    case TQ_FMT_DTREK: return "d*trek";
    default: return "mmCIF";
  }
}

// Two mistakes each reader would report only by what it then fails to find:
// a folder named as the file, and a file whose first bytes leave no doubt
// that it is of another format (an MTZ file's "MTZ ", an mmCIF data block; a
// file read as MTZ that does not begin with "MTZ " and shows another
// format). Stopped here with the read failure's own words and the cause.
// What the first bytes show is handed to the text readers for their own
// stops. The file is opened as the reader opens it (tq_open_input, within
// the read's tq_input_read), so a stream's bytes looked at here are still
// there for the reader.
tq_told_format check_read_path(const refl_command& cmd, const char* name) {
  const char* path = cmd.path.c_str();
  if (tq_is_folder(cmd.path))
    tq_fail(name, " Failed to read %s file %s. \n%s is a folder, not a file: give the path of the "
            "reflection file\n", format_name(cmd.format), path, path);
  FILE* fp = tq_open_input(cmd.path);
  if (!fp) return {};  // the reader says why
  const tq_told_format told = tq_refl_format_of(tq_refl_file_head(fp));
  std::fclose(fp);
  const bool other = told.format != TQ_FMT_NONE && told.format != cmd.format;
  if (other && (told.sure || cmd.format == TQ_FMT_MTZ))
    tq_fail(name, " Failed to read %s file %s. \n%s is %s, not %s %s file: read it as one (READ "
            "refl %s file ...)\n",
            format_name(cmd.format), path, path, told.told.c_str(),
            cmd.format == TQ_FMT_MTZ || cmd.format == TQ_FMT_HKL || cmd.format == TQ_FMT_MMCIF
                ? "an"
                : "a",
            format_name(cmd.format), told.word);
  return told;
}

// The command's items into the record: its format, the wanted flags (H, K
// and L always) and each item's label (given, else the MTZ default).
void take_read_items(tqrefdata* rd, const refl_command& cmd, int want_fobs, const char* name) {
  rd->format = cmd.format;
  std::memset(rd->wanted, 0, sizeof rd->wanted);
  rd->wanted[COID_H] = rd->wanted[COID_K] = rd->wanted[COID_L] = 1;
  if (want_fobs) rd->wanted[COID_FOBS] = rd->wanted[COID_SIGF] = 1;
  for (const coid_item& it : cmd.items) {
    const int id = coid_of(it.word, name);
    if (id <= COID_L) {
      rd->label[id] = it.label.empty() ? tq_coid_word(id) : it.label;
      continue;
    }
    if (!it.label.empty())
      rd->label[id] = it.label;
    else if (cmd.format == TQ_FMT_MTZ && mtz_default_label(id))
      rd->label[id] = mtz_default_label(id);
    rd->wanted[id] = 1;
  }
  for (int id = COID_H; id <= COID_L; ++id)
    if (rd->label[id].empty()) rd->label[id] = tq_coid_word(id);
}

// An MTZ file, its named columns only; then what would make its columns
// misread: a label the file has only in another case, unmerged data, and
// (said, not stopped) columns of other types or kept in several datasets.
void read_mtz_file(tqrefdata* rd, const refl_command& cmd, const char* name) {
  const std::vector<std::string> named = tq_named_column_labels(rd);
  if (!rd->mtzdata) rd->mtzdata = tq_alloc_mtzdata();
  const char* path = cmd.path.c_str();
  if (tq_read_refdata_mtz_file(path, rd->mtzdata, &named) != 0)
    tq_fail(name, " Failed to read MTZ file %s. \n", path);
  for (int id = COID_H; id <= TQ_NCOID; ++id) {
    if (id > COID_L && !rd->wanted[id]) continue;
    const std::string file_label = tq_mtz_label_case_only_match(rd->mtzdata, rd->label[id]);
    if (!file_label.empty())
      tq_fail(name, " Failed to read MTZ file %s. \nThe file has no column \"%s\" (asked "
              "for %s), but one labelled \"%s\": MTZ labels are case-sensitive; give the "
              "label as the file writes it (%s=%s)\n", path, rd->label[id].c_str(),
              tq_coid_word(id), file_label.c_str(), tq_coid_word(id), file_label.c_str());
  }
  if (const std::string unmerged = tq_mtz_unmerged_reason(cmd.path, *rd->mtzdata);
      !unmerged.empty())
    tq_fail(name, " Failed to read MTZ file %s. \n%s\n", path, unmerged.c_str());
  tq_note_xcry_mtz(cmd.path, *rd);
  tq_check_xcry_mtz_column_types(cmd.path, *rd);
}

// A text format's file into its format record (made when the record has
// none), each stopping with its own words (those of a reader that finds none
// of its records name the format `told`).
void read_text_file(tqrefdata* rd, const refl_command& cmd, const tq_told_format& told,
                    const char* name) {
  const char* path = cmd.path.c_str();
  switch (cmd.format) {
    case TQ_FMT_HKL:
      if (!rd->hkldata) rd->hkldata = tq_alloc_hkldata();
      if (tq_read_refdata_hkl_file(path, rd->hkldata, &told) != 0)
        tq_fail(name, " Failed to read HKL file %s. \n", path);
      break;
    case TQ_FMT_SCALEPACK:
      if (!rd->scalepackdata) rd->scalepackdata = tq_alloc_scalepackdata();
      if (tq_read_refdata_scalepack_file(path, rd->scalepackdata, &told) != 0)
        tq_fail(name, " Failed to read scalepack file %s. \n", path);
      {
        const scalepackdata* o = rd->scalepackdata;
        const double cell[6] = {o->cell[0], o->cell[1], o->cell[2],
                                o->cell[3], o->cell[4], o->cell[5]};
        tq_note_xcry_text_crystal(cmd.path, *rd, o->cell_read ? cell : nullptr, o->spg_name, 0);
      }
      break;
    case TQ_FMT_MMCIF:
      if (!rd->mmcifdata) rd->mmcifdata = tq_alloc_mmcifdata();
      if (tq_read_refdata_mmcif_file(path, rd->mmcifdata, &told) != 0)
        tq_fail(name, " Failed to read mmCIF file %s. \n", path);
      tq_note_xcry_text_crystal(cmd.path, *rd,
                                rd->mmcifdata->cell_given ? rd->mmcifdata->cell : nullptr,
                                rd->mmcifdata->spg_name,
                                rd->mmcifdata->spg_number);
      break;
    case TQ_FMT_DTREK:
      if (!rd->dtrekdata) rd->dtrekdata = tq_alloc_dtrekdata();
      if (tq_read_refdata_dtrek_file(path, rd->dtrekdata, &told) != 0)
        tq_fail(name, " Failed to read d*trek file %s. \n", path);
      tq_note_xcry_text_crystal(cmd.path, *rd,
                                rd->dtrekdata->cell_given ? rd->dtrekdata->cell : nullptr, "",
                                rd->dtrekdata->spg_number);
      break;
    case TQ_FMT_CNS:
      if (!rd->cnsdata) rd->cnsdata = tq_alloc_cnsdata();
      if (tq_read_refdata_cns_file(path, rd->cnsdata, &told) != 0)
        tq_fail(name, " Failed to read CNS file %s. \n", path);
      break;
    default:
      break;
  }
}

// The read command: the file's columns into the record; the command read.
refl_command read_refdata(tqrefdata* rd, int want_fobs) {
  static const char* name = "tq_read_refdata_ctrl():";
  // Every read gets a number of its own, so that the checks of what was read
  // speak once for each read, whichever record it fills.
  static unsigned reads = 0;
  if (!rd) tq_fail(name, " tqrefdata object has not been created yet \n");
  refl_command cmd = parse_refl_command(name, false);
  rd->read_path = cmd.path;
  rd->read_id = ++reads;
  take_read_items(rd, cmd, want_fobs, name);
  // A stream named as the file is read once, whole, and what it gave is
  // looked at by the path check and read by the reader.
  const tq_input_read one_read;
  const tq_told_format told = check_read_path(cmd, name);
  if (cmd.format == TQ_FMT_MTZ)
    read_mtz_file(rd, cmd, name);
  else
    read_text_file(rd, cmd, told, name);
  tq_note_file_read(cmd.path, -1);
  return cmd;
}

// A READ replaces the columns of any READ before it in the same section:
// the second file's columns only are kept. Said on standard error, naming
// the columns replaced and their file.
void warn_read_replaces(const refl_command& before, const refl_command& now) {
  std::string items;
  for (const coid_item& it : before.items)
    items += (items.empty() ? "" : " ") + it.word + (it.label.empty() ? "" : "=" + it.label);
  if (items.empty()) items = "H K L";
  tq_warn("READ of \"%s\" replaces the columns read before it in this XCRY from \"%s\" (%s); "
          "only the columns of the last READ are used",
          now.path.c_str(), before.path.c_str(), items.c_str());
}

}  // namespace

int tq_read_refdata_ctrl(tqrefdata* rd, int want_fobs) {
  read_refdata(rd, want_fobs);
  return 0;
}

namespace {
tq_map_coeffs_source map_source = nullptr;

template <class T, void (*Free)(T*)>
void release_as(void* obj) {
  Free(static_cast<T*>(obj));
}

// A fresh format object, filled and written by `fill_and_write`, then freed;
// a stop while it is made or written (a full disk, a path that cannot be
// opened) frees it as well.
template <class T, class F>
void write_format(T* (*alloc)(), void (*release)(void*), F fill_and_write) {
  T* obj = alloc();
  {
    const tq_fatal_hold hold(release, obj);
    fill_and_write(obj);
  }
  release(obj);
}
// Whether the writer of `format` puts item `id` on file when the items
// `wanted` are asked for (H, K and L always go). A CNS file pairs a phase
// with its amplitude in one complex item, so PHIB goes with FOBS, PHIC with
// FC, and MAP_COEFFA with MAP_COEFFP.
bool format_holds(int format, int id, const int* wanted) {
  auto in = [id](std::initializer_list<int> ids) {
    for (int i : ids)
      if (i == id) return true;
    return false;
  };
  switch (format) {
    case TQ_FMT_MTZ:
      return in({COID_FOBS, COID_SIGF, COID_IOBS, COID_SIGI, COID_PHIB, COID_HLA, COID_HLB,
                 COID_HLC, COID_HLD, COID_FOM, COID_MAP_FOM, COID_TEST, COID_FC, COID_PHIC,
                 COID_MAP_PHASE, COID_MAP_COEFFA, COID_MAP_COEFFP, COID_MAP_COEFF});
    case TQ_FMT_HKL:
      return in({COID_FOBS, COID_SIGF, COID_PHIB, COID_FOM});
    case TQ_FMT_SCALEPACK:
      return in({COID_FOBS, COID_SIGF});
    case TQ_FMT_DTREK:
      return in({COID_FOBS, COID_SIGF, COID_IOBS, COID_SIGI, COID_PHIB, COID_HLA, COID_HLB,
                 COID_HLC, COID_HLD, COID_FOM, COID_FC, COID_PHIC, COID_MAP_PHASE, COID_MAP_FOM,
                 COID_MAP_COEFF, COID_MAP_COEFFA, COID_MAP_COEFFP, COID_TEST});
    case TQ_FMT_MMCIF:
      return in({COID_FOBS, COID_SIGF, COID_PHIB, COID_IOBS, COID_SIGI, COID_FOM, COID_FC,
                 COID_PHIC, COID_TEST, COID_MAP_COEFF, COID_MAP_COEFFA, COID_MAP_COEFFP});
    case TQ_FMT_CNS:
      if (id == COID_PHIB) return wanted[COID_FOBS] != 0;
      if (id == COID_PHIC) return wanted[COID_FC] != 0;
      if (id == COID_MAP_COEFFA || id == COID_MAP_COEFFP)
        return wanted[COID_MAP_COEFF] || (wanted[COID_MAP_COEFFA] && wanted[COID_MAP_COEFFP]);
      return in({COID_FOBS, COID_SIGF, COID_IOBS, COID_SIGI, COID_TEST, COID_FC, COID_MAP_FOM,
                 COID_MAP_PHASE, COID_MAP_COEFF});
    default:
      return true;
  }
}

// What a format holds, as the warning about items left out words it.
const char* format_items_text(int format) {
  switch (format) {
    case TQ_FMT_MTZ:
      return "FOBS SIGF IOBS SIGI PHIB HLA HLB HLC HLD FOM MAP_FOM TEST FC PHIC MAP_PHASE "
             "MAP_COEFFA MAP_COEFFP MAP_COEFF";
    case TQ_FMT_HKL:
      return "FOBS SIGF PHIB FOM";
    case TQ_FMT_SCALEPACK:
      return "FOBS SIGF";
    case TQ_FMT_DTREK:
      return "FOBS SIGF IOBS SIGI PHIB HLA HLB HLC HLD FOM FC PHIC MAP_PHASE MAP_FOM MAP_COEFF "
             "MAP_COEFFA MAP_COEFFP TEST";
    case TQ_FMT_MMCIF:
      return "FOBS SIGF PHIB IOBS SIGI FOM FC PHIC TEST MAP_COEFFA MAP_COEFFP (or MAP_COEFF)";
    case TQ_FMT_CNS:
      return "FOBS (PHIB with it) SIGF IOBS SIGI TEST FC (PHIC with it) MAP_FOM MAP_PHASE "
             "MAP_COEFF (or MAP_COEFFA with MAP_COEFFP)";
    default:
      return "";
  }
}

// Items asked of a WRITE that its format cannot hold are left out of the
// file: named on standard error, once per WRITE.
void warn_items_left_out(const refl_command& cmd, const int* wanted) {
  std::string left;
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id)
    if (wanted[id] && !format_holds(cmd.format, id, wanted)) left += std::string(" ") + tq_coid_word(id);
  if (left.empty()) return;
  tq_warn("WRITE refl %s file \"%s\" leaves out%s: the format holds %s only (besides H K L)",
          cmd.format_word.c_str(), cmd.path.c_str(), left.c_str(), format_items_text(cmd.format));
}
// A REJE command is read only with amplitude or intensity on it: without
// either, its cut-offs would be dropped without a word.
void warn_reject_without_kind(const std::string& rest) {
  tq_read_command_keys(rest, {"sigcut", "rmscut", "minimum"}, {"amplitude", "intensity"});
  int line = 0;
  tq_get_tolvek_cmd_line_index(&line);
  tq_warn("XCRY line %d: REJECT names neither amplitude nor intensity; the command changes "
          "nothing (REJECT amplitude sigcut=3, say)",
          line + 1);
}

// The map coefficients a WRITE puts out: the map record's when it holds
// some for these reflections; else those read with the data (READ ... coid
// MAP_COEFFA=FWT MAP_COEFFP=PHWT), so that coefficients read are not lost
// on the way through. `amp` and `phase` own the copies.
tq_map_coeffs map_coeffs_to_write(const tq_map_coeffs& map, const tqrefdata* rd,
                                  tq_scratch<double>& amp, tq_scratch<double>& phase) {
  if (map.amp || map.phase || !rd || rd->nrefl <= 0) return map;
  tq_map_coeffs out = map;
  auto copy = [&](const float* src, tq_scratch<double>& dst, const double*& slot) {
    if (!src) return;
    dst.reset(static_cast<std::size_t>(rd->nrefl), "pwrc_map");
    for (int i = 0; i < rd->nrefl; ++i) dst[static_cast<std::size_t>(i)] = src[i];
    slot = dst.get();
  };
  copy(rd->MAP_COEFFA, amp, out.amp);
  copy(rd->MAP_COEFFP, phase, out.phase);
  return out;
}

// Map items asked of a WRITE whose format holds them but for which there
// is nothing to write: the log's line says "has not been set up yet";
// standard error says which items the file lacks and where they come from
// (the coefficients from a map made or from the data read, the map's figure
// of merit from a map made only).
void warn_map_items_missing(const refl_command& cmd, const int* wanted, const tq_map_coeffs& map) {
  const struct {
    int id;
    bool have;
  } items[] = {{COID_MAP_PHASE, map.phase != nullptr},
               {COID_MAP_COEFFA, map.amp != nullptr},
               {COID_MAP_COEFFP, map.phase != nullptr},
               {COID_MAP_COEFF, map.amp && map.phase},
               {COID_MAP_FOM, map.fom != nullptr}};
  std::string coeffs, fom;
  for (const auto& it : items)
    if (wanted[it.id] && !it.have && format_holds(cmd.format, it.id, wanted))
      (it.id == COID_MAP_FOM ? fom : coeffs) += std::string(" ") + tq_coid_word(it.id);
  if (!coeffs.empty())
    tq_warn("WRITE refl %s file \"%s\" leaves out%s: there are no map coefficients for these "
            "reflections, neither from a map made (XMAP GENERATE) nor read with them (READ ... "
            "coid MAP_COEFFA=label MAP_COEFFP=label); the other columns are written",
            cmd.format_word.c_str(), cmd.path.c_str(), coeffs.c_str());
  if (!fom.empty())
    tq_warn("WRITE refl %s file \"%s\" leaves out%s: no map made for these reflections (XMAP "
            "GENERATE) holds a figure of merit; the other columns are written",
            cmd.format_word.c_str(), cmd.path.c_str(), fom.c_str());
}
}  // namespace

void tq_set_map_coeffs_source(tq_map_coeffs_source source) {
  map_source = source;
}

int tq_write_refdata_ctrl() {
  const tqrefdata* rd = tq_get_tqrefdata();
  return tq_write_refdata_with(map_source ? map_source(rd ? rd->nrefl : 0) : tq_map_coeffs{});
}

int tq_write_refdata_with(const tq_map_coeffs& signed_map) {
  static const char* name = "tq_write_refdata_ctrl():";
  refl_command cmd = parse_refl_command(name, true);
  // Every writer takes the coefficients with their amplitudes made positive.
  const tqrefdata* current = tq_get_tqrefdata();
  tq_scratch<double> read_amp, read_phase, turned_amp, turned_phase;
  const tq_map_coeffs map = tq_refl_unsigned_map_coeffs(
      map_coeffs_to_write(signed_map, current, read_amp, read_phase),
      current ? current->nrefl : 0, turned_amp, turned_phase);

  int wanted[TQ_COID_SLOTS] = {};
  std::string labels[TQ_COID_SLOTS];
  for (int id = COID_H; id <= COID_L; ++id) {
    wanted[id] = 1;
    labels[id] = tq_coid_word(id);
  }
  for (const coid_item& it : cmd.items) {
    const int id = coid_of(it.word, name);
    if (!it.label.empty()) {
      labels[id] = it.label;
    } else if (cmd.format == TQ_FMT_MTZ) {
      if (const char* def = mtz_default_label(id))
        labels[id] = def;
      else
        tq_fail(name, "%s need a column label for MTZ.\n", tq_coid_word(id));
    }
    wanted[id] = 1;
  }

  warn_items_left_out(cmd, wanted);
  warn_map_items_missing(cmd, wanted, map);
  const char* path = cmd.path.c_str();
  switch (cmd.format) {
    case TQ_FMT_MTZ:
      write_format(tq_alloc_mtzdata, release_as<mtzdata, tq_free_mtzdata>,
                   [&](mtzdata* obj) {
                     tq_make_mtz_obj(obj, wanted, labels, map);
                     tq_write_refdata_mtz_file(obj, path);
                   });
      break;
    case TQ_FMT_HKL:
      write_format(tq_alloc_hkldata, release_as<hkldata, tq_free_hkldata>, [&](hkldata* obj) {
        tq_make_hkl_obj(obj, wanted, labels);
        tq_write_refdata_hkl_file(obj, path);
      });
      break;
    case TQ_FMT_SCALEPACK:
      write_format(tq_alloc_scalepackdata, release_as<scalepackdata, tq_free_scalepackdata>,
                   [&](scalepackdata* obj) {
                     tq_make_scalepack_obj(obj, wanted, labels);
                     tq_write_refdata_scalepack_file(obj, path);
                   });
      break;
    case TQ_FMT_MMCIF:
      write_format(tq_alloc_mmcifdata, release_as<mmcifdata, tq_free_mmcifdata>,
                   [&](mmcifdata* obj) {
                     tq_make_mmcif_obj(obj, wanted, labels, map);
                     tq_write_refdata_mmcif_file(obj, path);
                   });
      break;
    case TQ_FMT_DTREK:
      write_format(tq_alloc_dtrekdata, release_as<dtrekdata, tq_free_dtrekdata>,
                   [&](dtrekdata* obj) {
                     tq_make_dtrek_obj(obj, wanted, labels, map);
                     tq_write_refdata_dtrek_file(obj, path);
                   });
      break;
    case TQ_FMT_CNS:
      write_format(tq_alloc_cnsdata, release_as<cnsdata, tq_free_cnsdata>, [&](cnsdata* obj) {
        tq_make_cns_obj(obj, wanted, labels, map);
        tq_write_refdata_cns_file(obj, path);
      });
      break;
    default:
      break;
  }
  return 0;
}

void tq_finish_xcry_settings() {
  tq_run_tqcell_checker();
  tq_run_tqresol_checker();
  tq_run_tqspg_checker();
  // A cell off the group's lattice gives symmetry-equivalent reflections
  // different resolutions and symmetry mates other distances: nothing computed
  // with it would be of one crystal.
  const tqcell* cell = tq_get_tqcell();
  const tqspg* spg = tq_get_tqspg();
  if (cell && spg && cell->cell[0] > 0.0) {
    const std::string problem = tq_cell_lattice_problem(*spg, cell->cell);
    if (!problem.empty())
      tq_fail(" tq_xcry_ctrl():", " In XCRY, %s. Give the cell the data were measured in (CELL), "
              "or the space group of that lattice (SPGNAME)\n", problem.c_str());
  }
  tq_assign_tqrefdata_ptrs();
}

namespace {

// XCRY's CELL: three edges, or three edges and three angles. An edge from 0
// up to 1e-10 stores an all-zero cell, which the section's end refuses
// unless a later CELL replaces it: `cleared` keeps the edges given for that
// message (the stored cell has lost them), and is emptied by a cell set.
void read_cell_command(const char* name, std::vector<double>& cleared) {
  std::string rest;
  tq_get_tolvek_cmd_value("CELL", rest, 0);
  tq_commas_to_blanks(rest);
  bool whole = false;
  std::vector<double> v = read_numbers(rest, 6, &whole);
  if (v.size() == 3) v.insert(v.end(), {90.0, 90.0, 90.0});
  if (v.size() != 6 || !whole)
    tq_fail(name, " Invalid specification \"%s\" for cell \n", rest.c_str());
  // The cell is kept in single precision: a number that is none there
  // (NaN, inf, 1e39) describes no cell. A negative edge is refused here,
  // where its value is still known; an edge from 0 up to 1e-10 clears
  // the cell, which the checks at the section's end then refuse.
  static const char* const what[6] = {"edge a", "edge b",     "edge c",
                                      "angle alpha", "angle beta", "angle gamma"};
  for (int i = 0; i < 6; ++i)
    if (!(std::fabs(v[static_cast<std::size_t>(i)]) <= std::numeric_limits<float>::max()))
      tq_fail(name, " Cell %s (%g) is not a finite number \n", what[i],
              v[static_cast<std::size_t>(i)]);
  for (int i = 0; i < 3; ++i)
    if (v[static_cast<std::size_t>(i)] < 0.0)
      tq_fail(name, " Cell %s (%g) is not a positive length \n", what[i],
              v[static_cast<std::size_t>(i)]);
  cleared.clear();
  if (v[0] < 1e-10 || v[1] < 1e-10 || v[2] < 1e-10) {
    cleared.assign(v.begin(), v.begin() + 3);
    v.assign(6, 0.0);
  }
  tq_set_tqcell_cell(static_cast<float>(v[0]), static_cast<float>(v[1]),
                     static_cast<float>(v[2]), static_cast<float>(v[3]),
                     static_cast<float>(v[4]), static_cast<float>(v[5]));
}

// XCRY's RESO: the high and, optionally, the low limit.
void read_reso_command(const char* name) {
  std::string rest;
  tq_get_tolvek_cmd_value("RESO", rest, 0);
  tq_commas_to_blanks(rest);
  bool whole = false;
  std::vector<double> v = read_numbers(rest, 2, &whole);
  // One or two decimal numbers and nothing else ("nan", "inf" and
  // "0x10" are no numbers; a third number would be lost).
  if (!whole)
    tq_fail(name, " Invalid specification \"%s\" for resolution: one or two decimal "
            "numbers (the high and the low limit, in A) \n", rest.c_str());
  // A limit that is no number in single precision (NaN, inf, 1e39)
  // bounds no shell: refused as a cell number is.
  static const char* const limit[2] = {"high", "low"};
  for (std::size_t i = 0; i < v.size(); ++i)
    if (!(std::fabs(v[i]) <= std::numeric_limits<float>::max()))
      tq_fail(name, " Resolution limit %s (%g) is not a finite number \n", limit[i], v[i]);
  if (!v.empty()) {
    double high = v[0], low = v.size() > 1 ? v[1] : 99999.0;
    if (high < 0) high = 0.0;
    if (low < 0) low = 0.0;
    if (high > low) std::swap(high, low);
    tq_set_tqresol_resol(static_cast<float>(high), static_cast<float>(low));
  }
}

// XCRY's ORTH: the orthogonal-to-fractional matrix and its shift.
void read_orth_command(const char* name) {
  std::string rest;
  tq_get_tolvek_cmd_value("ORTH", rest, 0);
  tq_commas_to_blanks(rest);
  bool whole = false;
  std::vector<double> v = read_numbers(rest, 13, &whole);
  if (v.size() != 12 || !whole) {
    tq_fail(name,
            " Invalid specification \"%s\" for: \n"
            " orthogonal framce to fraction frame transformation matrix definition. \n",
            rest.c_str());
  }
  float rows[12];
  for (int i = 0; i < 12; ++i) rows[i] = static_cast<float>(v[static_cast<std::size_t>(i)]);
  tq_set_tqcell_orth2frac(rows);
}

// XCRY's REJECT: the amplitude or intensity cuts.
void read_reject_command(const char* name) {
  // Keys take their value after a blank or an equals sign
  // ("sigcut=3", "sigcut 3", "sigcut = 3").
  std::string rest;
  tq_get_rest_of_tolvek_cmdline(rest);
  const bool amplitude = tq_command_names_key(rest, "amplitude");
  if (!amplitude && !tq_command_names_key(rest, "intensity")) {
    warn_reject_without_kind(rest);
    return;
  }
  const std::vector<tq_command_key> keys =
      amplitude ? tq_read_command_keys(rest, {"sigcut", "rmscut", "minimum"},
                                       {"amplitude", "intensity"})
                : tq_read_command_keys(rest, {"sigcut", "rmscut"}, {"amplitude", "intensity"});
  auto value = [&](const char* key, double* x) {
    const tq_command_key* k = tq_command_key_of(keys, key);
    if (!k) return false;
    if (!tq_whole_real(k->value.c_str(), x))
      tq_fail(name, " Failed to convert the value \"%s\" of key %s \n", k->value.c_str(), key);
    return true;
  };
  double x = 0.0;
  if (amplitude) {
    if (value("sigcut", &x) && x > 0) tq_set_tqrefreject_Fsig(x);
    if (value("rmscut", &x) && x > 0) tq_set_tqrefreject_Frms(x);
    if (value("minimum", &x) && x > 0) tq_set_tqrefreject_Fo_min(x);
  } else {
    if (value("sigcut", &x) && x > 0) tq_set_tqrefreject_Isig(x);
    if (value("rmscut", &x) && x > 0) tq_set_tqrefreject_Irms(x);
  }
}

}  // namespace

int tq_xcry_ctrl() {
  static const char* name = " tq_xcry_ctrl():";
  std::printf(" \n");
  std::printf("begin x-ray and crystal data settings:\n");
  bool wrote = false;
  bool read_before = false;
  refl_command last_read;
  std::vector<double> cleared_cell;
  // The cell checker would name the zero edges stored, not the ones given.
  auto finish_settings = [&] {
    const tqcell* cell = tq_get_tqcell();
    if (!cleared_cell.empty() && cell && cell->cell[0] == 0.0)
      tq_fail(name,
              " Failed to set up cell. \n The cell edges %g %g %g given by CELL must be finite "
              "and at least 1e-10 A \n",
              cleared_cell[0], cleared_cell[1], cleared_cell[2]);
    tq_finish_xcry_settings();
  };
  std::string cmd, rest;
  for (;;) {
    cmd.clear();
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "XEND") break;
    if (cmd == "READ") {
      tqrefdata* rd =
          tq_need(tq_get_tqrefdata(), name, " tqrefdata object has not been created yet \n");
      refl_command now = read_refdata(rd, 0);
      if (read_before) warn_read_replaces(last_read, now);
      last_read = std::move(now);
      read_before = true;
    } else if (cmd == "XNAM" || cmd == "PNAM" || cmd == "DNAM" || cmd == "SPGN" || cmd == "SYMP" ||
               cmd == "SYMC") {
      rest.clear();
      tq_get_tolvek_cmd_value(cmd, rest, 0);
      if (cmd == "XNAM")
        tq_set_refdata_crystalname(rest.c_str());
      else if (cmd == "PNAM")
        tq_set_refdata_projectname(rest.c_str());
      else if (cmd == "DNAM")
        tq_set_refdata_datasetname(rest.c_str());
      else if (cmd == "SPGN")
        tq_set_tqspg_spgname(rest.c_str());
      else if (cmd == "SYMP")
        tq_insert_tqspg_symop_prim(rest.c_str());
      else
        tq_insert_tqspg_symop_cent(rest.c_str());
    } else if (cmd == "CELL") {
      read_cell_command(name, cleared_cell);
    } else if (cmd == "RESO") {
      read_reso_command(name);
    } else if (cmd == "ORTH") {
      read_orth_command(name);
    } else if (cmd == "REJE") {
      read_reject_command(name);
    } else if (cmd == "WRIT") {
      finish_settings();
      wrote = true;
      std::string word;
      tq_get_next_tolvek_cmd_word(word);
      if (word.empty()) tq_fail(name, "Failed to write keyword.\n");
      if (word != "REFL") tq_fail(name, "Unknown write keyword.\n");
      if (tq_write_refdata_ctrl() != 0) tq_fail(name, "Failed to write reflection data. \n");
    } else {
      tq_fail(name, " *** Unknow xcry task: %s *** \n", cmd.c_str());
    }
  }
  if (!wrote) finish_settings();
  tq_check_xcry_against_files();
  std::printf("end x-ray and crystal data settings:\n");
  return 0;
}
