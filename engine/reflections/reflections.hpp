// Reflection data and crystallographic files: the reflection-data record with
// its column identifiers, the MTZ reader and writer, raw binary I/O with
// machine stamps, CCP4 map files, the free-set and R-factor records, and the
// XCRY section.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystal/cell_compare.hpp"

// ---------------------------------------------------------------------------
// Column identifiers. Every reflection command, record builder and file format
// names columns by these ids; words are matched whole and case-insensitively.
enum tq_coid : int {
  COID_H = 1,
  COID_K,
  COID_L,
  COID_FOBS,
  COID_SIGF,
  COID_IOBS,
  COID_SIGI,
  COID_PHIB,
  COID_FC,
  COID_PHIC,
  COID_FPART,
  COID_PHIP,
  COID_DP,
  COID_SIGDP,
  COID_FP,
  COID_FM,
  COID_SIGFP,
  COID_SIGFM,
  COID_IP,
  COID_IM,
  COID_SIGIP,
  COID_SIGIM,
  COID_PHIM,
  COID_HLA,
  COID_HLB,
  COID_HLC,
  COID_HLD,
  COID_FOM,
  COID_TEST,
  COID_WT,
  COID_IMEAN,
  COID_SIGIMEAN,
  COID_MAP_FOM,
  COID_MAP_PHASE,
  COID_MAP_SCALE,
  COID_MAP_COEFF,
  COID_MAP_COEFFA,
  COID_MAP_COEFFP,
  COID_IC,
  COID_BATCH
};
constexpr int TQ_NCOID = 40;        // ids run 1..40
constexpr int TQ_COID_SLOTS = 100;  // wanted[] and label[] are indexed by id

// Word of a column id (1..40); null outside that range.
const char* tq_coid_word(int id);

// Reflection-file format codes of tqrefdata::format.
enum tq_refl_format : int {
  TQ_FMT_NONE = 0,
  TQ_FMT_MTZ = 1,
  TQ_FMT_HKL = 2,
  TQ_FMT_CNS = 3,
  TQ_FMT_SCALEPACK = 4,
  TQ_FMT_DTREK = 5,
  TQ_FMT_MMCIF = 6
};

// ---------------------------------------------------------------------------
// MTZ format object and its parts.
struct mtzcolumn {
  std::string label;
  char type = 0;
  int datasetID = -1;
  double minvalue = 9999999.0;
  double maxvalue = -9999999.0;
  float* values = nullptr;  // nref values, owned
};

struct mtzbatch {
  std::string title;
  int batch_number = -1;
  int nint = 0;
  int nreal = -1;
  std::vector<int32_t> int_words;
  std::vector<float> real_words;
  std::array<std::string, 3> bhch;
};

struct mtzdataset {
  int ID = -1;
  std::string name;
  float wavelength = -1.0f;
  int ncolumn = 0;
  std::vector<mtzcolumn*> column;  // owned
  int nbatch = 0;
  std::vector<mtzbatch*> batch;  // owned
};

struct mtzcrystal {
  int ID = -1;
  std::string crystal_name;
  std::string project_name;
  std::optional<std::array<double, 6>> cell;
  double low_resolution = -1.0;   // 1/d^2
  double high_resolution = -1.0;  // 1/d^2
  int ndataset = 0;
  std::vector<mtzdataset*> dataset;  // owned
};

struct mtzsymm {
  int nsymm = 0;
  std::vector<std::string> symm;
  int spgroup = -1;
  int nsymmp = -1;
  char symmtype = 0;
  std::string spgname;
  std::string pgname;
};

struct mtzhistory {
  int nline = 0;
  std::vector<std::string> line;  // each at most 80 characters
};

struct mtzdata {
  int ncrystal = 0;
  std::vector<mtzcrystal*> crystal;  // owned
  mtzhistory* history = nullptr;
  std::optional<std::string> title;
  std::optional<std::string> version;
  int ncol = 0;
  int nref = 0;
  int ndif = 0;
  // The batch headers the file holds (its NCOL count): a dataset takes only
  // those whose batch number is its ID, so the datasets may hold fewer.
  int nbatch = 0;
  mtzsymm* symm = nullptr;
  std::optional<std::array<double, 6>> cell;
  std::array<mtzcolumn*, 5> sort{};  // not owned
  std::string valm_text;             // "NAN" or the number as written
  float valm = 0.0f;
};

// HKL format object: the fixed-column list "HKL h k l F sigF phase fom".
struct hkldata {
  int nrefl = 0;
  int* h = nullptr;
  int* k = nullptr;
  int* l = nullptr;
  float* fobs = nullptr;
  float* sigf = nullptr;
  float* phase = nullptr;  // degrees; above 360.1: no phase
  float* fom = nullptr;
  std::string file_name;
};

// Other formats' objects; their readers and writers live beside the MTZ ones.
// Scalepack format object. Read from a file: the merged intensities and
// sigmas as the file gives them, with the Friedel mate's pair when the file
// gives one (`has_mate` 1: a record with no second pair, or with the second
// pair 0 -1, has none); the build makes them amplitudes by the rule of every
// format. Made for writing: the amplitudes (FOBS and SIGF), which the writer
// squares.
struct scalepackdata {
  int nrefl = 0;
  int* h = nullptr;
  int* k = nullptr;
  int* l = nullptr;
  float* fobs = nullptr;  // the amplitudes of an object made for writing
  float* sigf = nullptr;
  float* fobs_mate = nullptr;
  float* sigf_mate = nullptr;
  float* iobs = nullptr;  // the intensities read (null in an object made for writing)
  float* sigi = nullptr;
  float* iobs_mate = nullptr;
  float* sigi_mate = nullptr;
  unsigned char* has_mate = nullptr;  // null in an object made for writing
  float cell[6] = {};
  bool cell_read = false;  // the last file read gave its cell
  std::string spg_name;
  std::string file_name;
};

// mmCIF format object: the columns of a _refln loop, by column id.
struct mmcifdata {
  int nrefl = 0;
  int* h = nullptr;
  int* k = nullptr;
  int* l = nullptr;
  short* wavelength_id = nullptr;
  short* crystal_id = nullptr;
  float* value[TQ_NCOID + 1] = {};  // by column id; null when absent
  short* TEST = nullptr;
  std::string file_name;
  // Rows whose _refln.status gives no flag ("?", "."): 1 where missing;
  // null when every row has one.
  unsigned char* flag_missing = nullptr;
  int nflag_missing = 0;
  // The crystal the file gives before its reflections (_cell, _symmetry or
  // _space_group items), for XCRY's check; empty or 0 when not given.
  double cell[6] = {};
  bool cell_given = false;  // a _cell item's value was read
  std::string spg_name;
  int spg_number = 0;
  // The item names of the _refln loop read, as the file writes them: the
  // file's columns a stop names.
  std::vector<std::string> items;
};

// d*TREK format object: integer columns, then real columns (the first two
// the intensity pair), text columns named only.
struct dtrekdata {
  int nrefl = 0;
  int nint = 0;
  int nfloat = 0;
  int nstring = 0;
  std::vector<std::string> column_names;  // nint + nfloat + nstring, file order
  int** int_columns = nullptr;            // nint arrays of nrefl
  float** float_columns = nullptr;        // nfloat arrays of nrefl
  int ncolumns_alloc[2] = {0, 0};         // tables as allocated: integer, real
  std::string file_name;
  // The first two real columns hold the intensity and its sigma in an object
  // read from a file (as the file gives them), the amplitude and its sigma in
  // one made for writing (the writer squares them).
  bool amplitudes = false;
  // The header's crystal (CRYSTAL_UNIT_CELL, CRYSTAL_SPACEGROUP): all zero
  // when it gives none; a cell line whose values are not six numbers gives
  // NaN, which XCRY's check says is no cell.
  double cell[6] = {};
  bool cell_given = false;
  int spg_number = 0;
};

// CNS format object: the declared items of the INDE records, stored under
// the column id each one feeds (FOBS phase under PHIB, SIGMA under SIGF,
// FCALC under FC and PHIC, MAP_COEFF under MAP_COEFFA and MAP_COEFFP).
struct cnsdata {
  short anomalous = 0;
  int nrefl = 0;
  int* h = nullptr;
  int* k = nullptr;
  int* l = nullptr;
  float* value[TQ_NCOID + 1] = {};
  short* TEST = nullptr;
  std::string file_name;
};

// ---------------------------------------------------------------------------
// The reflection-data record.
// The MTZ file a READ of the running XCRY section read, kept until the
// section's end for the check of XCRY's cell and space group against it
// (reflections/cell_check.hpp).
struct tq_xcry_mtz_note {
  bool pending = false;
  std::string path;
  std::optional<std::array<double, 6>> cell;
  tq_space_group_view space_group;
};

struct tqrefdata {
  std::string crystal_name;
  std::string project_name;
  std::string dataset_name;
  int format = TQ_FMT_NONE;
  struct mtzdata* mtzdata = nullptr;
  struct hkldata* hkldata = nullptr;
  struct cnsdata* cnsdata = nullptr;
  struct dtrekdata* dtrekdata = nullptr;
  struct scalepackdata* scalepackdata = nullptr;
  struct mmcifdata* mmcifdata = nullptr;
  int wanted[TQ_COID_SLOTS] = {};
  std::string label[TQ_COID_SLOTS];  // empty: no label
  int nrefl = 0;
  int* h = nullptr;
  int* k = nullptr;
  int* l = nullptr;
  // The value arrays, in record order (not id order).
  float* FOBS = nullptr;
  float* SIGF = nullptr;
  float* IOBS = nullptr;
  float* SIGI = nullptr;
  float* PHIB = nullptr;
  float* FC = nullptr;
  float* PHIC = nullptr;
  float* FPART = nullptr;
  float* PHIP = nullptr;
  float* DP = nullptr;
  float* SIGDP = nullptr;
  float* FP = nullptr;
  float* SIGFP = nullptr;
  float* FM = nullptr;
  float* SIGFM = nullptr;
  float* IP = nullptr;
  float* SIGIP = nullptr;
  float* IM = nullptr;
  float* SIGIM = nullptr;
  float* PHIM = nullptr;
  float* HLA = nullptr;
  float* HLB = nullptr;
  float* HLC = nullptr;
  float* HLD = nullptr;
  float* FOM = nullptr;
  short* TEST = nullptr;
  float* WT = nullptr;
  float* IMEAN = nullptr;
  float* SIGIMEAN = nullptr;
  float* MAP_FOM = nullptr;
  float* MAP_PHASE = nullptr;
  float* MAP_SCALE = nullptr;
  float* MAP_COEFFA = nullptr;
  float* MAP_COEFFP = nullptr;
  int* IC = nullptr;
  int* BATCH = nullptr;
  int use_hl = 0;
  int unit_synthesis_weight = 0;
  int hmax = 0, kmax = 0, lmax = 0;
  short* reject_info = nullptr;
  int nreject_info = 0;  // length reject_info was allocated with
  // 1 on the reflections a reader split off a file's row as that row's
  // Friedel mate (scalepack's second pair), 0 on those the file gives as rows;
  // null when the reader split off none.
  unsigned char* split_mate = nullptr;
  short* centric = nullptr;
  int* epsilon = nullptr;
  double (*s)[3] = nullptr;
  double* smod = nullptr;
  double smax = 1e10;
  double smin = -1e10;
  // The file of the last read and that read's number (0: none read), for
  // the checks that say something once for each read, however often the
  // data are built (column_check.hpp, the free set's note).
  std::string read_path;
  unsigned read_id = 0;
  unsigned phases_checked = 0;  // the read_id whose phase columns were checked
  unsigned data_checked = 0;    // the read_id whose built data were checked
  unsigned missing_said = 0;    // the read_id whose missing MTZ values were said
  unsigned amplitudes_said = 0; // the read_id whose amplitudes made of intensities were said
  tq_xcry_mtz_note xcry_mtz;
  // XCRY's checks against its files run; off while a host that words them
  // itself runs XCRY (tq_xcry_file_checks_off).
  bool xcry_file_checks = true;
};

struct tqrefreject;  // crystal subsystem

void tq_new_tqrefdata();
tqrefdata* tq_alloc_tqrefdata();
void tq_delete_tqrefdata();
void tq_free_tqrefdata(tqrefdata* rd);
void tq_release_tqrefdata_arrays(tqrefdata* rd);
mtzdata* tq_get_refdata_mtz();
void tq_set_refdata_mtz(mtzdata* obj);
hkldata* tq_get_refdata_hkl();
void tq_set_refdata_hkl(hkldata* obj);
cnsdata* tq_get_refdata_cns();
void tq_set_refdata_cns(cnsdata* obj);
dtrekdata* tq_get_refdata_dtrek();
void tq_set_refdata_dtrek(dtrekdata* obj);
scalepackdata* tq_get_refdata_scalepack();
void tq_set_refdata_scalepack(scalepackdata* obj);
mmcifdata* tq_get_refdata_mmcif();
void tq_set_refdata_mmcif(mmcifdata* obj);
void tq_set_refdata_crystalname(const char* text);
void tq_set_refdata_projectname(const char* text);
void tq_set_refdata_datasetname(const char* text);
void tq_build_tqrefdata(tqrefdata* rd, tqrefreject* reject, int report);
// Symmetry-equivalent indices (refl_checks.cpp; the free set and the
// Fo-Fo map's match use them too). Every reflection's index reduced by the
// current space group's rotations (and, with `friedel`, by Friedel's law) to
// one representative; reflections of one representative share a group
// number, the groups numbered in the order their first reflection comes
// along `order` (null: index order). The number of groups.
int tq_refl_index_groups(int n, const int* h, const int* k, const int* l, bool friedel,
                         const int* order, int* group);

void tq_assign_tqrefdata_ptrs();
void tq_set_centric();
void tq_set_epsilon();
void tq_set_hklmax();
void tq_set_refdata_s();
// The current data's arrays that follow from the indices, cell and symmetry
// alone (centric flags, epsilon, s vectors and their lengths): let go while
// a large work array is held (a map synthesis reads none of them) and made
// again, with the same values, by the restore call. The release returns which
// arrays were held; nothing may read them between the two calls.
int tq_release_refdata_derived();
void tq_restore_refdata_derived(int held);
// The same, with the restore left until something may read them: the arrays
// are made again by tq_ensure_refdata_derived(), which the section runner
// calls before every section but XTER (which only ends the engine) and which
// any other entry that reads them from outside a section calls first. So a
// map made last in a run never holds its grid and these arrays together.
void tq_defer_refdata_derived();
void tq_ensure_refdata_derived();
double tq_calc_d_spacing(int h, int k, int l, const double m[9]);
void tq_set_refl_reject_info(int nfile, int nkept, const int* kept, tqrefdata* rd);
void tq_get_original_nrefl_bin(double lower, double upper, int* count);
void tq_get_string_coid(const char* word, int* id);
void tq_get_coid_array(tqrefdata* rd, int id, float** fa, int** ia, short** sa, float** fa2);

// ---------------------------------------------------------------------------
// What a reflection file is, told from its first bytes (file_format.cpp): XCRY
// READ's path check reads them once (a stream is read once), stops a file read
// as another format where its bytes leave no doubt (an MTZ file's "MTZ ", an
// mmCIF data block) and hands what it told to the text readers, whose stop
// for a file without their records names the format found.
struct tq_told_format {
  int format = TQ_FMT_NONE;  // none told
  std::string told;          // "a CNS file (it has NREFlection, DECLare or INDE statements)"
  const char* word = "";     // of the read that takes it: READ refl <word> file ...
  bool sure = false;         // no file of another format begins so
};
// The first bytes of an open file, from where it stands (at most 16 KB).
std::string tq_refl_file_head(std::FILE* fp);
// The format those bytes show: an MTZ file's first four bytes; a scalepack
// file's first two lines of text, "1" and "-987"; an mmCIF data block
// opening its first line of text that is no "#" comment; NREFlection,
// DECLare or INDE beginning one of a CNS file's first three lines; four
// counts on a d*TREK file's first line. Blank lines are passed over.
tq_told_format tq_refl_format_of(std::string_view head);

// ---------------------------------------------------------------------------
// MTZ files.
mtzdata* tq_alloc_mtzdata();
void tq_free_mtzdata(mtzdata* obj);
void tq_clear_mtzdata(mtzdata* obj);
// Frees the values of every column and keeps the rest (the header, the
// columns' labels, types and ranges), for a job that has built its record
// from the file and will neither build it again nor count the file's
// reflections (a map from one file): the columns are then not held beside
// the map. A build or count afterwards stops with an error.
void tq_release_mtz_values(mtzdata* obj);
void tq_new_mtzdata();
void tq_delete_mtzdata();
// Reads an MTZ file into `obj`, replacing what it held. With `labels`, only
// the columns those labels name get values (the others are described but not
// kept): a job reads the few columns it uses of a file that may have dozens.
int tq_read_refdata_mtz_file(const char* path, mtzdata* obj,
                             const std::vector<std::string>* labels = nullptr);
void tq_print_mtzdata();
int tq_find_mtz_column(const mtzdata* obj, const char* label, int* icry, int* ids, int* icol);
// The file's own label (or dataset/label, crystal/dataset/label, as `label`
// is given) of the column that `label` names when case is ignored, when no
// column matches it exactly; else "". MTZ labels are case-sensitive, so such
// a label names no column: XCRY READ stops naming the file's label.
std::string tq_mtz_label_case_only_match(const mtzdata* obj, const std::string& label);
// The column record the label names (the same lookup), or null; with
// `crystal`, the crystal that holds it as well.
mtzcolumn* tq_mtz_column_of(const mtzdata* obj, const std::string& label,
                            const mtzcrystal** crystal = nullptr);
// When the amplitudes in use (FOBS) are likely intensities, the text that
// names them as the cause of a fit that stops: an MTZ column of type J or K
// read as FOBS, or values spread within resolution shells as intensities
// are (<F^2>/<F>^2 above 1.7: amplitudes give 1.27 to 1.57, intensities 2 to
// 3); else empty.
std::string tq_refl_intensity_cause();
// When the current data have no FOBS, what the read left out that would
// have made it: intensities (or one side of a Friedel pair) read without
// their sigma, which give amplitudes only with it, and the item to add (with
// the MTZ file's sigma column where it can be told); else empty.
std::string tq_refl_no_fobs_cause(const tqrefdata* rd);
void tq_build_tqrefdata_mtz(tqrefdata* rd, tqrefreject* reject, int report);
void tq_get_mtz_cry_ds_col_name(const char* label, std::string* cry, std::string* ds,
                                std::string* col);
void tq_get_mtz_cry_ds_pos(const char* cry, const char* ds, int* icry, int* ids);
void tq_split_mtz_record(const char* record, std::vector<std::string>& words, int* nword);
int tq_scan_mtz_int(const char* text, int* value);
int tq_scan_mtz_float(const char* text, float* value);
int tq_read_mtz_char(FILE* fp, void* buf, int count);
int tq_read_mtz_int(FILE* fp, int32_t* buf, int count, short icode);
int tq_read_mtz_flaot(FILE* fp, float* buf, int count, short fcode);
int tq_get_mtz_machine_arch(FILE* fp, short* icode, short* fcode);
mtzcrystal* tq_alloc_mtzcrystal();
mtzdataset* tq_alloc_mtzdataset();
mtzcolumn* tq_alloc_mtzcolumn();
mtzsymm* tq_alloc_mtzsymm();
mtzhistory* tq_alloc_mtzhistory();
mtzbatch* tq_alloc_mtzbatch();
void tq_free_mtzcrystal(mtzcrystal* p);
void tq_free_mtzdataset(mtzdataset* p);
void tq_free_mtzcolumn(mtzcolumn* p);
void tq_free_mtzbatch(mtzbatch* p);
void tq_free_mtzhistory(mtzhistory* p);
void tq_free_mtzsymm(mtzsymm* p);

// Map coefficients a reflection writer can put out beside the data (the
// MAP_* columns): one value per reflection of the current data, each array
// null when there is none. The reflection code never looks at the map record:
// whoever holds the map hands its coefficients in.
struct tq_map_coeffs {
  const double* amp = nullptr;    // amplitude
  const double* phase = nullptr;  // phase in degrees
  const double* fom = nullptr;    // figure of merit
};

void tq_make_mtz_obj(mtzdata* obj, const int* wanted, const std::string* labels,
                     const tq_map_coeffs& map);
int tq_write_refdata_mtz_file(mtzdata* obj, const char* path);
void tq_get_mtz_sort_order(const mtzdata* obj, int order[5]);
int tq_write_mtz_char(FILE* fp, const void* bytes, int count);
int tq_write_mtz_record(FILE* fp, char* record, int used);
int tq_write_mtz_int(FILE* fp, const int32_t* v, int count);
int tq_write_mtz_float(FILE* fp, const void* v, int count);
int tq_write_mtz_machine_arch(FILE* fp);

// ---------------------------------------------------------------------------
// HKL files.
hkldata* tq_alloc_hkldata();
void tq_free_hkldata(hkldata* obj);
hkldata* tq_new_hkldata();
void tq_delete_hkldata();
int tq_read_refdata_hkl_file(const char* path, hkldata* obj,
                             const tq_told_format* told = nullptr);
void tq_parser_hkl_record(const char* line, int* h, int* k, int* l, float* fobs, float* sigf,
                          float* phase, float* fom);
void tq_print_hkldata();
void tq_write_refdata_hkl_file(const hkldata* obj, const char* path);
void tq_make_hkl_obj(hkldata* obj, const int* wanted, const std::string* labels);
void tq_build_tqrefdata_hkl(tqrefdata* rd, tqrefreject* reject, int report);

// ---------------------------------------------------------------------------
// Scalepack files.
scalepackdata* tq_alloc_scalepackdata();
void tq_free_scalepackdata(scalepackdata* obj);
scalepackdata* tq_new_scalepackdata();
void tq_delete_scalepackdata();
int tq_read_refdata_scalepack_file(const char* path, scalepackdata* obj,
                                   const tq_told_format* told = nullptr);
// One record line, read by its columns (3I4, then four fields of 8): h, k,
// l and the pairs it gives, I sigI (0) and the Friedel mate's (1); a pair
// not given holds 0 and -1. `starred` counts the pairs a field of asterisks
// left out.
struct tq_scalepack_record {
  int h = 0, k = 0, l = 0;
  float i[2] = {0.0f, 0.0f};
  float sigi[2] = {-1.0f, -1.0f};
  bool given[2] = {false, false};
  int starred = 0;
};
// Line `number` of the scalepack file `file` as the reader takes every
// record: only the record's 44 columns are read (the text past them, a batch
// number or a note, is passed over), a tab is one column, a blank within its
// field. False for a line of blanks, which holds no record; a line that is
// no record stops the run naming the file and the line.
bool tq_parser_scalepack_record(const std::string& line, int number, const char* file,
                                tq_scalepack_record* out);
void tq_print_scalepackdata();
void tq_write_refdata_scalepack_file(const scalepackdata* obj, const char* path);
void tq_make_scalepack_obj(scalepackdata* obj, const int* wanted, const std::string* labels);
void tq_build_tqrefdata_scalepack(tqrefdata* rd, tqrefreject* reject, int report);

// ---------------------------------------------------------------------------
// CNS files.
cnsdata* tq_alloc_cnsdata();
void tq_free_cnsdata(cnsdata* obj);
cnsdata* tq_new_cnsdata();
void tq_delete_cnsdata();
int tq_read_refdata_cns_file(const char* path, cnsdata* obj,
                             const tq_told_format* told = nullptr);
// The items a CNS file declares, in the order a record line is searched:
// IOBS SIGI FOBS FCALC SIGMA TEST MAP_FOM MAP_PHASE MAP_SCALE MAP_COEFF.
constexpr int TQ_CNS_NITEM = 10;
struct tq_cns_declarations {
  bool declared[TQ_CNS_NITEM] = {};
  bool complex[TQ_CNS_NITEM] = {};  // two values: amplitude and phase
  bool test_real = false;           // TEST read as a real and rounded
};
// One record of a CNS file: its index and each declared item it gives,
// with its value(s) (TEST in `test`) and how many times it gives it.
struct tq_cns_record {
  int h = 0, k = 0, l = 0;
  int given[TQ_CNS_NITEM] = {};
  float value[TQ_CNS_NITEM][2] = {};
  int test = 0;
};
// The words of a CNS file's records: CNS reads its files as free format,
// so a record may run over lines, and a line may hold several records.
// Words are separated by blanks; "!" comments to the end of their line and
// "{...}" comments (over lines too) are left out. The text runs from
// `begin` to `end`, its first line being line `first_line` of `file`.
class tq_cns_words {
 public:
  tq_cns_words(const char* begin, const char* end, int first_line, const char* file);
  // The next word, left to be taken; false at the end of the text.
  bool peek(std::string* word);
  // The next word, taken; false at the end of the text.
  bool next(std::string* word);
  // The line of the word last taken, and its number in the file.
  const std::string& line() const { return taken_line_; }
  int line_number() const { return taken_number_; }

 private:
  bool fill();
  const char* p_;
  const char* end_;
  const char* file_;
  std::string text_;  // the line being split
  std::size_t at_ = 0;
  int number_;        // of text_
  int depth_ = 0;     // of "{" comments open
  std::string ahead_;
  bool have_ahead_ = false;
  int ahead_number_ = 0;
  std::string taken_line_;
  int taken_number_ = 0;
};
// The next record of `words`, which stand at its INDE word, into *out: its
// index and the items up to the next INDE word or the end. False when no
// word is left. A record that does not read stops the run.
bool tq_parser_cns_record(tq_cns_words& words, const tq_cns_declarations& decl,
                          tq_cns_record* out);
void tq_print_cnsdata();
void tq_write_refdata_cns_file(const cnsdata* obj, const char* path);
void tq_make_cns_obj(cnsdata* obj, const int* wanted, const std::string* labels,
                     const tq_map_coeffs& map);
void tq_build_tqrefdata_cns(tqrefdata* rd, tqrefreject* reject, int report);

// ---------------------------------------------------------------------------
// d*TREK files.
dtrekdata* tq_alloc_dtrekdata();
void tq_free_dtrekdata(dtrekdata* obj);
dtrekdata* tq_new_dtrekdata();
void tq_delete_dtrekdata();
int tq_read_refdata_dtrek_file(const char* path, dtrekdata* obj,
                               const tq_told_format* told = nullptr);
void tq_parser_dtrek_record(const char* line, int nint, int nfloat, int* ints, float* reals);
void tq_print_dtrekdata();
void tq_write_refdata_dtrek_file(const dtrekdata* obj, const char* path);
void tq_make_dtrek_obj(dtrekdata* obj, const int* wanted, const std::string* labels,
                       const tq_map_coeffs& map);
void tq_build_tqrefdata_dtrek(tqrefdata* rd, tqrefreject* reject, int report);

// ---------------------------------------------------------------------------
// mmCIF files.
mmcifdata* tq_alloc_mmcifdata();
void tq_free_mmcifdata(mmcifdata* obj);
mmcifdata* tq_new_mmcifdata();
void tq_delete_mmcifdata();
int tq_read_refdata_mmcif_file(const char* path, mmcifdata* obj,
                               const tq_told_format* told = nullptr);
// The lines of an mmCIF file as its reader takes them, one at a time from
// `fp` (named `file` in the messages): whole, without the line end and the
// blanks and tabs around them; `number` is the line's number in the file
// (from 1), `cur` where the next value of the line starts, `indented` whether
// it began with a blank (a text field's ";" does not).
struct tq_mmcif_lines {
  FILE* fp;
  const char* file;
  std::string& line;
  int number = 0;
  std::size_t cur = 0;
  bool indented = false;
  // The next line; false at the end of the file.
  bool next();
  bool skippable() const { return line.empty() || line[0] == '#'; }
  // Values left on the line after a record: CIF lays a loop's values out
  // freely, so they begin the next record (a "#" begins a comment).
  bool values_left();
};
// What a row's _refln.status says: a free flag ("f" 1, "o" 0, or a whole
// number, the flag the engine's writer gives a reflection neither free nor
// in the work set), that the reflection takes no part ("x" unreliable, "<"
// below the intensity threshold, "-" systematically absent, "h" and "l"
// beyond the resolution cut-offs; `code` is the code's place in "x<-hl"), or
// nothing known ("?", ".", a letter or word of no PDBx code, an upper-case
// letter among them: the flag is missing).
struct tq_mmcif_status {
  enum kind_t { flag, not_used, unknown } kind = flag;
  int code = 0;
};
// One record of a _refln loop of `nitem` items from the line `in` stands on,
// read on while the record runs over several lines, as the reader takes
// every row; pos_of[c] is the 1-based loop position of column c of the
// writer's 28 columns (0: absent). Ids, indices and the status's flag go to
// ints[c], the other values to reals[c] ("?" and "." as NaN, a missing
// value), what the status says to *status. A record that does not read stops
// the run naming the file and the line.
void tq_parser_mmcif_record(tq_mmcif_lines& in, int nitem, const int* pos_of, int* ints,
                            float* reals, tq_mmcif_status* status);
void tq_print_mmcifdata();
void tq_write_refdata_mmcif_file(const mmcifdata* obj, const char* path);
void tq_make_mmcif_obj(mmcifdata* obj, const int* wanted, const std::string* labels,
                       const tq_map_coeffs& map);
void tq_build_tqrefdata_mmcif(tqrefdata* rd, tqrefreject* reject, int report);

// ---------------------------------------------------------------------------
// Raw binary I/O and machine stamps (CCP4 maps).
int tq_read_raw_char(FILE* fp, void* buf, int count);
int tq_read_raw_int(FILE* fp, short icode, int32_t* buf, int count);
int tq_read_raw_float(FILE* fp, short fcode, float* buf, int count);
int tq_write_raw_char(FILE* fp, const void* buf, int count);
int tq_write_raw_int(FILE* fp, const int32_t* buf, int count);
int tq_write_raw_float(FILE* fp, const float* buf, int count);
void tq_read_machine_stamp(FILE* fp, long offset, short* icode, short* fcode);
void tq_write_machine_stamp(FILE* fp, long offset);

// ---------------------------------------------------------------------------
// Free set and resolution bins.
struct tqcross {
  int seed = 137;
  double percent = 5.0;
  int nrefl = 0;
  int nwork = 0;
  int nfree = 0;
  int* order = nullptr;
  int* work = nullptr;
  int* free = nullptr;
  int nbin = 10;
  double (*bin_range)[2] = nullptr;
  int* bin_count = nullptr;
  int** bin_refl = nullptr;
  int* refl_bin = nullptr;
  double* bin_r = nullptr;
  double* bin_rfree = nullptr;
  int nbin_alloc = 0;  // number of bin lists bin_refl was made with
  bool free_from_file = false;  // the free set is the data's TEST flag free_flag
  short free_flag = 0;
  // The read (tqrefdata::read_id) and flag whose free set was last checked
  // for holding most of the data: the warning comes once for each.
  unsigned free_checked_read = 0;
  short free_checked_flag = 0;
};

void tq_new_tqcross();
void tq_delete_tqcross();
void tq_set_tqcross_percent(double percent);
void tq_set_tqcross_seed(int seed);
void tq_set_tqcross_nbin(int nbin);
// Most resolution bins a script may ask for (XCRO, XMLF and XWIL NBIN): each
// bin holds arrays of its own, and more bins than reflections are empty.
inline constexpr int kTqMaxBins = 100000;
// Largest share of the reflections, in percent, XCRO PARA takes for the free
// set: a larger one leaves the work set smaller than the set it tests.
inline constexpr double kTqMaxFreePercent = 50.0;
void tq_release_tqcross_bins(tqcross* c);
void tq_set_work_free_reflection(int mode, short flag);
void tq_set_work_free_reflection_by_read(short flag);
void tq_set_work_free_reflection_by_seed();
void tq_set_rfactor_bins();
void tq_print_bin_rfactor();
// The line printed beside a free R: which set it is, read from the data's
// TEST column (its label and flag, with the count and share it makes) or
// chosen here (with its seed and share), or that there is none.
void tq_print_free_set_note();
void tq_fprint_bin_rfactor_mid();
void tq_fprint_bin_rfactor_fin();
int tq_cross_validate_ctrl();

// ---------------------------------------------------------------------------
// R factors.
struct tqrfactor {
  double rfree = -1.0;
  double r = -1.0;
};

void tq_new_tqrfactor();
void tq_delete_tqrfactor();
// The R-factor computations read the scale model: target/target.hpp.

// ---------------------------------------------------------------------------
// The XCRY section and the reflection read and write commands.
int tq_xcry_ctrl();
void tq_finish_xcry_settings();
int tq_read_refdata_ctrl(tqrefdata* rd, int want_fobs);
// The section entry of the reflection write command (XCRY, XMAP and XTER):
// tq_write_refdata_with the coefficients of the registered map source (none
// when no source is registered).
int tq_write_refdata_ctrl();
// The map coefficients covering exactly `n` reflections (all null when there
// are none). The map code registers its source when it creates the map record;
// the reflection layer never reads the map record itself.
using tq_map_coeffs_source = tq_map_coeffs (*)(int n);
void tq_set_map_coeffs_source(tq_map_coeffs_source source);

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqrefdata* tq_get_tqrefdata();
tqrefdata* tq_set_tqrefdata(tqrefdata* p);
tqrfactor* tq_get_tqrfactor();
tqrfactor* tq_set_tqrfactor(tqrfactor* p);
tqcross* tq_get_tqcross();
tqcross* tq_set_tqcross(tqcross* p);
// The reflection write command ("write refl FORMAT file PATH coid ...") with
// the map coefficients it may put out.
int tq_write_refdata_with(const tq_map_coeffs& map);
// Amplitude and phase (degrees, 0 <= phase < 360) of A + iB.
void tq_amp_phase(double A, double B, double* amp, double* phase);

// ---------------------------------------------------------------------------
// Grid set-up from the reflection record (grid_setup.cpp) and the XGRI section
// ---------------------------------------------------------------------------

// The coarse grid, sized from the largest indices of the reflection record.
void tq_setup_coarse_grid();
void tq_set_grids();
// The reflections and their limits: the limits asked, the count, the largest
// indices and every index. A part of the present state (core/kept.hpp); the
// cell is a part of its own (the data's finest 1/d follows from both).
std::uint64_t tq_reflections_digest();
// Makes the grid (its request as asked, the sizes, the coarse grid, the
// asymmetric unit) for the present state and keeps the key of that state.
int tq_set_grids_and_asu();
// The grid is what the present cell, limit, space group, reflections and
// XGRI request make (its key is theirs).
bool tq_grid_is_current();
// The grid made again, with its sub-grids, where it is not current: called
// wherever the grid is used, so that any road that changed what it is made
// from (a later XCRY, XGRI) is followed.
void tq_need_current_grid();
// The reflection-to-grid tables of the grid record, one row per symmetry
// operator (the model reaches it as tq_make_ref2gind).
void tq_calc_ref2gind();
// The view of the reflection record the model reads (tq_get_refl_view):
// count and h, k, l; 0 when there is no record.
struct tq_refl_view;
int tq_refdata_view(tq_refl_view* v);
// Size of a target's chosen reflection set (1 free, 2 work, 3 all; 0 for any
// other choice), after making the default work/free split when none covers
// the current reflections; -1 when the cross-validation record is missing.
int tq_get_target_set_size(int dataset);
int tq_grid_ctrl();
