// What the omit-map generators share (omit_generate.cpp in real space,
// omit_variants.cpp in reciprocal space): the regions of the omit record,
// the map record's settings, the record's sum maps and their scaling, and
// the saved and kicked coordinates of kicked trials.
#pragma once

#include <cstddef>

#include "core/core.hpp"

struct molsys;
struct tqmap;
struct tqomitmap;

namespace tq_omit {

// Inclusive grid bounds lo..hi of a region.
struct region {
  int lo[3];
  int hi[3];
  std::size_t points() const {
    return static_cast<std::size_t>(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
  }
};

// The omit volume, the composite volume, the omit selection's box and
// composite box b of the record.
region omit_volume(const tqomitmap* om);
region comp_volume(const tqomitmap* om);
region omit_phased(const tqomitmap* om);
region comp_box(const tqomitmap* om, int b);

// The map record made ready for an omit map: the record's u, v and map type,
// one unit cell, from the model (observed amplitudes with model phases,
// whatever sources an earlier XMAP chose). Scaling and kicks are the
// caller's.
void set_map_for_omit(tqmap* m, const tqomitmap* om);

// Frees the map held in *slot and holds a new one over r, set to 0. An
// empty region, or one too large for memory, stops the run as `who`.
void renew_map(double**** slot, const region& r, const char* tag, const char* who);

// Scales a sum map over r to unit rms about zero and gives its mean and rms
// (need_scale 1); otherwise leaves it and gives mean 0 and rms 1. Without a
// map (null) and with need_scale 1, nothing changes.
void scale_map(double*** map, const region& r, int need_scale, double* average, double* rms);
void multiply(double*** map, const region& r, double f);

// The model's coordinates kept for kicked trials.
class saved_coords {
 public:
  void save(const molsys* ms, const char* tag);
  // Every coordinate moves by (2r - 1) * length from its saved value, r a
  // fresh uniform draw from `seed`, so the kicks have no mean shift.
  void kick(molsys* ms, int seed, double length) const;
  void restore(molsys* ms) const;

 private:
  tq_scratch<double> xyz_;
};

}  // namespace tq_omit
