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
  while (bound.size() > 2) {
    const long npair = static_cast<long>(bound.size() - 1) / 2;
    const bool odd = (bound.size() - 1) % 2 != 0;
    tq_parallel_for(npair + (odd ? 1 : 0), 1, [&](long p0, long p1) {
      for (long p = p0; p < p1; ++p) {
        const auto q = static_cast<std::size_t>(2 * p);
        if (p == npair) {  // the odd block out, as it is
          std::copy(from + bound[q], from + bound[q + 1], to + bound[q]);
          continue;
        }
        // std::merge takes the first range's element of two equal ones first.
        std::merge(from + bound[q], from + bound[q + 1], from + bound[q + 1], from + bound[q + 2],
                   to + bound[q], less);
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
