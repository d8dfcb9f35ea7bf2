// 2-D, ragged and 3-D arrays over one contiguous data block, with row (and
// plane) tables so they index with one subscript per dimension. Every block
// goes through xmalloc under the caller's tag. Element counts are formed in
// 64 bits and refused when they overflow, so a large grid can never wrap into
// a short allocation.
#include <cstdint>
#include <cstdio>

#include "core/internal.hpp"

namespace {

[[noreturn]] void bad_dims(const char* who, const char* what) {
  tq_fail((std::string(who) + "():").c_str(), "%s\n", what);
}

// a * b for non-negative counts, fatal on overflow of the byte size.
std::size_t count(const char* who, std::size_t a, std::size_t b) {
  if (b != 0 && a > SIZE_MAX / b) bad_dims(who, "array dimensions overflow the addressable size");
  return a * b;
}

void check_nonneg(const char* who, long long v) {
  if (v < 0) bad_dims(who, "negative array dimension");
}

template <class T>
T** new_2d(const char* who, int rows, int cols, const char* tag) {
  check_nonneg(who, rows);
  check_nonneg(who, cols);
  if (rows == 0) return nullptr;
  std::size_t n = count(who, static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
  T** table =
      static_cast<T**>(xmalloc(count(who, static_cast<std::size_t>(rows), sizeof(T*)), tag));
  T* data = cols == 0 ? nullptr : static_cast<T*>(xmalloc(count(who, n, sizeof(T)), tag));
  for (int i = 0; i < rows; ++i)
    table[i] = data ? data + static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) : nullptr;
  return table;
}

template <class T>
T** new_ragged(const char* who, int rows, const int* lengths, const char* tag) {
  check_nonneg(who, rows);
  if (rows == 0) return nullptr;
  std::size_t total = 0;
  for (int i = 0; i < rows; ++i) {
    check_nonneg(who, lengths[i]);
    total += static_cast<std::size_t>(lengths[i]);  // rows * INT_MAX cannot wrap 64 bits
  }
  T** table =
      static_cast<T**>(xmalloc(count(who, static_cast<std::size_t>(rows), sizeof(T*)), tag));
  T* data = total == 0 ? nullptr : static_cast<T*>(xmalloc(count(who, total, sizeof(T)), tag));
  std::size_t off = 0;
  for (int i = 0; i < rows; ++i) {
    table[i] = data ? data + off : nullptr;
    off += static_cast<std::size_t>(lengths[i]);
  }
  return table;
}

// Frees the data block (found at the first non-null row) and the row table.
// Null, a zero-row array, is accepted.
template <class T>
void free_2d(T** a) {
  if (!a) return;
  if (a[0]) xfree(a[0]);
  xfree(a);
}

// Data blocks of 3-D arrays from this size on are grids written whole soon
// after they are made (maps, FFT work grids, density and mask grids): they go
// on huge pages where the system allows.
constexpr std::size_t kHugeGridBytes = std::size_t{4} << 20;

template <class T>
T*** new_3d(const char* who, int planes, int rows, int cols, const char* tag,
            bool cleared = false) {
  check_nonneg(who, planes);
  check_nonneg(who, rows);
  check_nonneg(who, cols);
  if (planes == 0) return nullptr;
  std::size_t np = static_cast<std::size_t>(planes);
  std::size_t nr = count(who, np, static_cast<std::size_t>(rows));
  std::size_t nd = count(who, nr, static_cast<std::size_t>(cols));
  T*** ptab = static_cast<T***>(xmalloc(count(who, np, sizeof(T**)), tag));
  T** rtab = nr == 0 ? nullptr : static_cast<T**>(xmalloc(count(who, nr, sizeof(T*)), tag));
  const std::size_t bytes = nd == 0 ? 0 : count(who, nd, sizeof(T));
  T* data = nullptr;
  if (nd > 0) {
    if (bytes >= kHugeGridBytes)
      data = static_cast<T*>(cleared ? xmalloc_huge_cleared(bytes, tag) : xmalloc_huge(bytes, tag));
    else
      data = static_cast<T*>(cleared ? xmalloc_cleared(bytes, tag) : xmalloc(bytes, tag));
  }
  for (std::size_t p = 0; p < np; ++p)
    ptab[p] = rtab ? rtab + p * static_cast<std::size_t>(rows) : nullptr;
  for (std::size_t r = 0; r < nr; ++r)
    rtab[r] = data ? data + r * static_cast<std::size_t>(cols) : nullptr;
  return ptab;
}

template <class T>
void free_3d(T*** a) {
  if (!a) return;
  if (a[0]) {
    if (a[0][0]) xfree(a[0][0]);
    xfree(a[0]);
  }
  xfree(a);
}

}  // namespace

#define TQ_2D(name, type)                                                \
  type** tq_new_2d_##name##_array(int rows, int cols, const char* tag) { \
    return new_2d<type>("tq_new_2d_" #name "_array", rows, cols, tag);   \
  }                                                                      \
  void tq_free_2d_##name##_array(type** a) {                             \
    free_2d<type>(a);                                                    \
  }
#define TQ_RAGGED(name, type)                                                          \
  type** tq_new_ragged_##name##_array(int rows, const int* lengths, const char* tag) { \
    return new_ragged<type>("tq_new_ragged_" #name "_array", rows, lengths, tag);      \
  }
#define TQ_3D(name, type)                                                             \
  type*** tq_new_3d_##name##_array(int planes, int rows, int cols, const char* tag) { \
    return new_3d<type>("tq_new_3d_" #name "_array", planes, rows, cols, tag);        \
  }                                                                                   \
  void tq_free_3d_##name##_array(type*** a) {                                         \
    free_3d<type>(a);                                                                 \
  }

double*** tq_new_3d_double_array_cleared(int planes, int rows, int cols, const char* tag) {
  return new_3d<double>("tq_new_3d_double_array_cleared", planes, rows, cols, tag, true);
}

TQ_2D(int, int)
TQ_2D(double, double)
TQ_2D(char, char)
TQ_2D(short, short)
TQ_2D(pair, tq_pair)
TQ_2D(name5, tq_name5)
TQ_2D(vec3, tq_vec3)

TQ_RAGGED(int, int)
TQ_RAGGED(double, double)
TQ_RAGGED(char, char)
TQ_RAGGED(pair, tq_pair)
TQ_RAGGED(name5, tq_name5)
TQ_RAGGED(vec3, tq_vec3)

TQ_3D(complex, tq_complex)
TQ_3D(vec3, tq_vec3)
TQ_3D(int, int)
TQ_3D(short, short)
TQ_3D(double, double)
TQ_3D(float, float)
TQ_3D(char, char)
TQ_3D(ptr, void*)
