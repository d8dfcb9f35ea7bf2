// A stable sort on the threads: blocks sorted side by side, then merged in
// pairs, round after round, the merges of a round side by side. A stable
// sort's result is fixed by the order it sorts by (equal elements keep the
// order they were given in), so it is the same on any thread count and the
// same as std::stable_sort's. `less` must be a strict weak order: keys that
// are not (a NaN among doubles) are the caller's to route to std::stable_sort.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/core.hpp"

namespace tq {

// Blocks of at least this many elements are worth a thread of their own.
constexpr long kSortBlock = 1L << 14;

// Sorts `a` by key(element), a 64-bit unsigned key, least significant 16
// bits first; each pass keeps the order of equal digits, so elements of equal
// keys keep the order they were given in. A pass whose digit every element
// shares is left out.
template <class T, class Key>
void radix_sort(std::vector<T>& a, const Key& key) {
  std::vector<T> b(a.size());
  std::vector<std::size_t> count(65537);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const T& x : a) ++count[((key(x) >> shift) & 0xffff) + 1];
    if (std::find(count.begin(), count.end(), a.size()) != count.end()) continue;
    for (std::size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (const T& x : a) b[count[(key(x) >> shift) & 0xffff]++] = x;
    a.swap(b);
  }
}

// How many of the first d elements of the merge of a[0 .. na) and
// b[0 .. nb) come from a, when of two equal elements a's goes first (as in
// std::merge).
template <class T, class Less>
long merge_split(const T* a, long na, const T* b, long nb, long d, const Less& less) {
  long lo = std::max(0L, d - nb), hi = std::min(d, na);
  while (lo < hi) {
    const long i = lo + (hi - lo) / 2;  // i < na, and d - i - 1 < nb
    if (!less(b[d - i - 1], a[i]))
      lo = i + 1;  // a[i] goes before b[d - i - 1]: it is among the first d
    else
      hi = i;
  }
  return lo;
}

template <class T, class Less>
void parallel_stable_sort(T* a, long n, const Less& less) {
  if (n < 2 * kSortBlock || tq_get_thread_count() <= 1) {
    std::stable_sort(a, a + n, less);
    return;
  }
  // Bounds of the blocks: at most 64 of them, each of kSortBlock or more.
  const long nblock = std::min<long>(64, n / kSortBlock);
  std::vector<long> bound(static_cast<std::size_t>(nblock) + 1);
  for (long b = 0; b <= nblock; ++b) bound[static_cast<std::size_t>(b)] = n * b / nblock;
  tq_parallel_for(nblock, 1, [&](long b0, long b1) {
    for (long b = b0; b < b1; ++b)
      std::stable_sort(a + bound[static_cast<std::size_t>(b)],
                       a + bound[static_cast<std::size_t>(b) + 1], less);
  });
  std::vector<T> spare(static_cast<std::size_t>(n));
  T* from = a;
  T* to = spare.data();
  // Each merge of a round is cut into pieces of its output of about
  // kSortBlock (the last rounds hold a few long merges, and a merge on one
  // thread would leave the others idle); a piece finds where it starts in
  // each of its two blocks by a binary search.
  struct piece {
    std::size_t q;  // the merge's first block
    long d0, d1;    // its output positions, from the merge's start
  };
  std::vector<piece> pieces;
  while (bound.size() > 2) {
    const long npair = static_cast<long>(bound.size() - 1) / 2;
    const bool odd = (bound.size() - 1) % 2 != 0;
    pieces.clear();
    for (long p = 0; p < npair + (odd ? 1 : 0); ++p) {
      const auto q = static_cast<std::size_t>(2 * p);
      const long len = (p == npair ? bound[q + 1] : bound[q + 2]) - bound[q];
      const long npiece = std::max(1L, len / kSortBlock);
      for (long k = 0; k < npiece; ++k)
        pieces.push_back({q, len * k / npiece, len * (k + 1) / npiece});
    }
    tq_parallel_for(static_cast<long>(pieces.size()), 1, [&](long p0, long p1) {
      for (long p = p0; p < p1; ++p) {
        const piece& pc = pieces[static_cast<std::size_t>(p)];
        const std::size_t q = pc.q;
        const long start = bound[q];
        if (q + 2 >= bound.size()) {  // the odd block out, as it is
          std::copy(from + start + pc.d0, from + start + pc.d1, to + start + pc.d0);
          continue;
        }
        const T* x = from + start;
        const long nx = bound[q + 1] - start;
        const T* y = from + bound[q + 1];
        const long ny = bound[q + 2] - bound[q + 1];
        const long i0 = merge_split(x, nx, y, ny, pc.d0, less);
        const long i1 = merge_split(x, nx, y, ny, pc.d1, less);
        // std::merge takes the first range's element of two equal ones first.
        std::merge(x + i0, x + i1, y + (pc.d0 - i0), y + (pc.d1 - i1), to + start + pc.d0, less);
      }
    });
    std::vector<long> next;
    for (std::size_t q = 0; q < bound.size(); q += 2) next.push_back(bound[q]);
    if (next.back() != n) next.push_back(n);
    bound.swap(next);
    std::swap(from, to);
  }
  if (from != a)
    tq_parallel_for(n, kSortBlock,
                    [&](long i0, long i1) { std::copy(from + i0, from + i1, a + i0); });
}

}  // namespace tq
