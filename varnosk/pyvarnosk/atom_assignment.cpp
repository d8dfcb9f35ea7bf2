// Candidate sets, the optimal-mapping search and the mapping report.
#include "pose_rmsd.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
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

bool bonded(const PoseMolecule& mol, int i, int j) { return mol.bond(i, j) != nullptr; }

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

double search_optimal_assignment(const std::vector<std::vector<int>>& candidates,
                                 const PoseMolecule& query, const PoseMolecule& templ,
                                 std::vector<int>& best) {
  const int n = query.n;
  const auto N = static_cast<std::size_t>(n);
  // Candidate lists ordered nearest first; equal distances keep index order.
  std::vector<std::vector<int>> cand(N);
  std::vector<std::vector<double>> dist(N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& ci = candidates[i];
    std::vector<double> d(ci.size());
    for (std::size_t p = 0; p < ci.size(); ++p) {
      const double* a = &query.coords[3 * i];
      const double* b = &templ.coords[3 * static_cast<std::size_t>(ci[p])];
      double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
      d[p] = dx * dx + dy * dy + dz * dz;
    }
    std::vector<std::size_t> order(ci.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return d[x] < d[y]; });
    for (std::size_t p : order) {
      cand[i].push_back(ci[p]);
      dist[i].push_back(d[p]);
    }
  }

  std::vector<int> a(N, -1), k(N, 0), level_atom(N, -1);
  std::vector<std::size_t> pos(N, 0);
  std::vector<int> owner(static_cast<std::size_t>(templ.n), -1);
  best.assign(N, -1);
  double partial = 0.0, best_sum = DBL_MAX;
  // A tentative step is kept only when every atom not yet placed still has
  // a free candidate that is bonded like it to the placed atoms, and the
  // nearest such candidates cannot bring the sum below the best found so far.
  // This only cuts branches that hold no complete mapping better than the
  // best, so the search finds the same mapping as the plain one, sooner; on
  // molecules with many symmetric groups the plain search grows
  // exponentially. The cut keeps a relative margin far above the rounding
  // of a sum of n terms.
  constexpr double kMargin = 1.0 + 1e-9;
  auto can_complete = [&](double sum) {
    const double limit = best_sum * kMargin;  // inf while nothing is found
    for (std::size_t j = 0; j < N; ++j) {
      if (a[j] != -1) continue;
      bool found_one = false;
      for (std::size_t p = 0; p < cand[j].size() && !found_one; ++p) {
        const int t = cand[j][p];
        if (owner[static_cast<std::size_t>(t)] >= 0) continue;
        bool ok = true;
        for (const BondCell& c : query.bond_types[j]) {
          const int ay = a[static_cast<std::size_t>(c.atom)];
          if (ay >= 0 && !bonded(templ, t, ay)) {
            ok = false;
            break;
          }
        }
        if (!ok) continue;
        sum += dist[j][p];  // the nearest free candidate that fits
        found_one = true;
      }
      if (!found_one || sum > limit) return false;
    }
    return true;
  };
  bool found = false;

  int L = 0;
  bool returning = false;
  for (;;) {
    if (L == n) {
      if (partial < best_sum) {
        best_sum = partial;
        best = a;
        found = true;
      }
      L = n - 1;
      returning = true;
      continue;
    }
    const auto l = static_cast<std::size_t>(L);
    int x;
    if (returning) {
      // Take back the candidate accepted at this level, then try the next.
      x = level_atom[l];
      const auto ux = static_cast<std::size_t>(x);
      partial -= dist[ux][pos[l] - 1];
      owner[static_cast<std::size_t>(a[ux])] = -1;
      a[ux] = -1;
      returning = false;
    } else {
      // Enter the level: place the most constrained unassigned atom next
      // (fewest candidates, then most bonded neighbours already placed).
      x = -1;
      double best_score = 0.0;
      for (int j = 0; j < n; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        if (a[uj] != -1) continue;  // atoms on lower levels are all assigned
        double score = static_cast<double>(cand[uj].size()) - 0.1 * k[uj];
        if (x < 0 || score < best_score) {
          x = j;
          best_score = score;
        }
      }
      level_atom[l] = x;
      for (const BondCell& c : query.bond_types[static_cast<std::size_t>(x)])
        ++k[static_cast<std::size_t>(c.atom)];
    }
    const auto ux = static_cast<std::size_t>(x);
    bool accepted = false;
    for (std::size_t p = pos[l]; p < cand[ux].size(); ++p) {
      const double d = dist[ux][p];
      // Nearest first: once a candidate is too far, so are the rest.
      if (partial + d > best_sum) break;
      const int t = cand[ux][p];
      if (owner[static_cast<std::size_t>(t)] >= 0) continue;
      bool keeps_bonds = true;
      for (const BondCell& c : query.bond_types[ux]) {
        const int ay = a[static_cast<std::size_t>(c.atom)];
        if (ay >= 0 && !bonded(templ, t, ay)) {
          keeps_bonds = false;
          break;
        }
      }
      if (!keeps_bonds) continue;
      a[ux] = t;
      owner[static_cast<std::size_t>(t)] = x;
      if (!can_complete(partial + d)) {
        a[ux] = -1;
        owner[static_cast<std::size_t>(t)] = -1;
        continue;
      }
      pos[l] = p + 1;
      partial += d;
      ++L;
      accepted = true;
      break;
    }
    if (accepted) continue;
    // The level is exhausted.
    if (L == 0) break;
    pos[l] = 0;
    level_atom[l] = -1;
    for (const BondCell& c : query.bond_types[ux]) --k[static_cast<std::size_t>(c.atom)];
    --L;
    returning = true;
  }
  if (!found) return DBL_MAX;
  return std::sqrt(best_sum / n);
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
    result.error = format_message("No atoms mappable for atom %d, generalizing bonds...\n",
                                  empty_at);
    generalize_bond_matrix(templ);
  }

  double total = 1.0;
  for (const auto& c : candidates) total *= static_cast<double>(c.size());

  std::vector<int> best;
  result.rmsd = search_optimal_assignment(candidates, query, templ, best);
  result.total_of_possible_mappings = total;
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
