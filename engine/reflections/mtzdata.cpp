// The MTZ format object: its parts, their creators and destroyers, the
// record splitter, number scans, the reader's low-level reads, the column
// lookup by label and the listing.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/numbers.hpp"
#include "reflections/refl_internal.hpp"

// Holds the in-memory tree of an MTZ file, in which the data object owns crystals, crystals own
// datasets, and datasets own columns and batches. Creation gives single records, and freeing walks
// the tree from the leaves up, so a parent goes only after its children. The low-level reads take
// a number format code, which the machine stamp supplies, and they return how many items arrived.
// Lookups turn a label into three indexes (crystal, dataset, column) into that tree. One data
// object is shared through the record from tq_get_tqrefdata, and the position lookup, the listing
// and the deletion work on that one.
mtzcolumn* tq_alloc_mtzcolumn() {
  return tq_new_record<mtzcolumn>("pnmc_this");
}
mtzbatch* tq_alloc_mtzbatch() {
  return tq_new_record<mtzbatch>("pnmb_this");
}
mtzdataset* tq_alloc_mtzdataset() {
  return tq_new_record<mtzdataset>("pnmd_this");
}
mtzcrystal* tq_alloc_mtzcrystal() {
  return tq_new_record<mtzcrystal>("pnmc_this");
}
mtzsymm* tq_alloc_mtzsymm() {
  return tq_new_record<mtzsymm>("pnms_this");
}
mtzhistory* tq_alloc_mtzhistory() {
  return tq_new_record<mtzhistory>("pnmh_this");
}
mtzdata* tq_alloc_mtzdata() {
  return tq_new_record<mtzdata>("pnrm_md");
}

// The column owns its value array, which is released with xfree before the record itself, since
// the pointer is lost with the record. A null array is normal here: tq_release_mtz_values leaves
// one behind.
void tq_free_mtzcolumn(mtzcolumn* p) {
  if (!p) return;
  if (p->values) xfree(p->values);
  tq_delete_record(p);
}

void tq_free_mtzbatch(mtzbatch* p) {
  tq_delete_record(p);
}

// Columns and batches are owned by their dataset, so pointers to them kept elsewhere dangle after
// this call.
void tq_free_mtzdataset(mtzdataset* p) {
  if (!p) return;
  for (mtzcolumn* c : p->column) tq_free_mtzcolumn(c);
  for (mtzbatch* b : p->batch) tq_free_mtzbatch(b);
  tq_delete_record(p);
}

void tq_free_mtzcrystal(mtzcrystal* p) {
  if (!p) return;
  for (mtzdataset* d : p->dataset) tq_free_mtzdataset(d);
  tq_delete_record(p);
}

void tq_free_mtzhistory(mtzhistory* p) {
  tq_delete_record(p);
}
void tq_free_mtzsymm(mtzsymm* p) {
  tq_delete_record(p);
}

// Empties the object but keeps the object itself, so pointers to it stay good while pointers to
// its crystals, datasets and columns do not. The final assignment of a fresh mtzdata drops the
// freed pointers and resets the counts, so a second clear has no crystals to visit.
void tq_clear_mtzdata(mtzdata* obj) {
  if (!obj) return;
  for (mtzcrystal* c : obj->crystal) tq_free_mtzcrystal(c);
  tq_free_mtzhistory(obj->history);
  tq_free_mtzsymm(obj->symm);
  *obj = mtzdata{};
}

// Drops the bulk data but keeps the tree, so labels, ranges and cells can still be looked up and
// listed. Code that reads column values must not run after this without checking for null.
void tq_release_mtz_values(mtzdata* obj) {
  if (!obj) return;
  for (mtzcrystal* cr : obj->crystal)
    for (mtzdataset* ds : cr->dataset)
      for (mtzcolumn* col : ds->column)
        if (col->values) {
          xfree(col->values);
          // The null keeps tq_free_mtzcolumn, or a second release, from freeing the same array
          // again.
          col->values = nullptr;
        }
}

void tq_free_mtzdata(mtzdata* obj) {
  if (!obj) return;
  tq_clear_mtzdata(obj);
  tq_delete_record(obj);
}

void tq_new_mtzdata() {
  tq_set_refdata_mtz(tq_alloc_mtzdata());
}

// Clearing the shared pointer after the free lets a repeated call return early instead of freeing
// twice.
void tq_delete_mtzdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->mtzdata) return;
  tq_free_mtzdata(rd->mtzdata);
  rd->mtzdata = nullptr;
}

// Splits on spaces, except between single quotes, where spaces belong to the word: COLUMN 'F obs'
// 12 gives COLUMN, F obs and 12. Only the space separates, so a tab stays part of a word. A null
// record gives no words and a count of zero.
void tq_split_mtz_record(const char* record, std::vector<std::string>& words, int* nword) {
  words.clear();
  *nword = 0;
  if (!record) return;
  std::string cur;
  bool quoted = false;
  for (const char* p = record; *p; ++p) {
    char ch = *p;
    // An opening quote does not end a word already begun, so ab'c d' gives the single word abc d.
    if (!quoted && ch == '\'') {
      quoted = true;
    } else if (quoted && ch == '\'' && !cur.empty()) {
      // The closing quote ends the word by itself; 'a'b gives a and b with no space between them.
      words.push_back(cur);
      cur.clear();
      quoted = false;
    } else if (!quoted && ch == ' ') {
      // The test for an empty word makes a run of spaces count as one separator.
      if (!cur.empty()) {
        words.push_back(cur);
        cur.clear();
      }
    } else if (quoted && ch == '\'') {
      // an empty quoted word is not ended by its closing quote
    } else {
      cur.push_back(ch);
    }
  }
  // Stores the last word, which has no space after it. A quote left open also ends here, so the
  // rest of the record becomes one word.
  if (!cur.empty()) words.push_back(cur);
  *nword = static_cast<int>(words.size());
}

// A header word is a number only when the whole word is one ("25O", "1090x"
// and "0,5" are none), and a whole number must fit an int: the head of a word
// read for it would put a count, a cell edge or an ID the file does not give.
int tq_scan_mtz_int(const char* text, int* value) {
  long long v = 0;
  // The value is parsed as long long first so that the range test can work: 3000000000 parses but
  // exceeds INT_MAX and is refused. On refusal *value is left untouched, so a caller's default
  // survives.
  if (!text || !tq_whole_integer(text, &v) || v < INT_MIN || v > INT_MAX) return 0;
  *value = static_cast<int>(v);
  return 1;
}

int tq_scan_mtz_float(const char* text, float* value) {
  return text && tq_whole_real(text, value) ? 1 : 0;
}

// Returns the number of bytes read, which is less than count at the end of the file; only a stream
// error goes to tq_fail. Callers must compare the result with what they asked for.
int tq_read_mtz_char(FILE* fp, void* buf, int count) {
  // A negative count would turn into a huge size in the cast below.
  if (!fp || count <= 0) return 0;
  std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(count), fp);
  if (std::ferror(fp)) tq_fail("tq_read_mtz_char():", "Failed to read chars from mtz file \n");
  return static_cast<int>(n);
}

namespace {

// Reads up to `count` 4-byte words into `buf` and puts them in host order
// (file arch code 4 is host order, 1 is swapped); the number of whole words
// read goes to *n. False when the arch code is neither.
bool read_mtz_words(FILE* fp, void* buf, int count, short code, const char* name,
                    const char* read_failed, std::size_t* n) {
  *n = std::fread(buf, 1, 4 * static_cast<std::size_t>(count), fp);
  // Checked before the byte count is used, so that a stream error is not taken for a plain short
  // read.
  if (std::ferror(fp)) tq_fail(name, "%s", read_failed);
  *n /= 4;
  // Only whole words are swapped. If 10 bytes arrive, *n becomes 2 and the last 2 bytes in the
  // buffer are not counted.
  if (code == 1)
    tq_swap_words(buf, *n);
  else if (code != 4)
    return false;
  return true;
}

}  // namespace

// icode is the integer format from tq_get_mtz_machine_arch, so the stamp has to be read before the
// first call. A short count means the file ended early.
int tq_read_mtz_int(FILE* fp, int32_t* buf, int count, short icode) {
  static const char* name = "tq_read_mtz_int():";
  if (!fp || count <= 0) return 0;
  std::size_t n = 0;
  if (!read_mtz_words(fp, buf, count, icode, name, "Failed to read ints from mtz file \n", &n))
    tq_fail(name, "Donot know to how convert the bits for int \n");
  return static_cast<int>(n);
}

// Works as tq_read_mtz_int does but takes the real format code, since a stamp holds separate codes
// for integers and reals.
int tq_read_mtz_flaot(FILE* fp, float* buf, int count, short fcode) {
  static const char* name = "tq_read_mtz_flaot():";
  if (!fp || count <= 0) return 0;
  std::size_t n = 0;
  if (!read_mtz_words(fp, buf, count, fcode, name, "Failed to read reals from mtz file \n", &n))
    tq_fail(name, "Donot know how to handle this file arch code: %d \n", fcode);
  return static_cast<int>(n);
}

// Reads the four-byte stamp at offset 8 and takes the high half of its first byte as the real
// format and of its second byte as the integer format. Bytes 0x44 0x41 give 4 and 4, returned as 4
// * 256 + 4 = 1028. The stream is left at byte 12, so callers must seek before reading elsewhere.
int tq_get_mtz_machine_arch(FILE* fp, short* icode, short* fcode) {
  static const char* name = "tq_get_mtz_machine_arch():";
  if (!fp || std::fseek(fp, 8, SEEK_SET) != 0)
    tq_fail(name,
            "Failed to set mtz file pointer for getting file number format "
            "information\n");
  unsigned char stamp[4];
  if (std::fread(stamp, 1, 4, fp) < 4)
    tq_fail(name, "Failed to get file number format information\n");
  *icode = static_cast<short>((stamp[1] >> 4) & 0x0f);
  *fcode = static_cast<short>((stamp[0] >> 4) & 0x0f);
  return *icode * 256 + *fcode;
}

// Returns a pointer into the tree, still owned by obj, or null when no column matches. The crystal
// argument may be null, and it is written only on success.
mtzcolumn* tq_mtz_column_of(const mtzdata* obj, const std::string& label,
                            const mtzcrystal** crystal) {
  int c = 0, d = 0, k = 0;
  if (!tq_find_mtz_column(obj, label.c_str(), &c, &d, &k)) return nullptr;
  const mtzcrystal* cr = obj->crystal[static_cast<std::size_t>(c)];
  if (crystal) *crystal = cr;
  return cr->dataset[static_cast<std::size_t>(d)]->column[static_cast<std::size_t>(k)];
}

namespace {

// The lookup, with labels and dataset and crystal names compared exactly or
// ignoring case (`exact` false).
int find_column(const mtzdata* obj, const char* label, bool exact, int* icry, int* ids,
                int* icol) {
  auto differs = [exact](const std::string& a, const char* b) {
    return exact ? a != b : tq_str_differs_nocase(a, b) != 0;
  };
  if (!obj || !label) return 0;
  // The indexes are written only on a match, so after a return of 0 the caller's values are
  // unchanged.
  auto found = [&](int c, int d, int k) {
    *icry = c;
    *ids = d;
    *icol = k;
    return 1;
  };
  // Four passes run from the most to the least specific form, each over the whole tree before the
  // next starts. A full path match in the last crystal therefore beats a dataset/column match in
  // the first.
  const int nc = static_cast<int>(obj->crystal.size());
  // 1. crystal/dataset/column
  for (int c = 0; c < nc; ++c) {
    const mtzcrystal* cr = obj->crystal[c];
    for (int d = 0; d < static_cast<int>(cr->dataset.size()); ++d) {
      const mtzdataset* ds = cr->dataset[d];
      for (int k = 0; k < static_cast<int>(ds->column.size()); ++k) {
        std::string path = cr->crystal_name + "/" + ds->name + "/" + ds->column[k]->label;
        if (!differs(path, label)) return found(c, d, k);
      }
    }
  }
  // 2. dataset/column
  for (int c = 0; c < nc; ++c) {
    const mtzcrystal* cr = obj->crystal[c];
    for (int d = 0; d < static_cast<int>(cr->dataset.size()); ++d) {
      const mtzdataset* ds = cr->dataset[d];
      for (int k = 0; k < static_cast<int>(ds->column.size()); ++k) {
        std::string path = ds->name + "/" + ds->column[k]->label;
        if (!differs(path, label)) return found(c, d, k);
      }
    }
  }
  // 3. the column of the base dataset, which holds H, K, L and the flags
  for (int c = 0; c < nc; ++c) {
    const mtzcrystal* cr = obj->crystal[c];
    // The base names are compared ignoring case even in an exact search; only the column label
    // follows the exact flag.
    if (tq_str_differs_nocase(cr->crystal_name, "HKL_base")) continue;
    for (int d = 0; d < static_cast<int>(cr->dataset.size()); ++d) {
      const mtzdataset* ds = cr->dataset[d];
      if (tq_str_differs_nocase(ds->name, "HKL_base")) continue;
      for (int k = 0; k < static_cast<int>(ds->column.size()); ++k)
        if (!differs(ds->column[k]->label, label)) return found(c, d, k);
      // Leaves both loops at once. The last pass then covers the whole tree.
      goto any_column;  // only the first base dataset is searched
    }
  }
// When several datasets share a label, file tree order decides, so a caller who needs a particular
// one must give a path.
any_column:
  // 4. the first column anywhere with that label
  for (int c = 0; c < nc; ++c) {
    const mtzcrystal* cr = obj->crystal[c];
    for (int d = 0; d < static_cast<int>(cr->dataset.size()); ++d) {
      const mtzdataset* ds = cr->dataset[d];
      for (int k = 0; k < static_cast<int>(ds->column.size()); ++k)
        if (!differs(ds->column[k]->label, label)) return found(c, d, k);
    }
  }
  return 0;
}

}  // namespace

// MTZ labels are case-sensitive: a file may hold FP and fp as two columns.
int tq_find_mtz_column(const mtzdata* obj, const char* label, int* icry, int* ids, int* icol) {
  return find_column(obj, label, true, icry, ids, icol);
}

// Gives the file's own spelling when a label fails only by case: fp gives FP if the file has FP
// and no fp. The result is empty when an exact match exists or when nothing matches even ignoring
// case.
std::string tq_mtz_label_case_only_match(const mtzdata* obj, const std::string& label) {
  int c = 0, d = 0, k = 0;
  // The order matters: the second search runs only after the exact one fails, so c, d and k below
  // come from the match that ignores case.
  if (!obj || label.empty() || find_column(obj, label.c_str(), true, &c, &d, &k) ||
      !find_column(obj, label.c_str(), false, &c, &d, &k))
    return "";
  const mtzcrystal* cr = obj->crystal[static_cast<std::size_t>(c)];
  const mtzdataset* ds = cr->dataset[static_cast<std::size_t>(d)];
  const std::string& col = ds->column[static_cast<std::size_t>(k)]->label;
  // The file's names, in the form the label was given.
  const std::size_t slashes = static_cast<std::size_t>(std::count(label.begin(), label.end(), '/'));
  // Two slashes or more mean a full path was given, one means dataset/column, so the caller can
  // set the result beside its own input.
  if (slashes >= 2) return cr->crystal_name + "/" + ds->name + "/" + col;
  if (slashes == 1) return ds->name + "/" + col;
  return col;
}

void tq_get_mtz_cry_ds_col_name(const char* label, std::string* cry, std::string* ds,
                                std::string* col) {
  static const char* name = "tq_get_mtz_cry_ds_col_name():";
  std::string text = label ? label : "";
  // The parsing below relies on tq_fail not returning, because substr would otherwise run with
  // positions that were not found.
  auto bad = [&]() { tq_fail(name, "Not a valid definion for MTZ column: %s\n", text.c_str()); };
  if (text.empty()) bad();
  std::size_t s1 = text.find('/');
  // A bare label is accepted and leaves crystal and dataset empty.
  if (s1 == std::string::npos) {
    cry->clear();
    ds->clear();
    *col = text;
    return;
  }
  std::size_t s2 = text.find('/', s1 + 1);
  // Needs a second slash, a dataset name and a column name: a/b/c passes, while b/c, a//c and a/b/
  // are refused. An empty crystal name, as in /b/c, passes. Text after the second slash is kept
  // whole, so a/b/c/d gives the column c/d.
  if (s2 == std::string::npos || s2 == s1 + 1 || s2 + 1 >= text.size()) bad();
  *cry = text.substr(0, s1);
  *ds = text.substr(s1 + 1, s2 - s1 - 1);
  *col = text.substr(s2 + 1);
}

// Finds the indexes of a named dataset in the shared object, ignoring case. It returns normally
// only when both names match; otherwise tq_fail is called.
void tq_get_mtz_cry_ds_pos(const char* cry, const char* ds, int* icry, int* ids) {
  static const char* name = " tq_get_mtz_cry_ds_pos():";
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->mtzdata) tq_fail(name, "mtzdata object has not been created yet\n");
  *icry = -1;
  *ids = -1;
  const mtzdata* obj = rd->mtzdata;
  for (int c = 0; c < static_cast<int>(obj->crystal.size()); ++c) {
    if (tq_str_differs_nocase(obj->crystal[c]->crystal_name, cry)) continue;
    *icry = c;
    const mtzcrystal* cr = obj->crystal[c];
    for (int d = 0; d < static_cast<int>(cr->dataset.size()); ++d)
      if (!tq_str_differs_nocase(cr->dataset[d]->name, ds)) {
        *ids = d;
        return;
      }
    // The first crystal with the name settles the search, so a later crystal of the same name is
    // not tried.
    tq_fail(name, "There is no dataset with name: %s for crystal with name: %s\n", ds, cry);
  }
  tq_fail(name, "There is no crystal with name: %s\n", cry);
}

// Lists the shared object on standard output, and prints nothing if there is none. The totals come
// from the stored count fields while the loops follow the actual vectors, so a difference between
// the two shows up in the listing. Column values are not touched, so it also works after
// tq_release_mtz_values.
void tq_print_mtzdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !rd->mtzdata) return;
  const mtzdata* o = rd->mtzdata;
  std::printf("\n");
  std::printf("how many crystals ...... %d \n", o->ncrystal);
  std::printf("how many reflections ... %d \n", o->nref);
  std::printf("how many columns ....... %d \n", o->ncol);
  std::printf("how many datasets ...... %d \n", o->ndif);
  std::printf("TITLE %s\n", o->title ? o->title->c_str() : "(null)");
  std::printf("VERSION %s\n", o->version ? o->version->c_str() : "(null)");
  if (o->symm) {
    const mtzsymm* s = o->symm;
    // The operators below are listed even when the group has no name.
    if (!s->spgname.empty())
      std::printf("SYMINF %d %d %c %d %s %s\n", s->nsymm, s->nsymmp, s->symmtype, s->spgroup,
                  s->spgname.c_str(), s->pgname.c_str());
    for (const std::string& op : s->symm) std::printf("%s\n", op.c_str());
  }
  for (const mtzcrystal* c : o->crystal) {
    std::printf("CRYSTAL: %d \n", c->ID);
    std::printf("  crystal name: %s \n", c->crystal_name.c_str());
    std::printf("  project name: %s \n", c->project_name.c_str());
    if (c->cell) {
      const auto& v = *c->cell;
      std::printf("  CELL: %f %f %f %f %f %f\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    // The low limit stands for both: unless it is positive, neither resolution line is printed.
    if (c->low_resolution > 0) {
      std::printf("  low resolution:  %f \n", c->low_resolution);
      std::printf("  high resolution: %f \n", c->high_resolution);
    }
    std::printf("  how many datasets: %d\n", c->ndataset);
    for (int d = 0; d < static_cast<int>(c->dataset.size()); ++d) {
      const mtzdataset* ds = c->dataset[d];
      // This number is the position in the vector, as the lookups return it; the ID on the next
      // line is the one stored in the dataset, and the two may differ.
      std::printf("    Dataset: %d\n", d);
      std::printf("    ID: %d\n", ds->ID);
      std::printf("    name: %s\n", ds->name.c_str());
      std::printf("    wavelength: %f\n", ds->wavelength);
      std::printf("    how many columns: %d\n", ds->ncolumn);
      for (int k = 0; k < static_cast<int>(ds->column.size()); ++k) {
        const mtzcolumn* col = ds->column[k];
        std::printf("      Column: %d\n", k);
        std::printf("      ID: %d \n", col->datasetID);
        std::printf("      name: %s\n", col->label.c_str());
        std::printf("      type: %c\n", col->type);
        std::printf("      minimum value: %f \n", col->minvalue);
        std::printf("      maximum value: %f \n", col->maxvalue);
      }
      std::printf("    how many batches: %d \n", ds->nbatch);
      for (int b = 0; b < static_cast<int>(ds->batch.size()); ++b) {
        const mtzbatch* bt = ds->batch[b];
        std::printf("      Batch: %d\n", b);
        std::printf("      %s\n", bt->title.c_str());
        std::printf("      number of ints: %d\n", bt->nint);
        for (int32_t v : bt->int_words) std::printf("%d ", v);
        std::printf("      number of reals %d\n", bt->nreal);
        for (float v : bt->real_words) std::printf("%f ", v);
        for (const std::string& t : bt->bhch) std::printf("     %s\n", t.c_str());
      }
    }
  }
  if (o->history) {
    std::printf("HISTORY %d\n", o->history->nline);
    for (const std::string& l : o->history->line) std::printf("%s\n", l.c_str());
  }
}
