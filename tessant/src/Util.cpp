/*
 * Ends failed runs with a message, sorts records through a caller's ordering, and builds nested
 * arrays inside single blocks. The error routines print first and then go through ExitProgram,
 * which calls the one cleanup held in g_exit_cleanup. SortRecords gets a sorted index list from
 * HeapSortIndex and then moves the bytes itself. Both array builders put row pointers ahead of the
 * data; on a failed allocation NewPackedArray returns null, while NewTriangularArray ends the
 * program.
 */
#include "Util.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void (*g_exit_cleanup)() = nullptr;

}  // namespace

void SetExitCleanup(void (*cleanup)()) {
  g_exit_cleanup = cleanup;
}

void ExitProgram(int status) {
  std::fflush(stderr);
  std::fflush(stdout);
  // The pointer stays set during the call, so a cleanup that itself ended in ExitProgram would be
  // entered again.
  if (g_exit_cleanup) g_exit_cleanup();
  std::exit(status);
}

void FatalError(const char* label, const char* message) {
  std::fprintf(stderr, " %s-ERR: %s\n", label, message);
  std::fprintf(stderr, " Tessant: abnormal program termination due to errors.\n");
  ExitProgram(1);
}

void NullPointerError(const char* source_file, int line) {
  std::fprintf(stderr, " NULL-POINTER-ERR: in %s line %i\n", source_file, line);
  std::fprintf(stderr, " Tessant: abnormal program termination due to errors.\n");
  ExitProgram(1);
}

namespace {

// Tests run from the folder inward to the file, so the outermost obstacle is reported; err is used
// only when none of them explains the failure.
std::string FileErrorCause(const std::string& path, bool for_writing, int err) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as out.txt has an empty parent, which the exists test would reject.
  if (parent.empty()) parent = ".";
  const std::string folder = parent.string();
  if (!fs::exists(parent, ec)) return "the folder " + folder + " does not exist";
  if (!fs::is_directory(parent, ec)) return folder + " is not a folder";
  if (fs::is_directory(path, ec)) return "it is a folder, not a file";
  if (for_writing) {
    if (::access(folder.c_str(), W_OK) != 0)
      return "the folder " + folder + " takes no new file (" + std::strerror(errno) + ")";
  } else if (!fs::exists(path, ec)) {
    return "there is no such file";
  }
  return std::strerror(err);
}

}  // namespace

void FileError(const char* path, bool for_writing, const std::string& known) {
  // Saved first, since the path checks and string building below can overwrite errno.
  const int err = errno;
  const std::string cause = known.empty() ? FileErrorCause(path, for_writing, err) : known;
  std::fprintf(stderr, " FILE-ERR: unable to open file %s%s: %s. Exiting...\n", path,
               for_writing ? " for writing" : "", cause.c_str());
  ExitProgram(1);
}

void Warn(const char* label, const char* text) {
  std::fprintf(stderr, " %s-Warning: %s\n", label, text);
}

void HeapSortIndex(int count, void* data, int* out, LessEqualFn le) {
  HeapSortOrder(count, out, [&](int a, int b) { return le(data, a, b) != 0; });
}

// Sorts indices while the records stay put for le, then applies the order in one pass of memcpy,
// so records must be trivially copyable. Keys 30, 10, 20 give order 1, 2, 0, stored as 2, 3, 1:
// slot 0 saves 30 to scratch and takes 10, slot 1 takes 20 directly, slot 2 gets 30 from scratch.
void SortRecords(void* records, int count, std::size_t record_size, LessEqualFn le) {
  if (count <= 0) return;
  auto* base = static_cast<unsigned char*>(records);
  auto* scratch =
      static_cast<unsigned char*>(std::malloc(record_size * static_cast<std::size_t>(count)));
  if (!scratch) NullPointerError("src\\Util", 21);
  int* order = static_cast<int*>(std::malloc(sizeof(int) * (static_cast<std::size_t>(count) + 1)));
  if (!order) NullPointerError("src\\Util", 22);
  HeapSortIndex(count, records, order, le);
  // Shifted to 1-based because the sign serves as a mark, which 0 could not carry.
  for (int i = 0; i < count; ++i) order[i] += 1;
  // A negative order[k] marks that the record first found at k has left k.
  for (int i = 0; i < count; ++i) {
    int k = order[i] < 0 ? -order[i] : order[i];
    if (k == i + 1) continue;
    if (order[i] > 0) {
      std::memcpy(scratch + record_size * i, base + record_size * i, record_size);
      order[i] = -order[i];
    }
    int s = k - 1;
    // Only slot i wants record s, so a mark found here means the record went to scratch when slot
    // s was filled.
    if (order[s] < 0) {
      std::memcpy(base + record_size * i, scratch + record_size * s, record_size);
    } else {
      std::memcpy(base + record_size * i, base + record_size * s, record_size);
      order[s] = -order[s];
    }
  }
  std::free(scratch);
  std::free(order);
}

// Sizes are summed in 64 bits and checked, so absurd dimensions give null
// instead of a block smaller than its indexing assumes.
void* NewPackedArray(const int* dims, int ndim, std::size_t element_size) {
  if (ndim < 1 || element_size == 0) return nullptr;
  for (int k = 0; k < ndim; ++k)
    if (dims[k] < 0) return nullptr;
  const unsigned long long limit = static_cast<unsigned long long>(PTRDIFF_MAX) / 2;
  unsigned long long pointer_bytes = 0;
  unsigned long long product = 1;
  std::vector<unsigned long long> level_count(static_cast<std::size_t>(ndim));
  for (int k = 0; k < ndim; ++k) {
    product *= static_cast<unsigned long long>(dims[k]);
    if (product > limit) return nullptr;
    level_count[k] = product;
    if (k < ndim - 1) pointer_bytes += sizeof(void*) * product;
    if (pointer_bytes > limit) return nullptr;
  }
  // Dividing the limit keeps this test from overflowing; the zero check covers an array with an
  // empty dimension.
  if (product != 0 && element_size > limit / product) return nullptr;
  unsigned long long data_bytes = product * element_size;
  if (pointer_bytes + data_bytes > limit) return nullptr;
  std::size_t total = static_cast<std::size_t>(pointer_bytes + data_bytes);
  auto* block = static_cast<unsigned char*>(std::malloc(total ? total : 1));
  if (!block) return nullptr;
  // Level k pointers start after all earlier levels; each points into level k+1.
  unsigned char* level_start = block;
  // Entry j of level k points at its own run of dims[k + 1] entries. For dims 2, 3 with 4-byte
  // elements and 8-byte pointers, the two pointers lead to bytes 16 and 28 of a 40-byte block.
  for (int k = 0; k + 1 < ndim; ++k) {
    void** ptrs = reinterpret_cast<void**>(level_start);
    unsigned char* next_start = level_start + sizeof(void*) * level_count[k];
    std::size_t stride = (k + 2 < ndim) ? sizeof(void*) * static_cast<std::size_t>(dims[k + 1])
                                        : element_size * static_cast<std::size_t>(dims[k + 1]);
    for (unsigned long long j = 0; j < level_count[k]; ++j) ptrs[j] = next_start + j * stride;
    level_start = next_start;
  }
  return block;
}

void* NewTriangularArray(int count, std::size_t element_size) {
  if (count < 0) count = 0;
  // Summed in 64 bits; any step that does not fit ends the program rather
  // than handing back a block too small for its row pointers.
  const unsigned long long limit = static_cast<unsigned long long>(PTRDIFF_MAX) / 2;
  unsigned long long total = 8ULL * static_cast<unsigned long long>(count);
  for (int i = 1; i <= count; ++i) {
    unsigned long long before = total;
    unsigned long long row =
        static_cast<unsigned long long>(element_size) * static_cast<unsigned long long>(i);
    // Dividing back exposes a wrapped product. The zero total then falls below before, which is at
    // least 8 here, so the test below catches this case too.
    if (element_size != 0 && row / element_size != static_cast<unsigned long long>(i))
      total = 0;
    else
      total += row;
    if (total < before || total > limit) {
      std::fprintf(
          stderr, "Tessant-Error: Overflow -- structure too large (%llu bytes on cycle %d of %d)\n",
          before, i, count);
      ExitProgram(1);
    }
  }
  auto* block =
      static_cast<unsigned char*>(std::malloc(total ? static_cast<std::size_t>(total) : 1));
  if (!block) {
    std::fprintf(stderr, "Malloc-Error: Memory exhausted!");
    ExitProgram(1);
  }
  void** rows = reinterpret_cast<void**>(block);
  unsigned char* data = block + sizeof(void*) * static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    // Rows before i hold 1 + 2 + ... + i elements, so row 2 starts 3 elements into the data.
    std::size_t offset =
        element_size * (static_cast<std::size_t>(i) * (static_cast<std::size_t>(i) + 1) / 2);
    rows[i] = data + offset;
  }
  return block;
}

void ClearRange(void* begin, void* end) {
  auto* b = static_cast<unsigned char*>(begin);
  auto* e = static_cast<unsigned char*>(end);
  // A reversed range is skipped, as its negative difference would convert to a huge size.
  if (e > b) std::memset(b, 0, static_cast<std::size_t>(e - b));
}

void ClearBytes(void* p, std::size_t n) {
  if (n) std::memset(p, 0, n);
}

void CopyBytes(void* dst, const void* src, std::size_t n) {
  if (n) std::memcpy(dst, src, n);
}

