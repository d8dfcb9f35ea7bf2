// The checks that must hold before any atom is mapped, and the entry point.
#include "pose_rmsd.hpp"

#include <algorithm>
#include <new>

namespace varnosk {

namespace {

// Every non-empty cell of the matrix, once per direction. Comparing these
// multisets is comparing the whole n x n matrices: with equal atom counts the
// empty cells then agree as well.
std::vector<std::string> all_bond_cells(const PoseMolecule& mol) {
  std::vector<std::string> out;
  for (const auto& row : mol.bond_types)
    for (const BondCell& c : row) out.push_back(c.type);
  return out;
}

struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

bool same_string_multiset(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  // std::string compares bytes as unsigned, a prefix sorting first.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void generalize_bond_matrix(PoseMolecule& mol) {
  for (auto& row : mol.bond_types)
    for (BondCell& c : row) {
      if (c.type == kAnyBond) return;
      c.type = kAnyBond;
    }
}

RmsdResult compute_pose_rmsd(std::FILE* query, std::FILE* templ, const std::string& query_name,
                             const std::string& templ_name) {
  FileCloser close_query{query}, close_templ{templ};
  RmsdResult result;
  try {
    PoseMolecule q, t;
    std::string q_problem, t_problem;
    bool q_ok = read_mol2_molecule(query, "Query", q, q_problem, query_name);
    bool t_ok = read_mol2_molecule(templ, "Template", t, t_problem, templ_name);
    std::fclose(query);
    close_query.f = nullptr;
    std::fclose(templ);
    close_templ.f = nullptr;
    result.query_atom_count = q.n;
    result.template_atom_count = t.n;
    result.query_molecules = q.molecules;
    result.template_molecules = t.molecules;
    if (!q_ok || !t_ok) {
      result.error = q_ok ? t_problem : q_problem;
      return result;
    }
    if (q.n != t.n) {
      result.error = "Error: Query and template don't have the same atom count!";
      return result;
    }
    if (q.n == 0) {
      result.error = "Error: Query file has no atoms!";
      return result;
    }
    if (!same_string_multiset(q.elements, t.elements)) {
      result.error = "Template and query don't have the same atoms.";
      return result;
    }
    if (!same_string_multiset(all_bond_cells(q), all_bond_cells(t))) {
      generalize_bond_matrix(q);
      generalize_bond_matrix(t);
      if (!same_string_multiset(all_bond_cells(q), all_bond_cells(t))) {
        result.error = "Template and query don't have the same bonding network.";
        return result;
      }
    }
    assign_atoms_and_report(q, t, result);
  } catch (const std::bad_alloc&) {
    // Whatever was filled stands; say why the rest is missing.
    result.optimal_mapping.clear();
    result.error = "Error: out of memory.";
  }
  return result;
}

}  // namespace varnosk
