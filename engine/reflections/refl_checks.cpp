// What built data hold that a run must not pass over in silence, checked
// where the data are built (tq_build_tqrefdata) for every format alike and
// said once for each read: indices given more than once, Friedel mates given
// as reflections of their own, negative sigmas, systematic absences the rules
// left out and an Fo minimum that rejects a large share of the data (an MTZ
// file's missing values are said by its builder, which counts them). The grouping of symmetry-equivalent
// indices that these checks and the free set share is here too.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "crystal/crystal.hpp"
#include "core/parallel_sort.hpp"
#include "crystal/int_rotation.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// On amplitudes of the usual scale the Fo minimum of 1.0 takes at most the
// odd reflection (none of the 14,540 of the 1cbs data); when it takes more
// than two in a hundred, the amplitudes are on a smaller scale than the
// minimum assumes and the weak half of the data goes first.
constexpr double kFoMinShareWarn = 0.02;

using hkl_key = std::array<long long, 3>;

// The distinct rotations of the current space group (the identity alone
// when there is none), as integer matrices: t_c = h m[c] + k m[3 + c] +
// l m[6 + c], the reciprocal-space action the engine uses for epsilon and
// centric tests.
std::vector<std::array<int, 9>> group_rotations() {
  std::vector<std::array<int, 9>> rot;
  const tqspg* spg = tq_get_tqspg();
  const tq_mat4* m = nullptr;
  int nop = 0;
  if (spg && spg->n_symm_opers_prim > 0 && spg->symm_oper_matrix_prim) {
    m = spg->symm_oper_matrix_prim;
    nop = spg->n_symm_opers_prim;
  } else if (spg && spg->n_symm_opers > 0 && spg->symm_oper_matrix) {
    m = spg->symm_oper_matrix;
    nop = spg->n_symm_opers;
  }
  for (int a = 0; a < nop; ++a) {
    tq_int_rotation r;
    tq_int_rotation_of(m[a], r);
    if (std::find(rot.begin(), rot.end(), r) == rot.end()) rot.push_back(r);
  }
  if (rot.empty()) rot.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
  return rot;
}

// (h, k, l) under rotation r: t_c = h r[c] + k r[3 + c] + l r[6 + c].
hkl_key rotated(const std::array<int, 9>& r, long long h, long long k, long long l) {
  return {h * r[0] + k * r[3] + l * r[6], h * r[1] + k * r[4] + l * r[7],
          h * r[2] + k * r[5] + l * r[8]};
}

// The representative of (h, k, l) among its equivalents: the greatest in
// index order.
hkl_key representative(const std::vector<std::array<int, 9>>& rot, long long h, long long k,
                       long long l, bool friedel) {
  hkl_key best{};
  bool first = true;
  for (const std::array<int, 9>& r : rot) {
    hkl_key t = rotated(r, h, k, l);
    for (int sign = 0; sign < (friedel ? 2 : 1); ++sign) {
      if (sign) t = {-t[0], -t[1], -t[2]};
      if (first || t > best) best = t;
      first = false;
    }
  }
  return best;
}

// Largest index magnitude whose equivalents pack into 21 bits a component
// (a rotation row adds at most three indices: 3 x 2^18 < 2^20).
constexpr long long kPackedIndexMax = (1LL << 18) - 1;

std::uint64_t pack(const hkl_key& t) {
  std::uint64_t v = 0;
  for (long long c : t) v = (v << 21) | static_cast<std::uint64_t>(c + (1LL << 20));
  return v;
}

// Every reflection's representative with Friedel's law, packed (packing
// keeps the order of the indices, each component offset to a positive field
// of its own, so the greatest packed equivalent is the packed
// representative; the mate's equivalents are the negated ones). False, with
// nothing made, when an index is too large to pack.
bool packed_representatives(int n, const int* h, const int* k, const int* l,
                            std::vector<std::uint64_t>& keys) {
  const std::vector<std::array<int, 9>> rot = group_rotations();
  keys.resize(static_cast<std::size_t>(n));
  // Each reflection on its own, side by side on the threads; an index too
  // large stops its range and, after the pass, the whole.
  std::atomic<bool> too_large{false};
  tq_parallel_for(n, 16384, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) {
      if (std::llabs(h[i]) > kPackedIndexMax || std::llabs(k[i]) > kPackedIndexMax ||
          std::llabs(l[i]) > kPackedIndexMax) {
        too_large.store(true, std::memory_order_relaxed);
        return;
      }
      hkl_key best = rotated(rot.front(), h[i], k[i], l[i]);
      for (const std::array<int, 9>& r : rot) {
        const hkl_key t = rotated(r, h[i], k[i], l[i]);
        const hkl_key mate{-t[0], -t[1], -t[2]};
        if (best < t) best = t;
        if (best < mate) best = mate;
      }
      keys[static_cast<std::size_t>(i)] = pack(best);
    }
  });
  if (too_large.load()) {
    keys.clear();
    return false;
  }
  return true;
}

// Whether two of the packed keys are equal. Keys whose components span a box
// of no more bits than a few words a key are marked in a bit map of that box
// (one pass, on the threads: a bit set twice is a repeat whichever thread
// sets it second); others are sorted in a copy.
bool any_repeated(const std::vector<std::uint64_t>& keys) {
  if (keys.size() < 2) return false;
  constexpr std::uint64_t kField = (std::uint64_t{1} << 21) - 1;
  const long n = static_cast<long>(keys.size());
  std::vector<std::array<std::uint64_t, 6>> box(
      static_cast<std::size_t>(tq_piece_count(n, tq::kSortBlock)));
  tq_for_pieces(n, tq::kSortBlock, [&](long q, long i0, long i1) {
    std::uint64_t lo[3] = {kField, kField, kField}, hi[3] = {0, 0, 0};
    for (long i = i0; i < i1; ++i)
      for (int c = 0; c < 3; ++c) {
        const std::uint64_t f = (keys[static_cast<std::size_t>(i)] >> (42 - 21 * c)) & kField;
        lo[c] = std::min(lo[c], f);
        hi[c] = std::max(hi[c], f);
      }
    box[static_cast<std::size_t>(q)] = {lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]};
  });
  std::uint64_t lo[3] = {kField, kField, kField}, hi[3] = {0, 0, 0};
  for (const auto& b : box)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], b[static_cast<std::size_t>(c)]);
      hi[c] = std::max(hi[c], b[static_cast<std::size_t>(c) + 3]);
    }
  const std::uint64_t span[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
  const std::uint64_t most = 64 * static_cast<std::uint64_t>(keys.size()) + (1u << 20);
  if (span[0] * span[1] <= most && span[0] * span[1] * span[2] <= most) {
    // Value-initialised: every word 0.
    std::vector<std::atomic<std::uint64_t>> seen((span[0] * span[1] * span[2] + 63) / 64);
    std::atomic<bool> repeated{false};
    tq_parallel_for(n, tq::kSortBlock, [&](long i0, long i1) {
      for (long i = i0; i < i1 && !repeated.load(std::memory_order_relaxed); ++i) {
        const std::uint64_t v = keys[static_cast<std::size_t>(i)];
        const std::uint64_t at = (((v >> 42) & kField) - lo[0]) * span[1] * span[2] +
                                 (((v >> 21) & kField) - lo[1]) * span[2] + ((v & kField) - lo[2]);
        const std::uint64_t bit = std::uint64_t{1} << (at & 63);
        if (seen[at >> 6].fetch_or(bit, std::memory_order_relaxed) & bit)
          repeated.store(true, std::memory_order_relaxed);
      }
    });
    return repeated.load();
  }
  // A count array of 2^16 digits a pass costs more than a comparison sort
  // of fewer keys than that.
  std::vector<std::uint64_t> sorted = keys;
  if (sorted.size() < (std::size_t{1} << 16))
    std::sort(sorted.begin(), sorted.end());
  else
    tq::radix_sort(sorted, [](std::uint64_t x) { return x; });
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

namespace {

// The groups of reflections by representative: `e` holds each reflection's
// representative key with its place along the order (its rank); sorted by
// key, ties in rank order (a stable sort of entries made in rank order), the
// reflections of one representative lie together, the first along the order
// ahead. Groups are numbered by their first reflection's rank.
template <class Key>
int number_groups(std::vector<std::pair<Key, int>>& e, const int* order, int* group) {
  const int n = static_cast<int>(e.size());
  tq::parallel_stable_sort(
      e.data(), n,
      [](const std::pair<Key, int>& a, const std::pair<Key, int>& b) { return a.first < b.first; });
  // Runs of one representative, each entry pointing at its run's first.
  std::vector<int> run_first(static_cast<std::size_t>(n), -1);
  for (std::size_t q = 0; q < e.size(); ++q) {
    const std::size_t start =
        q > 0 && e[q].first == e[q - 1].first ? static_cast<std::size_t>(run_first[q - 1]) : q;
    run_first[q] = static_cast<int>(start);
  }
  std::vector<char> opens(static_cast<std::size_t>(n), 0);  // by rank
  for (std::size_t q = 0; q < e.size(); ++q)
    if (run_first[q] == static_cast<int>(q)) opens[static_cast<std::size_t>(e[q].second)] = 1;
  std::vector<int> number(static_cast<std::size_t>(n), -1);  // by rank
  int ngroup = 0;
  for (std::size_t p = 0; p < opens.size(); ++p)
    if (opens[p]) number[p] = ngroup++;
  for (std::size_t q = 0; q < e.size(); ++q) {
    const int rank = e[q].second;
    const int head = e[static_cast<std::size_t>(run_first[q])].second;
    group[order ? order[rank] : rank] = number[static_cast<std::size_t>(head)];
  }
  return ngroup;
}

}  // namespace

int tq_refl_index_groups(int n, const int* h, const int* k, const int* l, bool friedel,
                         const int* order, int* group) {
  if (n <= 0) return 0;
  const std::vector<std::array<int, 9>> rot = group_rotations();
  // Indices that pack (all of them, nearly always) are sorted by their packed
  // representative, one integer in the order of the three; the rest by the
  // three.
  bool small = true;
  for (int i = 0; i < n && small; ++i)
    small = std::llabs(h[i]) <= kPackedIndexMax && std::llabs(k[i]) <= kPackedIndexMax &&
            std::llabs(l[i]) <= kPackedIndexMax;
  if (small) {
    std::vector<std::uint64_t> keys(static_cast<std::size_t>(n));
    tq_parallel_for(n, tq::kSortBlock, [&](long p0, long p1) {
      for (long p = p0; p < p1; ++p) {
        const int i = order ? order[p] : static_cast<int>(p);
        keys[static_cast<std::size_t>(p)] = pack(representative(rot, h[i], k[i], l[i], friedel));
      }
    });
    // Data of unique indices (nearly all): each reflection is a group of its
    // own, numbered by its place along the order; one look at the keys tells
    // so without the sort.
    if (!any_repeated(keys)) {
      tq_parallel_for(n, tq::kSortBlock, [&](long p0, long p1) {
        for (long p = p0; p < p1; ++p) group[order ? order[p] : p] = static_cast<int>(p);
      });
      return n;
    }
    std::vector<std::pair<std::uint64_t, int>> e(static_cast<std::size_t>(n));
    tq_parallel_for(n, tq::kSortBlock, [&](long p0, long p1) {
      for (long p = p0; p < p1; ++p)
        e[static_cast<std::size_t>(p)] = {keys[static_cast<std::size_t>(p)], static_cast<int>(p)};
    });
    return number_groups(e, order, group);
  }
  std::vector<std::pair<hkl_key, int>> e(static_cast<std::size_t>(n));
  tq_parallel_for(n, tq::kSortBlock, [&](long p0, long p1) {
    for (long p = p0; p < p1; ++p) {
      const int i = order ? order[p] : static_cast<int>(p);
      e[static_cast<std::size_t>(p)] = {representative(rot, h[i], k[i], l[i], friedel),
                                        static_cast<int>(p)};
    }
  });
  return number_groups(e, order, group);
}

namespace {

// The file the data were read from, for the messages.
const char* source_of(const tqrefdata& rd) {
  return rd.read_path.c_str();
}

// Said once for each read: the cause key names the check, the file and the
// read.
std::string cause_of(const char* check, const tqrefdata& rd) {
  return rd.read_id == 0 ? std::string()
                         : std::string(check) + ":" + rd.read_path + ":" +
                               std::to_string(rd.read_id);
}

// The first observation the data hold (its item into *id): copies of one
// index are compared by it.
const float* observation(tqrefdata& rd, int* id) {
  for (int c : {COID_FOBS, COID_IOBS, COID_IMEAN, COID_FP, COID_IP}) {
    float** slot = tq_coid_float_slot(&rd, c);
    if (slot && *slot) {
      *id = c;
      return *slot;
    }
  }
  return nullptr;
}

// Indices given more than once (a symmetry equivalent counts as the same
// index, a Friedel mate as another one), and Friedel mates given as
// reflections of their own. Both are used as given: each row is a reflection.
void check_repeats(tqrefdata& rd) {
  const int n = rd.nrefl;
  // Most data hold each index once: one look at each packed representative
  // tells so at a small cost before the groups are made.
  std::vector<std::uint64_t> keys;
  if (packed_representatives(n, rd.h, rd.k, rd.l, keys) && !any_repeated(keys)) return;
  keys = {};
  std::vector<int> plain(static_cast<std::size_t>(n)), mates(static_cast<std::size_t>(n));
  const int nplain = tq_refl_index_groups(n, rd.h, rd.k, rd.l, false, nullptr, plain.data());
  const int nmerged = tq_refl_index_groups(n, rd.h, rd.k, rd.l, true, nullptr, mates.data());
  if (nplain == n && nmerged == n) return;
  int item = 0;
  const float* v = observation(rd, &item);
  std::vector<int> copies(static_cast<std::size_t>(nplain), 0);
  std::vector<float> first(static_cast<std::size_t>(nplain), 0.0f);
  std::vector<char> differ(static_cast<std::size_t>(nplain), 0);
  for (int i = 0; i < n; ++i) {
    const std::size_t g = static_cast<std::size_t>(plain[static_cast<std::size_t>(i)]);
    if (v && copies[g] == 0) first[g] = v[i];
    if (v && copies[g] > 0 && v[i] != first[g]) differ[g] = 1;
    ++copies[g];
  }
  int repeated = 0, disagree = 0, rows = 0;
  for (std::size_t g = 0; g < copies.size(); ++g) {
    if (copies[g] < 2) continue;
    ++repeated;
    rows += copies[g];
    disagree += differ[g];
  }
  // Data without an observation (map coefficients) are not compared.
  const std::string differing =
      v ? tq_format(", %d of them with different %s", disagree, tq_coid_word(item)) : "";
  if (repeated > 0)
    tq_warn_about(cause_of("repeated-indices", rd),
                  "%d indices of the data read from \"%s\" are given more than once after "
                  "reduction to the asymmetric unit (%d reflections in all; Friedel mates "
                  "counted apart)%s; every copy is used as a reflection of its own, so each "
                  "counts more than once in the scale, the targets and R (merge the data "
                  "before they are read)",
                  repeated, source_of(rd), rows, differing.c_str());
  // A Friedel group whose rows of the file hold two indices holds a mate
  // pair given as rows; a mate the reader split off a row itself (a
  // scalepack record's second pair) is not one the file gives as a row.
  const unsigned char* split = rd.split_mate;
  std::vector<int> index_of(static_cast<std::size_t>(nmerged), -1);
  std::vector<char> pair(static_cast<std::size_t>(nmerged), 0);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (split && split[i]) continue;
    int& seen = index_of[static_cast<std::size_t>(mates[i])];
    if (seen < 0) seen = plain[i];
    if (seen != plain[i]) pair[static_cast<std::size_t>(mates[i])] = 1;
  }
  // The rows of those groups: every one comes with its mate as a row.
  int with_mate = 0;
  for (std::size_t i = 0; i < plain.size(); ++i)
    with_mate += !(split && split[i]) && pair[static_cast<std::size_t>(mates[i])];
  if (with_mate > 0)
    tq_warn_about(cause_of("friedel-rows", rd),
                  "%d reflections of the data read from \"%s\" come with their Friedel mate "
                  "(-h,-k,-l) as a reflection of its own; both are used, so each pair counts "
                  "twice in the scale, the targets and R, and a free set Tolvek draws puts "
                  "both mates on the same side",
                  with_mate, source_of(rd));
}

// Sigmas below 0: a spread is never negative; used as given.
void check_negative_sigmas(tqrefdata& rd) {
  static const int kSigmas[] = {COID_SIGF,  COID_SIGI,  COID_SIGDP, COID_SIGFP,
                                COID_SIGFM, COID_SIGIP, COID_SIGIM, COID_SIGIMEAN};
  std::vector<char> negative(static_cast<std::size_t>(rd.nrefl), 0);
  std::string items;
  for (int id : kSigmas) {
    const float* s = *tq_coid_float_slot(&rd, id);
    bool here = false;
    for (int i = 0; s && i < rd.nrefl; ++i)
      if (s[i] < 0.0f) {
        negative[static_cast<std::size_t>(i)] = 1;
        here = true;
      }
    if (here)
      items += std::string(items.empty() ? "" : ", ") + tq_coid_word(id) +
               (rd.label[id].empty() ? "" : "=" + rd.label[id]);
  }
  const int count = static_cast<int>(std::count(negative.begin(), negative.end(), 1));
  if (count > 0)
    tq_warn_about(cause_of("negative-sigma", rd),
                  "%d reflections of the data read from \"%s\" have a sigma below 0 (in %s); "
                  "they are used as given",
                  count, source_of(rd), items.c_str());
}

// The minimum that keeps amplitudes from `least` up, rounded down to two
// significant figures.
double keeping_minimum(double least) {
  const double step = std::pow(10.0, std::floor(std::log10(least)) - 1.0);
  const double v = std::floor(least / step) * step;
  return v > 0.0 && v <= least ? v : least;
}

void check_fo_min(const tqrefdata& rd, const tqrefreject& reject) {
  const tq_fo_min_tally& t = reject.fo_min_tally;
  if (t.tested <= 0 || t.below <= kFoMinShareWarn * t.tested) return;
  tq_warn_about(cause_of("fo-min", rd),
                "the Fo minimum of %g rejects %d of the %d reflections of the data read from "
                "\"%s\" (%.1f%%), amplitudes from %g up: the amplitudes are on a smaller scale "
                "than the minimum assumes; REJECT amplitude minimum=%.2g keeps them",
                reject.Fo_min, t.below, t.tested, source_of(rd), 100.0 * t.below / t.tested,
                t.least, keeping_minimum(t.least));
}

// Reflections the space group makes systematically absent, which the rules
// left out of the build whatever they held.
void check_absences(const tqrefdata& rd, const tqrefreject& reject) {
  const tq_absent_tally& t = reject.absent_tally;
  if (t.count <= 0) return;
  const tqspg* spg = tq_get_tqspg();
  const std::string group = spg ? spg->full_spg_name : std::string("the space group");
  const std::string largest =
      t.item > 0 ? tq_format(", with %s up to %g", tq_coid_word(t.item), t.largest) : "";
  tq_warn_about(cause_of("absences", rd),
                "%d reflections of the data read from \"%s\" are systematically absent in %s%s; "
                "they are left out of every computation (the group makes their structure "
                "factor 0) and counted among the rejected reflections",
                t.count, source_of(rd), group.c_str(), largest.c_str());
}

}  // namespace

void tq_check_built_data(tqrefdata& rd, const tqrefreject& reject) {
  if (rd.nrefl <= 0) return;
  if (rd.read_id != 0 && rd.data_checked == rd.read_id) return;
  rd.data_checked = rd.read_id;
  check_absences(rd, reject);
  check_fo_min(rd, reject);
  check_negative_sigmas(rd);
  check_repeats(rd);
}
