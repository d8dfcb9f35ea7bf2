// Atom matching across structures and chirality consistency of equivalent
// atom names.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "PDB.hpp"
#include "Util.hpp"
#include "Vector.hpp"

namespace {

// Only atoms with these names may pair when the residue names differ; side chain atoms beyond CB
// need the same residue name.
const char* const kBackbone[] = {"CA", "N", "O", "C", "CB"};

bool is_backbone(const char* name) {
  for (const char* b : kBackbone)
    if (std::strcmp(name, b) == 0) return true;
  return false;
}

// One row of the equivalence table: atoms b, c, d (always required) and e
// (required when given) around atom i, plus up to four further pairs that
// follow the (b, c) exchange.
struct EquivalenceRow {
  const char* resn;
  const char* atom;
  const char* b;
  const char* c;
  const char* d;
  // Null selects the handedness test around atom i; a name selects the plane test, with e as the
  // atom that b and c branch from.
  const char* e;
  // Null entries are skipped wherever they stand, so a row need not fill its slots from the front.
  const char* pairs[4][2];
  // Set where b and c are different elements, such as OD1 and ND2 of ASN. Such a row is used only
  // when the caller asks for coarse symmetry.
  bool coarse_only;
};

const EquivalenceRow kRows[] = {
    {"ASP",
     "CB",
     "OD1",
     "OD2",
     "CA",
     "CG",
     {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
     false},
    {"ASN",
     "CB",
     "OD1",
     "ND2",
     "CA",
     "CG",
     {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
     true},
    {"HIS",
     "CB",
     "ND1",
     "CD2",
     "CA",
     "CG",
     {{"NE2", "CE1"}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
     true},
    {"LEU",
     "CG",
     "CD1",
     "CD2",
     "CB",
     nullptr,
     {{nullptr, nullptr}, {"1HD2", "2HD1"}, {"1HD2", "2HD1"}, {"3HD2", "3HD1"}},
     false},
    {"GLU",
     "CG",
     "OE1",
     "OE2",
     "CB",
     "CD",
     {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
     false},
    {"GLN",
     "CG",
     "OE1",
     "NE2",
     "CB",
     "CD",
     {{nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}},
     true},
    {"PHE",
     "CB",
     "CD1",
     "CD2",
     "CA",
     "CG",
     {{"CE1", "CE2"}, {"1HD", "2HD"}, {"1HE", "2HE"}, {nullptr, nullptr}},
     false},
    {"TYR",
     "CB",
     "CD1",
     "CD2",
     "CA",
     "CG",
     {{"CE1", "CE2"}, {"1HD", "2HD"}, {"1HE", "2HE"}, {nullptr, nullptr}},
     false},
    {"ARG",
     "NE",
     "NH1",
     "NH2",
     "CD",
     "CZ",
     {{nullptr, nullptr}, {"1HH2", "1HH1"}, {"2HH2", "2HH1"}, {nullptr, nullptr}},
     false},
    {"VAL",
     "CB",
     "CG1",
     "CG2",
     "CA",
     nullptr,
     {{nullptr, nullptr}, {"1HG1", "3HG2"}, {"2HG1", "2HG2"}, {"1HG2", "3HG1"}},
     false},
};

// A stretch of consecutive residue numbers in one chain. last stays at -1 until a residue with the
// next number joins, and atoms counts the atoms of the whole stretch.
struct Run {
  int first = 0;
  int last = -1;
  int atoms = 0;
  char chain[2] = {0, 0};
};

void print_run(const Run& r) {
  if (r.last < 0)
    std::fprintf(stderr, "  %i%s(%d)\n", r.first, r.chain, r.atoms);
  else
    std::fprintf(stderr, "  %i%s-%i%s(%d)\n", r.first, r.chain, r.last, r.chain, r.atoms);
}

// Pairing backbone atoms across a residue-name difference is meant for point
// mutations: a few residues of a chain. Structures numbered differently pair
// most residues with a neighbour instead (neighbouring residues of a protein
// share a name about one time in ten), so when a quarter or more of the
// paired residues change name the numbering, not the sequence, is the likely
// cause. Below kRenamedFloor renamed residues a share says little (one
// mutation in a dipeptide is half of it).
constexpr double kRenamedShare = 0.25;
constexpr int kRenamedFloor = 3;
constexpr std::size_t kRenamedShown = 3;

// A residue of structure 1 whose backbone atoms were paired with a residue of
// another name in structure `other`.
struct RenamedResidue {
  int other;
  AtomRecord mine;
  AtomRecord theirs;
};

std::string ResidueText(const AtomRecord& a, int structure) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %i%s of #%i", a.resn, a.resi, a.chain, structure);
  return text;
}

// Counts over what is left of structure 1 after matching, so a renamed residue that lost all its
// atoms adds to neither number. A residue renamed in several structures counts once.
void WarnRenamedResidues(const std::vector<RenamedResidue>& renamed, const StructureRecord* first) {
  int residues = 0, differ = 0;
  for (int k = 0; k < first->atom_count(); ++k) {
    if (k > 0 && PDBSameResidue(&first->atoms[k - 1], &first->atoms[k])) continue;
    ++residues;
    for (const RenamedResidue& r : renamed)
      if (PDBSameResidue(&r.mine, &first->atoms[k])) {
        ++differ;
        break;
      }
  }
  // Both limits must be reached: 3 of 12 residues warns, 3 of 13 stays below a quarter, and 2 of 4
  // stays below the floor.
  if (differ < kRenamedFloor || differ < kRenamedShare * residues) return;
  std::string pairs;
  for (std::size_t i = 0; i < renamed.size() && i < kRenamedShown; ++i)
    pairs += (i ? ", " : "") + ResidueText(renamed[i].mine, 1) + " with " +
             ResidueText(renamed[i].theirs, renamed[i].other + 1);
  if (renamed.size() > kRenamedShown) pairs += ", ...";
  const std::string text =
      std::to_string(differ) + " of the " + std::to_string(residues) +
      " paired residues have another residue name in another structure (" + pairs +
      "): their N, CA, C, O and CB atoms were paired by chain and residue number (as for point "
      "mutations) and their other atoms dropped. Structures numbered differently pair "
      "neighbouring residues; unless these are mutations, make the numbering agree before the "
      "reference block (do resi_adjust N structure K end)";
  Warn("PDBCheckMatch", text.c_str());
}

// "chain A, residues 1-129" (each chain's first and last residue number).
std::string DescribeResidues(const StructureRecord* s) {
  std::string out;
  // Each turn takes one unbroken stretch of atoms with the same chain, so a chain that resumes
  // after another one is listed again. The segment shown is that of the stretch's first atom.
  for (int k = 0; k < s->atom_count();) {
    const AtomRecord& a = s->atoms[k];
    int lo = a.resi, hi = a.resi, j = k;
    for (; j < s->atom_count() && std::strcmp(s->atoms[j].chain, a.chain) == 0; ++j) {
      // Numbers need not ascend within a chain, so the smallest and largest are tracked instead of
      // taking the first and last atom.
      lo = std::min(lo, s->atoms[j].resi);
      hi = std::max(hi, s->atoms[j].resi);
    }
    const std::string chain = a.chain[0] && a.chain[0] != ' ' ? a.chain : "blank";
    std::string segment(a.segi);
    // Segments count in the pairing too: shown when the file gives one.
    if (segment.find_first_not_of(' ') != std::string::npos)
      segment = " (segment " + segment + ")";
    else
      segment.clear();
    out += (out.empty() ? "" : "; ") + std::string("chain ") + chain + segment + ", residues " +
           std::to_string(lo) + "-" + std::to_string(hi);
    k = j;
  }
  return out.empty() ? "no atoms" : out;
}

// The residue name is left out because backbone atoms can pair across names. The bars keep
// neighbouring fields from running together: without the segment, atom CA of residue 184 with
// insertion code A in chain A gives "A||184A|CA".
std::string PairKey(const AtomRecord& a, bool with_segment) {
  return std::string(a.chain) + "|" + (with_segment ? a.segi : "") + "|" + std::to_string(a.resi) +
         a.icode + "|" + a.name;
}

// The first few segment identifiers of a structure, in atom order: "1CRJ",
// "A, B, C, ..." or "blank".
std::string SegmentList(const StructureRecord* s) {
  constexpr std::size_t kShown = 3;
  std::vector<std::string> seen;
  bool more = false;
  for (const AtomRecord& a : s->atoms) {
    const std::string seg = a.segi[0] ? a.segi : "blank";
    if (std::find(seen.begin(), seen.end(), seg) != seen.end()) continue;
    // Identifiers already seen were skipped above, so this is reached only by a fourth distinct
    // one, and the dots are added only when something is really left out.
    if (seen.size() == kShown) {
      more = true;
      break;
    }
    seen.push_back(seg);
  }
  std::string out;
  for (const std::string& seg : seen) out += (out.empty() ? "" : ", ") + seg;
  return out + (more ? ", ..." : "");
}

// Why nothing matched, said before the matching changes the structures: the
// first structure that has no atom with the chain, segment, residue number
// and atom name of an atom of structure 1 (renumbered, given another chain,
// or given another segment: old files carry their ID code in columns 73-76).
std::string NoMatchCause(StructureRecord* const* table, int count) {
  std::unordered_set<std::string> keys, keys_any_segment;
  for (const AtomRecord& a : table[0]->atoms) {
    keys.insert(PairKey(a, true));
    keys_any_segment.insert(PairKey(a, false));
  }
  for (int t = 1; t < count; ++t) {
    bool shares = false;
    int without_segment = 0;
    for (const AtomRecord& a : table[t]->atoms) {
      // One shared key is enough to clear this structure as the cause. Until then the loop counts
      // atoms that would agree if the segment were ignored, which decides between the two messages
      // below.
      if ((shares = keys.count(PairKey(a, true)) != 0)) break;
      without_segment += keys_any_segment.count(PairKey(a, false)) != 0;
    }
    if (shares) continue;
    const std::string which = "structure #" + std::to_string(t + 1);
    if (without_segment > 0)
      return "the segment identifiers (columns 73-76) differ: " + SegmentList(table[0]) +
             " in structure #1, " + SegmentList(table[t]) + " in " + which +
             ", and atoms pair only within one segment (" + which + " has " +
             std::to_string(without_segment) + (without_segment == 1 ? " atom" : " atoms") +
             " with the chain, residue number and atom name of an atom of structure #1). No "
             "command changes the segment: give the files the same segment identifiers, or "
             "blank columns 73-76 of their ATOM and HETATM records, before loading them";
    return "no atom of " + which + " (" + DescribeResidues(table[t]) +
           ") has the chain, residue number and atom name of an atom of structure #1 (" +
           DescribeResidues(table[0]) +
           "). Give the structures the same chains and residue numbers before the reference "
           "block (do chain X structure K end, do resi_adjust N structure K end)";
  }
  // Reached when every structure shares some key with structure 1, so the failure lies in
  // something the keys do not cover, such as residue names, atom order, or no atom being common to
  // all structures at once.
  return "atoms pair only when their chain, segment, residue number, insertion code, residue "
         "name and atom name agree (N, CA, C, O and CB across residue names), in the same order "
         "in every structure";
}

}  // namespace

// Reduces all structures to their common atoms, in the same order. Each structure in turn looks up
// its atoms in all the others and is compacted in place to those found everywhere; later passes
// therefore search structures that are already reduced. Afterwards index k means the same atom in
// every structure, which PDBMatchChirality relies on.
void PDBCheckMatch(StructureRecord* const* table, int count) {
  std::vector<int> cursor(static_cast<std::size_t>(count > 0 ? count : 0), 0);
  bool dropped = false;
  int kept = 0;
  std::vector<RenamedResidue> renamed;
  // Must be worked out before the loop, which deletes the atoms and residue names it compares.
  const std::string no_match_cause = count > 1 ? NoMatchCause(table, count) : std::string();
  for (int s = 0; s < count; ++s) {
    StructureRecord* S = table[s];
    // Each pass walks its structure from the start, so the search positions in the others start
    // again too.
    for (int& c : cursor) c = 0;
    kept = 0;
    const int n = S->atom_count();
    for (int ai = 0; ai < n; ++ai) {
      AtomRecord a = S->atoms[ai];
      bool everywhere = true;
      for (int t = 0; t < count && everywhere; ++t) {
        if (t == s) continue;
        StructureRecord* T = table[t];
        int found = -1;
        // The search only moves forward, which enforces a common order and keeps an atom from
        // pairing twice. If the other structure holds N, CA, C and this one N, C, CA, then N is
        // found at 0 and C at 2, and CA is sought from 3 on and dropped. A failed search leaves
        // the cursor where it was.
        for (int m = cursor[t]; m < T->atom_count(); ++m) {
          AtomRecord& am = T->atoms[m];
          if (PDBSameAtom(&a, &am)) {
            found = m;
            break;
          }
          if (PDBSameResidue(&a, &am) && std::strcmp(a.name, am.name) == 0 && is_backbone(a.name)) {
            std::fprintf(stderr, " PDBCheckMatch: mapping #%i-%3s-%i%s-%-2s to #%i-%3s-%i%s-%-2s\n",
                         t + 1, am.resn, am.resi, am.chain, am.name, s + 1, a.resn, a.resi, a.chain,
                         a.name);
            bool known = false;
            for (const RenamedResidue& r : renamed)
              known = known || (r.other == t && PDBSameResidue(&r.mine, &a));
            // Noted only in the first pass, where a belongs to structure 1, and once per residue
            // and other structure. It has to come before the copy below, while am still carries
            // its own residue name.
            if (s == 0 && !known) renamed.push_back({t, a, am});
            // Taking over the residue name makes the pair match exactly in later passes and in the
            // final check.
            std::memcpy(am.resn, a.resn, sizeof am.resn);
            found = m;
            break;
          }
        }
        if (found >= 0)
          cursor[t] = found + 1;
        else
          everywhere = false;
      }
      if (everywhere) {
        // kept never exceeds ai, so the compaction does not overwrite an atom still to be read.
        if (ai != kept) S->atoms[kept] = S->atoms[ai];
        ++kept;
      } else {
        dropped = true;
      }
    }
    S->atoms.resize(static_cast<std::size_t>(kept));
  }
  if (dropped)
    std::fprintf(stderr, " PDBCheckMatch: Some mismatched atoms were deleted (%i remain).\n", kept);
  if (kept == 0) {
    // Its own way out (status -1, no closing line): scripts that drive
    // tessant tell "nothing matched" from other errors by it.
    std::fprintf(stderr, " PDBCheckMatch-Error: no atoms left to morph!\n");
    std::fprintf(stderr, " PDBCheckMatch: %s.\n", no_match_cause.c_str());
    ExitProgram(-1);
  }
  // An empty table leaves kept at 0 and has already ended the run above, so table[0] exists here.
  const StructureRecord* first = table[0];
  for (int k = 0; k < count; ++k) {
    const StructureRecord* K = table[k];
    if (K->atom_count() != first->atom_count()) {
      std::fprintf(stderr, " PDBCheckMatch: Counts %i in #%i vs %i in #%i\n", first->atom_count(),
                   1, K->atom_count(), k + 1);
      FatalError("PDBCheckMatch", "oops - mismatched atom counts (BUG ALERT!)");
    }
    // Equal counts alone do not prove equal order, so each position is compared as well.
    for (int l = 0; l < K->atom_count(); ++l)
      if (!PDBSameAtom(&K->atoms[l], &first->atoms[l]))
        FatalError("PDBCheckMatch", "still found mismatched atoms (BUG ALERT!)");
  }
  WarnRenamedResidues(renamed, first);
  PDBListComparisonSet(first);
}

// Prints the atoms as runs of consecutive residue numbers. With four atoms per residue, residues
// 10, 11, 12 and 15 of chain A give "10A-12A(12)" and "15A(4)".
void PDBListComparisonSet(const StructureRecord* s) {
  std::fprintf(stderr, " PDB: the comparison set consists of the following residues:\n");
  if (s->atoms.empty()) return;
  Run run;
  const AtomRecord* res_first = &s->atoms[0];
  int prev_resi = res_first->resi;
  run.first = res_first->resi;
  std::memcpy(run.chain, res_first->chain, sizeof run.chain);
  run.atoms = 0;
  for (const AtomRecord& a : s->atoms) {
    if (!PDBSameResidue(res_first, &a)) {
      // Same number and segment but another insertion code. prev_resi then keeps its value, so
      // 184, 184A, 185 stays one run.
      const bool inserted = a.resi == res_first->resi && a.icode[0] != res_first->icode[0] &&
                            std::strcmp(a.segi, res_first->segi) == 0;
      res_first = &a;
      const bool same_chain = std::strcmp(a.chain, run.chain) == 0;
      if (same_chain && inserted) {
        // A residue inserted under the previous number (184A after 184)
        // stays in the run.
      } else if (same_chain &&
                 static_cast<long long>(a.resi) == static_cast<long long>(prev_resi) + 1) {
        run.last = a.resi;
      } else {
        print_run(run);
        run = Run{};
        run.first = a.resi;
        std::memcpy(run.chain, a.chain, sizeof run.chain);
      }
      prev_resi = a.resi;
    }
    // Counted after the run may have changed, so a residue's first atom goes to the run that
    // residue belongs to.
    ++run.atoms;
  }
  // The loop prints a run only when the next one starts, so the last is still pending.
  print_run(run);
}

// Returns the index of the named atom in the residue of atom i, or -1. Atom i with its name
// replaced serves as the pattern; the scan goes back from i, then forward, and stops at the
// residue's edge, so the residue's atoms must be contiguous. i must be a valid index.
int PDBFindResidueAtom(const StructureRecord* s, int i, const char* name) {
  AtomRecord want = s->atoms[i];
  CopyField(want.name, sizeof want.name, name, std::strlen(name));
  // The residue ends where the number or the insertion code changes.
  auto other_residue = [&](const AtomRecord& a) {
    return a.resi != want.resi || a.icode[0] != want.icode[0];
  };
  for (int k = i; k >= 0; --k) {
    if (PDBSameAtom(&s->atoms[k], &want)) return k;
    if (other_residue(s->atoms[k])) break;
  }
  for (int k = i + 1; k < s->atom_count(); ++k) {
    if (PDBSameAtom(&s->atoms[k], &want)) return k;
    if (other_residue(s->atoms[k])) break;
  }
  return -1;
}

// Compares the sign of the triple product (b-a) x (c-a) . (d-a) in both structures. With a at the
// origin and b, c, d on the x, y and z axes it is 1; exchanging b and c makes it -1, which is how
// swapped names show. The indices are used in both arrays, so the atoms must be in the same order.
int PDBSameHandedness(const AtomRecord* s1, const AtomRecord* sk, int a, int b, int c, int d) {
  auto sign = [&](const AtomRecord* at) {
    float ba[3], ca[3], da[3], n[3];
    Subtract3f(&at[b].x, &at[a].x, ba);
    Subtract3f(&at[c].x, &at[a].x, ca);
    Subtract3f(&at[d].x, &at[a].x, da);
    Cross3f(ba, ca, n);
    return Dot3f(n, da) > 0.0f;
  };
  return sign(s1) == sign(sk) ? 1 : 0;
}

// For b and c branching from e, where a, e, b and c may lie flat and give no usable handedness.
// The normal of the plane b-e-c is compared with a reference direction built from a, d and e;
// exchanging b and c reverses that normal and so the sign.
int PDBSamePlaneOrientation(const AtomRecord* s1, const AtomRecord* sk, int a, int b, int c, int d,
                            int e) {
  struct Frame {
    float p[3], q[3], r[3];
    float w;
  };
  auto frame = [&](const AtomRecord* at) {
    Frame f{};
    float be[3], ce[3], ea[3], da[3];
    Subtract3f(&at[b].x, &at[e].x, be);
    Subtract3f(&at[c].x, &at[e].x, ce);
    Cross3f(be, ce, f.p);
    Normalize3f(f.p);
    Subtract3f(&at[e].x, &at[a].x, ea);
    Subtract3f(&at[d].x, &at[a].x, da);
    Cross3f(ea, da, f.q);
    Normalize3f(f.q);
    // q and r are both perpendicular to the line from a to e and to each other, which gives two
    // candidate references.
    Cross3f(f.q, ea, f.r);
    Normalize3f(f.r);
    double pq = Dot3f(f.p, f.q);
    double pr = Dot3f(f.p, f.r);
    // Positive when p lies closer to q, negative when it lies closer to r.
    f.w = static_cast<float>(std::fabs(pq) - std::fabs(pr));
    return f;
  };
  Frame f1 = frame(s1);
  Frame fk = frame(sk);
  // One reference is chosen for both structures, since signs against different ones could not be
  // compared. With w of 0.3 and -0.5 the sum is -0.2, so both use r. This favours the direction p
  // is better aligned with, away from products near zero whose sign a small shift would flip.
  if (f1.w + fk.w < 0.0f) {
    std::memcpy(f1.q, f1.r, sizeof f1.q);
    std::memcpy(fk.q, fk.r, sizeof fk.q);
  }
  return (Dot3f(f1.p, f1.q) > 0.0f) == (Dot3f(fk.p, fk.q) > 0.0f) ? 1 : 0;
}

// Structure 1 is the reference and is never changed; every other structure that disagrees with it
// has b and c exchanged, along with the pairs that follow them. Indices come from structure 1 and
// hold for all, and a pair with -1 on either side is left alone.
void PDBSwapEquivalentAtoms(StructureRecord* const* table, int count, int i, int b, int c, int d,
                            int e, const int (*pairs)[2]) {
  const AtomRecord* s1 = table[0]->atoms.data();
  // Only coordinates move. Names and the other fields stay in place, so the atom order shared by
  // the structures survives.
  auto swap_xyz = [](AtomRecord& u, AtomRecord& v) {
    std::swap(u.x, v.x);
    std::swap(u.y, v.y);
    std::swap(u.z, v.z);
  };
  for (int k = 1; k < count; ++k) {
    AtomRecord* sk = table[k]->atoms.data();
    int same = (e >= 0) ? PDBSamePlaneOrientation(s1, sk, i, b, c, d, e)
                        : PDBSameHandedness(s1, sk, i, b, c, d);
    if (same) continue;
    std::fprintf(stderr, " PDB: swapping some atoms in %s-%i%s from structure %i...\n", s1[i].resn,
                 s1[i].resi, s1[i].chain, k + 1);
    swap_xyz(sk[b], sk[c]);
    for (int p = 0; p < 4; ++p)
      if (pairs[p][0] >= 0 && pairs[p][1] >= 0) swap_xyz(sk[pairs[p][0]], sk[pairs[p][1]]);
  }
}

// Finds each table row's central atom in structure 1, looks up its neighbours there, and lets
// PDBSwapEquivalentAtoms apply the same indices to the other structures. Run it after
// PDBCheckMatch, which gives all structures one atom order.
void PDBMatchChirality(StructureRecord* const* table, int count, int coarse_symmetry) {
  std::fprintf(stderr, " PDBMatchChirality: Checking chirality match between structures...\n");
  const StructureRecord* s1 = table[0];
  // Every structure must hold the same atoms in the same order, which atom
  // matching guarantees; a caller that skipped it must not index past an end.
  for (int k = 1; k < count; ++k)
    if (table[k]->atom_count() != s1->atom_count())
      FatalError("PDBMatchChirality", "structures hold different atom counts; match them first");
  for (int i = 0; i < s1->atom_count(); ++i) {
    const AtomRecord& ai = s1->atoms[i];
    for (const EquivalenceRow& row : kRows) {
      if (std::strcmp(ai.resn, row.resn) != 0 || std::strcmp(ai.name, row.atom) != 0) continue;
      if (row.coarse_only && coarse_symmetry == 0) continue;
      int b = PDBFindResidueAtom(s1, i, row.b);
      int c = PDBFindResidueAtom(s1, i, row.c);
      int d = PDBFindResidueAtom(s1, i, row.d);
      int e = row.e ? PDBFindResidueAtom(s1, i, row.e) : -1;
      // A residue without one of the required atoms cannot be tested and is left as it is, for
      // example a PHE whose CG was dropped in matching.
      if (b < 0 || c < 0 || d < 0 || (row.e && e < 0)) continue;
      int pairs[4][2];
      for (int p = 0; p < 4; ++p) {
        // -1 marks an empty slot. A named atom that is not in the residue also comes back as -1,
        // so structures without hydrogens still get their heavy atoms exchanged.
        pairs[p][0] = pairs[p][1] = -1;
        if (row.pairs[p][0]) {
          pairs[p][0] = PDBFindResidueAtom(s1, i, row.pairs[p][0]);
          pairs[p][1] = PDBFindResidueAtom(s1, i, row.pairs[p][1]);
        }
      }
      PDBSwapEquivalentAtoms(table, count, i, b, c, d, e, pairs);
    }
  }
}
