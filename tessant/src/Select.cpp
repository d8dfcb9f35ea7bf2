/*
 * Selects atoms by up to five tests and applies one property edit to those that pass, across a
 * table of structure pointers. PDBSetProperty announces the edit, checks the new residue numbers
 * in a first pass, then edits and counts in a second. Both passes ask the same selected() helper,
 * so the atoms checked are the atoms changed. PDBAlign only counts and reports.
 */
#include "Select.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "Util.hpp"

namespace {

// Residue numbers are written in a four-column field; a value outside it
// would shift every later column of the ATOM line.
constexpr long long kMinResidue = -999;
constexpr long long kMaxResidue = 9999;

// Null and empty strings both switch a text test off. The others compare exactly, including case.
bool selected(const AtomRecord& a, int s, const char* name, int from, int to, const char* resn,
              const char* chain, int structure) {
  if (name && name[0] && std::strcmp(a.name, name) != 0) return false;
  if (resn && resn[0] && std::strcmp(a.resn, resn) != 0) return false;
  if (chain && chain[0] && std::strcmp(a.chain, chain) != 0) return false;
  // With from at 0 or above, both ends count: 5 to 7 takes residues 5, 6 and 7, and 7 to 5 takes
  // none.
  if (from >= 0 && (a.resi < from || a.resi > to)) return false;
  // s counts from 0 and structure from 1, so structure 1 matches s 0, while structure 0 matches
  // nothing.
  if (structure >= 0 && structure != s + 1) return false;
  return true;
}

}  // namespace

int PDBSetProperty(StructureRecord* const* table, int count, int action, float value, int ivalue,
                   const char* new_chain, const char* name, int from, int to, const char* resn,
                   const char* chain, int structure) {
  switch (action) {
    case kSetBFactor:
      std::fprintf(stderr, " PDBSetProperty: setting B-factors to %5.3f ",
                   static_cast<double>(value));
      break;
    case kAdjustResidue:
      std::fprintf(stderr, " PDBSetProperty: adjusting residue ids by %i ", ivalue);
      break;
    case kSetResidue:
      std::fprintf(stderr, " PDBSetProperty: setting residue ids to %i ", ivalue);
      break;
    default:
      break;
  }
  // Residue edits are checked over the whole selection before any atom
  // changes, so a refused edit leaves no structure half done.
  if (action == kAdjustResidue || action == kSetResidue) {
    for (int s = 0; s < count; ++s) {
      // An empty slot is skipped but keeps its number, so structure numbers follow the slots.
      if (!table[s]) continue;
      for (const AtomRecord& a : table[s]->atoms) {
        if (!selected(a, s, name, from, to, resn, chain, structure)) continue;
        // The sum is made in long long so a large ivalue is compared rather than overflowing int.
        // Residue 9990 adjusted by 20 gives 10010 and is refused.
        long long r = action == kSetResidue ? ivalue : static_cast<long long>(a.resi) + ivalue;
        if (r < kMinResidue || r > kMaxResidue) {
          std::fprintf(stderr, "\n");
          char msg[160];
          std::snprintf(msg, sizeof msg,
                        "residue number %lld out of range (%lld to %lld) for atom %s %s %d", r,
                        kMinResidue, kMaxResidue, a.name, a.resn, a.resi);
          FatalError("PDBSetProperty", msg);
        }
      }
    }
  }
  int changed = 0;
  // An unknown action code skips the edit loop and reports zero atoms.
  if (action >= kSetBFactor && action <= kSetResidue) {
    for (int s = 0; s < count; ++s) {
      if (!table[s]) continue;
      for (AtomRecord& a : table[s]->atoms) {
        if (!selected(a, s, name, from, to, resn, chain, structure)) continue;
        switch (action) {
          case kSetBFactor:
            a.b = value;
            break;
          case kAdjustResidue:
            a.resi += ivalue;
            break;
          case kSetChain:
            // A null or empty new_chain leaves the atom with an empty chain.
            a.chain[0] = new_chain ? new_chain[0] : '\0';
            a.chain[1] = '\0';
            break;
          case kSetResidue:
            a.resi = ivalue;
            break;
          default:
            break;
        }
        ++changed;
      }
    }
  }
  std::fprintf(stderr, "(%i atoms modified).\n", changed);
  return changed;
}

void PDBAlign(const StructureRecord* a, const StructureRecord* b) {
  auto count_ca = [](const StructureRecord* s) {
    int n = 0;
    if (s)
      for (const AtomRecord& at : s->atoms)
        if (std::strcmp(at.name, "CA") == 0) ++n;
    return n;
  };
  std::fprintf(stderr, "PDBAlign: %i and %i alpha carbons\n", count_ca(a), count_ca(b));
}
