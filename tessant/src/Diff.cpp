/*
 * Turns groupings of reference bonds into domain records. Labels are first gathered into bond
 * lists, and a single domain is simply a labelling of all zeros, so every route ends in the list
 * builder. That builder checks the lists, numbers the domains by size and chains their bonds, then
 * has the contact tables and atom flags derived from those chains. The record is allocated with
 * new and returned to the caller.
 */
#include "Diff.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "Util.hpp"

int CompareDomainSizes(void* sizes, int i, int j) {
  const int* s = static_cast<const int*>(sizes);
  return s[i] >= s[j];
}

namespace {

// Guards the builders against null inputs and out-of-range atoms, since the contact code later
// indexes its per-atom lists by bond ends without checking them.
void CheckBonds(const ReferenceConnectivity* rc, const StructureRecord* reference,
                const char* label) {
  if (!rc || !reference) FatalError(label, "reference connectivity missing; run reference first");
  const int n = reference->atom_count();
  for (const AtomPair& b : rc->bonds)
    if (b.first < 0 || b.first >= n || b.second < 0 || b.second >= n)
      FatalError(label, "a reference bond names an atom the reference structure does not hold");
}

}  // namespace

DomainAnalysis* DiffDomainsFromLists(const ReferenceConnectivity* rc,
                                     const StructureRecord* reference,
                                     std::vector<std::vector<int>> lists) {
  CheckBonds(rc, reference, "DiffDomainsFromLists");
  const int B = rc->bond_count();
  lists.erase(std::remove_if(lists.begin(), lists.end(),
                             [](const std::vector<int>& l) { return l.empty(); }),
              lists.end());
  std::vector<int> seen(B, 0);
  for (const auto& l : lists)
    for (int b : l)
      if (b < 0 || b >= B || seen[b]++)
        FatalError("DiffDomainsFromLists",
                   "a domain bond list names a bond twice or one that does not exist");
  const int D = static_cast<int>(lists.size());
  auto* da = new DomainAnalysis;
  da->bond_count = B;
  da->domain_count = D;
  da->bond_domain.assign(B, -1);
  da->next_bond.assign(B, -1);
  std::vector<int> size(std::max(D, 1), 0);
  // Sizes are kept by original list position, which is what the sorted order array refers back to.
  for (int d = 0; d < D; ++d) size[d] = static_cast<int>(lists[d].size());
  // Largest domain first.
  std::vector<int> order(std::max(D, 1));
  HeapSortIndex(D, size.data(), order.data(), CompareDomainSizes);
  // Sized by bonds, not by domains; entries past the last domain stay at -1 and size 0.
  da->first_bond.assign(std::max(B, D), -1);
  da->domain_size.assign(std::max(B, D), 0);
  // Here k is the final domain number and order[k] the list it came from. Lists {4} and {7, 2, 5}
  // give domain 0 as 7, 2, 5: first_bond[0] is 7, next_bond[7] is 2, next_bond[2] is 5 and
  // next_bond[5] is -1. Bond 4 becomes domain 1.
  for (int k = 0; k < D; ++k) {
    const std::vector<int>& l = lists[order[k]];
    da->first_bond[k] = l.front();
    da->domain_size[k] = static_cast<int>(l.size());
    for (std::size_t q = 0; q < l.size(); ++q) {
      da->bond_domain[l[q]] = k;
      da->next_bond[l[q]] = q + 1 < l.size() ? l[q + 1] : -1;
    }
  }
  DiffFillContacts(da, rc, reference);
  return da;
}

DomainAnalysis* DiffDomainsFromLabels(const ReferenceConnectivity* rc,
                                      const StructureRecord* reference,
                                      const std::vector<int>& labels) {
  CheckBonds(rc, reference, "DiffDomainsFromLabels");
  const int B = rc->bond_count();
  if (static_cast<int>(labels.size()) != B)
    FatalError("DiffDomainsFromLabels",
               "domain labels do not cover the reference bonds one to one");
  // Labels become domains in ascending label order, bonds in bond order.
  std::map<int, std::vector<int>> by_label;
  // Labels only group bonds and do not survive as domain numbers. Labels 2, -1, 0, 2 give the
  // lists {2} and {0, 3}; the larger then becomes domain 0, and bond 1 stays outside every domain.
  for (int b = 0; b < B; ++b)
    if (labels[b] >= 0) by_label[labels[b]].push_back(b);
  std::vector<std::vector<int>> lists;
  for (auto& kv : by_label) lists.push_back(std::move(kv.second));
  return DiffDomainsFromLists(rc, reference, std::move(lists));
}

DomainAnalysis* DiffSingleDomain(const ReferenceConnectivity* rc,
                                 const StructureRecord* reference) {
  // The check has to run here as well, because rc is dereferenced for the label count before the
  // next function can test it.
  CheckBonds(rc, reference, "DiffSingleDomain");
  return DiffDomainsFromLabels(rc, reference, std::vector<int>(rc->bond_count(), 0));
}

// Resets and rebuilds the derived tables, so it can be run again after the bond lists change.
// bond_domain, first_bond and next_bond must already agree with each other.
void DiffFillContacts(DomainAnalysis* da, const ReferenceConnectivity* rc,
                      const StructureRecord* reference) {
  const int D = da->domain_count;
  const int N = reference->atom_count();
  da->atom_count = N;
  da->junction_atom.assign(N, 0);
  da->whole_residue.assign(N, 0);
  da->neighbor_contact.assign(static_cast<std::size_t>(D) * D, 0);
  da->bond_contact.assign(static_cast<std::size_t>(D) * D, 0);
  da->domain_color.assign(D, 0);
  da->variant_only.assign(D, 0);

  // Per atom: the bonds at it (covalent list) and the bonds at it or at one of
  // its neighbour partners (neighbour list), each bond once.
  std::vector<std::vector<int>> covalent(N), near(N);
  for (int b = 0; b < rc->bond_count(); ++b) {
    covalent[rc->bonds[b].first].push_back(b);
    covalent[rc->bonds[b].second].push_back(b);
  }
  for (int a = 0; a < N; ++a) near[a] = covalent[a];
  for (const AtomPair& p : rc->neighbors) {
    // Neighbour pairs are not covered by CheckBonds, so one that names a missing atom is skipped
    // here.
    if (p.first < 0 || p.first >= N || p.second < 0 || p.second >= N) continue;
    for (int k = 0; k < 2; ++k) {
      int a = k ? p.second : p.first;
      int c = k ? p.first : p.second;
      // Bonds are taken from covalent, not near, so the reach stays at one neighbour step. With
      // bond 0 on atoms 0-1, bond 1 on atoms 2-3 and neighbours 1-2, near[1] becomes {0, 1} while
      // covalent[1] stays {0}.
      for (int b : covalent[a])
        if (std::find(near[c].begin(), near[c].end(), b) == near[c].end()) near[c].push_back(b);
    }
  }

  for (int i = 0; i < D; ++i) {
    for (int b = da->first_bond[i]; b != -1; b = da->next_bond[b]) {
      for (int w : {rc->bonds[b].first, rc->bonds[b].second}) {
        for (int c : covalent[w]) {
          int d = da->bond_domain[c];
          // Bonds outside every domain are passed over, so meeting one does not make an atom a
          // junction.
          if (d < 0) continue;
          if (d != i) da->junction_atom[w] = 1;
          // Both orders are set to keep the table symmetric. A bond is in its own atom's list, so
          // a domain also touches itself on the diagonal.
          da->bond_contact_at(i, d) = da->bond_contact_at(d, i) = 1;
        }
        // Each near list starts as a copy of the covalent one, so every bond contact is a
        // neighbour contact too.
        for (int c : near[w]) {
          int d = da->bond_domain[c];
          if (d < 0) continue;
          da->neighbor_contact_at(i, d) = da->neighbor_contact_at(d, i) = 1;
        }
      }
    }
  }

  // Runs of consecutive atoms with the same residue number.
  for (int s = 0; s < N;) {
    int e = s;
    int junction = 0;
    // One junction atom disqualifies its whole run. For residue numbers 5, 5, 5, 6, 6 with a
    // junction at the second atom, the first three stay 0 and the last two become 1.
    while (e < N && reference->atoms[e].resi == reference->atoms[s].resi)
      junction |= da->junction_atom[e++];
    if (!junction)
      for (int a = s; a < e; ++a) da->whole_residue[a] = 1;
    s = e;
  }

  for (int i = 0; i < D; ++i) {
    // Starts true and is cleared by the first bond with an end whose variant is 0, so the flag
    // needs both ends of every bond to be variant atoms.
    int all = 1;
    for (int b = da->first_bond[i]; b != -1; b = da->next_bond[b])
      if (reference->atoms[rc->bonds[b].first].variant == 0 ||
          reference->atoms[rc->bonds[b].second].variant == 0)
        all = 0;
    da->variant_only[i] = all;
  }
}
