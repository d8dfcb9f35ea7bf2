// Helpers shared by the reflection sources; not part of the public interface.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "core/core.hpp"
#include "reflections/reflections.hpp"

// Byte order of 4-byte words: code 4 little-endian (host), code 1 big-endian.
inline void tq_swap_words(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    unsigned char t = p[0];
    p[0] = p[3];
    p[3] = t;
    t = p[1];
    p[1] = p[2];
    p[2] = t;
  }
}

// Length of an open file in bytes (-1 when it cannot be told); the stream is
// left at its start.
long long tq_refl_file_size(FILE* fp);

// The record's array of a column id, by element type; null for ids of the
// other types.
float** tq_coid_float_slot(tqrefdata* rd, int id);
int** tq_coid_int_slot(tqrefdata* rd, int id);

// The resolution and rejection rules shared by every record builder: the
// cut-offs from the rejection record (each on when above 0, and switched off
// when its Fo/sigma or Io/sigma source is missing), the Fo minimum, the
// resolution limits and the orthogonal-to-fractional matrix.
struct tq_reject_rules {
  double fsig = 0, frms = 0, isig = 0, irms = 0, fo_min = 1.0;
  bool fsig_on = false, frms_on = false, isig_on = false, irms_on = false;
  double high = 0, low = 0;
  double m[9] = {};
  double rmsF = 0, rmsI = 0;
  const float *fo = nullptr, *sigf = nullptr, *io = nullptr, *sigi = nullptr;
  // Amplitudes made from intensities have no lower bound (weak intensities
  // are measurements like any other, whatever their scale): only F = 0, an
  // intensity of 0 or below, is turned away.
  bool fo_from_intensities = false;
  // The rejection record's count of what the Fo minimum met (the record the
  // rules were made from; zeroed when they are made).
  tq_fo_min_tally* tally = nullptr;
  // The space group's systematic absences: such a reflection is left out
  // before any other rule, whatever it holds (its structure factor is 0 by
  // symmetry, so a value there is noise, and a map made with it breaks the
  // group's symmetry), and counted in the rejection record's tally with the
  // largest magnitude of `measure` (the item `measure_id`: Fo, else Io; a
  // builder with other columns may name another).
  tq_absence_rule absences;
  const float* measure = nullptr;
  int measure_id = 0;
  tq_absent_tally* absent_tally = nullptr;

  // Harvest entries of the cut-offs (report switch set).
  void report() const;
  // rms of Fo and Io over the listed reflections (all when `list` is null).
  void set_rms(int n, const int* list);
  // Rules 7a, 7c-7g for reflection i of the file with indices h, k, l,
  // after the absence test.
  bool keep(int i, int h, int k, int l) const;
  // The same with the reflection's d-spacing d (A) given.
  bool keep_at(int i, int h, int k, int l, double d) const;
  // The file's reflections that pass (Fo at least the minimum where there
  // is an Fo source, not 0 0 0, kept by the rules) into `kept`, in file
  // order; their count.
  int select(int nfile, const int* h, const int* k, const int* l, int* kept) const;
  // The same over the listed reflections of the file only (n of them).
  int select_listed(int n, const int* list, const int* h, const int* k, const int* l,
                    int* kept) const;

  // What the rules turned away, counted as they run, for the stop when none
  // is kept: the reflections tested, those under the Fo minimum, outside the
  // resolution limits, under a sigma cut-off and over an rms cut-off, and the
  // d range (A) of those that reached the resolution test.
  struct rule_tally {
    int tested = 0, absent = 0, below_min = 0, nonpositive = 0, outside = 0, sigma = 0, rms = 0;
    double dmin = 0, dmax = 0;
  };
  mutable rule_tally seen;
  // The builder's stop when no reflection is kept: its own `text`, then the
  // cause from the tally (the limits and cut-offs in force against what the
  // data hold) and what to change.
  [[noreturn]] void fail_none_kept(const char* who, const char* text) const;
  // The Fo minimum for reflection i, counted in the tallies.
  bool above_fo_min(int i) const;
  // The resolution limits (d, A) and the sigma and rms cut-offs.
  bool keep_tested(int i, double d) const;
};
tq_reject_rules tq_make_reject_rules(tqrefreject* reject, const tqresol* res,
                                     const tqcell* cell, const float* fo, const float* sigf,
                                     const float* io, const float* sigi);
// What a builder from a file needs besides the file record, checked in this
// order with the builders' shared messages: the resolution limits, the cell
// and the rejection rules.
struct tq_build_needs {
  tqresol* res;
  tqcell* cell;
};
tq_build_needs tq_refl_build_needs(const char* name, const tqrefreject* reject);
// Stops unless the file record (`what`, as messages name it) has its H, K
// and l columns.
void tq_refl_need_indices(const char* name, const char* what, const int* h, const int* k,
                          const int* l);
// Missing values. A value read that is not a number (NaN: an MTZ file's
// missing mark, "?" or "." in an mmCIF file, "nan" in a text file) or that is
// infinite measures nothing: a builder drops the reflection before the rms
// and the rules see it, so it is counted among the rejected ones.
// One column a builder takes from its file: its item, its values and, where
// the warnings name it by the file's label too ("FOBS=F"), that label.
struct tq_refl_source {
  int id;
  const float* v;
  const char* label = nullptr;
};
// The reflections of the file (n of them; with `list`, the n rows it lists)
// whose values in every source are finite, into `rows` in file order; their
// count. A value is missing when it is NaN or, where the file has its own
// mark (an MTZ file's VALM), equal to `missing`. Reflections dropped for an
// infinite value are said on standard error (tq_refl_warn_dropped); a
// missing value is the file's own mark and needs no warning.
int tq_refl_finite_rows(int n, const std::vector<tq_refl_source>& sources, int* rows,
                        const char* format, const std::string& file, const int* list = nullptr,
                        std::optional<float> missing = std::nullopt);

// The build tail every file builder shares, once it has found its columns.
// First the reflections it keeps, in file order: those whose values in every
// checked column are finite (tq_refl_finite_rows; `nfinite` of them), over
// which the rules take their rms, and of those the ones the rules select.
// With `list`, only the nfile rows it lists are looked at (MTZ: the rows with
// indices), and `missing` is the file's own missing mark.
struct tq_refl_kept {
  int nfinite = 0;
  int nkept = 0;
  tq_scratch<int> rows;  // the kept reflections' rows of the file
};
tq_refl_kept tq_refl_keep_rows(tq_reject_rules& rules, int nfile, const int* h, const int* k,
                               const int* l, const std::vector<tq_refl_source>& checked,
                               const char* format, const std::string& file,
                               const int* list = nullptr,
                               std::optional<float> missing = std::nullopt);
// Then what it copies: one column of the file into the record's slot of its
// id, from real values (f), whole numbers (i: d*TREK's integer columns) or
// flags (s: a TEST column read as flags).
struct tq_refl_column {
  int id;
  const float* f = nullptr;
  const int* i = nullptr;
  const short* s = nullptr;
  const char* label = nullptr;  // the file's label, for the stops (MTZ)
};
// The `n` reflections of `rows` (file rows) copied into the record's slot of
// each column's id, in that order: a TEST from whole numbers must fit its
// 16-bit field (a stop with `name` and the reflection's indices, which the
// record holds already), and so must one from reals, which must be whole
// numbers too (a stop naming the column, the count and the first); an
// integer item (IC, BATCH) from reals is cut to a whole number.
void tq_refl_copy_columns(tqrefdata* rd, const char* name, const int* rows, int n,
                          const std::vector<tq_refl_column>& columns);
// The kept reflections into the record (a stop with `name` when none is
// kept): their count, their indices and the columns, then the count lines
// over the file's `nfile` reflections when `report` is set.
void tq_refl_fill_record(tqrefdata* rd, const tq_reject_rules& rules, const char* name,
                         const tq_refl_kept& kept, const int* h, const int* k, const int* l,
                         const std::vector<tq_refl_column>& columns, int nfile, int report);
// The columns a builder takes from its file: those whose values the finite
// pass checks, and those the record copies.
struct tq_refl_columns {
  std::vector<tq_refl_source> checked;
  std::vector<tq_refl_column> copied;
  // Amplitudes the build made stand for FOBS and SIGF: any FOBS or SIGF the
  // builder listed goes, and `f` and `sf` come first in both lists (where
  // the ids' order puts FOBS and SIGF).
  void take_amplitudes(const float* f, const float* sf);
};
// The one rule by which intensities give amplitudes, for every format: a
// builder whose file gives intensities with their sigmas (`io`, `sigi`, n
// rows of the file) and no amplitudes (the rules have no Fo source) gets FOBS
// and SIGF made of them (tq_amplitude_from_intensity) into `made`, which
// replace FOBS and SIGF in the builder's columns (take_amplitudes): the
// finite pass checks them and the record takes them, and the rules take them
// as their Fo source, marked as made of intensities (only F = 0 is turned
// away). The intensities of 0 or below are counted (made.nonpositive) and
// said once a read under `format`, unless `format` is null (a builder that
// words them itself). False, with nothing made, when the file gives
// amplitudes or no intensities.
struct tq_refl_intensities {
  int n;
  const float* io;
  const float* sigi;
  const char* format;
  const std::string& file;
};
struct tq_refl_made_amplitudes {
  tq_scratch<float> f, sf;
  int nonpositive = 0;
};
bool tq_refl_amplitudes_of_intensities(tqrefdata* rd, tq_reject_rules& rules,
                                       const tq_refl_intensities& given,
                                       tq_refl_made_amplitudes& made, tq_refl_columns& columns);
// Intensities and amplitudes. F = sqrt(I) and sigma(F) = sigma(I) / (2F),
// the error of sqrt(I) carried to first order from sigma(I) (dF/dI =
// 1 / (2 sqrt(I))); an intensity of 0 or below gives F = 0 and sigma(F) = 0,
// which the Fo minimum then rejects. An intensity or sigma that is not finite
// gives an amplitude and sigma that are missing (NaN) when either is missing,
// else infinite, so that the builder drops the reflection for the same
// cause. The build's one rule that turns intensities into amplitudes goes
// through this (tq_refl_amplitudes_of_intensities), and every writer that
// turns them back through its inverse, so a file written and read again
// keeps its sigmas.
inline void tq_amplitude_from_intensity(float i, float si, float* f, float* sf) {
  if (!std::isfinite(i) || !std::isfinite(si)) {
    *f = *sf = std::isnan(i) || std::isnan(si) ? std::numeric_limits<float>::quiet_NaN()
                                               : std::numeric_limits<float>::infinity();
  } else if (i > 0) {
    const double amp = std::sqrt(static_cast<double>(i));
    *f = static_cast<float>(amp);
    *sf = static_cast<float>(static_cast<double>(si) / (2.0 * amp));
  } else {
    *f = *sf = 0.0f;
  }
}
// The inverse: I = F^2 and sigma(I) = 2 F sigma(F).
inline void tq_intensity_from_amplitude(float f, float sf, float* i, float* si) {
  *i = f * f;
  *si = 2.0f * f * sf;
}
// n intensities and sigmas into amplitudes and sigmas (the outputs may be
// the inputs); the number of finite intensities of 0 or below.
int tq_amplitudes_from_intensities(int n, const float* i, const float* si, float* f, float* sf);
// The line on standard error for `count` intensities of 0 or below that a
// read of the `format` file `file` made F = 0.
void tq_refl_warn_nonpositive_intensities(const char* format, const std::string& file, int count,
                                          int total);
// The line on standard error for `count` reflections dropped for one cause
// ("an infinite value") found in `items`; the format
// ("mmCIF") and the file (may be empty) name the source.
void tq_refl_warn_dropped(const char* format, const std::string& file, int count,
                          const char* cause, const std::vector<std::string>& items);

// What the data just built hold that must be said (repeated indices, Friedel
// mates as rows of their own, negative sigmas, missing free flags, a large
// share under the Fo minimum of `reject`), once for each read.
void tq_check_built_data(tqrefdata& rd, const tqrefreject& reject);

// Rule 10: harvest and the three count lines.
void tq_report_build_counts(int nfile, int nkept);

// An engine array of n elements under `tag`; null for n <= 0 (every free
// accepts null).
template <class T>
T* tq_refl_array(int n, const char* tag) {
  return n > 0 ? static_cast<T*>(xmalloc(sizeof(T) * static_cast<std::size_t>(n), tag)) : nullptr;
}

// Frees an engine array and nulls the pointer.
template <class T>
void tq_refl_release(T*& p) {
  if (p) xfree(p);
  p = nullptr;
}

// A copy of the values in an engine array of their count (null when empty).
template <class T, class U>
T* tq_refl_array_of(const std::vector<U>& v, const char* tag) {
  const int n = static_cast<int>(v.size());
  T* a = tq_refl_array<T>(n, tag);
  for (int i = 0; i < n; ++i) a[i] = static_cast<T>(v[static_cast<std::size_t>(i)]);
  return a;
}

// A copy of n values of an engine array (null for n <= 0).
template <class T, class U>
T* tq_refl_copy_of(const U* src, int n, const char* tag) {
  T* a = tq_refl_array<T>(n, tag);
  for (int i = 0; i < n; ++i) a[i] = static_cast<T>(src[i]);
  return a;
}

// Whether reflection i of the current data (n of them) is free, as the
// engine knows it: the free set of the current split when it is a split of
// these n reflections; else the flags read with the data in the convention
// of the format they were read from (an MTZ file's free set is flag 0, that
// of every other format any flag but 0, as XCRO INPUT takes their 1);
// else none is free.
std::vector<bool> tq_refl_free_set(const tqrefdata* rd, int n);

// The test flags the text writers put out (CNS, d*TREK, mmCIF): 1 on the
// free reflections (tq_refl_free_set), 0 on the others. Flags are never
// copied as read: a file of one convention written in another would
// otherwise name its work set free.
template <class T>
T* tq_refl_test_flags(const tqrefdata* rd, int n, const char* tag) {
  const std::vector<bool> is_free = tq_refl_free_set(rd, n);
  T* t = tq_refl_array<T>(n, tag);
  for (int i = 0; i < n; ++i) t[i] = is_free[static_cast<std::size_t>(i)] ? 1 : 0;
  return t;
}

// The model's structure factors (A and B of the first table) when there are
// some for exactly n reflections; both null otherwise.
void tq_refl_model_ab(int n, const double** a, const double** b);

// Fc and its phase from the model for n reflections, each made (under its
// tag) only when its slot is given; false, with nothing made, when the model
// has none for these reflections.
bool tq_refl_model_fcalc(int n, float** fc, const char* fc_tag, float** phic, const char* phic_tag);

// A requested column that the file lacks, said on standard error beside
// the warning on standard output (a run that goes on without it may print
// numbers that look right): the format ("mtz"), the item (TEST), the label
// looked for and the labels the file has.
void tq_refl_warn_missing_label(const char* format, int id, const std::string& label,
                                const std::vector<std::string>& file_labels);
// The labels quoted, each after a blank (" none" for no label).
std::string tq_refl_quoted_labels(const std::vector<std::string>& labels);

// Map coefficients as the writers put them on file: an amplitude below zero
// (a difference or 2mFo-DFc coefficient whose model term wins) is the same
// coefficient as |F| with the phase turned by 180 degrees, and an amplitude
// column holds no negative value. When any of the n amplitudes is negative,
// `amp` and `phase` receive the turned copies and the result points at
// them; otherwise the result is `map` itself. The figure of merit is kept.
tq_map_coeffs tq_refl_unsigned_map_coeffs(const tq_map_coeffs& map, int n,
                                          tq_scratch<double>& amp, tq_scratch<double>& phase);

// The file records hanging from the reflection record (hkldata, cnsdata...)
// share one life: the destroyer empties the record's arrays with `clear` and
// frees it; a new record is stored in its slot at once; deleting the slot of the reflection record
// frees the record there and leaves the slot null.
template <class T>
void tq_refl_free_file_record(T* obj, void (*clear)(T*)) {
  if (!obj) return;
  clear(obj);
  tq_delete_record(obj);
}

template <class T>
T* tq_refl_new_file_record(T* (*alloc)(), void (*store)(T*)) {
  T* obj = alloc();
  store(obj);
  return obj;
}

template <class T>
void tq_refl_delete_file_slot(T* tqrefdata::*slot, void (*free_record)(T*)) {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd || !(rd->*slot)) return;
  free_record(rd->*slot);
  rd->*slot = nullptr;
}

// The end of the stop of a reader that finds none of its own records in a
// file: what the file's first bytes show it to be (`told`, from XCRY READ's
// path check; null when none looked) and the read that takes it ("It is a
// scalepack file (its first lines are \"1\" and \"-987\"): read it as one
// (READ refl sca file ...)."), or the reader's own `record` text when they
// show no other format. `not_format`, the format being read, is never named.
std::string tq_refl_read_as_advice(const tq_told_format* told, int not_format,
                                   const char* record);
// Text files: the next whole line of any length into `line`, without its
// newline or the CR of a CR LF end; false at the end of the file. A CR left
// inside the line (a file with bare-CR line ends) stops the run through
// tq_fail with `who` and the file name.
bool tq_refl_text_line(std::FILE* fp, std::string& line, const char* who, const char* file);
// The same rules for a line of bytes in memory: the line that starts at `p`
// (before `end`) into `line`, and `p` moved past its newline; false at `end`.
bool tq_refl_text_line(const char*& p, const char* end, std::string& line, const char* who,
                       const char* file);
// The checks tq_refl_text_line makes of a line read without its newline: the
// CR of a CR LF end taken off, and a CR or NUL byte left inside stops the run.
void tq_refl_check_text_line(std::string& line, const char* who, const char* file);

// The lines that begin in [begin, end) (each newline ends one; bytes after
// the last newline are one more), and in *odd whether a CR or NUL byte is
// among them. One pass, 32 bytes at a time where the processor has AVX2.
long tq_count_text_lines(const char* begin, const char* end, bool* odd);

// A whole text file's bytes, read once so that its lines can be split among
// threads: a regular file is mapped (its pages are the system's file cache,
// not the engine's memory), anything else (a pipe) is read to its end. A read
// error ends the bytes where it happened, as a line reader's end of file.
class tq_text_bytes {
 public:
  explicit tq_text_bytes(std::FILE* fp);
  ~tq_text_bytes();
  tq_text_bytes(const tq_text_bytes&) = delete;
  tq_text_bytes& operator=(const tq_text_bytes&) = delete;
  const char* begin() const { return data_; }
  const char* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;
  std::string read_;
};
// Largest index magnitude a text reader accepts: negating any accepted index
// stays within int.
constexpr long long tq_refl_kIndexMax = 2147483647LL;
// A decimal integer at `s` (after white space, as "%d" reads it) into *v; a
// number beyond the range of long long reads as a value far outside every
// field. The end of the number, or null when there is none.
const char* tq_refl_scan_int(const char* s, long long* v);
// True when v fits a field of type T.
template <class T>
bool tq_refl_fits(long long v) {
  return v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
         v <= static_cast<long long>(std::numeric_limits<T>::max());
}

// printf into a std::string.

// The stop's opening for an MTZ file without the column of index `id`
// (COID_H, COID_K or COID_L).
const char* tq_mtz_no_index_text(int id);

// The labels of the columns a record names: its indices and each wanted
// column's (an MTZ read keeps these columns only, and a build leaves them).
std::vector<std::string> tq_named_column_labels(const tqrefdata* rd);
