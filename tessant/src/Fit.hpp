// Rigid-body fitting, domain path planning and the interpolated morph.
#pragma once

#include <string>
#include <vector>

#include "Diff.hpp"
#include "PDB.hpp"
#include "PSF.hpp"
#include "Vector.hpp"

struct StructureTable;

// Selectors of FitSelection besides a domain index (0 or more).
constexpr int kFitAllAtoms = -1;
constexpr int kFitAlphaCarbons = -2;

void FitSelection(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                  const StructureRecord* fixed, const StructureRecord* moving, int selector);
void FitStart();
void FitSearch();
float FitRMSD();
float FitTrialRMSD(const RigidTransform* t);
int FitSelectedCount();
const RigidTransform* FitTransform();
// Number of pattern-search sweeps of the last FitSearch.
int FitLastSweeps();

void FitStructures(int mode, int domain, int target, const DomainAnalysis* da,
                   StructureTable* table, int count, const ReferenceConnectivity* rc);
void WriteFits(const DomainAnalysis* da, const ReferenceConnectivity* rc,
               const StructureRecord* fixed, const StructureRecord* moving, int min_domain_size,
               int max_domains);
void FitPrintTransform(const RigidTransform* t);

// Per-atom working record of path planning and the morph frames.
struct MorphAtom {
  int in_domain;
  float position[3];
  float displacement[3];
  float option_weight;
  float weight;
  float update_weight;
};

// One domain's screw path from the start structure to the end structure.
struct DomainPath {
  RigidTransform transform;
  RigidTransform backward;
  float axis[3];
  float pivot[3];
  float alt_pivot[3];
  float offset[3];
  float correction[3];
  float angle;
  float alt_angle;
  float arc;
  float scores[4];
  int no_rotation;
  int straight;
  int reverse;
  int adjacent_count;
  int placed;
  int correction_count;
};

// Upper bound of the rounds that settle the path options.
constexpr int kMaxOptionRounds = 1000;

// Plans every domain's path (fills paths, order and the atoms' in_domain).
// Exposed for tests; WriteInterpolation calls it. The path options stop
// after max_option_rounds rounds with the best set met so far.
void PlanDomainPaths(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                     const StructureRecord* start, const StructureRecord* end,
                     const std::vector<int>& reverse, int refine, std::vector<DomainPath>* paths,
                     std::vector<int>* order, std::vector<MorphAtom>* atoms,
                     int max_option_rounds = kMaxOptionRounds);

// The forward and backward transforms of a planned path at fraction f.
void PathForward(const DomainPath* p, float f, RigidTransform* out);
void PathBackward(const DomainPath* p, float f, RigidTransform* out);

// Most frames one morph may have.
constexpr int kMaxMorphFrames = 10000;

void WriteInterpolation(const DomainAnalysis* da, const ReferenceConnectivity* rc,
                        StructureRecord* start, const StructureRecord* end,
                        const std::string& prefix, const std::string& output, int steps,
                        const std::vector<int>& reverse, float intercept, float slope, int refine,
                        int conect);
