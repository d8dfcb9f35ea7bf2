// Point mutants made atom-compatible: pseudo-residue slots, copies for the
// missing atoms, and what is left unchanged.
#include "tessant_test_util.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Mutant.hpp"
#include "PDB.hpp"
#include "keep.hpp"

namespace {

// Atoms of one residue by name.
std::map<std::string, const AtomRecord*> Residue(const StructureRecord* s, int resi) {
  std::map<std::string, const AtomRecord*> out;
  for (const AtomRecord& a : s->atoms)
    if (a.resi == resi) out[a.name] = &a;
  return out;
}

bool SamePlace(const AtomRecord* a, const AtomRecord* b) {
  return a->x == b->x && a->y == b->y && a->z == b->z;
}

std::string Morph(StructureRecord* a, StructureRecord* b) {
  StructureRecord* t[2] = {a, b};
  testing::internal::CaptureStderr();
  PDBMorphMutants(t, 2);
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Mutants, LysineAgainstAlanineAndSameClassPair) {
  StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* b = ReadFile(DataPath("hinge_mut.pdb"));
  auto lys = Residue(a, 10);
  auto ala = Residue(b, 10);
  auto lys_cb = *lys["CB"], lys_cg = *lys["CG"], lys_cd = *lys["CD"], lys_ce = *lys["CE"],
       lys_nz = *lys["NZ"];
  auto ala_cb = *ala["CB"];
  std::string log = Morph(a, b);
  EXPECT_NE(log.find(" PDBMorph: morphing LYS-10A and ALA-10A\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" PDBMorph: morphing TYR-44A and PHE-44A\n"), std::string::npos);
  EXPECT_NE(log.find(" PDBMorphMutants: resorting...\n"), std::string::npos);

  const std::set<std::string> slots = {"N",   "C",   "O",   "CA",  "CB", "CG1",
                                       "CD1", "CE1", "CZ2", "CH1", "CH2"};
  for (StructureRecord* s : {a, b}) {
    auto r = Residue(s, 10);
    std::set<std::string> names;
    for (auto& [n, at] : r) {
      names.insert(n);
      EXPECT_STREQ(at->resn, "MPH");
      EXPECT_EQ(at->variant, 1);
    }
    EXPECT_EQ(names, slots);
  }
  auto ra = Residue(a, 10), rb = Residue(b, 10);
  EXPECT_TRUE(SamePlace(ra["CB"], &lys_cb));
  EXPECT_TRUE(SamePlace(ra["CG1"], &lys_cg));
  EXPECT_TRUE(SamePlace(ra["CD1"], &lys_cd));
  EXPECT_TRUE(SamePlace(ra["CE1"], &lys_ce));
  EXPECT_TRUE(SamePlace(ra["CZ2"], &lys_nz));
  EXPECT_TRUE(SamePlace(ra["CH1"], &lys_nz));
  EXPECT_TRUE(SamePlace(ra["CH2"], &lys_nz));
  for (const char* n : {"CB", "CG1", "CD1", "CE1", "CZ2", "CH1", "CH2"})
    EXPECT_TRUE(SamePlace(rb[n], &ala_cb)) << n;
  char resn[5];
  PDBOutputResn(ra["CA"], resn);
  EXPECT_STREQ(resn, "MP1");

  // TYR against PHE: one class, so PHE's CH1 is a copy of its CZ.
  auto ta = Residue(a, 44), tb = Residue(b, 44);
  EXPECT_EQ(ta.size(), tb.size());
  EXPECT_EQ(ta["CA"]->variant, 6);
  EXPECT_TRUE(SamePlace(tb["CH1"], tb["CZ2"]));
  EXPECT_FALSE(SamePlace(ta["CH1"], ta["CZ2"]));
  // Everything else is unchanged and in the atom order.
  // LYS (9 atoms) becomes 11 slots; TYR (12) gains CE3 as a copy of CD2.
  EXPECT_EQ(a->atom_count(), 584 + 2 + 1);
  EXPECT_TRUE(SamePlace(ta["CE3"], ta["CD2"]));
  EXPECT_EQ(Residue(a, 9).size(), Residue(b, 9).size());
  for (int k = 1; k < a->atom_count(); ++k)
    EXPECT_NE(PDBCompareAtoms(a->atoms.data(), k - 1, k), kAtomAfter) << k;
}

TEST(Mutants, GlycineAgainstTryptophanAndUnchangedCases) {
  StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* b = Keep(new StructureRecord(*a));
  // Residue 21 (GLY) becomes a TRP in b, side chain placed off the CA.
  AtomRecord ca = *Residue(b, 21)["CA"];
  const char* trp[] = {"CB", "CG", "CD1", "CD2", "NE1", "CE2", "CE3", "CZ2", "CZ3", "CH2"};
  for (AtomRecord& at : b->atoms)
    if (at.resi == 21) CopyField(at.resn, sizeof at.resn, "TRP", 3);
  for (int k = 0; k < 10; ++k) {
    AtomRecord at = ca;
    CopyField(at.name, sizeof at.name, trp[k], std::strlen(trp[k]));
    at.x += 1.0f + k;
    PDBAssignRankRadius(&at);
    b->atoms.push_back(at);
  }
  PDBSortAtoms(b);  // a residue's atoms are contiguous, as in a file
  std::string log = Morph(a, b);
  EXPECT_NE(log.find("morphing GLY-21A and TRP-21A"), std::string::npos);
  std::set<std::string> want = {"N",   "C",   "O",   "CA",  "CB",  "CG1", "CD1", "CD2",
                                "CE1", "CE2", "CE3", "CZ2", "CZ3", "CH1", "CH2"};
  for (StructureRecord* s : {a, b}) {
    std::set<std::string> names;
    for (auto& [n, at] : Residue(s, 21)) names.insert(n);
    EXPECT_EQ(names, want);
  }
  auto g = Residue(a, 21);
  EXPECT_TRUE(SamePlace(g["CB"], g["CA"]));
  EXPECT_EQ(g["CA"]->variant, 1);
  EXPECT_EQ(Residue(b, 21)["CA"]->variant, 5);

  // Same names everywhere: no message, the structures only get sorted.
  StructureRecord* c = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* d = Keep(new StructureRecord(*c));
  StructureRecord sorted(*c);
  PDBSortAtoms(&sorted);
  log = Morph(c, d);
  EXPECT_EQ(log.find("PDBMorph: morphing"), std::string::npos);
  ASSERT_EQ(c->atom_count(), sorted.atom_count());
  for (int k = 0; k < c->atom_count(); ++k)
    EXPECT_TRUE(PDBSameAtom(&c->atoms[k], &sorted.atoms[k]));

  // A mutated residue whose CA is missing in one structure is left as it is.
  StructureRecord* e = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* f = ReadFile(DataPath("hinge_mut.pdb"));
  std::erase_if(f->atoms,
                [](const AtomRecord& at) { return at.resi == 10 && std::string(at.name) == "CA"; });
  log = Morph(e, f);
  EXPECT_EQ(log.find("LYS-10A"), std::string::npos);
  EXPECT_STREQ(Residue(e, 10)["CA"]->resn, "LYS");
  EXPECT_EQ(Residue(f, 10).size(), 4u);

  // First structure empty: nothing replaced.
  StructureRecord empty;
  StructureRecord* g2 = ReadFile(DataPath("hinge_mut.pdb"));
  int n = g2->atom_count();
  Morph(&empty, g2);
  EXPECT_EQ(g2->atom_count(), n);
}

TEST(MutantsDeath, OnlyTwoStructures) {
  StructureRecord* a = ReadFile(DataPath("hinge_a.pdb"));
  StructureRecord* t[3] = {a, a, a};
  EXPECT_EXIT(PDBMorphMutants(t, 3), testing::ExitedWithCode(1),
              "PDBMorphMutants-ERR: Sorry, I can only morph two mutant structures at a time!");
}
