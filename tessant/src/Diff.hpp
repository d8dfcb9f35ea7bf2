// Rigid domains of the reference structure: which bonds move together, which
// domains touch, and the atom flags the fitting, morph and analysis outputs
// read.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "PDB.hpp"
#include "PSF.hpp"

// How the geometry of two reference bonds relative to each other changes
// between the loaded structures.
struct PairComparison {
  float mean_distance;         // midpoint distance, averaged over structure pairs
  float mean_distance_change;  // mean |change| of the midpoint distance
  float mean_angle_change;     // mean |change| of the angle between the bonds, degrees
};

// The comparison of every unordered pair of reference bonds. A small bond
// list keeps one record per pair, lower-triangular: the pair (i, j) with
// i < j lives in row j, column i, and row r holds r + 1 records. A larger one
// keeps only the bond geometry of each structure (B records per structure
// instead of B^2 / 2) and measures a pair when it is read, with the same
// arithmetic, so both give the same numbers to the bit. Read pairs through
// get() or distances(); at() is for a matrix that keeps its records.
struct ComparisonMatrix {
  int bond_count = 0;
  // Left unfilled on allocation: every record but the unused diagonal is
  // written by the comparison, and untouched pages cost no memory.
  std::unique_ptr<PairComparison[]> pairs;
  std::size_t pair_count = 0;

  // Per bond b and structure s, at b * structure_count + s: the bond vector
  // (second atom to first, 3 floats from 3 * (b * structure_count + s)), its
  // length, and the bond midpoint (3 floats), so the geometry one pair reads
  // lies together.
  int structure_count = 0;
  std::vector<float> vec, mid;
  std::vector<double> length;

  static std::size_t Offset(int row, int col) {
    return static_cast<std::size_t>(row) * (static_cast<std::size_t>(row) + 1) / 2 +
           static_cast<std::size_t>(col);
  }
  // Either order of the two bonds.
  const PairComparison& at(int i, int j) const {
    return i > j ? pairs[Offset(i, j)] : pairs[Offset(j, i)];
  }
  PairComparison& at(int i, int j) { return i > j ? pairs[Offset(i, j)] : pairs[Offset(j, i)]; }

  // The record of bonds i != j, kept or measured.
  PairComparison get(int i, int j) const {
    if (pairs) return at(i, j);
    return Measure(i, j, true);
  }
  // Its mean midpoint distance and mean distance change only (no angles).
  void distances(int i, int j, float* mean_distance, float* mean_distance_change) const {
    if (pairs) {
      const PairComparison& pc = at(i, j);
      *mean_distance = pc.mean_distance;
      *mean_distance_change = pc.mean_distance_change;
      return;
    }
    if (structure_count == 2) {
      // The general sums below over one pair of structures, which are exact.
      const float* a = &mid[static_cast<std::size_t>(i) * 6];
      const float* b = &mid[static_cast<std::size_t>(j) * 6];
      const float d0 = MidpointDistance(a, b), d1 = MidpointDistance(a + 3, b + 3);
      *mean_distance = (d0 + d1) / 2.0f;
      *mean_distance_change = std::fabs(d0 - d1);
      return;
    }
    const PairComparison pc = Measure(i, j, false);
    *mean_distance = pc.mean_distance;
    *mean_distance_change = pc.mean_distance_change;
  }
  // Its mean angle change only.
  float angle_change(int i, int j) const {
    if (pairs) return at(i, j).mean_angle_change;
    if (structure_count == 2) return std::fabs(BondAngle(0, i, j) - BondAngle(1, i, j));
    return Measure(i, j, true).mean_angle_change;
  }

  // True when the angle change of bonds i and j, as angle_change() gives it
  // for two measured structures, is surely not over the limit whose cosine
  // (less a margin, see DiffAnalyze) is cos_limit: the cosine of the change
  // of the two angles from their cosines, without the arc cosines.
  bool AngleChangeSurelyWithin(int i, int j, double cos_limit) const {
    double c[2], s[2];
    for (int k = 0; k < 2; ++k) {
      const std::size_t oi = static_cast<std::size_t>(i) * 2 + k;
      const std::size_t oj = static_cast<std::size_t>(j) * 2 + k;
      const double prod = length[oi] * length[oj];
      float f = 0.0f;
      if (prod > 1e-9) {
        const float* a = &vec[oi * 3];
        const float* b = &vec[oj * 3];
        const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        f = static_cast<float>(dot / prod);
      }
      if (f > 1.0f) f = 1.0f;
      if (f < -1.0f) f = -1.0f;
      c[k] = f;
      s[k] = std::sqrt(1.0 - c[k] * c[k]);
    }
    return c[0] * c[1] + s[0] * s[1] >= cos_limit;
  }

  static float MidpointDistance(const float* a, const float* b) {
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    const float q = d0 * d0 + d1 * d1 + d2 * d2;
    return static_cast<float>(std::sqrt(static_cast<double>(q)));
  }
  // Midpoint distance of bonds i and j in structure s.
  float MidpointDistance(int s, int i, int j) const {
    const std::size_t S = static_cast<std::size_t>(structure_count);
    return MidpointDistance(&mid[(i * S + s) * 3], &mid[(j * S + s) * 3]);
  }
  // Angle in degrees between bonds i and j in structure s.
  float BondAngle(int s, int i, int j) const {
    const std::size_t S = static_cast<std::size_t>(structure_count);
    const std::size_t oi = i * S + s, oj = j * S + s;
    const double prod = length[oi] * length[oj];
    float c = 0.0f;
    if (prod > 1e-9) {
      const float* a = &vec[oi * 3];
      const float* b = &vec[oj * 3];
      const float dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
      c = static_cast<float>(dot / prod);
    }
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    const float rad = static_cast<float>(std::acos(static_cast<double>(c)));
    return static_cast<float>(static_cast<double>(rad) / 3.14159265359 * 180.0);
  }
  // The record measured from the geometry; without angles its angle change is 0.
  PairComparison Measure(int i, int j, bool angles) const {
    const int S = structure_count;
    constexpr int kSmall = 16;
    float dist_small[kSmall], angle_small[kSmall];
    std::vector<float> dist_big, angle_big;
    float* dist = dist_small;
    float* angle = angle_small;
    if (S > kSmall) {
      dist_big.resize(S);
      angle_big.resize(S);
      dist = dist_big.data();
      angle = angle_big.data();
    }
    for (int s = 0; s < S; ++s) {
      dist[s] = MidpointDistance(s, i, j);
      if (angles) angle[s] = BondAngle(s, i, j);
    }
    float sd = 0.0f, sdc = 0.0f, sac = 0.0f;
    for (int s = 0; s + 1 < S; ++s)
      for (int t = s + 1; t < S; ++t) {
        sd = static_cast<float>(static_cast<double>(sd) + (dist[s] + dist[t]) / 2.0f);
        sdc = static_cast<float>(static_cast<double>(sdc) + std::fabs(dist[s] - dist[t]));
        if (angles)
          sac = static_cast<float>(static_cast<double>(sac) + std::fabs(angle[s] - angle[t]));
      }
    const float P = static_cast<float>(S * (S - 1) / 2);
    return PairComparison{sd / P, sdc / P, angles ? sac / P : 0.0f};
  }
};

// Compares the loaded structures over every pair of reference bonds. Refuses
// (fatal) a bond list whose matrix would not fit in this machine's memory.
ComparisonMatrix* DiffCompare(int structure_count, StructureRecord* const* structures,
                              const ReferenceConnectivity* rc);

// Bytes a comparison of bond_count bonds needs, in 64-bit arithmetic.
std::uint64_t DiffComparisonBytes(int bond_count);

struct DomainPairCache;

struct DomainAnalysis {
  int bond_count = 0;
  int domain_count = 0;
  std::vector<int> bond_domain;  // per bond; -1 for a bond that belongs to no domain
  std::vector<int> next_bond;    // per bond; -1 ends a domain's list
  std::vector<int> first_bond;   // per domain
  std::vector<int> domain_size;  // per domain, in bonds
  int atom_count = 0;
  std::vector<int> junction_atom;     // per atom: 1 when bonds of more than one domain meet there
  std::vector<int> whole_residue;     // per atom: 1 in residues that hold no junction atom
  std::vector<int> domain_color;      // per domain; set by the analysis output
  std::vector<int> neighbor_contact;  // domain_count x domain_count, row-major
  std::vector<int> bond_contact;      // domain_count x domain_count, row-major
  std::vector<int> variant_only;      // per domain
  // Sums over bond pairs the analysis measured for these domains (by list
  // id, with ids per domain number), and the bond lists they belong to: the
  // writers read them back while the lists are unchanged.
  std::shared_ptr<const DomainPairCache> measured;
  std::vector<int> measured_first, measured_next;

  int& bond_contact_at(int i, int j) {
    return bond_contact[static_cast<std::size_t>(i) * domain_count + j];
  }
  int bond_contact_at(int i, int j) const {
    return bond_contact[static_cast<std::size_t>(i) * domain_count + j];
  }
  int& neighbor_contact_at(int i, int j) {
    return neighbor_contact[static_cast<std::size_t>(i) * domain_count + j];
  }
  int neighbor_contact_at(int i, int j) const {
    return neighbor_contact[static_cast<std::size_t>(i) * domain_count + j];
  }
};

// Ordering callback over domain sizes: i may precede j when it is at least as
// large, so the largest domain comes first.
int CompareDomainSizes(void* sizes, int i, int j);

// Builds the domain record from a per-bond label (any int >= 0 names a group
// of bonds; -1 leaves the bond out of every domain). Labels become domains in
// ascending label order, each with its bonds in bond order, and the domains
// are then ordered by size, largest first; the contact tables and atom flags
// are filled from the connectivity and the reference structure. Ends the run
// on a label list of the wrong length or bonds that name missing atoms.
DomainAnalysis* DiffDomainsFromLabels(const ReferenceConnectivity* rc,
                                      const StructureRecord* reference,
                                      const std::vector<int>& labels);

// The whole reference as one rigid domain holding every bond.
DomainAnalysis* DiffSingleDomain(const ReferenceConnectivity* rc, const StructureRecord* reference);

// Fills junction_atom, whole_residue, the two contact tables, domain_color and
// variant_only from the bond lists.
void DiffFillContacts(DomainAnalysis* da, const ReferenceConnectivity* rc,
                      const StructureRecord* reference);

// Builds the domain record from explicit bond lists (one per domain, bonds in
// list order; empty lists are dropped), ordered by size, largest first, with
// the contact tables and atom flags filled.
DomainAnalysis* DiffDomainsFromLists(const ReferenceConnectivity* rc,
                                     const StructureRecord* reference,
                                     std::vector<std::vector<int>> lists);

// Splits the reference bonds into rigid domains from the comparison.
DomainAnalysis* DiffAnalyze(const ComparisonMatrix* cm, const ReferenceConnectivity* rc,
                            const StructureRecord* reference, float group_distance_cutoff,
                            float group_angle_cutoff, float group_shape_cutoff,
                            float cluster_distance_cutoff, float cluster_angle_cutoff,
                            float cluster_shape_cutoff, float domain_similarity_cutoff,
                            int domain_size_cutoff, float domain_shape_cutoff);

// Shape (m^6 / n over the n bond pairs, m their mean midpoint distance) of
// domain d, or of d and e together when e >= 0; 1 when there is no pair.
float DiffDomainShape(const DomainAnalysis* da, const ComparisonMatrix* cm, int d, int e);
// within(d) (mean distance change over pairs inside d) and, when e >= 0,
// between(d, e) (over pairs across d and e); 0 over no pair.
void DiffChangeMeans(const DomainAnalysis* da, const ComparisonMatrix* cm, int d, int e,
                     double* within, double* between);

// Domain-pair statistics, measured once while the domains stay unchanged.
struct DomainPairCache {
  struct Pair {
    int valid;  // the order of its measure is fixed (by the first request)
    double between, within_row, within_col;
    double sum_x;      // midpoint distances summed over the pairs across
    long long npairs;  // pairs across
    int measured;      // the numbers are in
    int outer;         // the domain whose bonds the measure runs over first
  };
  struct Single {
    int valid;
    double within;
    double sum_x;      // over the pairs inside
    long long npairs;  // pairs inside
  };
  int n = 0;
  std::vector<Pair> pairs;
  std::vector<Single> singles;
  // Optional, per domain number: an id that names its bond list (a list
  // that changes gets a new id). With ids, sums once measured for a list, or
  // for an ordered pair of lists, are kept under the ids and read back when
  // the numbered entry is filled again, so renumbering costs no measuring.
  std::vector<long> ids;
  struct Sums {
    double sum_y, sum_x;
    long long npairs;
  };
  std::map<std::pair<long, long>, Sums> pair_sums;  // (id of j, id of k)
  std::map<long, Sums> single_sums;
  // An id whose list is the list of parent with bonds appended from offset on:
  // its sums against another list continue the parent's (the rows of the
  // appended bonds come last), so only those rows are measured.
  struct Extension {
    long parent;
    std::size_t offset;
  };
  std::map<long, Extension> extensions;
};
void PairCacheInit(DomainPairCache* cache, int n);
void PairCacheGet(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                  int j, int k, double* within_j, double* within_k, double* between);
void PairCacheForget(DomainPairCache* cache, int d);
// Fixes the pair's order of measure as PairCacheGet(j, k) would, without
// measuring it yet: a later PairCacheGet in either order measures it with j
// outer, so the numbers are those of measuring it now.
void PairCacheClaim(DomainPairCache* cache, int j, int k);
// The mean distance change over the pairs inside domain d (0 over none), as
// DiffChangeMeans gives it, kept in the cache.
double PairCacheWithin(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                       int d);
// Takes over the sums the analysis kept for da's domains when its bond lists
// are still the ones they were measured for; the cache must span
// da->domain_count domains.
void PairCacheAdopt(DomainPairCache* cache, const DomainAnalysis* da);
// DiffDomainShape of j and k together, from the cached sums.
float PairCacheShape(DomainPairCache* cache, const DomainAnalysis* da, const ComparisonMatrix* cm,
                     int j, int k);
void PairCacheFree(DomainPairCache* cache);

// Output of the comparison and the analysis.
void DiffWriteMatrices(std::FILE* angle_stream, std::FILE* dist_stream, const ComparisonMatrix* cm);
void DiffAssignColors(DomainAnalysis* da, int min_domain_size, int color_count, int seed);
void DiffWriteSelection(const DomainAnalysis* da, const StructureRecord* reference,
                        std::FILE* stream, const std::vector<int>& atoms, const char* prefix);
std::vector<int> DiffDomainAtoms(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                                 const StructureRecord* reference, int d);
const char* DiffChainLabel(const char* chain);
void DiffWriteDomainCommands(DomainAnalysis* da, const ReferenceConnectivity* rc,
                             const StructureRecord* reference, std::FILE* stream,
                             int min_domain_size, int color_seed);
void DiffWriteDrmsdTable(const DomainAnalysis* da, const ComparisonMatrix* cm, int min_domain_size,
                         int max_domains);
// Residue ranges of an atom list on standard error, one line: " 5A-7A,9A".
void DiffPrintResidueRanges(const StructureRecord* reference, const std::vector<int>& atoms);
// Per domain: a line of size, shape and residue ranges on standard error and,
// for a domain of at least min_domain_size bonds, the file prefix.NNN of
// viewer commands that colour the domain and match it across the models.
void DiffWriteMatchCommands(const DomainAnalysis* da, const ComparisonMatrix* cm,
                            const ReferenceConnectivity* rc, const StructureRecord* reference,
                            const char* prefix, int min_domain_size);
