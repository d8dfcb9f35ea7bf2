// Symmetry-corrected RMSD of two MOL2 poses of one ligand: the C++ core behind
// the Python module pyvarnosk.varnosk. It shares nothing with the rest of the repo.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace varnosk {

// Result of one computation. Problems of the input are results, not
// exceptions: they land in `error` and the computation ends normally.
struct RmsdResult {
  double rmsd = 0.0;
  double total_of_possible_mappings = 0.0;
  std::string optimal_mapping;
  std::string error;
  int32_t query_atom_count = 0;
  int32_t template_atom_count = 0;
  // MOLECULE records of each file: only the first molecule is read, and the
  // module warns when a file holds more (a docking run's poses, say).
  int32_t query_molecules = 0;
  int32_t template_molecules = 0;
};

// One non-empty cell [i][j] of the bond-type matrix. The matrix is held by
// rows that list only their bonded columns, in increasing order: a ligand
// has few bonds per atom, and a dense n x n matrix of texts would not scale.
// [i][j] and [j][i] are separate cells because generalisation walks them in
// row order and may stop between the two.
struct BondCell {
  int atom = 0;
  std::string type;
};

// One pose read from a MOL2 file: heavy atoms only, in file order.
struct PoseMolecule {
  int n = 0;
  std::vector<std::string> elements;
  std::vector<double> coords;  // x, y, z of atom i at 3i .. 3i+2
  std::vector<int32_t> ids;
  std::vector<std::vector<BondCell>> bond_types;  // row i: bonded cells [i][j]
  int32_t molecules = 0;  // MOLECULE records in the whole file; the first is read

  // The bond type text of cell [i][j], or nullptr when the cell is empty.
  const std::string* bond(int i, int j) const;
};

// The bond type that stands for a bond of any type once generalised.
inline constexpr const char* kAnyBond = "b";

// Reads the first molecule of a MOL2 file into `mol`. `label` ("Query" or
// "Template") names the file in messages, with its path `name` where a
// message is about the file as a whole (a folder, a file that is not MOL2).
// Returns false with a message in `problem` when the file is malformed; never
// throws on bad input.
bool read_mol2_molecule(std::FILE* file, const char* label, PoseMolecule& mol,
                        std::string& problem, const std::string& name = {});

// The heavy-atom count of a MOL2 file: the count the reading pass above
// stores, so the two always agree. The file is set back to its start. A file
// the reading pass refuses counts -1.
int32_t count_heavy_atoms(std::FILE* file);

// True when both arrays hold the same multiset of texts (byte-wise order).
bool same_string_multiset(std::vector<std::string> a, std::vector<std::string> b);

// Rewrites the bond types of `mol` to "b", walking rows in order; the walk
// stops at the first cell that already reads "b".
void generalize_bond_matrix(PoseMolecule& mol);

// Path texts of all walks of `depth` bonds from `atom` that never step
// straight back, each prefixed by `prefix`; `excluded` is the atom just left
// (-1 for none).
std::vector<std::string> enumerate_bond_paths(int depth, int atom, const PoseMolecule& mol,
                                              const std::string& prefix, int excluded);

// Exact pruned search of the one-to-one mapping query -> template that keeps
// bonded atoms bonded and has the least summed squared distance. Returns the
// RMSD, or the largest finite double when no complete mapping exists; `best`
// receives the template index of each query atom (-1 when none was found).
double search_optimal_assignment(const std::vector<std::vector<int>>& candidates,
                                 const PoseMolecule& query, const PoseMolecule& templ,
                                 std::vector<int>& best);

// Exact search is exponential in the worst case (many groups of equivalent
// atoms and poses far apart), and a call holds the Python interpreter; the
// search gives up after this much work, counted in inner-loop operations
// (tens of seconds).
inline constexpr double kSearchWorkBudget = 2e11;

// The same, telling whether the search gave up on its work budget (then the
// result is the largest finite double and `best` is all -1).
double search_optimal_assignment(const std::vector<std::vector<int>>& candidates,
                                 const PoseMolecule& query, const PoseMolecule& templ,
                                 std::vector<int>& best, bool& stopped,
                                 double work_budget = kSearchWorkBudget);

// Candidate sets, the search and the report, after the checks have passed.
void assign_atoms_and_report(PoseMolecule& query, PoseMolecule& templ, RmsdResult& result);

// The whole computation on two files open for reading (query first), named
// in messages by their paths when given. Closes both files on every outcome.
RmsdResult compute_pose_rmsd(std::FILE* query, std::FILE* templ,
                             const std::string& query_name = {},
                             const std::string& templ_name = {});

}  // namespace varnosk
