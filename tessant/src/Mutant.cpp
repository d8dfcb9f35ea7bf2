/*
 * Rewrites two structures so that a residue whose CA record differs between them becomes a
 * pseudo-residue named MPH in both. Residues are taken in the order of the first structure, and
 * each one's CA is looked up in both atom lists. For a mutated residue, one slot template per
 * structure is built, completed, matched against the other, renamed and written in place of the
 * original atoms; everything else is copied through by index range. The template steps depend on
 * that order, because matching copies from slots that completion filled, and renaming corrects the
 * names those copies brought along.
 */
#include "Mutant.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "Util.hpp"

namespace {

struct SideChainAtom {
  const char* name;
  int slot;
};

struct ResidueClass {
  const char* resn;
  int kind;
  std::vector<SideChainAtom> atoms;
};

// Several names may share a slot, which is how differing atoms get paired: OD2 of ASP and ND2 of
// ASN both go to slot 8. When a residue holds two names of one slot, the later entry wins, so in
// VAL a CG1 overwrites a CG.
const std::vector<ResidueClass>& Classes() {
  static const std::vector<ResidueClass> classes = {
      {"GLY", 1, {}},
      {"ALA", 1, {}},
      {"CYS", 1, {{"SG", 5}, {"OG", 5}}},
      {"SER", 1, {{"SG", 5}, {"OG", 5}}},
      {"PRO", 1, {{"CG", 5}, {"CD", 7}}},
      {"MET", 1, {{"CG", 5}, {"SD", 7}, {"CE", 9}}},
      {"LYS", 1, {{"CG", 5}, {"CD", 7}, {"CE", 9}, {"NZ", 12}}},
      {"ARG", 1, {{"CG", 5}, {"CD", 7}, {"NE", 9}, {"CZ", 12}, {"NH1", 14}, {"NH2", 15}}},
      {"VAL", 2, {{"CG", 5}, {"CG1", 5}, {"CG2", 6}, {"CD", 7}, {"CD1", 7}, {"CD2", 8}}},
      {"THR", 2, {{"OG1", 5}, {"CG2", 6}}},
      {"ASP", 3, {{"CG", 5}, {"OD1", 7}, {"OD2", 8}, {"ND2", 8}}},
      {"ASN", 3, {{"CG", 5}, {"OD1", 7}, {"OD2", 8}, {"ND2", 8}}},
      {"LEU", 3, {{"CG", 5}, {"CG1", 5}, {"CG2", 6}, {"CD", 7}, {"CD1", 7}, {"CD2", 8}}},
      {"ILE", 3, {{"CG", 5}, {"CG1", 5}, {"CG2", 6}, {"CD", 7}, {"CD1", 7}, {"CD2", 8}}},
      {"GLU", 4, {{"CG", 5}, {"CD", 7}, {"OE1", 9}, {"OE2", 10}, {"NE2", 10}}},
      {"GLN", 4, {{"CG", 5}, {"CD", 7}, {"OE1", 9}, {"OE2", 10}, {"NE2", 10}}},
      {"HIS", 5, {{"CG", 5}, {"ND1", 7}, {"CD2", 8}, {"CE1", 9}, {"NE2", 10}}},
      {"TRP",
       5,
       {{"CG", 5},
        {"CD1", 7},
        {"CD2", 8},
        {"NE1", 9},
        {"CE2", 10},
        {"CE3", 11},
        {"CZ2", 12},
        {"CZ3", 13},
        {"CH2", 15}}},
      {"TYR",
       6,
       {{"CG", 5}, {"CD1", 7}, {"CD2", 8}, {"CE1", 9}, {"CE2", 10}, {"CZ", 12}, {"OH", 14}}},
      {"PHE",
       6,
       {{"CG", 5}, {"CD1", 7}, {"CD2", 8}, {"CE1", 9}, {"CE2", 10}, {"CZ", 12}, {"OH", 14}}},
  };
  return classes;
}

using Steps = std::vector<std::pair<int, int>>;  // (target, source)

// Fallback copies for slots the residue left empty, run in list order because a later step may
// read what an earlier one filled. For ALA with a CB in slot 4, slot 5 copies 4, slots 7 and 9
// copy 5, 12 copies 9, and 14 and 15 copy 12, so the whole side chain sits on the CB. GLY has no
// CB, so slot 4 first takes the CA. A kind outside 1 to 6 gets the empty list.
const Steps& Completion(int kind) {
  static const Steps steps[7] = {
      {},
      {{4, 3}, {5, 4}, {7, 5}, {9, 5}, {12, 9}, {14, 12}, {15, 12}},
      {{4, 3}, {5, 4}, {6, 4}},
      {{4, 3}, {5, 4}, {6, 4}, {7, 5}, {8, 5}},
      {{4, 3}, {5, 4}, {7, 5}, {8, 5}, {9, 7}, {10, 7}},
      {{4, 3}, {5, 4}, {7, 5}, {8, 5}, {9, 7}, {10, 8}, {11, 8}, {13, 11}, {12, 10}, {15, 10}},
      {{4, 3}, {5, 4}, {7, 5}, {8, 5}, {9, 7}, {10, 8}, {11, 8}, {12, 9}, {14, 12}},
  };
  return steps[kind >= 1 && kind <= 6 ? kind : 0];
}

// Copies of the matching table for classes L < H: first those in L, then in H.
void MatchCopies(int l, int h, Steps* in_l, Steps* in_h) {
  const auto each5 = [](std::initializer_list<int> targets) {
    Steps s;
    for (int t : targets) s.push_back({t, 5});
    return s;
  };
  // The key is the lower class as tens digit and the higher as units. For ALA against VAL it is
  // 12: the ALA template gains slot 6 from its CB, the VAL template gains 7, 9, 12, 14 and 15 from
  // slot 5, and both then hold side-chain slots 4 to 7, 9, 12, 14 and 15.
  switch (l * 10 + h) {
    case 12:
      *in_l = {{6, 4}};
      *in_h = {{14, 5}, {15, 5}, {12, 5}, {9, 5}, {7, 5}};
      break;
    case 13:
      *in_l = {{6, 4}, {8, 5}};
      *in_h = {{14, 7}, {15, 7}, {12, 7}, {9, 7}};
      break;
    case 14:
      *in_l = {{10, 7}};
      *in_h = {{14, 9}, {15, 9}, {12, 9}};
      break;
    case 15:
      *in_l = {{13, 15}, {11, 5}, {8, 5}, {10, 9}};
      *in_h = {{14, 12}};
      break;
    case 16:
      *in_l = {{10, 12}, {8, 5}};
      *in_h = {{15, 12}};
      break;
    case 23:
      *in_l = {{7, 5}, {8, 5}};
      *in_h = {};
      break;
    case 24:
      *in_l = {{7, 5}, {9, 5}, {10, 5}};
      *in_h = {{6, 4}};
      break;
    case 25:
      *in_l = each5({7, 8, 9, 10, 12, 15, 13, 11});
      *in_h = {{6, 4}};
      break;
    case 26:
      *in_l = each5({7, 8, 9, 10, 12, 14});
      *in_h = {{6, 4}};
      break;
    case 34:
      *in_l = {{9, 7}, {10, 7}};
      *in_h = {{8, 5}, {6, 4}};
      break;
    case 35:
      *in_l = {{9, 7}, {10, 8}, {12, 7}, {15, 7}, {13, 8}, {11, 8}};
      *in_h = {{6, 4}};
      break;
    case 36:
      *in_l = {{9, 7}, {10, 8}, {12, 7}, {14, 7}};
      *in_h = {{6, 4}};
      break;
    case 45:
      *in_l = {{8, 5}, {12, 10}, {15, 10}, {13, 10}, {11, 10}};
      *in_h = {};
      break;
    case 46:
      *in_l = {{8, 5}, {12, 9}, {14, 9}};
      *in_h = {};
      break;
    case 56:
      *in_l = {{14, 12}};
      *in_h = {{15, 12}, {13, 12}, {11, 8}};
      break;
    default:
      *in_l = {};
      *in_h = {};
      break;
  }
}

// Indexed by slot number. These are names for the morphed residue, not the ones read: ND1 of HIS
// sits in slot 7 and leaves as CD1.
const char* const kSlotNames[kTemplateSlots] = {"N",   "C",   "O",   "CA",  "CB",  "CG1",
                                                "CG2", "CD1", "CD2", "CE1", "CE2", "CE3",
                                                "CZ2", "CZ3", "CH1", "CH2", "OXT"};

bool Filled(const AtomRecord& a) {
  return a.name_rank != -1;
}

}  // namespace

// Searches forward from the cursor only, so successive calls must ask for residues in the order
// the structure holds them. A hit moves the cursor past the CA; a miss returns -1 and leaves the
// cursor alone, so one absent residue does not use up the rest of the list.
int PDBFindAlphaCarbon(const StructureRecord* s, const AtomRecord* atom, int* cursor) {
  AtomRecord want = *atom;
  CopyField(want.name, sizeof want.name, "CA", 2);
  for (int k = *cursor < 0 ? 0 : *cursor; k < s->atom_count(); ++k)
    if (PDBSameAtomAnyResn(&s->atoms[k], &want)) {
      *cursor = k + 1;
      return k;
    }
  return -1;
}

// Relies on a residue's atoms being contiguous; k must be a valid index, and is itself the result
// when it is the first atom.
int PDBResidueStart(const StructureRecord* s, int k) {
  int j = k;
  while (j > 0 && PDBSameResidue(&s->atoms[j - 1], &s->atoms[k])) --j;
  return j;
}

int PDBResidueEnd(const StructureRecord* s, int k) {
  int j = k;
  while (j + 1 < s->atom_count() && PDBSameResidue(&s->atoms[j + 1], &s->atoms[k])) ++j;
  return j;
}

void PDBBuildResidueTemplate(const StructureRecord* s, int ca, ResidueTemplate* t) {
  for (AtomRecord& a : t->slot) {
    a = AtomRecord{};
    // This mark, not a blank name, is what Filled tests, so it has to be set before any lookup.
    a.name_rank = -1;
  }
  t->kind = 0;
  const std::pair<const char*, int> backbone[] = {{"N", 0},    {"C", 1},  {"O", 2},
                                                  {"OXT", 16}, {"CA", 3}, {"CB", 4}};
  for (const auto& [name, slot] : backbone) {
    int k = PDBFindResidueAtom(s, ca, name);
    if (k >= 0) t->slot[slot] = s->atoms[k];
  }
  for (const ResidueClass& c : Classes()) {
    if (std::strcmp(c.resn, s->atoms[ca].resn) != 0) continue;
    for (const SideChainAtom& sc : c.atoms) {
      int k = PDBFindResidueAtom(s, ca, sc.name);
      if (k >= 0) t->slot[sc.slot] = s->atoms[k];
    }
    t->kind = c.kind;
  }
  if (t->kind == 0) {
    // A residue name outside the twenty: its side chain has no slots, so it
    // morphs as the simplest class, from and to its CB (or CA).
    std::fprintf(stderr, " PDBMorph: no side-chain class for %s-%i%s; treating it like ALA\n",
                 s->atoms[ca].resn, s->atoms[ca].resi, s->atoms[ca].chain);
    t->kind = 1;
  }
  // Only empty slots are filled here, so an atom really present keeps its own position.
  for (const auto& [target, source] : Completion(t->kind))
    if (!Filled(t->slot[target])) t->slot[target] = t->slot[source];
}

void PDBMatchTemplates(ResidueTemplate* a, ResidueTemplate* b) {
  // Equal classes have already been through the same completion steps, and MatchCopies has no
  // entry for them.
  if (a->kind == b->kind) return;
  ResidueTemplate* l = a->kind < b->kind ? a : b;
  ResidueTemplate* h = a->kind < b->kind ? b : a;
  Steps in_l, in_h;
  MatchCopies(l->kind, h->kind, &in_l, &in_h);
  // Unlike completion, these copies overwrite whatever the target holds. Each stays within its own
  // template, so no coordinates cross from one structure to the other.
  for (const auto& [target, source] : in_l) l->slot[target] = l->slot[source];
  for (const auto& [target, source] : in_h) h->slot[target] = h->slot[source];
}

void PDBRenameTemplate(ResidueTemplate* t) {
  for (int k = 0; k < kTemplateSlots; ++k) {
    AtomRecord& a = t->slot[k];
    // Slots 0 to 3 and 16 keep the names they were read with; the side-chain slots may hold copies
    // still named after their source.
    if (k >= 4 && k <= 15)
      CopyField(a.name, sizeof a.name, kSlotNames[k], std::strlen(kSlotNames[k]));
    CopyField(a.resn, sizeof a.resn, "MPH", 3);
    a.variant = t->kind;
    // Empty slots are passed over so that they keep the -1 by which PDBEmitTemplate drops them.
    if (Filled(a)) PDBAssignRankRadius(&a);
  }
}

void PDBEmitTemplate(std::vector<AtomRecord>* out, const ResidueTemplate* t) {
  for (const AtomRecord& a : t->slot)
    if (Filled(a)) out->push_back(a);
}

void PDBMorphMutants(StructureRecord* const* table, int count) {
  if (count != 2)
    FatalError("PDBMorphMutants", "Sorry, I can only morph two mutant structures at a time!");
  StructureRecord* A = table[0];
  StructureRecord* B = table[1];
  if (A->atom_count() > 0) {
    // Outputs grow as needed: a residue's template can hold more atoms than
    // the residue had.
    std::vector<AtomRecord> outA, outB;
    outA.reserve(A->atoms.size() + 64);
    outB.reserve(B->atoms.size() + 64);
    int cursorA = 0, cursorB = 0;
    // lastA and lastB are the last input indices already written or replaced; endA and endB are
    // how far the next plain copy may go. All start at -1, meaning nothing yet.
    int lastA = -1, lastB = -1, endA = -1, endB = -1;
    int residue_first = -1;
    for (int i = 0; i < A->atom_count(); ++i) {
      // Handles each run of atoms of one residue once, at its first atom.
      if (residue_first >= 0 && PDBSameResidue(&A->atoms[i], &A->atoms[residue_first])) continue;
      residue_first = i;
      const AtomRecord* at = &A->atoms[i];
      int iA = PDBFindAlphaCarbon(A, at, &cursorA);
      int iB = PDBFindAlphaCarbon(B, at, &cursorB);
      bool mutation = false;
      ResidueTemplate tA, tB;
      int resEndA = -1, resEndB = -1;
      // With a CA in one structure only, there is nothing to morph: that structure is copied
      // through the residue's end, and the other's end stays where it was.
      if (iA < 0 || iB < 0) {
        if (iA >= 0) endA = PDBResidueEnd(A, iA);
        if (iB >= 0) endB = PDBResidueEnd(B, iB);
      } else if (PDBSameAtom(&A->atoms[iA], &B->atoms[iB])) {
        endA = PDBResidueEnd(A, iA);
        endB = PDBResidueEnd(B, iB);
      } else {
        const AtomRecord& a = A->atoms[iA];
        const AtomRecord& b = B->atoms[iB];
        std::fprintf(stderr, " PDBMorph: morphing %3s-%i%s and %3s-%i%1s\n", a.resn, a.resi,
                     a.chain, b.resn, b.resi, b.chain);
        // Stops the plain copy just before the mutated residue. If it spans atoms 10 to 15 and
        // lastA is 4, endA becomes 9, atoms 5 to 9 are copied, the template follows, and lastA
        // jumps to 15 so copying resumes at 16. Original atoms that had no slot are thereby left
        // out.
        endA = PDBResidueStart(A, iA) - 1;
        endB = PDBResidueStart(B, iB) - 1;
        PDBBuildResidueTemplate(A, iA, &tA);
        PDBBuildResidueTemplate(B, iB, &tB);
        PDBMatchTemplates(&tA, &tB);
        PDBRenameTemplate(&tA);
        PDBRenameTemplate(&tB);
        resEndA = PDBResidueEnd(A, iA);
        resEndB = PDBResidueEnd(B, iB);
        mutation = true;
      }
      for (; lastA < endA; ++lastA) outA.push_back(A->atoms[lastA + 1]);
      for (; lastB < endB; ++lastB) outB.push_back(B->atoms[lastB + 1]);
      if (mutation) {
        PDBEmitTemplate(&outA, &tA);
        PDBEmitTemplate(&outB, &tB);
        // The maximum keeps the index from moving backwards, which would write atoms a second
        // time.
        lastA = std::max(lastA, resEndA);
        lastB = std::max(lastB, resEndB);
      }
    }
    // Takes what follows the last handled residue, including residues found only in the second
    // structure.
    for (; lastA + 1 < A->atom_count(); ++lastA) outA.push_back(A->atoms[lastA + 1]);
    for (; lastB + 1 < B->atom_count(); ++lastB) outB.push_back(B->atoms[lastB + 1]);
    outA.shrink_to_fit();
    outB.shrink_to_fit();
    // Replaced only after the loop, since the indices and the pointer at refer to the original
    // lists throughout.
    A->atoms = std::move(outA);
    B->atoms = std::move(outB);
  }
  std::fprintf(stderr, " PDBMorphMutants: resorting...\n");
  // Templates were written in slot order, so both lists are sorted again; this also happens when
  // the first structure is empty and nothing was morphed.
  PDBSortAtoms(A);
  PDBSortAtoms(B);
}
