// Domain path planning and the interpolated frames of the morph.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Element.hpp"
#include "Fit.hpp"
#include "Output.hpp"
#include "Util.hpp"

namespace {


// Chooses how each domain travels from its start to its end placement. PlanDomainPaths runs the
// steps in a fixed order: hop_table, screw for every domain, path_order, sides, options and last
// refine_distances, each building on what the earlier ones left in paths, order and atoms. The
// struct is filled by position from a brace list, so reordering its fields means reordering that
// list as well.
struct Planner {
  const DomainAnalysis* da;
  const ReferenceConnectivity* rc;
  const StructureRecord* start;
  const StructureRecord* end;
  // These three are references to the caller's vectors: the planner owns none of them, and what it
  // leaves in them is the result of planning.
  std::vector<DomainPath>& paths;
  std::vector<int>& order;
  std::vector<MorphAtom>& atoms;
  int D;
  // D by D table stored row by row, entry (i, j) at i * D + j. hop_table fills it and sides reads
  // it.
  std::vector<int> hops;

  int size(int i) const { return da->domain_size[i]; }
  const float* start_pos(int a) const { return &start->atoms[a].x; }
  const float* end_pos(int a) const { return &end->atoms[a].x; }

  // Calls fn for both atoms of every bond in domain i, following the linked list through next_bond
  // until -1. An atom is visited once per bond it has in the domain, so sums made through this
  // helper count well-bonded atoms several times.
  template <class F>
  void for_each_bond_atom(int i, F fn) const {
    for (int b = da->first_bond[i]; b != -1; b = da->next_bond[b]) {
      fn(rc->bonds[b].first);
      fn(rc->bonds[b].second);
    }
  }

  // Pivot, angle and offset are arguments rather than read from the path, so that alternatives can
  // be tried without changing the stored choice. Arc, axis and the two flags still come from
  // paths[i].
  void forward(int i, const float* pivot, float angle, const float* offset, float f,
               RigidTransform* out) const {
    const DomainPath& p = paths[i];
    InterpolateTransform(out, &p.transform, pivot, p.axis, angle, p.arc, p.no_rotation, p.straight,
                         f, offset);
  }
  // Runs the same path from the end structure: centre and translation exchanged, angle negated and
  // the fraction counted from the other end, so that at f = 0.25 it is 0.75 of the way back.
  void backward(int i, const float* pivot, float angle, const float* offset, float f,
                RigidTransform* out) const {
    const DomainPath& p = paths[i];
    InterpolateTransform(out, &p.backward, pivot, p.axis, -angle, p.arc, p.no_rotation, p.straight,
                         1.0f - f, offset);
  }

  // The two half-way transforms of domain i with the given choices, made
  // once for all the atoms they move.
  struct Halfway {
    RigidTransform F, B;
  };
  Halfway halfway_transforms(int i, const float* pivot, float angle, const float* offset) const {
    Halfway h;
    forward(i, pivot, angle, offset, 0.5f, &h.F);
    backward(i, pivot, angle, offset, 0.5f, &h.B);
    return h;
  }
  // Half-way prediction of atom a by those transforms.
  void halfway(const Halfway& h, int a, float* out) const {
    // The start position carried forward and the end position carried back need not land on the
    // same point when the domain changed shape, so their mean is the prediction.
    float p[3], q[3];
    TransformPoint(&h.F, start_pos(a), p);
    TransformPoint(&h.B, end_pos(a), q);
    for (int k = 0; k < 3; ++k) out[k] = (p[k] + q[k]) * 0.5f;
  }

  // Uses the translation of the half-way transform as the domain's centre at mid-path, with the
  // angle currently chosen for it.
  void halfway_centre(int i, const float* pivot, const float* offset, float* out) const {
    RigidTransform F;
    forward(i, pivot, paths[i].angle, offset, 0.5f, &F);
    std::memcpy(out, F.translation, sizeof F.translation);
  }

  // Mean of the two centre distances, one at the start (center) and one at the end (translation).
  // It is the separation the pair should have half-way.
  double end_distance_mean(int i, int j) const {
    return (Distance3f(paths[i].transform.center, paths[j].transform.center) +
            Distance3f(paths[i].transform.translation, paths[j].transform.translation)) /
           2.0;
  }

  // |e1| - |e2| of putting domain i on its pivot side against domain j; r0 out.
  double side_difference(int i, int j, double* r0_out) const {
    static const float zero[3] = {0, 0, 0};
    double r0 = end_distance_mean(i, j);
    float c1[3], c2[3], cj[3];
    halfway_centre(i, paths[i].pivot, zero, c1);
    halfway_centre(i, paths[i].alt_pivot, zero, c2);
    halfway_centre(j, paths[j].pivot, zero, cj);
    double e1 = Distance3f(cj, c1) - r0;
    double e2 = Distance3f(cj, c2) - r0;
    if (r0_out) *r0_out = r0;
    return std::fabs(e1) - std::fabs(e2);
  }

  void hop_table();
  void screw(int i, const std::vector<int>& reverse);
  void path_order();
  void sides();
  double option_scores(int i, bool fill);
  void consensus();
  void options(int max_rounds);
  void refine_distances(int refine);
};

void Swap3(float* a, float* b) {
  for (int k = 0; k < 3; ++k) std::swap(a[k], b[k]);
}

// Records for each pair of domains the round in which a chain of contacts first linked them, or 0
// if none did. Because a round joins links of any earlier round, the value is not a path length:
// in a chain of five domains with no other contacts, the pair (0, 2) gets 2, while (0, 3) and (0,
// 4) both get 3.
void Planner::hop_table() {
  hops.assign(static_cast<std::size_t>(D) * D, 0);
  for (int i = 0; i < D; ++i)
    for (int j = 0; j < D; ++j) hops[i * D + j] = da->bond_contact_at(i, j);
  // Round s links i and j when some m has hops (i, m) and (m, j), or (m, i)
  // and (j, m), nonzero after the round before: rows and columns of the
  // nonzero entries as bit sets, so a test is a few word ANDs.
  const std::size_t W = (static_cast<std::size_t>(D) + 63) / 64;
  // Bit m of row i says that entry (i, m) is nonzero, bit i of col m the same seen from the
  // column. D = 65 needs two words per row.
  std::vector<std::uint64_t> row(D * W), col(D * W);
  for (int s = 2; s <= 9; ++s) {
    // The bit sets are rebuilt from the table as the previous round left it. Entries written later
    // in this round are not seen by its tests, so the result does not depend on the order in which
    // pairs are visited.
    std::fill(row.begin(), row.end(), 0);
    std::fill(col.begin(), col.end(), 0);
    for (int i = 0; i < D; ++i)
      for (int m = 0; m < D; ++m)
        if (hops[i * D + m] != 0) {
          row[i * W + m / 64] |= std::uint64_t{1} << (m % 64);
          col[m * W + i / 64] |= std::uint64_t{1} << (i % 64);
        }
    for (int i = 0; i < D; ++i)
      for (int j = 0; j < D; ++j) {
        // A pair keeps the first value it gets, so smaller numbers mean closer links.
        if (hops[i * D + j] != 0) continue;
        for (std::size_t w = 0; w < W; ++w)
          if ((row[i * W + w] & col[j * W + w]) || (col[i * W + w] & row[j * W + w])) {
            hops[i * D + j] = s;
            break;
          }
      }
  }
}

// Fits domain i between the two structures and turns the fit into a path: an arc around a pivot,
// with a second pivot on the opposite side and a second angle going the other way round. The later
// steps choose between these four combinations.
void Planner::screw(int i, const std::vector<int>& reverse) {
  DomainPath& p = paths[i];
  // BlendFrame and ReportLinearAtoms later use this mark to tell atoms carried by a domain from
  // those that move on straight lines.
  for_each_bond_atom(i, [&](int a) { atoms[a].in_domain = 1; });
  p.no_rotation = p.straight = da->variant_only[i];

  // The Fit calls hand their state on among themselves, not through arguments, so their order
  // matters. The transform is copied into the path before another domain is fitted.
  FitSelection(da, rc, end, start, i);
  FitStart();
  FitSearch();
  p.transform = *FitTransform();
  // Only noted here. PlanDomainPaths applies the reversal after options has finished, since the
  // search for the best option could otherwise undo it.
  for (int r : reverse)
    if (r == i) p.reverse = 1;

  MatrixToAxisAngle(p.transform.rotation, p.axis, &p.angle);
  // Swapping centre and translation makes the end placement the origin of the backward path. The
  // rotation is copied as it is; the opposite sense comes from the negated angle that backward and
  // PathBackward pass.
  p.backward = p.transform;
  std::memcpy(p.backward.center, p.transform.translation, sizeof p.backward.center);
  std::memcpy(p.backward.translation, p.transform.center, sizeof p.backward.translation);

  float d[3], dhat[3], mid[3];
  // The chord the centre travels: its vector d, its length L, its direction dhat and its midpoint
  // mid.
  Subtract3f(p.transform.translation, p.transform.center, d);
  float L = Length3f(d);
  std::memcpy(dhat, d, sizeof d);
  Normalize3f(dhat);
  Average3f(p.transform.translation, p.transform.center, mid);

  float u[3], w[3], v[3], tmp[3];
  // u is the part of the rotation axis perpendicular to the chord, and w is perpendicular to both.
  // The centre of the arc therefore lies on the line through mid along w.
  Scale3f(dhat, Dot3f(dhat, p.axis), tmp);
  Subtract3f(p.axis, tmp, u);
  Normalize3f(u);
  Cross3f(dhat, u, w);
  Normalize3f(w);
  // Rotates w and drops its component along u, so the angle between w and v is the share of the
  // rotation seen around u. That share is what bends the centre's path into an arc.
  MatrixVector33f(p.transform.rotation, w, v);
  Scale3f(u, Dot3f(v, u), tmp);
  Subtract3f(v, tmp, v);
  Normalize3f(v);
  // Rounding can push the cosine just past 1; acos would give NaN.
  float c = Dot3f(w, v);
  if (c > 1.0f) c = 1.0f;
  if (c < -1.0f) c = -1.0f;
  p.arc = Rad2Deg(static_cast<float>(std::acos(static_cast<double>(c))));
  // The arc may not turn further than the domain itself does.
  if (std::fabs(p.arc) > std::fabs(p.angle)) p.arc = std::copysign(std::fabs(p.angle), p.arc);

  float r;
  if (p.arc > 0.0001f) {
    // A chord of length L that subtends the angle arc has its centre (L / 2) / tan(arc / 2) from
    // the midpoint. With L = 10 and arc = 90 degrees the tangent is 1 and r = 5.
    double h = std::tan(static_cast<double>(Deg2Rad(p.arc / 2.0f)));
    if (std::fabs(h) > 1e-7) {
      r = static_cast<float>((L / 2.0f) / h);
    } else {
      r = 1000.0f;
      p.straight = 1;
    }
  } else {
    // As the arc goes to zero the pivot would run off to infinity, so a fixed distance stands in
    // for it and the path is flagged straight.
    r = 1000.0f;
    p.straight = 1;
  }
  // The same final orientation reached the other way round: 90 degrees becomes -270, and -30
  // becomes 330.
  p.alt_angle = p.angle >= 0.0f ? p.angle - 360.0f : p.angle + 360.0f;
  for (int k = 0; k < 3; ++k) {
    p.pivot[k] = mid[k] - r * w[k];
    p.alt_pivot[k] = mid[k] + r * w[k];
  }

  // Anchor: the domain atom that moves least between the two structures.
  int anchor = -1;
  double best = 0.0;
  for_each_bond_atom(i, [&](int a) {
    double dist = Distance3f(start_pos(a), end_pos(a));
    if (anchor < 0 || dist < best) {
      anchor = a;
      best = dist;
    }
  });
  // Without an anchor atom there is nothing to compare, and start_pos(-1) would read outside the
  // atom array.
  if (anchor < 0) return;  // a domain without bonds keeps its first choices
  static const float zero[3] = {0, 0, 0};
  RigidTransform F1, F2;
  // Tries both directions of rotation half-way and sees which one takes the anchor less far from
  // where it starts.
  forward(i, p.pivot, p.angle, zero, 0.5f, &F1);
  forward(i, p.pivot, p.alt_angle, zero, 0.5f, &F2);
  float x1[3], x2[3];
  TransformPoint(&F1, start_pos(anchor), x1);
  TransformPoint(&F2, start_pos(anchor), x2);
  double e1 = Distance3f(start_pos(anchor), x1);
  double e2 = Distance3f(start_pos(anchor), x2);
  // When the alternative angle is better but longer than half a turn, the short angle is put back
  // and the pivot side is changed instead. With angles 90 and -270, the swap gives -270, which is
  // over 180, so the result is 90 about the former alt_pivot.
  if (e1 > e2) {
    std::swap(p.angle, p.alt_angle);
    if (std::fabs(p.angle) > 180.0f) {
      Swap3(p.pivot, p.alt_pivot);
      std::swap(p.angle, p.alt_angle);
    }
  }
}

// Builds the order greedily, starting at domain 0: the next one is the largest unplaced domain in
// contact with one already placed, or the largest unplaced one when no contact is left. On equal
// size the first found stays. The order matters because sides judges a domain against its
// predecessors and consensus lets the earliest domain decide shared atoms.
void Planner::path_order() {
  order.assign(D, 0);
  if (D == 0) return;
  order[0] = 0;
  paths[0].placed = 1;
  for (int k = 1; k < D; ++k) {
    int cand = -1;
    for (int m = 0; m < k; ++m) {
      int placed = order[m];
      for (int q = 0; q < D; ++q) {
        if (paths[q].placed || !da->bond_contact_at(placed, q)) continue;
        if (cand < 0 || size(q) > size(cand)) cand = q;
      }
    }
    if (cand < 0)
      for (int q = 0; q < D; ++q)
        if (!paths[q].placed && (cand < 0 || size(q) > size(cand))) cand = q;
    order[k] = cand;
    paths[cand].placed = 1;
  }
}

// Chooses a pivot side for each domain by comparing it with those before it in the sequence.
// Domain 0 heads both sequences used here, so it keeps its side and serves as the reference for
// the rest.
void Planner::sides() {
  for (int pass = 0; pass < 4; ++pass) {
    for (int k = 1; k < D; ++k) {
      // Even passes follow the contact order and odd passes the plain domain index, so a domain is
      // judged against different predecessors in turn.
      int i = (pass & 1) ? k : order[k];
      double sum = 0.0;
      for (int m = 0; m < k; ++m) {
        int j = (pass & 1) ? m : order[m];
        double r0;
        double diff = side_difference(i, j, &r0);
        // Distant pairs count less: a mean distance of 16 divides the difference by 5, one of 100
        // by 11. The last two passes also favour large partners, a domain of size 100 counting ten
        // times one of size 1.
        double term = diff / (1.0 + std::pow(r0, 0.5));
        if (pass >= 2) term *= std::pow(static_cast<double>(size(j)), 0.5);
        sum += term;
      }
      if (sum > 0.0) Swap3(paths[i].pivot, paths[i].alt_pivot);
    }
  }
  // Counts the bonded neighbours of each domain. refine_distances relies on these counts to tell a
  // domain with a single neighbour from one held on several sides, so sides must run before it,
  // and just once.
  for (int i = 0; i < D; ++i)
    for (int j = i + 1; j < D; ++j)
      if (da->bond_contact_at(i, j)) {
        ++paths[i].adjacent_count;
        ++paths[j].adjacent_count;
      }
  // Lowering L narrows the comparison to closer links step by step: a pair linked in round 8
  // counts at L = 10 and 9 and then drops out. Entries of 0 stay below every L, and a domain with
  // one neighbour is compared with all its predecessors throughout.
  for (int L = 10; L >= 6; --L) {
    for (int k = 1; k < D; ++k) {
      int i = order[k];
      double sum = 0.0;
      for (int m = 0; m < k; ++m) {
        int j = order[m];
        if (hops[i * D + j] < L || paths[i].adjacent_count == 1)
          sum += side_difference(i, j, nullptr);
      }
      if (sum > 0.0) Swap3(paths[i].pivot, paths[i].alt_pivot);
    }
  }
}

// Predicts where each atom should be half-way under the current choices, for option_scores to
// measure against.
void Planner::consensus() {
  for (MorphAtom& a : atoms) a.option_weight = 0.0f;
  static const float zero[3] = {0, 0, 0};
  // Runs the order backwards because each domain overwrites the position. An atom shared by
  // several domains ends up with the prediction of the one placed earliest, while option_weight
  // sums the sizes of them all, once per bond visit.
  for (int k = D - 1; k >= 0; --k) {
    int i = order[k];
    const DomainPath& p = paths[i];
    const Halfway h = halfway_transforms(i, p.pivot, p.angle, zero);
    for_each_bond_atom(i, [&](int a) {
      halfway(h, a, atoms[a].position);
      atoms[a].option_weight += static_cast<float>(size(i));
    });
  }
}

// Fills the four option scores of domain i; returns the score of option 0.
double Planner::option_scores(int i, bool fill) {
  static const float zero[3] = {0, 0, 0};
  DomainPath& p = paths[i];
  // Read together with angles: option 0 is the current choice, 1 changes the angle, 2 the pivot
  // and 3 both.
  const float* pivots[4] = {p.pivot, p.pivot, p.alt_pivot, p.alt_pivot};
  const float angles[4] = {p.angle, p.alt_angle, p.angle, p.alt_angle};
  double s[4] = {0, 0, 0, 0};
  const int options = fill ? 4 : 1;
  Halfway ht[4];
  for (int o = 0; o < options; ++o) ht[o] = halfway_transforms(i, pivots[o], angles[o], zero);
  for_each_bond_atom(i, [&](int a) {
    // Only atoms at a junction between domains can show that two paths disagree, so the others add
    // nothing to the score.
    if (!da->junction_atom[a]) return;
    for (int o = 0; o < options; ++o) {
      float h[3];
      halfway(ht[o], a, h);
      s[o] += Distance3f(h, atoms[a].position) * atoms[a].option_weight;
    }
  });
  if (fill)
    for (int o = 0; o < 4; ++o) p.scores[o] = static_cast<float>(s[o]);
  return s[0];
}

// Improves the choices one domain at a time. Each round rebuilds the consensus, then changes the
// first domain in the order that has a better option; the search ends when no domain wants to
// change, or after max_rounds with the best set met.
void Planner::options(int max_rounds) {
  struct Choice {
    float pivot[3], alt_pivot[3], angle, alt_angle;
  };
  std::vector<Choice> best_choice(D);
  double best_total = 0.0;
  bool have_best = false;
  for (int round = 0;; ++round) {
    consensus();
    // Remember the set of choices that disagrees least with its own consensus.
    double total = 0.0;
    for (int i = 0; i < D; ++i) total += option_scores(i, false);
    if (!have_best || total < best_total) {
      have_best = true;
      best_total = total;
      for (int i = 0; i < D; ++i) {
        std::memcpy(best_choice[i].pivot, paths[i].pivot, sizeof paths[i].pivot);
        std::memcpy(best_choice[i].alt_pivot, paths[i].alt_pivot, sizeof paths[i].alt_pivot);
        best_choice[i].angle = paths[i].angle;
        best_choice[i].alt_angle = paths[i].alt_angle;
      }
    }
    bool changed = false;
    // The loop stops at the first change because the consensus the remaining scores would be
    // measured against is out of date from then on.
    for (int k = 0; k < D && !changed; ++k) {
      int i = order[k];
      option_scores(i, true);
      DomainPath& p = paths[i];
      int best = 0;
      // The strict comparison keeps the current choice on a tie, so two equal options cannot
      // alternate for ever. A score that is not a number cannot win.
      for (int o = 1; o < 4; ++o)
        if (!std::isnan(p.scores[o]) && p.scores[o] < p.scores[best]) best = o;
      // The swaps put the chosen pair in the primary fields, which makes it option 0 in the next
      // round, and keep the rejected values as alternatives.
      if (best == 1 || best == 3) std::swap(p.angle, p.alt_angle);
      if (best == 2 || best == 3) Swap3(p.pivot, p.alt_pivot);
      changed = best != 0;
    }
    if (!changed) return;
    if (round + 1 >= max_rounds) {
      std::fprintf(stderr,
                   " Write: path options still changing after %i rounds; using the best set of "
                   "options met\n",
                   max_rounds);
      // The saved set was taken at the start of a round, before that round's change. Restoring it
      // also drops the last change, which no consensus has scored.
      for (int i = 0; i < D; ++i) {
        std::memcpy(paths[i].pivot, best_choice[i].pivot, sizeof paths[i].pivot);
        std::memcpy(paths[i].alt_pivot, best_choice[i].alt_pivot, sizeof paths[i].alt_pivot);
        paths[i].angle = best_choice[i].angle;
        paths[i].alt_angle = best_choice[i].alt_angle;
      }
      return;
    }
  }
}

// Shifts the half-way positions of the domains so that distances between neighbours come out
// right, changing nothing but each path's offset. It runs three stages of refine * 10 iterations;
// the middle one also takes in domains that are merely close. With refine at 0 all offsets stay as
// they are.
void Planner::refine_distances(int refine) {
  for (int s = 0; s < 3; ++s) {
    for (int it = 0; it < refine * 10; ++it) {
      // Corrections are collected for all pairs first and applied together at the end of the
      // iteration, so every pair is measured against the same set of offsets.
      for (DomainPath& p : paths) {
        p.correction[0] = p.correction[1] = p.correction[2] = 0.0f;
        p.correction_count = 0;
      }
      for (int i = 0; i < D; ++i)
        for (int j = i + 1; j < D; ++j) {
          if (!(da->bond_contact_at(i, j) || (s == 1 && da->neighbor_contact_at(i, j)))) continue;
          DomainPath& pi = paths[i];
          DomainPath& pj = paths[j];
          if (s == 1 || (pi.adjacent_count > 1 && pj.adjacent_count > 1)) {
            double target = end_distance_mean(i, j);
            float ci[3], cj[3], v[3];
            halfway_centre(i, pi.pivot, pi.offset, ci);
            halfway_centre(j, pj.pivot, pj.offset, cj);
            Subtract3f(ci, cj, v);
            // The error must be taken before v is normalized, as its length is the current
            // distance. A positive error pushes the two centres apart.
            float err = static_cast<float>(target - Length3f(v));
            Normalize3f(v);
            if (std::fabs(err) > 1e-5f) {
              float S = static_cast<float>(size(i) + size(j));
              // The smaller domain moves more. With sizes 30 and 10 and an error of 4, domain i
              // moves by 1 and domain j by 3 in the opposite direction.
              for (int k = 0; k < 3; ++k) {
                pi.correction[k] += v[k] * err * static_cast<float>(size(j)) / S;
                pj.correction[k] += v[k] * (-err) * static_cast<float>(size(i)) / S;
              }
              ++pi.correction_count;
              ++pj.correction_count;
            }
          } else if (pi.adjacent_count == 1 || pj.adjacent_count == 1) {
            // A domain with one bonded neighbour can follow it freely, so it is moved until their
            // junction atoms coincide on average. If both have just one neighbour, domain i moves.
            const bool leaf_i = pi.adjacent_count == 1;
            const int owner = leaf_i ? i : j;
            float sum[3] = {0, 0, 0};
            int n = 0;
            const Halfway ti = halfway_transforms(i, pi.pivot, pi.angle, pi.offset);
            const Halfway tj = halfway_transforms(j, pj.pivot, pj.angle, pj.offset);
            for_each_bond_atom(owner, [&](int a) {
              if (!da->junction_atom[a]) return;
              float hi[3], hj[3];
              halfway(ti, a, hi);
              halfway(tj, a, hj);
              std::memcpy(atoms[a].position, leaf_i ? hi : hj, sizeof hi);
              // sum holds i minus j. A leaf i therefore needs the negative mean to land on j, and
              // a leaf j the positive one to land on i, which is the sign that scale carries.
              for (int k = 0; k < 3; ++k) sum[k] += hi[k] - hj[k];
              ++n;
            });
            if (n > 0) {
              DomainPath& leaf = paths[owner];
              float scale = leaf_i ? -1.0f / static_cast<float>(n) : 1.0f / static_cast<float>(n);
              // Assigning instead of adding loses nothing: this branch is not reached in the
              // middle stage, and in the other two a leaf belongs to exactly one bonded pair.
              for (int k = 0; k < 3; ++k) leaf.correction[k] = sum[k] * scale;
              ++leaf.correction_count;
            }
          }
        }
      for (DomainPath& p : paths) {
        if (p.correction_count <= 0) continue;
        // A domain pulled by several partners takes the mean of their wishes; the sum would
        // overshoot.
        if (p.correction_count > 1)
          for (float& c : p.correction) c /= static_cast<float>(p.correction_count);
        for (int k = 0; k < 3; ++k) p.offset[k] += p.correction[k];
      }
    }
  }
}

}  // namespace

// Placement of a domain at fraction f along its final path, for atoms of the start structure.
// Unlike Planner::forward it uses the stored pivot, angle and offset, so it is meaningful once
// planning is complete.
void PathForward(const DomainPath* p, float f, RigidTransform* out) {
  InterpolateTransform(out, &p->transform, p->pivot, p->axis, p->angle, p->arc, p->no_rotation,
                       p->straight, f, p->offset);
}

// Counterpart for atoms of the end structure. f is still counted from the start, so callers pass
// the same value to both functions.
void PathBackward(const DomainPath* p, float f, RigidTransform* out) {
  InterpolateTransform(out, &p->backward, p->pivot, p->axis, -p->angle, p->arc, p->no_rotation,
                       p->straight, 1.0f - f, p->offset);
}

// Plans the path of every domain and replaces whatever the three output vectors held. The inputs
// are used unchecked: WriteInterpolation runs CheckMorphInputs first, and the bond and atom
// indices depend on that.
void PlanDomainPaths(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                     const StructureRecord* start, const StructureRecord* end,
                     const std::vector<int>& reverse, int refine, std::vector<DomainPath>* paths,
                     std::vector<int>* order, std::vector<MorphAtom>* atoms,
                     int max_option_rounds) {
  const int D = da->domain_count;
  paths->assign(D, DomainPath{});
  atoms->assign(start->atom_count(), MorphAtom{});
  Planner pl{da, rc, start, end, *paths, *order, *atoms, D, {}};
  pl.hop_table();
  for (int i = 0; i < D; ++i) pl.screw(i, reverse);
  std::fprintf(stderr, " Write: optimizing rigid-body paths...\n");
  std::fflush(stdout);
  pl.path_order();
  pl.sides();
  pl.options(max_option_rounds);
  // Reversal comes after the options are settled and before the distances are refined, because the
  // offsets must fit the pivot and angle that will really be used.
  for (int i = 0; i < D; ++i) {
    DomainPath& p = (*paths)[i];
    if (!p.reverse) continue;
    std::fprintf(stderr, " reversing rotation of domain %i\n", i + 1);
    // Changing both pivot and angle sends the domain round the other way on the opposite side: 40
    // degrees about one pivot becomes -320 about the other.
    Swap3(p.pivot, p.alt_pivot);
    std::swap(p.angle, p.alt_angle);
  }
  std::fprintf(stderr, " Write: refining inter-domain distances...\n");
  pl.refine_distances(refine);
}

namespace {

// Frames on standard output: a failed write (a reader that went away: EPIPE,
// as tessant lets SIGPIPE pass) stops the morph at the frame it failed in,
// with the system's reason, instead of computing frames no one reads.
void StdoutWritten() {
  // Cleared first so that an old error is not reported as the reason. The ferror test also catches
  // a write that failed earlier, when the flush itself has nothing left to do and succeeds; errno
  // may then be 0 and the general wording is used.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return;
  const std::string msg = std::string("could not finish writing standard output: ") +
                          (errno ? std::strerror(errno) : "a write failed");
  FatalError("WriteInterpolation", msg.c_str());
}

// Finishes a morph destination: standard output is flushed; a file gets its
// name (a stream its bytes) only when everything was written.
void CheckedClose(std::FILE* f, const std::string& name) {
  if (f != stdout) {
    if (!OutputClose(f)) OutputCloseFailed("WriteInterpolation", name);
    return;
  }
  StdoutWritten();
}

// The records of one morph: the inputs, the planned paths and the per-atom
// working data, shared by the steps that build and write each frame.
struct Morph {
  const DomainAnalysis* da;
  const ReferenceConnectivity* rc;
  // Not const, because WriteFrame stores the serial numbers in it. The pointers are borrowed from
  // the caller; the three vectors belong to the morph and are filled by PlanMorph.
  StructureRecord* start;
  const StructureRecord* end;
  std::vector<DomainPath> paths;
  std::vector<int> order;
  std::vector<MorphAtom> atoms;
};

// Refuses inputs that do not belong together before anything is planned.
void CheckMorphInputs(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                      const StructureRecord* start, const StructureRecord* end,
                      const std::vector<int>& reverse, int steps) {
  // Each frame is a full copy of the structure; a count from a script beyond
  // any use would only fill the disk.
  if (steps > kMaxMorphFrames) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "steps %d out of range (at most %d frames)", steps,
                  kMaxMorphFrames);
    FatalError("WriteInterpolation", msg);
  }
  // The null checks come before anything is read through these pointers, and they count on
  // FatalError not returning.
  if (!rc) FatalError("WriteInterpolation", "reference connectivity missing; run reference first");
  if (!da) FatalError("WriteInterpolation", "domain analysis missing; run analyze first");
  if (!start || !end) FatalError("WriteInterpolation", "structure missing");
  const int N = start->atom_count();
  if (end->atom_count() != N)
    FatalError("WriteInterpolation",
               "start and end structures hold different atoms; run reference first");
  // The analysis holds lists of indices into rc->bonds, so an analysis made for another set of
  // bonds would lead to wrong or nonexistent entries.
  if (da->bond_count != rc->bond_count() || da->atom_count != N)
    FatalError("WriteInterpolation", "domain analysis does not belong to the current reference");
  for (const AtomPair& b : rc->bonds)
    if (b.first < 0 || b.first >= N || b.second < 0 || b.second >= N)
      FatalError("WriteInterpolation", "a reference bond names an atom outside the structures");
  // Domain numbers are counted from 0 here and from 1 in messages.
  for (int r : reverse)
    if (r < 0 || r >= da->domain_count) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "reverse: domain %d does not exist (%d domains)", r + 1,
                    da->domain_count);
      FatalError("WriteInterpolation", msg);
    }
}

// Plan: every domain's path from the start to the end structure.
void PlanMorph(Morph* m, const std::vector<int>& reverse, int refine) {
  PlanDomainPaths(m->da, m->rc, m->start, m->end, reverse, refine, &m->paths, &m->order, &m->atoms);
}

// Blend: each domain places its atoms along its path at fraction f, the two
// directions of the path mixed by f; atoms of no domain move on the straight
// line between their two positions.
void BlendFrame(Morph* m, float f) {
  const float g = 1.0f - f;
  // The sums below add up over domains, and the positions still hold the relaxed result of the
  // previous frame or leftovers from planning.
  for (MorphAtom& a : m->atoms) {
    a.position[0] = a.position[1] = a.position[2] = 0.0f;
    a.weight = 0.0f;
  }
  const DomainAnalysis* da = m->da;
  for (int i = da->domain_count - 1; i >= 0; --i) {
    RigidTransform F, B;
    PathForward(&m->paths[i], f, &F);
    PathBackward(&m->paths[i], f, &B);
    const float sz = static_cast<float>(da->domain_size[i]);
    for (int b = da->first_bond[i]; b != -1; b = da->next_bond[b]) {
      for (int a : {m->rc->bonds[b].first, m->rc->bonds[b].second}) {
        float p[3], q[3];
        TransformPoint(&F, &m->start->atoms[a].x, p);
        TransformPoint(&B, &m->end->atoms[a].x, q);
        // Each visit adds the blend weighted by domain size, and the division by weight below
        // turns the sum into a mean. An atom with one bond in a domain of size 100 and one in a
        // domain of size 50 lies two thirds toward the first domain's prediction.
        for (int k = 0; k < 3; ++k) m->atoms[a].position[k] += sz * (g * p[k] + f * q[k]);
        m->atoms[a].weight += sz;
      }
    }
  }
  const int N = m->start->atom_count();
  for (int a = 0; a < N; ++a) {
    MorphAtom& ma = m->atoms[a];
    if (ma.in_domain == 0) {
      const float* sp = &m->start->atoms[a].x;
      const float* ep = &m->end->atoms[a].x;
      for (int k = 0; k < 3; ++k) ma.position[k] = g * sp[k] + f * ep[k];
    } else if (ma.weight != 0.0f) {
      const float inv = 1.0f / ma.weight;
      for (float& c : ma.position) c *= inv;
    }
    // Atoms of no domain have weight 0 up to here. The floor of 1 keeps the weight sums in
    // RelaxBonds above zero and gives WriteFrame a logarithm of 0 instead of minus infinity.
    if (ma.weight < 1.0f) ma.weight = 1.0f;
  }
  // The first and last frames are the two structures as they are (fitted),
  // to the last bit: the blend of several paths would round them.
  if (f == 0.0f || f == 1.0f) {
    const StructureRecord* ends = f == 0.0f ? m->start : m->end;
    for (int a = 0; a < N; ++a)
      std::memcpy(m->atoms[a].position, &ends->atoms[a].x, sizeof m->atoms[a].position);
  }
}

// Relax: sweeps that pull every bond toward the blend of its two end
// lengths; heavily weighted atoms move least.
void RelaxBonds(Morph* m, float f) {
  const float g = 1.0f - f;
  const StructureRecord* start = m->start;
  const StructureRecord* end = m->end;
  std::vector<MorphAtom>& atoms = m->atoms;
  // Stops at the first sweep that finds every bond within one percent of its target. After 1000
  // sweeps the positions are used as they are.
  for (int sweep = 0; sweep < 1000; ++sweep) {
    for (MorphAtom& ma : atoms) {
      ma.displacement[0] = ma.displacement[1] = ma.displacement[2] = 0.0f;
      ma.update_weight = 0.0f;
    }
    bool off = false;
    for (const AtomPair& bond : m->rc->bonds) {
      const int a = bond.first, b = bond.second;
      float target = static_cast<float>(g * Distance3f(&start->atoms[a].x, &start->atoms[b].x) +
                                        f * Distance3f(&end->atoms[a].x, &end->atoms[b].x));
      // Two atoms on one spot give no direction to restore; leave them.
      if (!(target > 0.0f)) continue;
      MorphAtom& ma = atoms[a];
      MorphAtom& mb = atoms[b];
      float current = static_cast<float>(Distance3f(ma.position, mb.position));
      if (std::fabs(target - current) / target < 0.01f) continue;
      off = true;
      const float W = ma.weight + mb.weight;
      float uhat[3], mid[3], h[3];
      Subtract3f(ma.position, mb.position, uhat);
      Normalize3f(uhat);
      Average3f(ma.position, mb.position, mid);
      Scale3f(uhat, target / 2.0f, h);
      for (int k = 0; k < 3; ++k) {
        // Despite its name, displacement sums weighted positions: the place this bond wants for
        // the atom, times the partner's weight, plus the current place times its own. With weights
        // 90 and 10 and a bond of 2.0 to be 1.5, the heavy atom moves 0.025 and the light one
        // 0.225, leaving 1.75 after one sweep.
        ma.displacement[k] += (mid[k] + h[k]) * mb.weight + ma.position[k] * ma.weight;
        mb.displacement[k] += (mid[k] - h[k]) * ma.weight + mb.position[k] * mb.weight;
      }
      ma.update_weight += W;
      mb.update_weight += W;
    }
    // Atoms move after all bonds were measured, so the order of bonds does not matter. Those
    // without a bond to correct have update_weight 0; they are skipped to avoid dividing by zero
    // and stay in place.
    for (MorphAtom& ma : atoms)
      if (ma.update_weight > 0.5f)
        for (int k = 0; k < 3; ++k) ma.position[k] = ma.displacement[k] / ma.update_weight;
    if (!off) break;
  }
}

// Write: the frame's atom records (TER between chains and gaps), then its
// CONECT records when asked; serials are kept in the start structure.
void WriteFrame(Morph* m, std::FILE* frame, float f, int conect) {
  const float g = 1.0f - f;
  StructureRecord* start = m->start;
  const StructureRecord* end = m->end;
  const int N = start->atom_count();
  long clamped = 0;
  for (int i = 0; i < N; ++i) {
    const AtomRecord& sa = start->atoms[i];
    const AtomRecord& ea = end->atoms[i];
    if (i > 0) {
      int prev = start->atoms[i - 1].resi;
      // The residue number decides: after 44, neither 44 nor 45 gives a TER but 47 does. A
      // negative previous number gives none.
      if (prev >= 0 && sa.resi != prev && sa.resi != prev + 1) std::fputs("TER\n", frame);
    }
    // The residue name and the element come from the nearer end, so a
    // mutant pseudo-atom changes both half-way.
    char resn[5];
    // At exactly half-way the start structure still counts as the nearer end.
    PDBOutputResn(f <= 0.5f ? &sa : &ea, resn);
    char element[3];
    PDBElementSymbol(f <= 0.5f ? &sa : &ea, element);
    char name[8];
    PDBPaddedName(sa.name, element, name);
    const MorphAtom& ma = m->atoms[i];
    // The record name the start structure read (CONECT records or not).
    std::fprintf(frame, "%s%5i %-4s %3s %1s%4i%1s   %8.3f%8.3f%8.3f%6.2f%6.2f      %-4s%2s\n",
                 PDBRecordName(&sa), i + 1, name, resn, sa.chain[0] ? sa.chain : " ", sa.resi, PDBInsertionColumn(&sa),
                 static_cast<double>(ma.position[0]), static_cast<double>(ma.position[1]),
                 static_cast<double>(ma.position[2]), std::log(static_cast<double>(ma.weight)),
                 PDBBColumn(static_cast<double>(g * sa.b + f * ea.b), &clamped), sa.segi, element);
    // The CONECT records below read these serials, so they must be set for all atoms before the
    // first bond is written.
    start->atoms[i].serial = i + 1;
  }
  PDBReportClampedB(clamped);
  if (conect)
    for (const AtomPair& bond : m->rc->bonds)
      std::fprintf(frame, "CONECT%5d%5d\n", start->atoms[bond.first].serial,
                   start->atoms[bond.second].serial);
}

// Lists the atoms that no domain carried (they moved on straight lines).
void ReportLinearAtoms(const Morph& m) {
  // Counted first so that the heading can give the number, and nothing is printed when every atom
  // belonged to a domain.
  int linear = 0;
  for (const MorphAtom& a : m.atoms) linear += a.in_domain == 0;
  if (linear == 0) return;
  std::fprintf(stderr, "  NOTE: %i atoms were interpolated linearly. They are:\n", linear);
  for (int i = 0; i < m.start->atom_count(); ++i)
    if (m.atoms[i].in_domain == 0) {
      const AtomRecord& a = m.start->atoms[i];
      std::fprintf(stderr, "   %s-%i%s-%s\n", a.resn, a.resi, a.chain, a.name);
    }
}

}  // namespace

// Produces the whole morph: checks the inputs, plans the paths once, then blends, relaxes and
// writes each frame. Frames go to one file each when a prefix is given, otherwise as numbered
// models into the output file or standard output. The two unnamed parameters have no effect, and
// start is changed, as it receives the serials.
void WriteInterpolation(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                        StructureRecord* start, const StructureRecord* end,
                        const std::string& prefix, const std::string& output, int steps,
                        const std::vector<int>& reverse, float /*intercept*/, float /*slope*/,
                        int refine, int conect) {
  CheckMorphInputs(da, rc, start, end, reverse, steps);
  Morph m{da, rc, start, end, {}, {}, {}};
  PlanMorph(&m, reverse, refine);

  std::FILE* out = nullptr;
  if (!output.empty() && !prefix.empty()) {
    // Both given: the frames go to the per-frame files of the prefix, and no
    // empty output file is left behind to look like a result.
    std::fprintf(
        stderr,
        " Write: output and prefix both given; writing the per-frame files of the prefix\n");
  }
  if (!prefix.empty()) {
    std::fprintf(stderr, " Write: writing interpolation files %s.xxx.pdb\n", prefix.c_str());
  } else if (!output.empty()) {
    std::fprintf(stderr, " Write: writing interpolation file %s\n", output.c_str());
    out = OutputOpen(output);
    if (!out) FileError(output.c_str(), true, OutputFailure());
  } else {
    std::fprintf(stderr, " Write: writing interpolation...\n");
    out = stdout;
  }

  // At least two frames, so that both ends are written and the division by n_frames - 1 below
  // cannot be by zero.
  const int n_frames = steps < 2 ? 2 : steps;
  int model = 1;
  for (int s = 0; s < n_frames; ++s) {
    std::fprintf(stderr, " Write: writing step %d of %d...\n", s + 1, n_frames);
    // Five frames give 0, 0.25, 0.5, 0.75 and 1.
    const float f = static_cast<float>(s) / static_cast<float>(n_frames - 1);
    // With a prefix, out is null and frame becomes valid only through OutputOpen below.
    std::FILE* frame = out;
    std::string frame_name = output;
    if (!prefix.empty()) {
      char suffix[32];
      // Frame 7 gets .007.pdb; from frame 1000 on the number simply grows wider.
      std::snprintf(suffix, sizeof suffix, ".%03i.pdb", s + 1);
      frame_name = prefix + suffix;
      frame = OutputOpen(frame_name);
      if (!frame) FileError(frame_name.c_str(), true, OutputFailure());
    } else {
      std::fprintf(frame, "MODEL     %4d\n", model++);
    }
    BlendFrame(&m, f);
    RelaxBonds(&m, f);
    WriteFrame(&m, frame, f, conect);
    if (!prefix.empty()) {
      CheckedClose(frame, frame_name);
    } else {
      std::fputs("ENDMDL\n", frame);
      // Flushed after every frame so that a reader that has gone away is noticed before the next
      // frame is computed.
      if (frame == stdout) StdoutWritten();
    }
  }
  // With a prefix each file was closed inside the loop and out is null, so there is nothing left
  // to close.
  if (prefix.empty()) CheckedClose(out, out == stdout ? std::string() : output);
  ReportLinearAtoms(m);
}
