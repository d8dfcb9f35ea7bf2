// The digest the parts of the job's present state are taken with
// (core/kept.hpp): a running value over words, each step a one-to-one map of
// the value for a given word (and value() one-to-one too), so two word
// sequences of the same length that differ in exactly one word never give
// the same digest. Sequences that differ in more words, or in length, can
// collide, as any 64-bit digest can; a part starts with its counts, so a
// length change is a word change.
#pragma once

#include <bit>
#include <cstdint>

struct tq_digest {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::uint64_t w) { h = (h ^ w) * 0x9e3779b97f4a7c15ull; }
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(int v) { add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(v))); }
  std::uint64_t value() const { return h ^ (h >> 29); }
};

// Three integer columns of n rows (h, k, l; elements and flags), each its own
// chain: the chains run side by side, as a key over every reflection or atom
// is taken at every evaluation.
inline std::uint64_t tq_digest_columns(const int* a, const int* b, const int* c, int n) {
  tq_digest x, y, z, all;
  all.add(n);
  if (a && b && c)
    for (int i = 0; i < n; ++i) {
      x.add(a[i]);
      y.add(b[i]);
      z.add(c[i]);
    }
  all.add(x.value());
  all.add(y.value());
  all.add(z.value());
  return all.value();
}
