// The parts of the job's present state and the results kept from them
// (core/kept.hpp).
#include "core/kept.hpp"

#include <array>

#include "core/digest.hpp"

namespace {

constexpr std::size_t kParts = static_cast<std::size_t>(tq_part::count);
std::array<tq_part_digest_fn, kParts> g_parts{};
std::array<bool, kParts> g_steady{};
std::uint64_t g_undefined = 0;
// Within a hold: the steady parts' digests taken so far.
int g_holds = 0;
std::array<bool, kParts> g_taken{};
std::array<std::uint64_t, kParts> g_digest{};

}  // namespace

void tq_define_part(tq_part part, tq_part_digest_fn digest, bool steady) {
  g_parts[static_cast<std::size_t>(part)] = digest;
  g_steady[static_cast<std::size_t>(part)] = steady;
}

tq_state_hold::tq_state_hold() {
  if (g_holds++ == 0) g_taken.fill(false);
}

tq_state_hold::~tq_state_hold() {
  if (--g_holds == 0) g_taken.fill(false);
}

std::uint64_t tq_part_digest(tq_part part) {
  const std::size_t i = static_cast<std::size_t>(part);
  const tq_part_digest_fn fn = g_parts[i];
  if (fn && g_holds > 0 && g_steady[i]) {
    if (!g_taken[i]) {
      g_digest[i] = fn();
      g_taken[i] = true;
    }
    return g_digest[i];
  }
  if (fn) return fn();
  // Never the same twice: a result made from a part nobody digests is made
  // again at every use rather than kept for a state it cannot tell from another.
  return ++g_undefined;
}

std::uint64_t tq_parts_digest(std::initializer_list<tq_part> parts,
                              std::initializer_list<std::uint64_t> made) {
  tq_digest d;
  for (const tq_part p : parts) {
    d.add(static_cast<int>(p));
    d.add(tq_part_digest(p));
  }
  d.add(static_cast<int>(made.size()));
  for (const std::uint64_t w : made) d.add(w);
  // 0 is kept for "never made".
  const std::uint64_t v = d.value();
  return v != 0 ? v : 1;
}

bool tq_kept::stale(std::initializer_list<tq_part> parts,
                    std::initializer_list<std::uint64_t> made) {
  pending = tq_parts_digest(parts, made);
  return made_for == 0 || made_for != pending;
}

void tq_kept::made() {
  made_for = pending;
  ++serial;
}
