// Fatal exits, packed arrays and sorting shared by every tessant unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The three ways a tessant unit gives up. All print on standard error and end
// the process with status 1, so a failed run never looks like success to a
// calling script.
[[noreturn]] void FatalError(const char* label, const char* message);
[[noreturn]] void NullPointerError(const char* source_file, int line);
// A file that cannot be opened: its path and the cause in the user's terms (a
// missing folder, a folder given as a file, no permission), found by looking
// at the path after the failed open; or `cause`, when the opener knows it
// (OutputFailure: the path is a folder, the temporary file of a stream could
// not be made).
[[noreturn]] void FileError(const char* path, bool for_writing, const std::string& cause = {});
// Every way out of a failed run: flushes both streams, runs the routine
// registered with SetExitCleanup (the outputs remove the files still being
// written: they would be partial) and ends the process.
[[noreturn]] void ExitProgram(int status);
// The routine ExitProgram runs before the process ends (one; a later call
// replaces it). The output files register theirs, so these fatal exits need
// know nothing of them.
void SetExitCleanup(void (*cleanup)());

// A warning: " label-Warning: text" on standard error; the run goes on.
void Warn(const char* label, const char* text);

// Ordering callback: non-zero when element a may come no later than element b.
using LessEqualFn = int (*)(void* data, int a, int b);

// Fills out[0..count) with the indices 0..count-1 in non-decreasing order.
void HeapSortIndex(int count, void* data, int* out, LessEqualFn le);

// The heap sort of HeapSortIndex with the ordering inlined: le(a, b) on
// 0-based element indices. Works over 1-based positions of out.
template <class LessEqual>
void HeapSortOrder(int count, int* out, LessEqual le) {
  if (count <= 0) return;
  if (count == 1) {
    out[0] = 0;
    return;
  }
  auto idx = [out](int p) -> int& { return out[p - 1]; };  // idx(1..count)
  for (int p = 1; p <= count; ++p) idx(p) = p;
  int l = count / 2 + 1;
  int r = count;
  for (;;) {
    int t;
    if (l > 1) {
      --l;
      t = idx(l);
    } else {
      t = idx(r);
      idx(r) = idx(1);
      --r;
      if (r == 1) {
        idx(1) = t;
        break;
      }
    }
    int i = l;
    int j = 2 * l;
    while (j <= r) {
      if (j < r && !le(idx(j + 1) - 1, idx(j) - 1)) ++j;
      if (!le(idx(j) - 1, t - 1)) {
        idx(i) = idx(j);
        i = j;
        j += j;
      } else {
        j = r + 1;
      }
    }
    idx(i) = t;
  }
  for (int p = 0; p < count; ++p) out[p] -= 1;
}
// Reorders count records of record_size bytes in place; le sees record indices.
void SortRecords(void* records, int count, std::size_t record_size, LessEqualFn le);

// Packed n-dimensional array: row pointers and data in one block, indexed like
// nested arrays. Returns null when the block cannot be allocated or its size
// does not fit in memory arithmetic. Free with std::free.
void* NewPackedArray(const int* dims, int ndim, std::size_t element_size);
// Packed lower-triangular array: count row pointers, row i holds i + 1
// elements. Ends the program (status 1) on overflow or exhausted memory.
void* NewTriangularArray(int count, std::size_t element_size);

void ClearRange(void* begin, void* end);
void ClearBytes(void* p, std::size_t n);
void CopyBytes(void* dst, const void* src, std::size_t n);

