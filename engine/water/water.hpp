// Water picking and omit maps: the water-picking record with its settings and
// the waters placed by the last pick-up, and the omit-map record with its
// settings, regions, composite boxes and finished maps.
#pragma once

#include <cstdint>

struct tqwater {
  int nwater;  // waters placed by the last pick-up
  double* xw;
  double* yw;
  double* zw;
  double* peak;
  int* alt;
  double* occ;
  double o_vdw_radius;
  int npeak_io;
  double u;
  double v;
  double thresh_hold;
  int16_t negative_ok;
  char chain_id[2];
  char res_name[5];
  char atom_name[4];
  double bfactor_for_water;
  double cushion;
  int map_type;
  int16_t using_dist;
  double dist_min;
  double dist_max;
  int16_t using_Hbond;
  double h_min;
  double h_max;
  int16_t special_pos_ok;
  double special_pos_dist;
  double bfactor_min;
  double bfactor_max;
  int16_t ligscreen;
  double eradcut;
  double bondlow;
  double bondup;
  double midecut;
  double edgecut;
  double waterradius;
};

void tq_new_tqwater();
void tq_delete_tqwater();
tqwater* tq_init_tqwater();
void tq_print_tqwater();
tqwater* tq_set_water_bmax(double bmax);
double* tq_get_water_bmax(double* bmax);

struct tqomitmap {
  int map_type;
  double u;
  double v;
  int need_scale;
  double cushion;
  double omit_cushion;
  int kick_method;
  int kick_seed;
  double kick_length;
  int naverage;
  int16_t omit_selected;
  int omit_method;
  int omit_phased_set;
  int omit_phased_x[2];
  int omit_phased_y[2];
  int omit_phased_z[2];
  int omit_volume_set;
  int extent;
  double xmin;
  double xmax;
  double ymin;
  double ymax;
  double zmin;
  double zmax;
  int extent_atom_count;
  int* extent_atoms;
  int extent_atom_mode;
  int omit_atom_count;
  int* omit_atoms;
  double radius;
  int omit_volume_x[2];
  int omit_volume_y[2];
  int omit_volume_z[2];
  double*** omit_map;
  double omit_average;
  double omit_sigma;
  int comp_count;
  int comp_capacity;
  int (*comp_phased_x)[2];
  int (*comp_phased_y)[2];
  int (*comp_phased_z)[2];
  int comp_volume_x[2];
  int comp_volume_y[2];
  int comp_volume_z[2];
  double*** comp_map;
  double comp_average;
  double comp_sigma;
};

void tq_new_tqomitmap();
tqomitmap* tq_set_omitmap_default();
void tq_delete_tqomitmap();
void tq_print_tqomitmap();

// Slot accessors of these records, defined in the assembly layer from its slot
// table (engine/assembly/slot_table.hpp). Getters return the record (null when it
// does not exist); setters store the pointer (null included) and return it. A
// missing parent container stops the run.
tqomitmap* tq_get_tqomitmap();
tqomitmap* tq_set_tqomitmap(tqomitmap* p);
// Root slots: setters return the root.
struct tolvek_system;
tqwater* tq_get_tqwater();
tolvek_system* tq_set_tqwater(tqwater* p);
