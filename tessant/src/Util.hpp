// Fatal exits, packed arrays and sorting shared by every tessant unit.
#pragma once

#include <cstddef>
#include <cstdint>

// The three ways a tessant unit gives up. All print on standard error and end
// the process with status 1, so a failed run never looks like success to a
// calling script.
[[noreturn]] void FatalError(const char* label, const char* message);
[[noreturn]] void NullPointerError(const char* source_file, int line);
[[noreturn]] void FileError(const char* source_file, int line, const char* path);
// Every way out of a failed run: flushes both streams, removes the output
// files still being written (they would be partial) and ends the process.
[[noreturn]] void ExitProgram(int status);

// Ordering callback: non-zero when element a may come no later than element b.
using LessEqualFn = int (*)(void* data, int a, int b);

// Fills out[0..count) with the indices 0..count-1 in non-decreasing order.
void HeapSortIndex(int count, void* data, int* out, LessEqualFn le);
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

// Decimal reading that refuses anything not entirely a number. Used for
// values from files and scripts where a silent wrong value would be worse
// than a clear error.
bool ParseDecimalInt(const char* text, long long* value);
