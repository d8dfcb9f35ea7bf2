// Kept results: a result the engine keeps between evaluations (the grid, the
// engine's B0, the bulk solvent's mask, the scale fit's reference lists, ...)
// names the parts of the job's present state it is made from, and is made
// again when the digest of any of them differs from the one it was made for.
// No result keeps a key of its own making, so none can leave an input out
// that its parts hold:
//
//   tq_kept made_for;                                   // beside the result
//   if (made_for.stale({tq_part::cell, tq_part::reflections})) {
//     remake();
//     made_for.made();                                  // after the remake
//   }
//
// The parts are digested by the layers that own their data (each registers
// its digest once, when the engine root is made: assembly/root.cpp), so a
// result in any layer can name any part. A result made from what another
// kept result made (the grid's making, its sizes as they stand, the engine's
// B0) names those words too: it is made again after they changed.
#pragma once

#include <cstdint>
#include <initializer_list>

enum class tq_part : int {
  cell,            // the cell, its orthogonal frame and the space group's operators
  reflections,     // the reflections (count, indices, largest indices) and the data's limit
  model,           // the atoms read: reading, count, elements, ion flags, radii
  atom_values,     // each atom's partition, fixed flag, form-factor row, B or U, occupancy
  fixed_atoms,     // the fixed atoms' positions
  partitions,      // the partitions: their count and the bulk solvent's
  grid_request,    // XGRI as asked (spacing, sizes, the two-grid request)
  fc_settings,     // XFFT B0 and XCUT ECUT when asked, the form factors' default rows
  solvent_settings,// XBUL's radii and shrink
  scaling_limit,   // XOVE PARA RESO and the bulk fit's limit
  count
};

using tq_part_digest_fn = std::uint64_t (*)();
// The digest of a part's present state; each part is registered once, by the
// layer that owns it. A part `steady` in an evaluation is one no step of an
// evaluation changes (the cell, the reflections, the atoms read): within a
// tq_state_hold it is digested once.
void tq_define_part(tq_part part, tq_part_digest_fn digest, bool steady = false);
// The present digest of a part (a part not defined gives a new value at every
// call, so that no result is kept for it).
std::uint64_t tq_part_digest(tq_part part);

// One evaluation (a target's value and derivatives): while a hold lives, the
// steady parts are digested at their first use and taken from there after,
// so the results checked on the way pay for each once. Holds nest.
class tq_state_hold {
 public:
  tq_state_hold();
  ~tq_state_hold();
  tq_state_hold(const tq_state_hold&) = delete;
  tq_state_hold& operator=(const tq_state_hold&) = delete;
};

struct tq_kept {
  // The digest of the parts (and the words of other results) the result was
  // made for; 0 before it is made.
  std::uint64_t made_for = 0;
  // Counts the makings, for the results that name this one.
  std::uint64_t serial = 0;
  // Taken by stale(), kept by made().
  std::uint64_t pending = 0;

  // True when the result must be made (again): never made, or a part or a
  // word named differs from what it was made for.
  bool stale(std::initializer_list<tq_part> parts, std::initializer_list<std::uint64_t> made = {});
  // The result was made for the state stale() just took.
  void made();
  // The result is gone (freed, cleared): the next stale() is true.
  void forget() { made_for = 0; }
};

// The digest of the parts named (and the words of other results), as stale()
// takes it.
std::uint64_t tq_parts_digest(std::initializer_list<tq_part> parts,
                              std::initializer_list<std::uint64_t> made = {});
