// Chunked growable lists of int, float or double values: filled in insertion
// order while the final count is unknown, then read back from the start.
// Chunks never move, so values are never copied while the list grows.
#include <cstdio>

#include "core/internal.hpp"

namespace {

// Stores values in fixed-length chunks reached through a table of chunk pointers. Inserting writes
// at the end of the newest chunk, while reading follows a separate cursor in the same record, so
// inserts and reads can be interleaved and a rewind moves only the reader. The templates do the
// work for all three value types; the public functions pick the type and, where memory is
// allocated, the set of tags handed to the allocator.
struct bucket_tags {
  const char *record, *table, *chunk0, *grown_table, *chunk;
};

template <class T>
tqbucket_of<T>* create(int chunk_length, int step, const bucket_tags& tg, const char* who) {
  // A step of 0 would leave the table no slot for the first chunk, and a chunk length of 0 would
  // leave that chunk no room for a value.
  if (chunk_length < 1 || step < 1) {
    tq_fail((std::string(who) + "():").c_str(),
            "Invalid chunk length %d or step %d (both must be at least 1)\n", chunk_length, step);
  }
  auto* b = tq_new_record<tqbucket_of<T>>(tg.record);
  b->total = 0;
  b->step = step;
  b->chunk_length = chunk_length;
  b->capacity = step;
  b->fill = 0;
  b->read_chunk = 0;
  b->read_offset = 0;
  b->chunk_table = static_cast<T**>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(step), sizeof(T*), who), tg.table));
  // Slots without a chunk stay null, because destroy walks the whole capacity and frees whatever
  // is not null.
  for (int i = 0; i < step; ++i) b->chunk_table[i] = nullptr;
  b->chunk_table[0] = static_cast<T*>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(chunk_length), sizeof(T), who), tg.chunk0));
  b->chunks = 1;
  return b;
}

template <class T>
void destroy(tqbucket_of<T>* b) {
  if (!b) return;
  for (int i = 0; i < b->capacity; ++i)
    if (b->chunk_table[i]) xfree(b->chunk_table[i]);
  xfree(b->chunk_table);
  tq_delete_record(b);
}

template <class T>
void insert(tqbucket_of<T>* b, T v, const bucket_tags& tg, const char* who) {
  // With chunk_length 4 and step 2, the ninth value finds the second chunk full: chunks becomes 3,
  // the table grows from 2 to 4 slots, and the value lands in chunk_table[2][0].
  if (b->fill >= b->chunk_length) {
    if (b->total > INT32_MAX - 1 || b->chunks == INT32_MAX) {
      tq_fail((std::string(who) + "():").c_str(), "Too many values for one list\n");
    }
    b->chunks += 1;
    b->fill = 0;
    if (b->capacity < b->chunks) {
      int ncap = b->capacity + b->step;
      T** t = static_cast<T**>(xmalloc(
          tq_checked_bytes(static_cast<std::size_t>(ncap), sizeof(T*), who), tg.grown_table));
      // Only the chunk pointers are copied, so the old table can be freed while the chunks stay
      // where they are.
      for (int i = 0; i < ncap; ++i) t[i] = i < b->capacity ? b->chunk_table[i] : nullptr;
      xfree(b->chunk_table);
      b->chunk_table = t;
      b->capacity = ncap;
    }
    // The same product went through tq_checked_bytes in create, and chunk_length does not change
    // afterwards.
    b->chunk_table[b->chunks - 1] =
        static_cast<T*>(xmalloc(static_cast<std::size_t>(b->chunk_length) * sizeof(T), tg.chunk));
  }
  b->chunk_table[b->chunks - 1][b->fill] = v;
  b->fill += 1;
  b->total += 1;
}

template <class T>
int next(tqbucket_of<T>* b, T* out) {
  int c = b->read_chunk, o = b->read_offset;
  // Only the newest chunk can be partly filled, so fill bounds the offset there alone. At the end,
  // or on an empty list, out is left untouched.
  if (c > b->chunks - 1 || (c == b->chunks - 1 && o >= b->fill)) return 0;
  *out = b->chunk_table[c][o];
  // With chunk_length 4, reading chunk 0 offset 3 moves the cursor to chunk 1 offset 0. If that
  // chunk does not exist yet, the next call returns 0, and reading resumes there once an insert
  // has added it.
  if (++o == b->chunk_length) {
    ++c;
    o = 0;
  }
  b->read_chunk = c;
  b->read_offset = o;
  return 1;
}

const bucket_tags kInt{"pci_buck", "pci_data", "pct_dat", "pii_data", "pii_dat"};
const bucket_tags kFloat{"pcf_buck", "pcf_data", "pcf_dat", "pif_data", "pif_dat"};
const bucket_tags kDouble{"pcd_buck", "pcd_data", "pcd_dat", "pid_data", "pid_dat"};

}  // namespace

tqintbucket* tq_create_int_bucket(int l, int s) {
  return create<int>(l, s, kInt, "tq_create_int_bucket");
}
tqfloatbucket* tq_create_float_bucket(int l, int s) {
  return create<float>(l, s, kFloat, "tq_create_float_bucket");
}
tqdoublebucket* tq_create_double_bucket(int l, int s) {
  return create<double>(l, s, kDouble, "tq_create_double_bucket");
}
void tq_delete_int_bucket(tqintbucket* b) {
  destroy(b);
}
void tq_delete_float_bucket(tqfloatbucket* b) {
  destroy(b);
}
void tq_delete_double_bucket(tqdoublebucket* b) {
  destroy(b);
}
void tq_insert_int_bucket(tqintbucket* b, int v) {
  insert(b, v, kInt, "tq_insert_int_bucket");
}
void tq_insert_float_bucket(tqfloatbucket* b, float v) {
  insert(b, v, kFloat, "tq_insert_float_bucket");
}
void tq_insert_double_bucket(tqdoublebucket* b, double v) {
  insert(b, v, kDouble, "tq_insert_double_bucket");
}
void tq_rewind_int_bucket(tqintbucket* b) {
  b->read_chunk = b->read_offset = 0;
}
void tq_rewind_float_bucket(tqfloatbucket* b) {
  b->read_chunk = b->read_offset = 0;
}
void tq_rewind_double_bucket(tqdoublebucket* b) {
  b->read_chunk = b->read_offset = 0;
}
int tq_get_next_int_bucket(tqintbucket* b, int* out) {
  return next(b, out);
}
int tq_get_next_float_bucket(tqfloatbucket* b, float* out) {
  return next(b, out);
}
int tq_get_next_double_bucket(tqdoublebucket* b, double* out) {
  return next(b, out);
}
