// Candidate sets, the optimal-mapping search and the mapping report.
#include "pose_rmsd.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace varnosk {

namespace {

// Joins the parts of a path text. Element and bond-type texts may be of any
// length, so plain concatenation could make two different paths read alike.
constexpr char kPathSep = '\x1f';

// Every walk of `depth` bonds from atom x that never steps straight back over
// the bond just walked; a walk that cannot go on ends early. `rows[i]` lists
// the bonded cells of atom i (anything with an `atom` member). `visit` gets
// the cells walked, in order.
template <class Rows, class Cell, class Visit>
void walk_bond_paths(const Rows& rows, int depth, int x, int excluded,
                     std::vector<const Cell*>& walked, Visit& visit) {
  if (depth <= 0) {
    visit(walked);
    return;
  }
  bool any = false;
  for (const Cell& c : rows[static_cast<std::size_t>(x)]) {
    if (c.atom == excluded) continue;
    any = true;
    walked.push_back(&c);
    walk_bond_paths(rows, depth - 1, c.atom, x, walked, visit);
    walked.pop_back();
  }
  if (!any) visit(walked);
}

// The candidate test compares path lists many times, so texts are replaced
// by small integers (one per distinct element or bond-type text of either
// molecule) and a path of at most two bonds by five of them, -1 padded.
struct TokenCell {
  int atom;
  int type;
};
using PathKey = std::array<int, 5>;

struct TokenMolecule {
  std::vector<int> element;
  std::vector<std::vector<TokenCell>> rows;
};

class Tokens {
 public:
  int of(const std::string& text) {
    return ids_.try_emplace(text, static_cast<int>(ids_.size())).first->second;
  }
  TokenMolecule molecule(const PoseMolecule& mol) {
    TokenMolecule t;
    for (const std::string& e : mol.elements) t.element.push_back(of(e));
    for (const auto& row : mol.bond_types) {
      t.rows.emplace_back();
      for (const BondCell& c : row) t.rows.back().push_back({c.atom, of(c.type)});
    }
    return t;
  }

 private:
  std::unordered_map<std::string, int> ids_;
};

// Sorted path lists at depths 1 and 2 of every atom.
struct PathLists {
  std::vector<std::vector<PathKey>> depth1, depth2;
};

PathLists sorted_path_lists(const TokenMolecule& mol) {
  const std::size_t n = mol.element.size();
  PathLists p;
  p.depth1.resize(n);
  p.depth2.resize(n);
  std::vector<const TokenCell*> walked;
  for (std::size_t i = 0; i < n; ++i) {
    for (int depth = 1; depth <= 2; ++depth) {
      auto& list = depth == 1 ? p.depth1[i] : p.depth2[i];
      auto visit = [&](const std::vector<const TokenCell*>& w) {
        PathKey key{mol.element[i], -1, -1, -1, -1};
        for (std::size_t k = 0; k < w.size(); ++k) {
          key[1 + 2 * k] = w[k]->type;
          key[2 + 2 * k] = mol.element[static_cast<std::size_t>(w[k]->atom)];
        }
        list.push_back(key);
      };
      walk_bond_paths(mol.rows, depth, static_cast<int>(i), -1, walked, visit);
      std::sort(list.begin(), list.end());
    }
  }
  return p;
}

std::string format_message(const char* fmt, int value) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

std::string format_id(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%3d", id);
  return buf;
}

bool bonded(const PoseMolecule& mol, int i, int j) {
  return mol.bond(i, j) != nullptr;
}

}  // namespace

std::vector<std::string> enumerate_bond_paths(int depth, int atom, const PoseMolecule& mol,
                                              const std::string& prefix, int excluded) {
  std::vector<std::string> out;
  std::vector<const BondCell*> walked;
  auto visit = [&](const std::vector<const BondCell*>& w) {
    std::string text = prefix;
    for (const BondCell* c : w) {
      text += kPathSep;
      text += c->type;
      text += kPathSep;
      text += mol.elements[static_cast<std::size_t>(c->atom)];
    }
    out.push_back(std::move(text));
  };
  walk_bond_paths(mol.bond_types, depth, atom, excluded, walked, visit);
  return out;
}

namespace {

// Least total cost of a one-to-one assignment of rows to columns (square
// matrix, row-major), by the Hungarian method with potentials, O(m^3).
double least_assignment_cost(const std::vector<double>& cost, std::size_t m) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> u(m + 1, 0.0), v(m + 1, 0.0);
  std::vector<std::size_t> match(m + 1, 0), way(m + 1, 0);
  std::vector<double> minv(m + 1);
  std::vector<char> used(m + 1);
  for (std::size_t i = 1; i <= m; ++i) {
    match[0] = i;
    std::size_t j0 = 0;
    std::fill(minv.begin(), minv.end(), inf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const std::size_t i0 = match[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (used[j]) continue;
        const double cur = cost[(i0 - 1) * m + (j - 1)] - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (std::size_t j = 0; j <= m; ++j) {
        if (used[j]) {
          u[match[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (match[j0] != 0);
    do {
      const std::size_t j1 = way[j0];
      match[j0] = match[j1];
      j0 = j1;
    } while (j0);
  }
  double total = 0.0;
  for (std::size_t j = 1; j <= m; ++j) total += cost[(match[j] - 1) * m + (j - 1)];
  return total;
}

// The exact, exhaustive mapping search: one query atom per level, the most
// constrained first, its candidates nearest first, bonded atoms kept bonded.
class MappingSearch {
 public:
  MappingSearch(const std::vector<std::vector<int>>& candidates, const PoseMolecule& query,
                const PoseMolecule& templ, double work_budget)
      : q_(query),
        t_(templ),
        n_(static_cast<std::size_t>(query.n)),
        cand_(n_),
        dist_(n_),
        work_budget_(work_budget) {
    // Candidate lists ordered nearest first; equal distances keep index order.
    for (std::size_t i = 0; i < n_; ++i) {
      const auto& ci = candidates[i];
      std::vector<double> d(ci.size());
      for (std::size_t p = 0; p < ci.size(); ++p) {
        const double* a = &query.coords[3 * i];
        const double* b = &templ.coords[3 * static_cast<std::size_t>(ci[p])];
        const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        d[p] = dx * dx + dy * dy + dz * dz;
      }
      std::vector<std::size_t> order(ci.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t x, std::size_t y) { return d[x] < d[y]; });
      for (std::size_t p : order) {
        cand_[i].push_back(ci[p]);
        dist_[i].push_back(d[p]);
      }
    }
  }

  double run(std::vector<int>& best);

  // Set when the search gave up: exact search is exponential in the worst
  // case, and a call must not hold the interpreter for hours.
  bool stopped() const { return work_ > work_budget_; }

 private:
  // Can template atom t stand for query atom x, given the atoms placed so far?
  bool fits(std::size_t x, int t) const {
    if (owner_[static_cast<std::size_t>(t)] >= 0) return false;
    for (const BondCell& c : q_.bond_types[x]) {
      const int ay = a_[static_cast<std::size_t>(c.atom)];
      if (ay >= 0 && !bonded(t_, t, ay)) return false;
    }
    return true;
  }
  bool can_complete(double sum);

  const PoseMolecule& q_;
  const PoseMolecule& t_;
  std::size_t n_;
  std::vector<std::vector<int>> cand_;
  std::vector<std::vector<double>> dist_;
  std::vector<int> a_, owner_;
  double best_sum_ = DBL_MAX;
  long steps_ = 0;
  double work_budget_;
  double work_ = 0.0;  // inner-loop operations spent so far
};

// A step is kept only when the atoms not yet placed can still be completed
// to a mapping below the best sum found so far. This only cuts branches that
// hold no complete mapping better than the best, so the search finds the
// same mapping as without it, sooner: on molecules with many symmetric
// groups (tert-butyls, phenyls) the uncut search grows exponentially.
// First bound: each unplaced atom's nearest candidate that still fits. Once
// a search has run long, the bound also charges the one-to-one assignment of
// all unplaced atoms to free atoms (cost O(m^3), paid only where it pays off).
// Cuts keep a relative margin far above the rounding of a sum of n terms.
bool MappingSearch::can_complete(double sum) {
  constexpr double kMargin = 1.0 + 1e-9;
  constexpr long kAssignmentBoundAfter = 2000;
  const double limit = best_sum_ * kMargin;  // inf while nothing is found
  std::vector<std::size_t> open;
  double nearest = sum;
  for (std::size_t j = 0; j < n_; ++j) {
    if (a_[j] != -1) continue;
    open.push_back(j);
    std::size_t p = 0;
    while (p < cand_[j].size() && !fits(j, cand_[j][p])) ++p;
    work_ += static_cast<double>(p + 1);
    if (p == cand_[j].size()) return false;
    nearest += dist_[j][p];
    if (nearest > limit) return false;
  }
  if (++steps_ < kAssignmentBoundAfter || open.size() < 3) return true;
  const std::size_t m = open.size();
  std::vector<std::size_t> column(t_.bond_types.size(), 0);
  std::size_t free_count = 0;
  for (std::size_t t = 0; t < column.size(); ++t)
    if (owner_[t] < 0) column[t] = free_count++;
  // Pairs that cannot be taken cost more than any sum of real distances.
  const double blocked = 1e30;
  std::vector<double> cost(m * m, blocked);
  for (std::size_t r = 0; r < m; ++r) {
    const std::size_t j = open[r];
    for (std::size_t p = 0; p < cand_[j].size(); ++p)
      if (fits(j, cand_[j][p]))
        cost[r * m + column[static_cast<std::size_t>(cand_[j][p])]] = dist_[j][p];
  }
  work_ += static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(m);
  const double rest = least_assignment_cost(cost, m);
  return rest < blocked && sum + rest <= limit;
}

double MappingSearch::run(std::vector<int>& best) {
  const std::size_t n = n_;
  a_.assign(n, -1);
  owner_.assign(t_.bond_types.size(), -1);
  std::vector<int> k(n, 0), level_atom(n, -1);
  std::vector<std::size_t> pos(n, 0);
  // sum_below[l]: squared distances of the candidates taken on levels below
  // l; kept per level so stepping back restores it exactly.
  std::vector<double> sum_below(n + 1, 0.0);
  best.assign(n, -1);
  bool found = false;

  std::size_t l = 0;
  bool returning = false;
  for (;;) {
    if (l == n) {
      if (sum_below[n] < best_sum_) {
        best_sum_ = sum_below[n];
        best = a_;
        found = true;
      }
      l = n - 1;
      returning = true;
      continue;
    }
    std::size_t x;
    if (returning) {
      // Take back the candidate accepted at this level, then try the next.
      x = static_cast<std::size_t>(level_atom[l]);
      owner_[static_cast<std::size_t>(a_[x])] = -1;
      a_[x] = -1;
      returning = false;
    } else {
      // Enter the level: place the most constrained unassigned atom next
      // (fewest candidates, then most bonded neighbours already placed);
      // the lowest index wins ties.
      int chosen = -1;
      double best_score = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (a_[j] != -1) continue;  // atoms on lower levels are all assigned
        const double score = static_cast<double>(cand_[j].size()) - 0.1 * k[j];
        if (chosen < 0 || score < best_score) {
          chosen = static_cast<int>(j);
          best_score = score;
        }
      }
      x = static_cast<std::size_t>(chosen);
      level_atom[l] = chosen;
      for (const BondCell& c : q_.bond_types[x]) ++k[static_cast<std::size_t>(c.atom)];
    }
    const double partial = sum_below[l];
    bool accepted = false;
    if (stopped()) break;
    for (std::size_t p = pos[l]; p < cand_[x].size(); ++p) {
      work_ += 1.0;
      const double d = dist_[x][p];
      // Nearest first: once a candidate is too far, so are the rest.
      if (partial + d > best_sum_) break;
      const int t = cand_[x][p];
      if (!fits(x, t)) continue;
      a_[x] = t;
      owner_[static_cast<std::size_t>(t)] = static_cast<int>(x);
      if (!can_complete(partial + d)) {
        a_[x] = -1;
        owner_[static_cast<std::size_t>(t)] = -1;
        continue;
      }
      pos[l] = p + 1;
      sum_below[l + 1] = partial + d;
      ++l;
      accepted = true;
      break;
    }
    if (accepted) continue;
    // The level is exhausted.
    if (l == 0 || stopped()) break;
    pos[l] = 0;
    level_atom[l] = -1;
    for (const BondCell& c : q_.bond_types[x]) --k[static_cast<std::size_t>(c.atom)];
    --l;
    returning = true;
  }
  if (!found || stopped()) return DBL_MAX;
  return std::sqrt(best_sum_ / static_cast<double>(n));
}

}  // namespace

double search_optimal_assignment(const std::vector<std::vector<int>>& candidates,
                                 const PoseMolecule& query, const PoseMolecule& templ,
                                 std::vector<int>& best) {
  bool stopped = false;
  return search_optimal_assignment(candidates, query, templ, best, stopped);
}

double search_optimal_assignment(const std::vector<std::vector<int>>& candidates,
                                 const PoseMolecule& query, const PoseMolecule& templ,
                                 std::vector<int>& best, bool& stopped, double work_budget) {
  MappingSearch search(candidates, query, templ, work_budget);
  const double rmsd = search.run(best);
  stopped = search.stopped();
  if (stopped) best.assign(best.size(), -1);
  return rmsd;
}

void assign_atoms_and_report(PoseMolecule& query, PoseMolecule& templ, RmsdResult& result) {
  const auto N = static_cast<std::size_t>(query.n);
  std::vector<std::vector<int>> candidates;
  for (;;) {
    candidates.assign(N, {});
    Tokens tokens;
    const TokenMolecule tq = tokens.molecule(query), tt = tokens.molecule(templ);
    const PathLists qp = sorted_path_lists(tq), tp = sorted_path_lists(tt);
    int empty_at = -1;
    for (std::size_t i = 0; i < N && empty_at < 0; ++i) {
      for (int j = 0; j < templ.n; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        if (tt.element[uj] == tq.element[i] && tp.depth1[uj] == qp.depth1[i] &&
            tp.depth2[uj] == qp.depth2[i])
          candidates[i].push_back(j);
      }
      if (candidates[i].empty()) empty_at = static_cast<int>(i);
    }
    if (empty_at < 0) break;
    // No template atom fits: retry once with every bond of any type. A query
    // already generalised has nothing left to relax.
    bool already_general = false;
    for (const auto& row : query.bond_types)
      for (const BondCell& c : row)
        if (c.type == kAnyBond) already_general = true;
    if (already_general) {
      result.error = format_message("Atom assignment failed for atom %d.\n", empty_at);
      return;
    }
    generalize_bond_matrix(query);
    result.error =
        format_message("No atoms mappable for atom %d, generalizing bonds...\n", empty_at);
    generalize_bond_matrix(templ);
  }

  double total = 1.0;
  for (const auto& c : candidates) total *= static_cast<double>(c.size());

  std::vector<int> best;
  bool stopped = false;
  const double rmsd = search_optimal_assignment(candidates, query, templ, best, stopped);
  result.total_of_possible_mappings = total;
  if (stopped) {
    // No mapping is reported: the best one found was not proven optimal.
    result.error =
        "Error: the mapping search was stopped before it could prove the optimal mapping; "
        "the molecule has too many equivalent alternatives.";
    return;
  }
  result.rmsd = rmsd;
  if (result.rmsd == DBL_MAX) {
    result.error = "No valid mapping exists\n";
    return;
  }
  std::string report =
      "Optimal mapping (First file -> Second file, * indicates correspondence is not "
      "one-to-one):\n";
  for (std::size_t i = 0; i < N; ++i) {
    const auto t = static_cast<std::size_t>(best[i]);
    report += query.elements[i];
    report += format_id(query.ids[i]);
    report += " -> ";
    report += templ.elements[t];
    report += format_id(templ.ids[t]);
    report += query.ids[i] == templ.ids[t] ? " \n" : " *\n";
  }
  result.optimal_mapping = std::move(report);
}

}  // namespace varnosk
