// Scratch units 10, 11 and 12 (fixed-length records of doubles reached by
// record number) and the output/error unit settings of the by-address routines.
//
// Each unit is an anonymous temporary file of this run: nothing is left in the
// working directory, nothing from an earlier run is read back, and the files
// are closed (and so removed) at teardown. A record that was not written in
// this run cannot be read: it holds no values of ours.
#include <cstdio>
#include <vector>

#include "core/core.hpp"

namespace {

struct scratch_unit {
  std::FILE* fp = nullptr;
  int n = 0;                  // doubles per record
  std::vector<bool> written;  // record i (from 1) at index i - 1
};

scratch_unit g_units[3];
int g_output_unit = 0;
int g_error_unit = 0;

scratch_unit& unit_of(int unit, const char* who) {
  if (unit < 10 || unit > 12)
    tq_fail(who, "Scratch unit %d does not exist (10, 11 or 12).\n", unit);
  return g_units[unit - 10];
}

// Records take four times their data bytes, as the record unit of the I/O
// layer is 4 bytes; the data fill the start of each record.
long record_offset(const scratch_unit& s, int i) {
  return 32L * s.n * static_cast<long>(i - 1);
}

std::FILE* stream_of(int unit) {
  return unit == 6 ? stdout : stderr;
}

}  // namespace

void tq_scratch_open_ref(const int* unit, const int* n) {
  const char* who = "tq_scratch_open_ref():";
  scratch_unit& s = unit_of(*unit, who);
  if (s.fp && s.n == *n) return;  // reopened for the same records: keep them
  if (s.fp) std::fclose(s.fp);
  s = scratch_unit{};
  s.fp = std::tmpfile();
  if (!s.fp) tq_fail(who, "Cannot create the scratch file of unit %d.\n", *unit);
  s.n = *n;
}

void tq_scratch_write_ref(const int* unit, const int* n, const double* a, const int* i) {
  const char* who = "tq_scratch_write_ref():";
  if (*n <= 0) return;
  scratch_unit& s = unit_of(*unit, who);
  if (!s.fp) tq_fail(who, "Scratch unit %d has not been opened.\n", *unit);
  if (*n > s.n) tq_fail(who, "Record of %d values on unit %d, opened for %d.\n", *n, *unit, s.n);
  if (*i < 1) tq_fail(who, "Record number %d on unit %d.\n", *i, *unit);
  if (std::fseek(s.fp, record_offset(s, *i), SEEK_SET) != 0 ||
      std::fwrite(a, sizeof(double), static_cast<std::size_t>(*n), s.fp) !=
          static_cast<std::size_t>(*n) ||
      std::fflush(s.fp) != 0)
    tq_fail(who, "Cannot write record %d of scratch unit %d.\n", *i, *unit);
  if (s.written.size() < static_cast<std::size_t>(*i)) s.written.resize(*i, false);
  s.written[*i - 1] = true;
}

void tq_scratch_read_ref(const int* unit, const int* n, double* a, const int* i) {
  const char* who = "tq_scratch_read_ref():";
  if (*n <= 0) return;
  scratch_unit& s = unit_of(*unit, who);
  if (!s.fp) tq_fail(who, "Scratch unit %d has not been opened.\n", *unit);
  if (*n > s.n) tq_fail(who, "Record of %d values on unit %d, opened for %d.\n", *n, *unit, s.n);
  if (*i < 1 || static_cast<std::size_t>(*i) > s.written.size() || !s.written[*i - 1])
    tq_fail(who, "Record %d of scratch unit %d has not been written in this run.\n", *i, *unit);
  if (std::fseek(s.fp, record_offset(s, *i), SEEK_SET) != 0 ||
      std::fread(a, sizeof(double), static_cast<std::size_t>(*n), s.fp) !=
          static_cast<std::size_t>(*n))
    tq_fail(who, "Cannot read record %d of scratch unit %d.\n", *i, *unit);
}

void tq_close_scratch_units() {
  for (scratch_unit& s : g_units) {
    if (s.fp) std::fclose(s.fp);
    s = scratch_unit{};
  }
}

#define TQ_SCRATCH_UNIT(U)                                                      \
  void tq_scratch##U##_open_ref(const int* n) {                                 \
    const int u = U;                                                            \
    tq_scratch_open_ref(&u, n);                                                 \
  }                                                                             \
  void tq_scratch##U##_write_ref(const int* i, const int* n, const double* a) { \
    const int u = U;                                                            \
    tq_scratch_write_ref(&u, n, a, i);                                          \
  }                                                                             \
  void tq_scratch##U##_read_ref(const int* i, const int* n, double* a) {        \
    const int u = U;                                                            \
    tq_scratch_read_ref(&u, n, a, i);                                           \
  }                                                                             \
  void tq_scratch##U##_open(int n) {                                            \
    tq_scratch##U##_open_ref(&n);                                               \
  }                                                                             \
  void tq_scratch##U##_write(int i, int n, const double* a) {                   \
    tq_scratch##U##_write_ref(&i, &n, a);                                       \
  }                                                                             \
  void tq_scratch##U##_read(int i, int n, double* a) {                          \
    tq_scratch##U##_read_ref(&i, &n, a);                                        \
  }

TQ_SCRATCH_UNIT(10)
TQ_SCRATCH_UNIT(11)
TQ_SCRATCH_UNIT(12)
#undef TQ_SCRATCH_UNIT

void tq_set_io_units() {
  g_output_unit = 6;
  g_error_unit = 0;
}

void tq_reset_error_unit() {
  g_error_unit = 0;
}

std::FILE* tq_error_unit_stream() {
  return stream_of(g_error_unit);
}

void tq_write_unit_message(const char* text, const int* length) {
  std::FILE* fp = stream_of(g_output_unit);
  const int n = *length > 0 ? *length : 0;
  std::fputc(' ', fp);
  std::fwrite(text, 1, static_cast<std::size_t>(n), fp);
  std::fputc('\n', fp);
  std::fflush(fp);
}

void tq_flush_output_unit() {
  std::fflush(stream_of(g_output_unit));
}
