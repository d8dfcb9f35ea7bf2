// Raw binary reads and writes on an open stream, and the machine stamp that
// tells in which byte order a file's numbers are stored. Writers always use
// the host's (little-endian) order; readers convert from the file's order.
#include <cstdarg>
#include <cstring>

#include "reflections/refl_internal.hpp"

// Measures by seeking to the end, then rewinds, so the caller's earlier position is lost and
// reading resumes at byte 0. Returns -1 for a null stream or a failed seek.
long long tq_refl_file_size(FILE* fp) {
  if (!fp || std::fseek(fp, 0, SEEK_END) != 0) return -1;
  long long n = std::ftell(fp);
  if (std::fseek(fp, 0, SEEK_SET) != 0) return -1;
  return n;
}

// Returns the number of bytes read, which is below count at end of file; only a stream error is
// fatal. Callers that need all bytes must compare the result themselves, as tq_read_machine_stamp
// does.
int tq_read_raw_char(FILE* fp, void* buf, int count) {
  static const char* name = "tq_read_raw_char():";
  if (!fp) tq_fail(name, "file is not readable \n");
  if (count <= 0) return 0;
  std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(count), fp);
  if (std::ferror(fp)) tq_fail(name, "Failed to read chars from file\n");
  return static_cast<int>(n);
}

// Reads up to `count` 4-byte words; a trailing partial word is consumed but
// neither converted nor counted.
static int read_words(FILE* fp, void* buf, int count, const char* name, const char* errmsg) {
  if (!fp) tq_fail(name, "file is not readable \n");
  if (count <= 0) return 0;
  // Reading in units of one byte makes n a byte count. With 10 bytes left and count 4, n is 10 and
  // the result is 2 words.
  std::size_t n = std::fread(buf, 1, 4 * static_cast<std::size_t>(count), fp);
  if (std::ferror(fp)) tq_fail(name, "%s", errmsg);
  return static_cast<int>(n / 4);
}

// icode is the integer code from tq_read_machine_stamp: 1 means the bytes of each word are
// reversed in place, 4 means they already fit the host. The code is checked after the read, so an
// unknown one fails even when no word was read.
int tq_read_raw_int(FILE* fp, short icode, int32_t* buf, int count) {
  static const char* name = "tq_read_raw_int():";
  int n = read_words(fp, buf, count, name, "Failed to read int from file\n");
  if (icode == 1)
    tq_swap_words(buf, static_cast<std::size_t>(n));
  else if (icode != 4)
    tq_fail(name, "Donot know to how convert the bits for int \n");
  return n;
}

// Works like tq_read_raw_int, but with the float code, since the stamp stores the two separately.
int tq_read_raw_float(FILE* fp, short fcode, float* buf, int count) {
  static const char* name = "tq_read_raw_float():";
  int n = read_words(fp, buf, count, name, "");
  if (fcode == 1)
    tq_swap_words(buf, static_cast<std::size_t>(n));
  else if (fcode != 4)
    tq_fail(name, "Donot know how to handle this file arch code \n");
  return n;
}

int tq_write_raw_char(FILE* fp, const void* buf, int count) {
  static const char* name = "tq_write_raw_char():";
  if (!fp) tq_fail(name, "file is not writable \n");
  if (count <= 0) return 0;
  std::size_t n = std::fwrite(buf, 1, static_cast<std::size_t>(count), fp);
  // A short write is fatal here, unlike a short read, so a normal return means all bytes were
  // accepted by the stream.
  if (n < static_cast<std::size_t>(count))
    tq_fail(name, "Failed to write %d chars to mtz file \n", count);
  return static_cast<int>(n);
}

static int write_words(FILE* fp, const void* buf, int count, const char* name, const char* what) {
  if (!fp) tq_fail(name, "file is not writable \n");
  if (count <= 0) return 0;
  // The size is widened before multiplying, so a large count does not overflow int.
  std::size_t want = 4 * static_cast<std::size_t>(count);
  std::size_t n = std::fwrite(buf, 1, want, fp);
  if (n < want) tq_fail(name, "Failed to write %d %s to mtz file \n", count, what);
  return static_cast<int>(n / 4);
}

int tq_write_raw_int(FILE* fp, const int32_t* buf, int count) {
  return write_words(fp, buf, count, "tq_write_raw_int():", "ints");
}

int tq_write_raw_float(FILE* fp, const float* buf, int count) {
  return write_words(fp, buf, count, "tq_write_raw_float():", "floats");
}

// The float code is the high half of byte 0, the integer code the high half of byte 1. Bytes 0x44
// 0x41 give 4 for both. The stream is left just behind the four stamp bytes.
void tq_read_machine_stamp(FILE* fp, long offset, short* icode, short* fcode) {
  static const char* name = "tq_read_machine_stamp():";
  if (!fp || std::fseek(fp, offset, SEEK_SET) != 0) tq_fail(name, "Failed to get machine stamp\n");
  unsigned char stamp[4];
  if (tq_read_raw_char(fp, stamp, 4) < 4) tq_fail(name, "Failed to get machine stamp\n");
  *icode = static_cast<short>((stamp[1] >> 4) & 0x0f);
  *fcode = static_cast<short>((stamp[0] >> 4) & 0x0f);
}

void tq_write_machine_stamp(FILE* fp, long offset) {
  static const char* name = "tq_write_machine_stamp():";
  // Seeks only for a positive offset; with 0 the stamp goes to the current position.
  if (offset > 0 && (!fp || std::fseek(fp, offset, SEEK_SET) != 0))
    tq_fail(name, "Failed to write machine stamp\n");
  // The bytes are 0x44 and 0x41, so tq_read_machine_stamp gets 4 for both codes and the readers
  // leave the words unswapped.
  const unsigned char stamp[4] = {(4 << 4) | 4, (4 << 4) | 1, 0, 0};
  if (tq_write_raw_char(fp, stamp, 4) < 4) tq_fail(name, "Failed to write machine arch code. \n");
}
