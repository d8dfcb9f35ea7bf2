// MTZ reader: file to mtzdata object. Every count and offset taken from the
// file is checked against the file's length before it sizes an allocation,
// a loop or a seek, so that a truncated or corrupt file ends the run with a
// message naming the file and the value, never with a crash or a hang.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "crystal/cell_compare.hpp"
#include "reflections/refl_internal.hpp"

namespace {

const char* const kReader = "tq_read_refdata_mtz_file():";

struct column_entry {
  std::string label;
  char type = 0;
  float minvalue = 9999.0f;
  float maxvalue = -9999.0f;
  int datasetID = 0;
  int seventh = -1;
  int eighth = -1;
  mtzcolumn* column = nullptr;  // the object's column, once made
  bool wanted = true;           // its values are read
};

struct dataset_entry {
  int project_id = 0;
  std::string project_name;
  int crystal_id = 0;
  std::string crystal_name;
  int dataset_id = 0;
  std::string dataset_name;
  int dcell_id = 0;
  double cell[6] = {0.0, 0.0, 0.0, 90.0, 90.0, 90.0};
  int dwavel_id = 0;
  float wavelength = -1.0f;
  int crystal = -1;  // crystal this entry is grouped into
};

struct mtz_reader {
  FILE* fp = nullptr;
  std::string path;
  long long fsize = 0;
  long long header = 0;  // byte offset of the first header record
  short icode = 0, fcode = 0;
  char rec[81] = {};
  std::vector<std::string> w;
  int nw = 0;

  std::vector<column_entry> cols;
  std::vector<dataset_entry> sets;
  std::vector<mtzbatch*> batches;

  // What the reader holds is let go on every way out: at its end, and at a
  // stop (a stop ends the process without running destructors, so the
  // reader is registered with the fatal stop while it reads).
  ~mtz_reader() { release(); }
  void release() {
    for (mtzbatch*& b : batches) {
      if (b && do_we_open_this_ptr(b)) tq_free_mtzbatch(b);
      b = nullptr;
    }
    batches.clear();
    if (fp) std::fclose(fp);
    fp = nullptr;
  }
  static void release_at_stop(void* reader) { static_cast<mtz_reader*>(reader)->release(); }

  // One 80-character record; a short read at the end of the file leaves the
  // rest of the record empty rather than holding the previous record.
  int read_record() {
    std::memset(rec, 0, sizeof rec);
    return tq_read_mtz_char(fp, rec, 80);
  }
  void split() { tq_split_mtz_record(rec, w, &nw); }
  bool is(const char* form) const { return nw > 0 && std::strncmp(w[0].c_str(), form, 4) == 0; }
  bool is_end() const { return nw > 0 && w[0].compare(0, 3, "END") == 0; }

  // A record that does not have the form of its kind: `fmt_first` is a fixed
  // text with one %s for the record.
  [[noreturn]] void broken(const char* fmt_first, const char* tail = "appears broken \n") {
    char line[256];
    std::snprintf(line, sizeof line, fmt_first, rec);
    tq_fail(kReader, "%sThe mtz file %s %s", line, path.c_str(), tail);
  }
  [[noreturn]] void bad_word(const char* fmt) { tq_fail(kReader, fmt, rec); }

  int to_int(const std::string& word, const char* fmt) {
    int v = 0;
    if (!tq_scan_mtz_int(word.c_str(), &v)) bad_word(fmt);
    return v;
  }
  float to_float(const std::string& word, const char* fmt) {
    float v = 0.0f;
    if (!tq_scan_mtz_float(word.c_str(), &v)) bad_word(fmt);
    return v;
  }
  // Records still in the file behind the current position: an upper bound
  // for every count of header items taken from the file.
  long long records_left() const {
    long long pos = std::ftell(fp);
    return pos < 0 ? 0 : (fsize - pos) / 80;
  }
  void seek_header() {
    if (std::fseek(fp, static_cast<long>(header), SEEK_SET) != 0)
      tq_fail(kReader, "Failed to set mtz file pointer\n");
  }
};

// Sizes of everything the header pass fills, from the counting pass.
struct mtz_counts {
  int ncol = 0, nref = 0, nbatch = 0, ndif = 0, nsymm = 0;
};

bool same_cell(const double* a, const double* b) {
  for (int i = 0; i < 6; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

namespace {

// The first record: the "MTZ" word, the machine stamp and the position of the
// header, which must lie inside the file.
void open_file(mtz_reader& r) {
  r.fp = tq_open_input(r.path);
  if (!r.fp)
    tq_fail(kReader, "Failed to open file %s for reading reflection data \n%s\n", r.path.c_str(),
            tq_open_failure(r.path).c_str());
  r.fsize = tq_refl_file_size(r.fp);

  tq_get_mtz_machine_arch(r.fp, &r.icode, &r.fcode);
  if (r.icode == 0 && r.fcode == 0)
    tq_fail(kReader, "Not valid machine number format information \n");

  if (std::fseek(r.fp, 0, SEEK_SET) != 0) tq_fail(kReader, "Failed to set mtz file pointer\n");
  char magic[5] = {};
  if (tq_read_mtz_char(r.fp, magic, 4) == 0)
    tq_fail(kReader, "mtz file %s is empty \n", r.path.c_str());
  if (std::strncmp(magic, "MTZ", 3) != 0) {
    magic[3] = '\0';
    tq_fail(kReader,
            "file %s is not a valid mtz file: \n"
            "Wrong with the first 3 characters is %3s, shold be MTZ \n",
            r.path.c_str(), magic);
  }

  int32_t hpos = 0;
  if (tq_read_mtz_int(r.fp, &hpos, 1, r.icode) < 1)
    tq_fail(kReader, "The mtz file %s is a broken mtz format file \n", r.path.c_str());
  if (hpos < 0) tq_fail(kReader, "It appears the bits for int is not read correctly\n");
  r.header = (static_cast<long long>(hpos) - 1) * 4;
  if (r.header < 80 || r.header >= r.fsize)
    tq_fail(kReader, "Header position %d of mtz file %s lies outside the file (%lld bytes) \n",
            hpos, r.path.c_str(), r.fsize);
}

// Counting pass over the header up to END.
mtz_counts count_header(mtz_reader& r) {
  mtz_counts n;
  r.seek_header();
  if (r.read_record() == 0 || r.read_record() == 0)
    tq_fail(kReader, "The mtz file %s is a broken mtz format file \n", r.path.c_str());
  r.split();
  while (r.nw > 0 && !r.is_end()) {
    if (r.is("NCOL")) {
      if (r.nw < 4) r.broken("Not a valid format on NCOL line \"%s\" \n");
      n.ncol = r.to_int(r.w[1], "Failed to get number of columns from NCOL line %s \n");
      n.nref = r.to_int(r.w[2], "Failed to get number of reflection data from NCOL line %s \n");
      n.nbatch = r.to_int(r.w[3], "Failed to get number of batches from NCOL line %s \n");
    } else if (r.is("NDIF")) {
      if (r.nw < 2) r.broken("Not a valid format on NDIF line %s \n");
      n.ndif = r.to_int(r.w[1], "Failed to get number of dataset from NDIF line %s \n");
    } else if (r.is("SYMI")) {
      if (r.nw < 7) r.broken("Not a valid format on SYMI line %s \n");
      n.nsymm = r.to_int(r.w[1], "Failed to get number of symmetry from SYMINF line %s \n");
    }
    r.read_record();
    r.split();
  }
  if (n.ncol < 3)
    tq_fail(kReader, "There are less than 3 columns in the mtz file: %s\n", r.path.c_str());
  if (n.ndif < 1) n.ndif = 1;
  return n;
}

// The counts must agree with the file: the reflection rows fill the bytes
// between offset 80 and the header exactly, and every dataset, operator and
// batch needs records of its own behind the header.
void check_counts(const mtz_reader& r, const mtz_counts& n) {
  const long long header_records = (r.fsize - r.header) / 80;
  if (n.nref < 0)
    tq_fail(kReader, "Negative number of reflections %d in mtz file %s \n", n.nref, r.path.c_str());
  // ncol * nref in 64 bits cannot overflow here: both are below 2^31.
  if (80 + 4LL * n.ncol * n.nref != r.header)
    tq_fail(kReader,
            "The NCOL line of mtz file %s gives %d columns and %d reflections, which do not "
            "match the %lld bytes of reflection data \n",
            r.path.c_str(), n.ncol, n.nref, r.header - 80);
  // Every column is described by a COLUMN record of the header.
  if (n.ncol > header_records)
    tq_fail(kReader, "Invalid number of columns %d in mtz file %s \n", n.ncol, r.path.c_str());
  if (n.nbatch < 0 || 3LL * n.nbatch > header_records)
    tq_fail(kReader, "Invalid number of batches %d in mtz file %s \n", n.nbatch, r.path.c_str());
  if (n.ndif > header_records)
    tq_fail(kReader, "Invalid number of datasets %d in mtz file %s \n", n.ndif, r.path.c_str());
  if (n.nsymm < 0 || n.nsymm > header_records)
    tq_fail(kReader, "Invalid number of symmetry operations %d in mtz file %s \n", n.nsymm,
            r.path.c_str());
}

void read_column_record(mtz_reader& r, int& ncol_seen, int ncol) {
  if (r.nw < 5) r.broken("Not a valid format on COLUMN line %s \n", "appears broken\n");
  if (ncol_seen >= ncol) tq_fail(kReader, "There are more COLU lines than declared \n");
  column_entry& c = r.cols[static_cast<std::size_t>(ncol_seen++)];
  c.label = r.w[1];
  c.type = r.w[2][0];
  // A column that holds no value (all missing) has the range NaN NaN, and
  // one that holds an infinite value the range -Inf or Inf at that end, as
  // the writers of the format put them: the one place of the header where a
  // word stands for a number. The range is not used to read the values.
  auto range = [&](const std::string& word, const char* fmt) {
    const char* w = word.c_str();
    const bool minus = *w == '-';
    if (*w == '-' || *w == '+') ++w;
    if (strcasecmp(w, "nan") == 0) return std::numeric_limits<float>::quiet_NaN();
    if (strcasecmp(w, "inf") == 0 || strcasecmp(w, "infinity") == 0)
      return minus ? -std::numeric_limits<float>::infinity()
                   : std::numeric_limits<float>::infinity();
    return r.to_float(word, fmt);
  };
  c.minvalue = range(r.w[3], "Failed to get minimum value from COLU line %s \n");
  c.maxvalue = range(r.w[4], "Failed to get maximum value from COLU line %s \n");
  c.datasetID =
      r.nw > 5 ? r.to_int(r.w[5], "Failed to get dataset ID number from COLU line %s \n") : 0;
  if (r.nw > 6) c.seventh = r.to_int(r.w[6], "Failed to get 7th int number from COLU line %s \n");
  if (r.nw > 7) c.eighth = r.to_int(r.w[7], "Failed to get 8th int number from COLU line %s \n");
}

// PROJECT, CRYSTAL, DATASET, DCELL and DWAVEL records; false for any other.
bool read_dataset_record(mtz_reader& r, int& nset_open, int ndif) {
  auto current_set = [&](const char* what) -> dataset_entry& {
    if (nset_open == 0)
      tq_fail(kReader, "A %s record comes before the first PROJECT record in mtz file %s \n", what,
              r.path.c_str());
    return r.sets[static_cast<std::size_t>(nset_open - 1)];
  };
  if (r.is("PROJ")) {
    if (nset_open >= ndif) tq_fail(kReader, "There are more PROJ lines than declared \n");
    dataset_entry& e = r.sets[static_cast<std::size_t>(nset_open++)];
    e.project_id =
        r.nw >= 2 ? r.to_int(r.w[1], "Failed to get project ID number from PROJ line %s \n") : 0;
    e.project_name = r.nw >= 3 ? r.w[2] : "UNKNOWN";
    e.crystal_id = e.project_id;
    e.crystal_name = e.project_name;
  } else if (r.is("CRYS")) {
    dataset_entry& e = current_set("CRYSTAL");
    e.crystal_id =
        r.nw >= 2 ? r.to_int(r.w[1], "Failed to get crystal ID number from CRYS line %s \n") : 0;
    e.crystal_name = r.nw >= 3 ? r.w[2] : "UNKNOWN";
  } else if (r.is("DATA")) {
    if (r.nw < 2) r.broken("Not a valid format on DATASET line %s \n");
    dataset_entry& e = current_set("DATASET");
    e.dataset_id = r.to_int(r.w[1], "Failed to get Dataset ID number from DATA line %s \n");
    e.dataset_name = r.nw >= 3 ? r.w[2] : "UNKNOWN";
  } else if (r.is("DCEL")) {
    if (r.nw < 8) r.broken("Not a valid format on DCEL line %s \n");
    dataset_entry& e = current_set("DCELL");
    e.dcell_id = r.to_int(r.w[1], "Failed to get dcell ID from DCEL line %s \n");
    for (int i = 0; i < 6; ++i)
      e.cell[i] = r.to_float(r.w[static_cast<std::size_t>(i + 2)],
                             "Failed get cell data from DCEL line %s \n");
  } else if (r.is("DWAV")) {
    dataset_entry& e = current_set("DWAVEL");
    if (r.nw >= 2) e.dwavel_id = r.to_int(r.w[1], "Failed to get dwave ID from DWAV line %s \n");
    if (r.nw >= 3)
      e.wavelength = r.to_float(r.w[2], "Failed to get wavelength from DWAV line %s \n");
  } else {
    return false;
  }
  return true;
}

// SYMINF and SYMM records.
void read_symmetry_record(mtz_reader& r, mtzdata* obj, int nsymm) {
  if (!obj->symm) obj->symm = tq_alloc_mtzsymm();
  mtzsymm* s = obj->symm;
  if (r.is("SYMI")) {
    if (r.nw < 7) r.broken("Not a valid format on SYMI line %s \n");
    s->nsymmp = r.to_int(r.w[2], "Failed to get number of primitive symmetry from SYMI line %s \n");
    s->symmtype = r.w[3][0];
    s->spgroup = r.to_int(r.w[4], "Failed to get space group number from SYMI line %s \n");
    if (r.nw == 7) {
      s->spgname = r.w[5];
    } else {
      s->spgname.clear();
      for (int i = 5; i < r.nw - 1; ++i) s->spgname += r.w[static_cast<std::size_t>(i)];
      if (s->spgname.size() > 79) s->spgname.resize(79);
    }
    s->pgname = r.w[static_cast<std::size_t>(r.nw - 1)];
    return;
  }
  if (s->symm.empty()) s->nsymm = nsymm;
  if (static_cast<int>(s->symm.size()) >= s->nsymm)
    tq_fail(kReader, "There are more symmetry operations than declared \n");
  // An operator the run cannot read would leave the file's group unknown.
  tq_symop_rows op{};
  if (!tq_read_symop_text(r.rec + 5, &op)) r.broken("Not a symmetry operator on SYMM line %s \n");
  s->symm.emplace_back(r.rec + 5);
}

// Header pass up to END: the records of the object, the columns and the
// dataset entries.
// Returns the number of COLUMN records.
int read_header(mtz_reader& r, mtzdata* obj, const mtz_counts& n, int sort_keys[5]) {
  r.cols.resize(static_cast<std::size_t>(n.ncol));
  r.sets.resize(static_cast<std::size_t>(n.ndif));
  r.batches.reserve(static_cast<std::size_t>(n.nbatch));
  for (int b = 0; b < n.nbatch; ++b) r.batches.push_back(tq_alloc_mtzbatch());

  int ncol_seen = 0, nset_open = 0;
  r.seek_header();
  if (r.read_record() == 0) tq_fail(kReader, "The mtz file %s appears broken \n", r.path.c_str());
  r.split();
  while (r.nw > 0 && !r.is_end()) {
    if (r.is("VERS")) {
      if (std::strncmp(r.rec + 5, "MTZ:V1.1", 8) != 0)
        tq_fail(kReader, "Tolvek Only supports MTZ:V1.1 mtz file \n");
      obj->version = "MTZ:V1.1";
    } else if (r.is("COLU")) {
      read_column_record(r, ncol_seen, n.ncol);
    } else if (r.is("TITL")) {
      obj->title = std::string(r.rec + 6);
    } else if (read_dataset_record(r, nset_open, n.ndif)) {
    } else if (r.is("CELL")) {
      if (r.nw < 7) r.broken("Not a valid format on CEL line %s \n", "appear broken \n");
      std::array<double, 6> cell{};
      for (int i = 0; i < 6; ++i)
        cell[static_cast<std::size_t>(i)] = r.to_float(
            r.w[static_cast<std::size_t>(i + 1)], "Failed to get cell data from CELL line %s \n");
      obj->cell = cell;
    } else if (r.is("SORT")) {
      if (r.nw < 6) r.broken("Not a valid format on SORT line %s \n");
      for (int i = 0; i < 5; ++i)
        sort_keys[i] = r.to_int(r.w[static_cast<std::size_t>(i + 1)],
                                "Failed to get sort value from SORT line %s \n");
    } else if (r.is("SYMI") || r.is("SYMM")) {
      read_symmetry_record(r, obj, n.nsymm);
    } else if (r.is("VALM")) {
      if (r.nw < 2 || r.w[1].compare(0, 3, "NAN") == 0) {
        // No value given is taken as NaN, the only other marker there is.
        obj->valm_text = "NAN";
      } else {
        float v = 0.0f;
        if (!tq_scan_mtz_float(r.w[1].c_str(), &v))
          tq_fail(kReader, "Failed to get float value from %s \n", r.w[1].c_str());
        obj->valm_text = r.w[1];
        obj->valm = v;
      }
    }
    r.read_record();
    r.split();
  }
  // Two datasets with one ID would both claim the same columns.
  for (int i = 0; i < n.ndif; ++i)
    for (int j = 0; j < i; ++j)
      if (r.sets[i].dataset_id == r.sets[j].dataset_id)
        tq_fail(kReader, "Two datasets of mtz file %s have the same dataset ID %d \n",
                r.path.c_str(), r.sets[i].dataset_id);
  return ncol_seen;
}

void read_history(mtz_reader& r, mtzdata* obj) {
  if (r.nw < 2) r.broken("Not a valid format for MTZH line %s \n");
  int nline = r.to_int(r.w[1], "Failed to get number of history lines from MTZH line %s \n");
  if (nline < 0 || nline > r.records_left())
    tq_fail(kReader, "Invalid number of history lines %d in mtz file %s \n", nline, r.path.c_str());
  if (!obj->history) obj->history = tq_alloc_mtzhistory();
  obj->history->line.clear();
  obj->history->nline = nline;
  for (int i = 0; i < nline; ++i) {
    r.read_record();
    obj->history->line.emplace_back(r.rec);
  }
}

void read_batches(mtz_reader& r) {
  for (mtzbatch* b : r.batches) {
    r.read_record();
    r.split();
    if (r.nw < 5 || r.w[0].compare(0, 2, "BH") != 0)
      r.broken("Not a valid format under MTZB %s \n");
    b->batch_number = r.to_int(r.w[1], "Failed to get batch number from BATCH line %s \n");
    b->nint = r.to_int(r.w[3], "Failed to get integer size from BATCH line %s \n");
    b->nreal = r.to_int(r.w[4], "Failed to get real size from BATCH line %s \n");
    long long words_left = r.records_left() * 20;
    if (b->nint < 0 || b->nreal < 0 || static_cast<long long>(b->nint) + b->nreal > words_left)
      tq_fail(kReader, "Invalid batch header sizes %d and %d in mtz file %s \n", b->nint, b->nreal,
              r.path.c_str());
    r.read_record();
    b->title = std::string(r.rec + 6);
    b->int_words.assign(static_cast<std::size_t>(b->nint), 0);
    b->real_words.assign(static_cast<std::size_t>(b->nreal), 0.0f);
    if (tq_read_mtz_int(r.fp, b->int_words.data(), b->nint, r.icode) < b->nint ||
        tq_read_mtz_flaot(r.fp, b->real_words.data(), b->nreal, r.fcode) < b->nreal)
      tq_fail(kReader, "The mtz file %s appears broken \n", r.path.c_str());
    r.read_record();
    r.split();
    for (auto& t : b->bhch) t.clear();
    if (r.nw == 4)
      for (int i = 0; i < 3; ++i)
        b->bhch[static_cast<std::size_t>(i)] = r.w[static_cast<std::size_t>(i + 1)];
  }
}

// Behind END: history and batch headers up to MTZENDOFHEADERS.
void read_history_and_batches(mtz_reader& r, mtzdata* obj) {
  if (r.read_record() == 0) tq_fail(kReader, "The mtz file %s appears broken \n", r.path.c_str());
  r.split();
  while (r.nw > 0 && r.w[0].compare(0, 4, "MTZE") != 0) {
    if (r.is("MTZH"))
      read_history(r, obj);
    else if (r.is("MTZB"))
      read_batches(r);
    r.read_record();
    r.split();
  }
}

// The reflections, read in blocks of rows and spread into the wanted columns
// of the object.
void read_data(mtz_reader& r, const mtz_counts& n) {
  if (std::fseek(r.fp, 80, SEEK_SET) != 0) tq_fail(kReader, "Failed to set mtz file pointer\n");
  if (n.nref <= 0) return;
  const int ncol = n.ncol, nref = n.nref;
  std::vector<std::pair<int, float*>> dest;  // (position in a row, values)
  for (int j = 0; j < ncol; ++j) {
    column_entry& ce = r.cols[static_cast<std::size_t>(j)];
    if (!ce.wanted || !ce.column) continue;
    ce.column->values = static_cast<float*>(
        xmalloc(tq_checked_bytes(static_cast<std::size_t>(nref), sizeof(float), "prmr_cd"),
                "prmr_cd"));
    dest.emplace_back(j, ce.column->values);
  }
  const int rows_per_block = std::max(1, 16384 / ncol);
  tq_scratch<float> block(static_cast<std::size_t>(rows_per_block) * ncol, "prmr_rb");
  for (int r0 = 0; r0 < nref; r0 += rows_per_block) {
    const int nrows = std::min(rows_per_block, nref - r0);
    const int want = nrows * ncol;
    if (tq_read_mtz_flaot(r.fp, block.get(), want, r.fcode) < want)
      tq_fail(kReader, "Failed to read %d reflection data from file %s\n", ncol, r.path.c_str());
    for (const auto& [j, values] : dest) {
      float* dst = values + r0;
      const float* src = block.get() + j;
      for (int i = 0; i < nrows; ++i) dst[i] = src[static_cast<std::size_t>(i) * ncol];
    }
  }
}

// With `labels`, only the columns they name (as tq_mtz_column_of finds
// them) are read; the others keep no values.
void choose_columns(mtz_reader& r, const mtzdata* obj, const std::vector<std::string>* labels) {
  if (!labels) return;
  std::vector<const mtzcolumn*> named;
  for (const std::string& label : *labels)
    if (const mtzcolumn* col = tq_mtz_column_of(obj, label)) named.push_back(col);
  for (column_entry& ce : r.cols)
    ce.wanted = std::find(named.begin(), named.end(), ce.column) != named.end();
}

// Groups the dataset entries into crystals by project and crystal names; a
// second cell under the same names makes a crystal of its own. Returns the
// (project, crystal) names of the crystals.
std::vector<std::pair<std::string, std::string>> group_crystals(mtz_reader& r) {
  const int ndif = static_cast<int>(r.sets.size());
  for (dataset_entry& e : r.sets) {
    if (e.crystal_name.empty() && !e.project_name.empty()) e.crystal_name = e.project_name;
    if (e.project_name.empty() && !e.crystal_name.empty()) e.project_name = e.crystal_name;
  }
  if (ndif == 1) {
    if (r.sets[0].project_name.empty()) r.sets[0].project_name = "HKL_base";
    if (r.sets[0].crystal_name.empty()) r.sets[0].crystal_name = "HKL_base";
  }
  std::vector<std::pair<std::string, std::string>> crystals;
  bool has_base = false;
  for (const dataset_entry& e : r.sets)
    if (e.project_name == "HKL_base" && e.crystal_name == "HKL_base") has_base = true;
  if (has_base)
    crystals.emplace_back("HKL_base", "HKL_base");
  else
    crystals.emplace_back(r.sets[0].project_name, r.sets[0].crystal_name);
  for (int i = 0; i < ndif; ++i) {
    dataset_entry& e = r.sets[static_cast<std::size_t>(i)];
    int k = -1;
    for (int c = 0; c < static_cast<int>(crystals.size()); ++c)
      if (crystals[c].first == e.project_name && crystals[c].second == e.crystal_name) {
        k = c;
        break;
      }
    if (k < 0) {
      e.crystal = static_cast<int>(crystals.size());
      crystals.emplace_back(e.project_name, e.crystal_name);
      continue;
    }
    int j = i;
    for (int q = 0; q < i; ++q)
      if (r.sets[static_cast<std::size_t>(q)].crystal == k) {
        j = q;
        break;
      }
    if (same_cell(e.cell, r.sets[static_cast<std::size_t>(j)].cell)) {
      e.crystal = k;
    } else {
      const char tag = static_cast<char>('0' + crystals.size());
      e.crystal = static_cast<int>(crystals.size());
      crystals.emplace_back(e.project_name + tag, e.crystal_name + tag);
    }
  }
  return crystals;
}

// The dataset of entry `e` with its columns and batches, taken from the reader.
mtzdataset* make_dataset(mtz_reader& r, const dataset_entry& e, mtzdata* obj,
                         const int sort_keys[5]) {
  mtzdataset* ds = tq_alloc_mtzdataset();
  ds->ID = e.dataset_id;
  ds->name = e.dataset_name;
  ds->wavelength = e.wavelength;
  for (int q = 0; q < static_cast<int>(r.cols.size()); ++q) {
    column_entry& ce = r.cols[static_cast<std::size_t>(q)];
    if (ce.datasetID != ds->ID) continue;
    mtzcolumn* col = tq_alloc_mtzcolumn();
    ds->column.push_back(col);
    col->label = ce.label;
    col->type = ce.type;
    col->datasetID = ce.datasetID;
    col->minvalue = ce.minvalue;
    col->maxvalue = ce.maxvalue;
    ce.column = col;
    for (int s = 0; s < 5; ++s)
      if (sort_keys[s] == q + 1) obj->sort[static_cast<std::size_t>(s)] = col;
  }
  ds->ncolumn = static_cast<int>(ds->column.size());
  for (mtzbatch*& b : r.batches)
    if (b && b->batch_number == ds->ID) {
      ds->batch.push_back(b);
      b = nullptr;
    }
  ds->nbatch = static_cast<int>(ds->batch.size());
  return ds;
}

void fill_object(mtz_reader& r, mtzdata* obj, const mtz_counts& n,
                 const std::vector<std::pair<std::string, std::string>>& crystals,
                 const int sort_keys[5]) {
  obj->ncrystal = static_cast<int>(crystals.size());
  obj->ncol = n.ncol;
  obj->nref = n.nref;
  obj->ndif = n.ndif;
  obj->nbatch = n.nbatch;
  for (int c = 0; c < obj->ncrystal; ++c) {
    mtzcrystal* cr = tq_alloc_mtzcrystal();
    obj->crystal.push_back(cr);
    cr->ID = c;
    cr->project_name = crystals[static_cast<std::size_t>(c)].first;
    cr->crystal_name = crystals[static_cast<std::size_t>(c)].second;
    cr->low_resolution = -999.0;
    cr->high_resolution = -999.0;
    const dataset_entry* first = nullptr;
    for (const dataset_entry& e : r.sets)
      if (e.crystal == c) {
        first = &e;
        break;
      }
    if (first && first->cell[0] > 0)
      cr->cell = std::array<double, 6>{first->cell[0], first->cell[1], first->cell[2],
                                       first->cell[3], first->cell[4], first->cell[5]};
    else if (obj->cell && (*obj->cell)[0] > 0)
      cr->cell = *obj->cell;
    for (const dataset_entry& e : r.sets)
      if (e.crystal == c) cr->dataset.push_back(make_dataset(r, e, obj, sort_keys));
    cr->ndataset = static_cast<int>(cr->dataset.size());
  }
}

}  // namespace

int tq_read_refdata_mtz_file(const char* path, mtzdata* obj,
                             const std::vector<std::string>* labels) {
  mtz_reader r;
  tq_fatal_hold hold(&mtz_reader::release_at_stop, &r);
  r.path = path ? path : "";
  // A second file read into the same object replaces the first one whole.
  tq_clear_mtzdata(obj);

  open_file(r);
  const mtz_counts n = count_header(r);
  check_counts(r, n);
  int sort_keys[5] = {0, 0, 0, 0, 0};
  const int ncol_seen = read_header(r, obj, n, sort_keys);
  read_history_and_batches(r, obj);
  // Each column is described by exactly one COLUMN record: with fewer, the
  // labels would land on the wrong data.
  if (ncol_seen != n.ncol)
    tq_fail(kReader, "The mtz file %s declares %d columns but describes %d with COLUMN records \n",
            r.path.c_str(), n.ncol, ncol_seen);

  const auto crystals = group_crystals(r);
  fill_object(r, obj, n, crystals, sort_keys);
  choose_columns(r, obj, labels);
  read_data(r, n);
  std::fclose(r.fp);
  r.fp = nullptr;

  std::printf("successfully reading reflection data from mtz file: %s\n", r.path.c_str());
  return 0;
}
