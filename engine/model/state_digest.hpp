// A digest of the words a kept result is made from: a running value that
// each word changes one-to-one, so two inputs that differ in one word never
// give the same digest. Internal to engine/model.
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
