// The water-picking and omit-map records: defaults, reset, destroyers,
// missing-record messages and print formats.
#include <cstring>

#include "engine_test_util.hpp"
#include "water/water.hpp"

namespace {

using WaterRecords = EngineTest;

// Each row names a record, a field, a getter and the expected value, with ints and pointer checks
// turned into double so that one column fits them all. The getters fetch the record anew on each
// call instead of keeping a pointer. Two tests read this table, after creation and after
// tq_init_tqwater(), so a changed default must hold in both places.
const DefaultCase kWaterDefaults[] = {
    {"tqwater", "nwater", [] { return double(tq_get_tqwater()->nwater); }, 0},
    {"tqwater", "xw", [] { return present(tq_get_tqwater()->xw); }, 0},
    {"tqwater", "occ", [] { return present(tq_get_tqwater()->occ); }, 0},
    // O's radius as a model file's reading gives it (single precision): a
    // placed water takes the room in the mask that a read one does.
    {"tqwater", "o_vdw_radius", [] { return tq_get_tqwater()->o_vdw_radius; }, double(1.52f)},
    {"tqwater", "npeak_io", [] { return double(tq_get_tqwater()->npeak_io); }, 800},
    {"tqwater", "u", [] { return tq_get_tqwater()->u; }, 1.0},
    {"tqwater", "v", [] { return tq_get_tqwater()->v; }, 1.0},
    {"tqwater", "thresh_hold", [] { return tq_get_tqwater()->thresh_hold; }, 3.0},
    {"tqwater", "negative_ok", [] { return double(tq_get_tqwater()->negative_ok); }, 0},
    {"tqwater", "bfactor_for_water", [] { return tq_get_tqwater()->bfactor_for_water; }, 20.0},
    {"tqwater", "cushion", [] { return tq_get_tqwater()->cushion; }, 5.0},
    {"tqwater", "map_type", [] { return double(tq_get_tqwater()->map_type); }, 2},
    {"tqwater", "using_dist", [] { return double(tq_get_tqwater()->using_dist); }, 1},
    {"tqwater", "dist_min", [] { return tq_get_tqwater()->dist_min; }, 2.6},
    {"tqwater", "dist_max", [] { return tq_get_tqwater()->dist_max; }, 4.0},
    {"tqwater", "using_Hbond", [] { return double(tq_get_tqwater()->using_Hbond); }, 1},
    {"tqwater", "h_min", [] { return tq_get_tqwater()->h_min; }, 2.2},
    {"tqwater", "h_max", [] { return tq_get_tqwater()->h_max; }, 4.0},
    {"tqwater", "special_pos_ok", [] { return double(tq_get_tqwater()->special_pos_ok); }, 0},
    {"tqwater", "special_pos_dist", [] { return tq_get_tqwater()->special_pos_dist; }, 0.25},
    {"tqwater", "bfactor_min", [] { return tq_get_tqwater()->bfactor_min; }, 1.0},
    {"tqwater", "bfactor_max", [] { return tq_get_tqwater()->bfactor_max; }, 100.0},
    {"tqwater", "ligscreen", [] { return double(tq_get_tqwater()->ligscreen); }, 0},
    {"tqwater", "eradcut", [] { return tq_get_tqwater()->eradcut; }, 3.0},
    {"tqwater", "bondlow", [] { return tq_get_tqwater()->bondlow; }, 2.0},
    {"tqwater", "bondup", [] { return tq_get_tqwater()->bondup; }, 2.5},
    {"tqwater", "midecut", [] { return tq_get_tqwater()->midecut; }, 2.0},
    {"tqwater", "edgecut", [] { return tq_get_tqwater()->edgecut; }, 2.0},
    {"tqwater", "waterradius", [] { return tq_get_tqwater()->waterradius; }, 1.5},
};

TEST_F(WaterRecords, DefaultsAfterEngineCreation) {
  expect_defaults(std::begin(kWaterDefaults), std::end(kWaterDefaults));
  // Strings do not fit the table's double column, so the three names are checked apart, here and
  // partly again after the reset.
  EXPECT_STREQ(tq_get_tqwater()->chain_id, "X");
  EXPECT_STREQ(tq_get_tqwater()->res_name, "HOH");
  EXPECT_STREQ(tq_get_tqwater()->atom_name, "O");

  // This table holds for a newly created record only and cannot serve the reset test:
  // tq_set_omitmap_default() sets cushion to 0.0, not 3.0, and leaves omit_method, radius and the
  // averages and sigmas as they were.
  const DefaultCase omit[] = {
      {"tqomitmap", "map_type", [] { return double(tq_get_tqomitmap()->map_type); }, 2},
      {"tqomitmap", "u", [] { return tq_get_tqomitmap()->u; }, 2.0},
      {"tqomitmap", "v", [] { return tq_get_tqomitmap()->v; }, 1.0},
      {"tqomitmap", "need_scale", [] { return double(tq_get_tqomitmap()->need_scale); }, 0},
      {"tqomitmap", "cushion", [] { return tq_get_tqomitmap()->cushion; }, 3.0},
      {"tqomitmap", "omit_cushion", [] { return tq_get_tqomitmap()->omit_cushion; }, 0.0},
      {"tqomitmap", "kick_method", [] { return double(tq_get_tqomitmap()->kick_method); }, 1},
      {"tqomitmap", "kick_seed", [] { return double(tq_get_tqomitmap()->kick_seed); }, 137},
      {"tqomitmap", "kick_length", [] { return tq_get_tqomitmap()->kick_length; }, 0.3},
      {"tqomitmap", "naverage", [] { return double(tq_get_tqomitmap()->naverage); }, 5},
      {"tqomitmap", "omit_selected", [] { return double(tq_get_tqomitmap()->omit_selected); }, 0},
      {"tqomitmap", "omit_method", [] { return double(tq_get_tqomitmap()->omit_method); }, 1},
      {"tqomitmap", "omit_phased_set", [] { return double(tq_get_tqomitmap()->omit_phased_set); },
       0},
      {"tqomitmap", "omit_phased_z[1]", [] { return double(tq_get_tqomitmap()->omit_phased_z[1]); },
       0},
      {"tqomitmap", "extent", [] { return double(tq_get_tqomitmap()->extent); }, 0},
      {"tqomitmap", "xmin", [] { return tq_get_tqomitmap()->xmin; }, -99999.0},
      {"tqomitmap", "zmax", [] { return tq_get_tqomitmap()->zmax; }, -99999.0},
      {"tqomitmap", "extent_atom_mode", [] { return double(tq_get_tqomitmap()->extent_atom_mode); },
       1},
      {"tqomitmap", "omit_atoms", [] { return present(tq_get_tqomitmap()->omit_atoms); }, 0},
      {"tqomitmap", "radius", [] { return tq_get_tqomitmap()->radius; }, 3.0},
      {"tqomitmap", "omit_map", [] { return present(tq_get_tqomitmap()->omit_map); }, 0},
      {"tqomitmap", "omit_average", [] { return tq_get_tqomitmap()->omit_average; }, 0.0},
      {"tqomitmap", "omit_sigma", [] { return tq_get_tqomitmap()->omit_sigma; }, 1.0},
      {"tqomitmap", "comp_count", [] { return double(tq_get_tqomitmap()->comp_count); }, 0},
      {"tqomitmap", "comp_capacity", [] { return double(tq_get_tqomitmap()->comp_capacity); }, 0},
      {"tqomitmap", "comp_phased_x", [] { return present(tq_get_tqomitmap()->comp_phased_x); }, 0},
      {"tqomitmap", "comp_average", [] { return tq_get_tqomitmap()->comp_average; }, 0.0},
      {"tqomitmap", "comp_sigma", [] { return tq_get_tqomitmap()->comp_sigma; }, 1.0},
  };
  expect_defaults(std::begin(omit), std::end(omit));
}

// Fills the record as a pick-up of two waters would, changes some settings, and expects one call
// to free the arrays and bring back the table's values.
TEST_F(WaterRecords, InitReleasesPlacedWatersAndRestoresDefaults) {
  tqwater* w = tq_get_tqwater();
  // Counted before the six arrays are allocated, so an equal count after the reset means that each
  // of them was freed.
  const auto base = tq_get_xmalloc_block_count();
  w->nwater = 2;
  // Sizes follow nwater = 2: two doubles take 16 bytes, and the two ints of alt below take 8.
  for (double** a : {&w->xw, &w->yw, &w->zw, &w->peak, &w->occ})
    *a = static_cast<double*>(xmalloc(16, "t"));
  w->alt = static_cast<int*>(xmalloc(8, "t"));
  // Each value differs from its default (9.0 against 5.0, 4 against 2, 1 against 0, 0.1 against
  // 1.5), so a field the reset forgets fails its row in the loop below.
  w->cushion = 9.0;
  w->map_type = 4;
  w->ligscreen = 1;
  w->waterradius = 0.1;
  std::strcpy(w->res_name, "WAT");
  // The reset works in place and returns the same record, which is why w can still be read
  // afterwards.
  EXPECT_EQ(tq_init_tqwater(), w);
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  // The rows for xw and occ expect 0, so the reset must also null these pointers after freeing
  // them; a stale one would be freed again by the next reset.
  for (const auto& c : kWaterDefaults) EXPECT_EQ(c.value(), c.expected) << c.field;
  EXPECT_STREQ(w->res_name, "HOH");

  double b = 0;
  // The setter returns the record, while the getter returns the pointer it was handed and writes
  // the value through it. Since b starts at 0, the 60.0 can only come from that write.
  EXPECT_EQ(tq_set_water_bmax(60.0), w);
  EXPECT_EQ(tq_get_water_bmax(&b), &b);
  EXPECT_EQ(b, 60.0);
}

// The reset is partial by contract: six fields survive it, and the other fields changed here go
// back to their defaults. A field added to the record has to be put in one of the two groups.
TEST_F(WaterRecords, OmitResetKeepsMethodRadiusAndStatistics) {
  tqomitmap* om = tq_get_tqomitmap();
  const auto base = tq_get_xmalloc_block_count();
  // From here to comp_sigma are the six values that must survive; what is set after them must be
  // undone.
  om->omit_method = 2;
  om->radius = 4.5;
  om->omit_average = 0.1;
  om->omit_sigma = 0.2;
  om->comp_average = 0.3;
  om->comp_sigma = 0.4;
  om->u = 7;
  om->kick_seed = 5;
  om->omit_selected = 1;
  om->extent = 3;
  om->xmin = 1.0;
  om->omit_volume_y[1] = 9;
  // The three box arrays run in parallel, with one pair of ints per box: 2 boxes x 2 ints x 4
  // bytes = 16 bytes each.
  om->comp_count = om->comp_capacity = 2;
  om->comp_phased_x = static_cast<int(*)[2]>(xmalloc(16, "t"));
  om->comp_phased_y = static_cast<int(*)[2]>(xmalloc(16, "t"));
  om->comp_phased_z = static_cast<int(*)[2]>(xmalloc(16, "t"));
  om->extent_atoms = static_cast<int*>(xmalloc(8, "t"));
  om->omit_atom_count = 3;
  om->omit_atoms = static_cast<int*>(xmalloc(12, "t"));
  // Only ownership of the maps matters here, so their points are never filled in. The block count
  // after the reset shows that both were released in full.
  om->omit_map = tq_new_3d_double_array(2, 2, 2, "t");
  om->comp_map = tq_new_3d_double_array(3, 2, 2, "t");
  EXPECT_EQ(tq_set_omitmap_default(), om);
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  EXPECT_EQ(om->cushion, 0.0);  // 3.0 only at creation
  EXPECT_EQ(om->u, 2.0);
  EXPECT_EQ(om->kick_seed, 137);
  EXPECT_EQ(om->omit_selected, 0);
  EXPECT_EQ(om->extent, 0);
  EXPECT_EQ(om->xmin, -99999.0);
  EXPECT_EQ(om->omit_volume_y[1], 0);
  EXPECT_EQ(om->comp_count, 0);
  EXPECT_EQ(om->comp_capacity, 0);
  EXPECT_EQ(om->omit_atom_count, 0);
  EXPECT_EQ(om->comp_map, nullptr);
  // These still hold the values set above, not the creation defaults of 1, 3.0, 0.0 and 1.0.
  EXPECT_EQ(om->omit_method, 2);
  EXPECT_EQ(om->radius, 4.5);
  EXPECT_EQ(om->omit_average, 0.1);
  EXPECT_EQ(om->omit_sigma, 0.2);
  EXPECT_EQ(om->comp_average, 0.3);
  EXPECT_EQ(om->comp_sigma, 0.4);
  tq_set_omitmap_default();  // a second reset frees nothing twice
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
}

TEST_F(WaterRecords, DestroyersFreeEverythingAndSkipEmptySlots) {
  // Counted while both records exist, so it can be compared again only after both have been
  // created anew at the end of the test.
  const auto base = tq_get_xmalloc_block_count();
  tqwater* w = tq_get_tqwater();
  // Only peak and alt are filled; the coordinate and occupancy pointers stay null and must be
  // skipped.
  w->nwater = 1;
  w->peak = static_cast<double*>(xmalloc(8, "t"));
  w->alt = static_cast<int*>(xmalloc(4, "t"));
  tqomitmap* om = tq_get_tqomitmap();
  // comp_count stays 0 and the x and y arrays stay null, so the final count balances only if this
  // array is freed by its own pointer and not by the box count.
  om->comp_phased_z = static_cast<int(*)[2]>(xmalloc(8, "t"));
  om->omit_map = tq_new_3d_double_array(1, 1, 1, "t");
  om->omit_atoms = static_cast<int*>(xmalloc(4, "t"));
  tq_delete_tqwater();
  tq_delete_tqomitmap();
  // w and om dangle after the two deletes, so the records are reached only through the getters
  // from here on.
  EXPECT_EQ(tq_get_tqwater(), nullptr);
  EXPECT_EQ(tq_get_tqomitmap(), nullptr);
  // Deleting or printing an absent record must return quietly, unlike the reset and bmax calls,
  // which stop with a message. In a child process a crash shows up as an exit code.
  const ChildRun silent = run_in_child([] {
    tq_delete_tqwater();
    tq_delete_tqomitmap();
    tq_print_tqwater();
    tq_print_tqomitmap();
  });
  EXPECT_EQ(silent.exit_code, 0);
  EXPECT_EQ(silent.out, "");
  tq_new_tqomitmap();
  tq_new_tqwater();
  EXPECT_EQ(tq_get_xmalloc_block_count(), base);
  // Creation gives 3.0 where the reset gives 0.0, so this also shows that the new record did not
  // pass through the reset last.
  EXPECT_EQ(tq_get_tqomitmap()->cushion, 3.0);
}

TEST_F(WaterRecords, MissingRecordMessages) {
  auto no_water = [] { tq_delete_tqwater(); };
  double b = 0;
  // Each case removes the record, makes the call, and names the expected function line and
  // message. The texts are not uniform: tq_init_tqwater() has a leading space in both, the others
  // have none.
  const MissingCase cases[] = {
      {"init", no_water, [] { tq_init_tqwater(); },
       " tq_init_tqwater():", " tqwater object has not been created yet \n"},
      {"set bmax", no_water, [] { tq_set_water_bmax(1); },
       "tq_set_water_bmax():", "tqwater object has not been created yet \n"},
      {"get bmax", no_water, [&] { tq_get_water_bmax(&b); },
       "tq_get_water_bmax():", "tqwater object has not been created yet \n"},
      {"omit default", [] { tq_delete_tqomitmap(); }, [] { tq_set_omitmap_default(); },
       "tq_set_omitmap_default():", "tqomitmap object has not been created yet \n"},
  };
  for (const auto& c : cases) expect_missing_record_stop(c);
}

// Output is compared byte for byte, so the uneven spaces before the line ends are part of the
// expected text.
TEST_F(WaterRecords, PrintFormats) {
  // The listing leaves out cushion, map_type and the ligand screen settings, so a changed default
  // there shows in the table test but not here.
  EXPECT_EQ(run_in_child([] { tq_print_tqwater(); }).out,
            " tqwater info: \n"
            " o_vdw_radius: 1.520000 \n"
            " npeak_io: 800 \n"
            " u: 1.000000\n"
            " v: 1.000000\n"
            " thresh_hold: 3.000000 \n"
            " negative_ok: 0 \n"
            " chain id: X \n"
            " res name: HOH \n"
            " atom name: O \n"
            " bfactor_for_water: 20.000000 \n"
            " using_dist: 1\n"
            " dist_min; 2.600000\n"
            " dist_max: 4.000000\n"
            " using_Hbond: 1 \n"
            " h_min: 2.200000\n"
            " h_max: 4.000000\n"
            " special_pos_ok: 0\n"
            " special_pos_dist: 0.250000\n"
            " bfactor_min: 1.000000 \n"
            " bfactor_max: 100.000000 \n");

  // With omit_selected and comp_count both 0, the print ends at need_scale.
  EXPECT_EQ(run_in_child([] { tq_print_tqomitmap(); }).out,
            "u: 2.000000 v: 1.000000 \n"
            "map type: unweighted \n"
            "cushion: 3.000000 \n"
            "omit cushion: 0.000000 \n"
            "need_scale = 0 \n");

  // Type 2 is covered by the default print above. Type 7 has no name, and its line is then missing
  // altogether, not printed empty.
  const struct {
    int type;
    const char* line;
  } types[] = {{1, "map type: sigmaa \n"},
               {3, "map type: combined \n"},
               {4, "map type: experiment \n"},
               {7, ""}};
  for (const auto& t : types) {
    tq_get_tqomitmap()->map_type = t.type;
    EXPECT_EQ(run_in_child([] { tq_print_tqomitmap(); }).out,
              std::string("u: 2.000000 v: 1.000000 \n") + t.line +
                  "cushion: 3.000000 \nomit cushion: 0.000000 \nneed_scale = 0 \n")
        << t.type;
  }

  tqomitmap* om = tq_get_tqomitmap();
  // The loop left map_type at 7, which would drop the map type line from the text expected below.
  om->map_type = 2;
  om->omit_selected = 1;
  // Only three of the twelve omit bounds are set, so the zeros printed for the rest show that each
  // label reads its own slot.
  om->omit_phased_x[0] = 1;
  om->omit_phased_x[1] = 2;
  om->omit_volume_z[1] = 6;
  om->comp_count = om->comp_capacity = 1;
  om->comp_phased_x = static_cast<int(*)[2]>(xmalloc(8, "t"));
  om->comp_phased_y = static_cast<int(*)[2]>(xmalloc(8, "t"));
  om->comp_phased_z = static_cast<int(*)[2]>(xmalloc(8, "t"));
  // Six different values, one of them negative, make a swapped axis or a swapped pair end visible.
  // The index in the printed label is the end of the range, not the box: comp_phased_x[0][1] = 4
  // prints as comp_phased_x[1]=4.
  om->comp_phased_x[0][0] = -3;
  om->comp_phased_x[0][1] = 4;
  om->comp_phased_y[0][0] = 5;
  om->comp_phased_y[0][1] = 6;
  om->comp_phased_z[0][0] = 7;
  om->comp_phased_z[0][1] = 8;
  EXPECT_EQ(run_in_child([] { tq_print_tqomitmap(); }).out,
            "u: 2.000000 v: 1.000000 \n"
            "map type: unweighted \n"
            "cushion: 3.000000 \n"
            "omit cushion: 0.000000 \n"
            "need_scale = 0 \n"
            "omit_phased_x[0]=1 omit_phased_x[1]=2 \n"
            "omit_phased_y[0]=0 omit_phased_y[1]=0 \n"
            "omit_phased_z[0]=0 omit_phased_z[1]=0 \n"
            "omit_volume_x[0]=0 omit_volume_x[1]=0 \n"
            "omit_volume_y[0]=0 omit_volume_y[1]=0 \n"
            "omit_volume_z[0]=0 omit_volume_z[1]=6 \n"
            "comp_phased_x[0]=-3 comp_phased_x[1]=4 \n"
            "comp_phased_y[0]=5 comp_phased_y[1]=6 \n"
            "comp_phased_z[0]=7 comp_phased_z[1]=8 \n");
}

}  // namespace
