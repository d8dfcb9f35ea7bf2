// The host accessor API as a hosting program uses it: every routine is taken
// by address through its C-linkage pointer and called with arguments by
// address. The engine holds the five-atom model (hydrogens 2 and 4 left
// out) and three waters placed by the water update, the first two forming
// one alternate site.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "assembly/host_api.hpp"
#include "model/model_test_util.hpp"
#include "reflections/reflections.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

// Pointer types of the host's calling style.
using out_int = void (*)(int*);
using idx_int = void (*)(int*, int*);
using idx_dbl = void (*)(int*, double*);
using idx_xyz = void (*)(int*, double*, double*, double*);
using idx_n_arr = void (*)(int*, int*, double*);
using site_loc_int = void (*)(int*, int*, int*);
using site_loc_dbl = void (*)(int*, int*, double*);

// Fills the water record by hand, before tq_update_tolvek_with_waters turns its entries into
// engine atoms. Coordinates and occupancies encode the index, so a mixed-up water shows in the
// value: the second water (i = 1) lies at (11, 21, 31) with occupancy 0.5.
void place_waters(const std::vector<int>& alt) {
  tqwater* tw = tq_get_tqwater();
  const int n = static_cast<int>(alt.size());
  tw->nwater = n;
  tw->xw = tq_alloc_array<double>(n, "test_xw");
  tw->yw = tq_alloc_array<double>(n, "test_yw");
  tw->zw = tq_alloc_array<double>(n, "test_zw");
  tw->alt = tq_alloc_array<int>(n, "test_alt");
  tw->occ = tq_alloc_array<double>(n, "test_occ");
  for (int i = 0; i < n; ++i) {
    tw->xw[i] = 10.0 + i;
    tw->yw[i] = 20.0 + i;
    tw->zw[i] = 30.0 + i;
    tw->alt[i] = alt[i];
    tw->occ[i] = 0.4 + 0.1 * i;
  }
}

// Engine atom i (0-based) made anisotropic with the six terms u.
void make_aniso(int i, const double* u) {
  tqatomb* ab = tq_get_tqatomb();
  // The list of six-term groups cannot grow in place. A longer one is allocated, the old groups
  // are copied, the new group is appended, and the old list is freed only after the copy.
  double* nu = tq_alloc_array<double>(6 * (ab->naniso + 1), "test_u");
  for (int m = 0; m < 6 * ab->naniso; ++m) nu[m] = ab->u_list[m];
  for (int m = 0; m < 6; ++m) nu[6 * ab->naniso + m] = u[m];
  tq_free_array(ab->u_list);
  ab->u_list = nu;
  // A negative slot marks an anisotropic atom, and its complement is the group's position in
  // u_list: the first group gives ~0 = -1, the second ~1 = -2. Plain negation could not tell group
  // 0 from isotropic slot 0. The slot must be taken before naniso is raised. niso and the other
  // atoms' slots stay as they were, so they remain valid.
  ab->b_slot[i] = ~ab->naniso;
  ++ab->naniso;
}

double* filled(int n, double base, const char* tag) {
  double* a = tq_alloc_array<double>(n, tag);
  for (int m = 0; m < n; ++m) a[m] = base + 0.25 * m;
  return a;
}

// Derivative arrays as a target evaluation leaves them, each entry distinct.
void fill_target() {
  // The array sizes come from the current atom and B records, so make_aniso has to run before this
  // function: gu is sized by naniso, and an atom made anisotropic later would have no entries in
  // it.
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  const int n = ms()->natom;
  tf->target_ref = 123.5;
  tf->gxyz = filled(3 * n, 100.0, "t_gxyz");
  tf->hxyz = filled(3 * n, 200.0, "t_hxyz");
  // One value per atom for the occupancy terms, against three per atom for coordinates and for hu.
  // gb and gu below are indexed by B slot instead of by atom.
  tf->go = filled(n, 300.0, "t_go");
  tf->ho = filled(n, 400.0, "t_ho");
  tf->hu = filled(3 * n, 500.0, "t_hu");
  tf->huo = filled(n, 600.0, "t_huo");
  tf->gb = filled(ab->niso, 700.0, "t_gb");
  // With no anisotropic atom there is nothing to hold, and the pointer stays null instead of
  // naming an empty array.
  tf->gu = ab->naniso > 0 ? filled(6 * ab->naniso, 800.0, "t_gu") : nullptr;
  // The three counts describe the arrays just stored and must match the lengths used above.
  tf->natom_alloc = n;
  tf->niso_alloc = ab->niso;
  tf->naniso_alloc = ab->naniso;
}

// Five host atoms (2 and 4 hydrogens), three engine atoms, then three
// waters: the first two are locations A and B of one site.
void build_engine() {
  // The steps build on each other: the table supplies the host model, the sections and the two
  // form factor calls prepare the engine, and the waters come last, so they are numbered after the
  // three engine atoms from the model.
  load_table(model_data("example_5atoms.table"));
  run_sections("XMOL\nXEND\nXPAR\nXEND\n");
  tq_run_atfrmfactbase_checker();
  tq_make_molformfact();
  // The 2 in the first entry ties water 1 to water 2 as one alternate site; the third water has 0
  // and stands alone. AlternateSites and the occupancy switches rely on this layout.
  place_waters({2, 0, 0});
  tq_update_tolvek_with_waters();
}

class HostApi : public EngineTest {
 protected:
  // GoogleTest runs this before each test, so every test starts from a newly built engine and may
  // change or delete records. The base class has to be set up first.
  void SetUp() override {
    EngineTest::SetUp();
    build_engine();
  }
};

TEST_F(HostApi, CountsAndIndexMaps) {
  out_int set_up = tq_tolvek_is_set_up, count_w = tq_count_waters,
          count_nw = tq_count_nonwater_atoms, natom = tq_get_recip_natom;
  // Starts at a value that none of the queries should return, so a routine that leaves its output
  // alone is noticed.
  int v = -1;
  set_up(&v);
  EXPECT_EQ(v, 1);
  count_w(&v);
  EXPECT_EQ(v, 3);
  count_nw(&v);
  EXPECT_EQ(v, 3);
  natom(&v);
  EXPECT_EQ(v, 6);
  idx_int to_host = tq_get_mm_atom_index, to_engine = mm_get_tq_atom_index,
          oxygen = tq_get_oxygen_tqindex;
  // Engine atoms 1-3 are host atoms 1, 3, 5; the waters have no host atom.
  const int host_of[] = {1, 3, 5, -1000, -1000, -1000};
  // Indices are 1-based on both sides of the API, while the C++ table is 0-based. An engine atom
  // without a host atom gives -1000.
  for (int i = 1; i <= 6; ++i) {
    to_host(&i, &v);
    EXPECT_EQ(v, host_of[i - 1]) << i;
  }
  // The reverse map. The hydrogens 2 and 4 have no engine atom and give -1000, so the engine
  // numbers close up: host atom 3 is engine atom 2 and host atom 5 is engine atom 3.
  const int engine_of[] = {1, -1000, 2, -1000, 3};
  for (int h = 1; h <= 5; ++h) {
    to_engine(&h, &v);
    EXPECT_EQ(v, engine_of[h - 1]) << h;
  }
  // Waters follow the three other engine atoms, so water ordinal k is engine atom 3 + k.
  for (int k = 1; k <= 3; ++k) {
    oxygen(&k, &v);
    EXPECT_EQ(v, 3 + k);
  }
}

TEST_F(HostApi, WatersCoordinatesAndSwitches) {
  idx_xyz get_o = tq_get_oxygen_coord, set_o = tq_set_oxygen_coord, get_h = tq_get_atom_coord,
          set_h = tq_set_atom_coord, get_e = tq_get_recip_atom_coord;
  // Water ordinal 2 is index 1 in place_waters, hence 11, 21 and 31 below.
  int k = 2;
  double x, y, z;
  get_o(&k, &x, &y, &z);
  EXPECT_EQ(x, 11.0);
  EXPECT_EQ(y, 21.0);
  EXPECT_EQ(z, 31.0);
  double nx = -1.5, ny = 2.5, nz = 3.5;
  set_o(&k, &nx, &ny, &nz);
  // Engine atom 5 is water 2 (3 + 2). Reading it back through the engine index shows that the
  // water routine wrote to the coordinates the engine uses.
  int i = 5;
  get_e(&i, &x, &y, &z);
  EXPECT_EQ(x, -1.5);
  EXPECT_EQ(z, 3.5);
  // Host atom 3 is engine atom 2; host atom 2 (a hydrogen) has none.
  int h = 3;
  get_h(&h, &x, &y, &z);
  EXPECT_EQ(x, 2.0);
  // Only x changes; y and z keep the 2.5 and 3.5 set for the water above.
  nx = 7.0;
  set_h(&h, &nx, &ny, &nz);
  i = 2;
  get_e(&i, &x, &y, &z);
  EXPECT_EQ(x, 7.0);
  // For a hydrogen the setter still writes the host model, where atom 2 is x[1], but there is no
  // engine atom to update.
  h = 2;
  set_h(&h, &nx, &ny, &nz);
  EXPECT_EQ(ms()->origmolsys->x[1], 7.0);
  // The two operands must differ, so the test holds exactly when x is 7.0 for a == 1 and something
  // else for the other atoms. For a = 1 it compares true with false, for a = 0 false with true. A
  // hydrogen's coordinates written to a wrong engine atom would fail here.
  for (int a = 0; a < 6; ++a) EXPECT_NE(ms()->coord->x[a] == 7.0, a != 1) << a;

  idx_int atomic = tq_get_oxygen_atomic_num, o_free = tq_is_oxygen_free,
          o_tfree = tq_get_oxygen_temp_isfree, xyz_free = tq_is_recip_atom_free,
          b_free = tq_is_recip_atom_temp_free, occ_free = tq_is_recip_atom_occ_free;
  int v;
  k = 1;
  atomic(&k, &v);
  EXPECT_EQ(v, 8);
  // Host switches: engine flags follow only for host atoms with an engine atom.
  struct Switch {
    void (*set)(int*);
    idx_int query;
    // The value the engine query should give after the switch, 1 for free and 0 for fixed. The
    // host arrays store the opposite sense, so the expected host flag is 1 minus this.
    int expect_engine;
    int* host_flag;
  };
  molsys_origmolsys* om = ms()->origmolsys;
  // Each unfree row is followed by its free row, so every flag is seen to go to 0 and back to 1. A
  // switch that did nothing would fail in one of the two rows.
  const Switch sw[] = {
      {tq_set_atom_unfree_xyz, xyz_free, 0, om->fixed_xyz},
      {tq_set_atom_free_xyz, xyz_free, 1, om->fixed_xyz},
      {tq_set_atom_unfree_temp, b_free, 0, om->fixed_b},
      {tq_set_atom_free_temp, b_free, 1, om->fixed_b},
      {tq_set_atom_unfree_occ, occ_free, 0, om->fixed_occ},
      {tq_set_atom_free_occ, occ_free, 1, om->fixed_occ},
  };
  for (const Switch& s : sw) {
    // Host atom 5 is index 4 in the host arrays and engine atom 3, which is the index the query
    // needs.
    h = 5;
    s.set(&h);
    EXPECT_EQ(s.host_flag[4], 1 - s.expect_engine);
    i = 3;
    s.query(&i, &v);
    EXPECT_EQ(v, s.expect_engine);
    h = 4;  // a hydrogen: only the host flag, and no B record needed
    s.set(&h);
    EXPECT_EQ(s.host_flag[3], 1 - s.expect_engine);
  }
  // All-water switches leave the other atoms alone.
  i = 1;
  // Engine atom 1 is not a water. Its flag is saved so that the check after the all-water switch
  // does not depend on what the rows above left behind.
  int before;
  xyz_free(&i, &before);
  tq_unfree_all_h2o();
  for (k = 1; k <= 3; ++k) {
    o_free(&k, &v);
    EXPECT_EQ(v, 0);
  }
  xyz_free(&i, &v);
  EXPECT_EQ(v, before);
  tq_free_all_h2o();
  // The loop above leaves k at 4, which is past the last water, so it is set again before the next
  // query.
  k = 3;
  o_free(&k, &v);
  EXPECT_EQ(v, 1);
  tq_unfree_all_h2o_temp();
  o_tfree(&k, &v);
  EXPECT_EQ(v, 0);
  tq_free_all_h2o_temp();
  o_tfree(&k, &v);
  EXPECT_EQ(v, 1);
  // Occupancy: only waters in an alternate site change.
  tqatomocc* ao = tq_get_tqatomocc();
  // Indices 3 to 5 are the three waters. Clearing them first means that a 1 found afterwards was
  // written by the switch.
  for (int a = 3; a < 6; ++a) ao->refine_occ[a] = 0;
  tq_free_all_h2o_occ();
  EXPECT_EQ(ao->refine_occ[3], 1);
  EXPECT_EQ(ao->refine_occ[4], 1);
  EXPECT_EQ(ao->refine_occ[5], 0);
  // Set by hand so that the unfree call has something it could wrongly clear. The third water is
  // in no alternate site, so its 1 must survive while the flags of the first two go to 0.
  ao->refine_occ[5] = 1;
  tq_unfree_all_h2o_occ();
  EXPECT_EQ(ao->refine_occ[3], 0);
  EXPECT_EQ(ao->refine_occ[5], 1);
}

// An anisotropic water with U11 = U22 = U33 = 0.3: its B uses 8 pi^2 with pi
// in single precision.
TEST_F(HostApi, OxygenTemperatureAndAniso) {
  // The three diagonal terms come first, then the three off-diagonal ones. The six values are read
  // back in the same order below.
  const double u[6] = {0.3, 0.3, 0.3, 0.01, 0.02, 0.03};
  make_aniso(4, u);  // water 2
  idx_dbl temp = tq_get_oxygen_temp, occ = tq_get_oxygen_occ;
  idx_int aniso = tq_is_oxygen_aniso, atom_aniso = tq_is_tq_atom_aniso;
  int k = 2, v;
  double b;
  temp(&k, &b);
  // With pi in double precision the result would be 23.6870506, about 1.3e-6 lower. The tolerance
  // of 5e-13 is tight enough to tell the two apart, so changing the precision of pi breaks this
  // line.
  EXPECT_NEAR(b, 23.687051880919, 5e-13);
  aniso(&k, &v);
  EXPECT_EQ(v, 1);
  int i = 5;
  atom_aniso(&i, &v);
  EXPECT_EQ(v, 1);
  // Filled with -1 so that each of the six outputs must really be written to match u.
  double o[6] = {-1, -1, -1, -1, -1, -1};
  tq_get_oxygen_aniso(&k, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
  for (int m = 0; m < 6; ++m) EXPECT_EQ(o[m], u[m]);
  k = 1;
  temp(&k, &b);
  EXPECT_EQ(b, 20.0);
  // Water 1 is isotropic. The routine writes six zeros instead of leaving the outputs alone: o
  // still holds the terms of water 2 at this point.
  tq_get_oxygen_aniso(&k, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]);
  for (int m = 0; m < 6; ++m) EXPECT_EQ(o[m], 0.0);
  occ(&k, &b);
  EXPECT_EQ(b, 0.4);
}

TEST_F(HostApi, AlternateSites) {
  // Marks the site as free. The query further down returns the opposite sense, 1 for a site that
  // is not fixed.
  tq_get_tqaltwater()->site_fixed[0] = 0;
  int v, s = 1, l;
  tq_get_recip_water_altsites(&v);
  EXPECT_EQ(v, 1);
  // This counts the atoms in alternate sites, 2, whereas the call above counts the sites, 1.
  tq_get_recip_nalto(&v);
  EXPECT_EQ(v, 2);
  void (*altloc)(int*, char*) = tq_get_oxygen_altloc;
  // Waters 1 and 2 are locations A and B; a water outside any alternate site has a blank.
  const char letters[] = {'A', 'B', ' '};
  for (int k = 1; k <= 3; ++k) {
    char c = '?';
    altloc(&k, &c);
    EXPECT_EQ(c, letters[k - 1]) << k;
  }
  tq_get_recip_water_altlocs(&s, &v);
  EXPECT_EQ(v, 2);
  tq_is_recip_water_altsite_free(&s, &v);
  EXPECT_EQ(v, 1);
  site_loc_dbl get_occ = tq_get_recip_water_altocc, set_occ = tq_set_recip_water_altocc;
  site_loc_int set_ivar = tq_set_recip_water_alt_ivar, get_ivar = tq_get_recip_water_alt_ivar,
               get_oivar = tq_get_recip_alto_occ_ivar;
  for (l = 1; l <= 2; ++l) {
    double occ;
    get_occ(&s, &l, &occ);
    // Written as the same sum that place_waters uses, so the doubles match to the last bit and an
    // exact comparison works.
    EXPECT_EQ(occ, 0.4 + 0.1 * (l - 1));
    // Gives 0.3 for location 1 and 0.6 for location 2. These values differ from the starting ones
    // and are looked for in the engine's occupancies further down.
    double nocc = 0.3 * l;
    set_occ(&s, &l, &nocc);
    int iv = 40 + l;
    set_ivar(&s, &l, &iv);
    get_ivar(&s, &l, &v);
    EXPECT_EQ(v, 40 + l);
    // The same variable index, read through the second routine that reports it. Both must return
    // what set_ivar stored, 41 and then 42.
    get_oivar(&s, &l, &v);
    EXPECT_EQ(v, 40 + l);
  }
  // The second atom in an alternate site is water 2, which is engine atom 5, at location 2 of site
  // 1. Its variable index is the 42 stored in the last pass of the loop.
  int j = 2, atom, site, loc, nloc, fr, iv;
  tq_get_recip_alto_info(&j, &atom, &site, &loc, &nloc, &fr, &iv);
  EXPECT_EQ(atom, 5);
  EXPECT_EQ(site, 1);
  EXPECT_EQ(loc, 2);
  EXPECT_EQ(nloc, 2);
  EXPECT_EQ(fr, 1);
  EXPECT_EQ(iv, 42);
  // The same facts, looked up by engine atom index instead of by position among the alternate
  // atoms.
  int i = 5;
  tq_get_recip_atom_alt_info(&i, &site, &loc, &nloc, &iv);
  EXPECT_EQ(site, 1);
  EXPECT_EQ(loc, 2);
  EXPECT_EQ(nloc, 2);
  EXPECT_EQ(iv, 42);
  // Engine atom 6 is the water without alternates. The outputs still hold 1, 2, 2 and 42 from the
  // call before, so a sum of 0 shows that they were overwritten.
  i = 6;
  tq_get_recip_atom_alt_info(&i, &site, &loc, &nloc, &iv);
  EXPECT_EQ(site + loc + nloc + iv, 0);
  // The site's occupancies reach the engine; a fixed site keeps its atoms.
  tq_update_water_altocc();
  EXPECT_EQ(tq_get_tqatomocc()->occupancy[3], 0.3);
  EXPECT_EQ(tq_get_tqatomocc()->occupancy[4], 0.6);
  // With the site fixed, 0.9 still goes in through the setter, but the update leaves the atom's
  // occupancy at 0.3.
  tq_get_tqaltwater()->site_fixed[0] = 1;
  l = 1;
  double nocc = 0.9;
  set_occ(&s, &l, &nocc);
  tq_update_water_altocc();
  EXPECT_EQ(tq_get_tqatomocc()->occupancy[3], 0.3);
  tq_is_recip_water_altsite_free(&s, &v);
  EXPECT_EQ(v, 0);
}

// Values read through the API equal the record's arrays; after scale 0.5
// and X-ray weight 2.0 the scaled values equal the unscaled ones.
TEST_F(HostApi, DerivativesScaledAndUnscaled) {
  const double u[6] = {0.2, 0.3, 0.4, 0.0, 0.0, 0.0};
  // Has to come before fill_target, which sizes the U gradient by the number of anisotropic atoms.
  make_aniso(1, u);  // engine atom 2, host atom 3
  fill_target();
  tqtargetfunc* tf = tq_get_tqtargetfunc();
  const tqatomb* ab = tq_get_tqatomb();
  // The combined factors are 1, 1 and 0.75. In the second pair weight and scale cancel, so only
  // the third shows that both are applied to the scaled values: the energy 123.5 becomes 92.625.
  // All three factors are exact in binary, which keeps the comparisons exact.
  for (const auto& [weight, scale] : {std::pair{1.0, 1.0}, {2.0, 0.5}, {3.0, 0.25}}) {
    tq_set_tqtargetfunc_sw(weight);
    double sc = scale;
    void (*set_scale)(double*) = tq_set_ref_ener_scale;
    set_scale(&sc);
    const double f = weight * scale;
    double e, ens;
    tq_get_recip_ener(&e);
    tq_get_recip_ns_ener(&ens);
    // The unscaled energy must ignore both the weight and the scale, so it is the same in all
    // three passes.
    EXPECT_EQ(ens, 123.5);
    EXPECT_EQ(e, 123.5 * f);
    for (int i = 1; i <= 6; ++i) {
      const int a = i - 1;
      double g[3], gns[3], hx[3];
      tq_get_recip_atom_grad(&i, g);
      tq_get_recip_atom_ns_grad(&i, gns);
      tq_get_recip_atom_xyz_hess(&i, hx);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(gns[c], tf->gxyz[3 * a + c]);
        EXPECT_EQ(g[c], tf->gxyz[3 * a + c] * f);
        EXPECT_EQ(hx[c], tf->hxyz[3 * a + c] * f);
      }
      // The 9s in th show how many entries the Hessian routine writes. An isotropic atom fills
      // one, so th[1] must still be 9.
      double t[6] = {0, 0, 0, 0, 0, 0}, tns[6], th[6] = {9, 9, 9, 9, 9, 9};
      int n, nns, nh;
      tq_get_recip_atom_temp_grad(&i, &n, t);
      tq_get_recip_atom_temp_ns_grad(&i, &nns, tns);
      tq_get_recip_atom_temp_hess(&i, &nh, th);
      // Decides the shape of the temperature terms: a negative slot means six U terms, otherwise
      // there is one B term. The routines report that number through their second argument.
      const int slot = ab->b_slot[a];
      EXPECT_EQ(n, slot < 0 ? 6 : 1);
      EXPECT_EQ(nns, n);
      EXPECT_EQ(nh, n);
      for (int m = 0; m < n; ++m) {
        // Gradients are stored by slot, not by atom. Engine atom 2 has slot -1, and ~-1 is 0, so
        // its terms are gu[0] to gu[5]; an isotropic atom reads the single entry gb[slot].
        const double want = slot < 0 ? tf->gu[6 * ~slot + m] : tf->gb[slot];
        EXPECT_EQ(tns[m], want);
        EXPECT_EQ(t[m], want * f);
      }
      // Unlike the gradients, this diagonal is stored with three entries per atom whatever the
      // atom's kind. An isotropic atom uses the first of them.
      EXPECT_EQ(th[0], tf->hu[3 * a] * f);
      if (slot < 0) {
        for (int m = 0; m < 3; ++m) EXPECT_EQ(th[m], tf->hu[3 * a + m] * f);
        // No second derivatives are stored for the off-diagonal terms. They are returned as 0,
        // replacing the 9s.
        for (int m = 3; m < 6; ++m) EXPECT_EQ(th[m], 0.0);
      } else {
        EXPECT_EQ(th[1], 9.0);
      }
      double go, gons, ho, huo;
      tq_get_recip_atom_occ_grad(&i, &go);
      tq_get_recip_atom_occ_ns_grad(&i, &gons);
      tq_get_recip_atom_occ_hess(&i, &ho);
      tq_get_recip_atom_temp_occ_hess(&i, &huo);
      EXPECT_EQ(gons, tf->go[a]);
      EXPECT_EQ(go, tf->go[a] * f);
      EXPECT_EQ(ho, tf->ho[a] * f);
      EXPECT_EQ(huo, tf->huo[a] * f);
    }
    // By host atom: host 3 is engine atom 2; host 2 has none.
    for (int h = 1; h <= 5; ++h) {
      int has = -1;
      double g[3] = {-7, -7, -7}, gns[3], gh_g[3], gh_h[3], hh[3], og, ogns, oh;
      tq_get_atom_xyz_refl_grad(&h, &has, g);
      // Odd host atoms have an engine atom and integer division gives its 0-based index: 1 gives
      // 0, 3 gives 1 and 5 gives 2. The even ones are the hydrogens.
      const int a = (h % 2 == 1) ? h / 2 : -1;
      EXPECT_EQ(has, a >= 0 ? 1 : 0) << h;
      if (a < 0) {
        // For a host atom without an engine atom the flag is 0 and the gradient is left untouched.
        // A caller must therefore test the flag before using the values.
        EXPECT_EQ(g[0], -7.0);
        continue;
      }
      tq_get_atom_xyz_refl_ns_grad(&h, &has, gns);
      tq_get_atom_xyz_refl_gh(&h, &has, gh_g, gh_h);
      tq_get_atom_xyz_refl_h(&h, &has, hh);
      tq_get_atom_occ_refl_grad(&h, &has, &og);
      tq_get_atom_occ_refl_ns_grad(&h, &has, &ogns);
      tq_get_atom_occ_refl_hess(&h, &has, &oh);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(g[c], tf->gxyz[3 * a + c] * f);
        EXPECT_EQ(gns[c], tf->gxyz[3 * a + c]);
        EXPECT_EQ(gh_g[c], g[c]);
        EXPECT_EQ(gh_h[c], tf->hxyz[3 * a + c] * f);
        EXPECT_EQ(hh[c], gh_h[c]);
      }
      EXPECT_EQ(og, tf->go[a] * f);
      EXPECT_EQ(ogns, tf->go[a]);
      EXPECT_EQ(oh, tf->ho[a] * f);
    }
    for (int k = 1; k <= 3; ++k) {
      double g[3], gns[3], hh[3];
      tq_get_oxygen_xyz_refl_grad(&k, g);
      tq_get_oxygen_xyz_refl_ns_grad(&k, gns);
      tq_get_oxygen_xyz_refl_hess(&k, hh);
      // The 0-based engine index of water k: the waters start at 3, after the three atoms with
      // indices 0 to 2.
      const int a = 2 + k;
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(g[c], tf->gxyz[3 * a + c] * f);
        EXPECT_EQ(gns[c], tf->gxyz[3 * a + c]);
        EXPECT_EQ(hh[c], tf->hxyz[3 * a + c] * f);
      }
    }
  }
  int i = 1, iv;
  tq_get_tqatomb()->b_ivar[0] = 17;
  tq_get_recip_atom_temp_ivar(&i, &iv);
  EXPECT_EQ(iv, 17);
}

TEST_F(HostApi, BAndUReadAndUpdate) {
  const double u[6] = {0.2, 0.3, 0.4, 0.01, 0.02, 0.03};
  make_aniso(1, u);  // engine atom 2 (0-based 1), host atom 3
  // Host model: host atom 3 anisotropic too, so the update reaches it.
  molsys_origmolsys* om = ms()->origmolsys;
  // The host model's U list is replaced by one group of six terms. Its contents do not matter,
  // because the update below overwrites them before they are read.
  tq_free_array(om->u_list);
  om->u_list = tq_alloc_array<double>(6, "test_hu");
  // Host atom 3 now points at group 0, in the same complement form that make_aniso uses for the
  // engine.
  om->b_slot[2] = ~0;
  om->naniso = 1;
  double b;
  int i = 1;
  tq_get_tolvek_bfactor(&i, &b);
  EXPECT_EQ(b, 10.0);
  double nb = 55.0;
  tq_update_tolvek_bfactor(&i, &nb);
  tq_get_tolvek_bfactor(&i, &b);
  EXPECT_EQ(b, 55.0);
  // The update went through engine atom 1 to host atom 1 as well, so the host model's own B
  // follows.
  EXPECT_EQ(om->b_list[om->b_slot[0]], 55.0);
  i = 4;  // a water: no host atom
  nb = 33.0;
  tq_update_tolvek_bfactor(&i, &nb);
  tq_get_tolvek_bfactor(&i, &b);
  EXPECT_EQ(b, 33.0);
  i = 2;
  double o[6];
  tq_get_tolvek_ufactor(&i, o);
  for (int m = 0; m < 6; ++m) EXPECT_EQ(o[m], u[m]);
  double n[6] = {1, 2, 3, 4, 5, 6};
  // Six separate addresses go in, while the getter fills one array. Both the engine and the host
  // model must end up with the new terms.
  tq_update_tolvek_ufactor(&i, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
  tq_get_tolvek_ufactor(&i, o);
  for (int m = 0; m < 6; ++m) {
    EXPECT_EQ(o[m], n[m]);
    EXPECT_EQ(om->u_list[m], n[m]);
  }

  // Wrong kinds, 0-based indices: the engine index, or the host index when
  // the host model's slot is the one of the wrong kind.
  struct Case {
    const char* name;
    // A call here ends the process, so it is run in a child whose exit status and output can be
    // compared.
    std::function<void()> call;
    const char* name_line;
    const char* message;
  };
  const Case cases[] = {
      {"B of anisotropic",
       [] {
         // Index 2 is passed 1-based and the message reports atom 1, because it prints the 0-based
         // index. The same shift applies to the other rows.
         int a = 2;
         double v;
         tq_get_tolvek_bfactor(&a, &v);
       },
       "tq_get_tolvek_bfactor():", "Failed to get b from atom 1, which is an anisotropic atom\n"},
      {"U of isotropic",
       [] {
         int a = 3;
         double v[6];
         tq_get_tolvek_ufactor(&a, v);
       },
       "tq_get_tolvek_ufactor():", " Failed to get U from atom 2, which is an isotropic atom\n"},
      {"set B on anisotropic",
       [] {
         int a = 2;
         double v = 1;
         tq_update_tolvek_bfactor(&a, &v);
       },
       "tq_update_tolvek_bfactor():", "Failed to set b for atom 1, which is an anisotropic atom\n"},
      {"set U on isotropic",
       [] {
         int a = 1;
         double v = 1;
         tq_update_tolvek_ufactor(&a, &v, &v, &v, &v, &v, &v);
       },
       "tq_update_tolvek_ufactor():", "Failed to set U for atom 0, which is an isotropic atom\n"},
      {"host slot of the other kind",
       [] {
         // Engine atom 3 (0-based 2) is isotropic, its host atom 5 (0-based 4) is made
         // anisotropic in the host model.
         tq_get_molsys()->origmolsys->b_slot[4] = ~0;
         // The engine's own kind check passes, and the stop comes from the host model's slot. That
         // is why the message names atom 4, the 0-based host index, and not 2.
         int a = 3;
         double v = 1;
         tq_update_tolvek_bfactor(&a, &v);
       },
       "tq_update_tolvek_bfactor():", "Failed to set b for atom 4, which is an anisotropic atom\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run_in_child(c.call);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, std::string("\n") + c.name_line + "\n" + c.message) << c.name;
  }
}

TEST_F(HostApi, RfactorGates) {
  void (*get)(double*, double*, int*, int*) = tq_get_rfactors;
  tqrfactor* rf = tq_get_tqrfactor();
  struct Case {
    const char* name;
    double weight, rfree, r;
    int has_r, has_rfree;
  };
  // A missing R hides only R, but a missing free R hides both: in the third row R is 0.2 and is
  // still not reported. A weight of 0 or 1e-5 hides both although the two values are there.
  const Case cases[] = {
      {"both", 1.0, 0.25, 0.2, 1, 1},         {"free R only", 1.0, 0.25, -1.0, 0, 1},
      {"not computed", 1.0, -1.0, 0.2, 0, 0}, {"weight 0", 0.0, 0.25, 0.2, 0, 0},
      {"weight 1e-5", 1e-5, 0.25, 0.2, 0, 0},
  };
  for (const Case& c : cases) {
    tq_set_tqtargetfunc_sw(c.weight);
    rf->rfree = c.rfree;
    rf->r = c.r;
    // The -5 must survive whenever the matching flag comes back as 0, since a value that is not
    // available is not written.
    double vf = -5, vr = -5;
    int hr = -1, hf = -1;
    get(&vf, &vr, &hr, &hf);
    EXPECT_EQ(hr, c.has_r) << c.name;
    EXPECT_EQ(hf, c.has_rfree) << c.name;
    EXPECT_EQ(vf, c.has_rfree ? c.rfree : -5.0) << c.name;
    EXPECT_EQ(vr, c.has_r ? c.r : -5.0) << c.name;
  }
  // Without the target record or without an engine: nothing, no message.
  tq_delete_tqtargetfunc();
  double vf = -5, vr = -5;
  int hr = -1, hf = -1;
  get(&vf, &vr, &hr, &hf);
  EXPECT_EQ(hr + hf, 0);
  tq_shutdown_tolvek();
  const std::string out = captured([&] {
    // The flags are already 0 from the call above. They are set back to -1 so that the sum of 0
    // below proves that this call wrote them.
    hr = hf = -1;
    get(&vf, &vr, &hr, &hf);
    int v = -1;
    tq_tolvek_is_set_up(&v);
    EXPECT_EQ(v, 0);
    v = -1;
    tq_count_waters(&v);
    EXPECT_EQ(v, 0);
  });
  EXPECT_EQ(hr + hf, 0);
  EXPECT_EQ(vf, -5.0);
  EXPECT_EQ(vr, -5.0);
  EXPECT_EQ(out, "");
}

// One row per indexed routine: called with index 0 and with its count + 1,
// each stops naming the routine, the index and the range (or with the
// routine's own message). The four routines that print another routine's
// name do so here too.
struct BadIndex {
  const char* routine;
  // Takes the index by value, so each call has its own variable whose address can be handed to the
  // routine.
  std::function<void(int)> call;  // the index under test
  int count;                      // last valid index
  const char* name_line;
  // A function instead of a fixed text, because the index tried appears in most of the messages.
  std::function<std::string(int)> message;
};

// range("water ordinal", 4, 3) gives "water ordinal 4 is outside 1 .. 3." and a newline.
std::string range(const char* what, int idx, int n) {
  return std::string(what) + " " + std::to_string(idx) + " is outside 1 .. " + std::to_string(n) +
         ".\n";
}

// n is captured by value because the returned function is used after this call has ended.
std::function<std::string(int)> engine_range(int n) {
  return [n](int i) { return range("engine atom index", i, n); };
}
std::function<std::string(int)> water_range() {
  return [](int k) { return range("water ordinal", k, 3); };
}
std::function<std::string(int)> host_range() {
  return [](int h) { return range("host atom index", h, 5); };
}
std::function<std::string(int)> site_msg() {
  return [](int s) { return "Invalid altsite : " + std::to_string(s) + " \n"; };
}
// The 1 in the text is the site. The rows that use this message pass s = 1, a valid site, so that
// the location is the index at fault.
std::function<std::string(int)> loc_msg() {
  return [](int l) { return "Invalid altsite /loc : 1, " + std::to_string(l) + " \n"; };
}

TEST_F(HostApi, EveryIndexIsRangeChecked) {
  // Shared scratch space for the rows, whose functions capture it by reference. It has to be
  // declared before them and live as long as they do. d holds six entries because a temperature
  // gradient can need that many.
  double d[6], x, y, z;
  int n, has, o[6];
  char c;
  const std::vector<BadIndex> rows = {
      {"tq_get_oxygen_tqindex", [&](int k) { tq_get_oxygen_tqindex(&k, &n); }, 3,
       "tq_get_oxygen_tqindex():", water_range()},
      {"tq_get_mm_atom_index", [&](int i) { tq_get_mm_atom_index(&i, &n); }, 6,
       "tq_get_mm_atom_index():", engine_range(6)},
      {"mm_get_tq_atom_index", [&](int h) { mm_get_tq_atom_index(&h, &n); }, 5,
       "mm_get_tq_atom_index():", host_range()},
      {"tq_get_oxygen_coord", [&](int k) { tq_get_oxygen_coord(&k, &x, &y, &z); }, 3,
       "tq_get_oxygen_coord():", water_range()},
      {"tq_set_oxygen_coord", [&](int k) { tq_set_oxygen_coord(&k, &x, &y, &z); }, 3,
       "tq_set_oxygen_coord():", water_range()},
      {"tq_get_oxygen_atomic_num", [&](int k) { tq_get_oxygen_atomic_num(&k, &n); }, 3,
       "tq_get_oxygen_atomic_num():", water_range()},
      {"tq_is_oxygen_free", [&](int k) { tq_is_oxygen_free(&k, &n); }, 3,
       "tq_get_oxygen_coord():", water_range()},
      {"tq_get_oxygen_temp_isfree", [&](int k) { tq_get_oxygen_temp_isfree(&k, &n); }, 3,
       "tq_get_oxygen_temp_isfree():", water_range()},
      {"tq_is_oxygen_aniso", [&](int k) { tq_is_oxygen_aniso(&k, &n); }, 3,
       "tq_is_oxygen_aniso():", water_range()},
      {"tq_get_oxygen_temp", [&](int k) { tq_get_oxygen_temp(&k, &x); }, 3,
       "tq_get_oxygen_temp():", water_range()},
      {"tq_get_oxygen_aniso",
       [&](int k) { tq_get_oxygen_aniso(&k, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5]); }, 3,
       "tq_get_oxygen_aniso():", water_range()},
      {"tq_get_oxygen_occ", [&](int k) { tq_get_oxygen_occ(&k, &x); }, 3,
       "tq_get_oxygen_occ():", water_range()},
      {"tq_get_oxygen_altloc", [&](int k) { tq_get_oxygen_altloc(&k, &c); }, 3,
       "tq_get_oxygen_occ():", water_range()},
      {"tq_is_tq_atom_aniso", [&](int i) { tq_is_tq_atom_aniso(&i, &n); }, 6,
       "tq_is_tq_atom_aniso():", engine_range(6)},
      {"tq_get_atom_coord", [&](int h) { tq_get_atom_coord(&h, &x, &y, &z); }, 5,
       "tq_get_atom_coord():", host_range()},
      {"tq_set_atom_coord", [&](int h) { tq_set_atom_coord(&h, &x, &y, &z); }, 5,
       "tq_set_atom_coord():", host_range()},
      {"tq_get_recip_atom_coord", [&](int i) { tq_get_recip_atom_coord(&i, &x, &y, &z); }, 6,
       "tq_get_recip_atom_coord():",
       [](int) { return std::string("atom index is out of its boundary.\n"); }},
      {"tq_set_atom_free_xyz", [&](int h) { tq_set_atom_free_xyz(&h); }, 5,
       "tq_set_atom_free_xyz():", host_range()},
      {"tq_set_atom_unfree_xyz", [&](int h) { tq_set_atom_unfree_xyz(&h); }, 5,
       "tq_set_atom_unfree_xyz():", host_range()},
      {"tq_set_atom_free_temp", [&](int h) { tq_set_atom_free_temp(&h); }, 5,
       "tq_set_atom_free_temp():", host_range()},
      {"tq_set_atom_unfree_temp", [&](int h) { tq_set_atom_unfree_temp(&h); }, 5,
       "tq_set_atom_unfree_temp():", host_range()},
      {"tq_set_atom_free_occ", [&](int h) { tq_set_atom_free_occ(&h); }, 5,
       "tq_set_atom_free_occ():", host_range()},
      {"tq_set_atom_unfree_occ", [&](int h) { tq_set_atom_unfree_occ(&h); }, 5,
       "tq_set_atom_unfree_occ():", host_range()},
      {"tq_is_recip_atom_free", [&](int i) { tq_is_recip_atom_free(&i, &n); }, 6,
       "tq_is_recip_atom_free():", engine_range(6)},
      {"tq_is_recip_atom_temp_free", [&](int i) { tq_is_recip_atom_temp_free(&i, &n); }, 6,
       "tq_is_recip_atom_temp_free():", engine_range(6)},
      {"tq_is_recip_atom_occ_free", [&](int i) { tq_is_recip_atom_occ_free(&i, &n); }, 6,
       "tq_is_recip_atom_occ_free():", engine_range(6)},
      {"tq_get_recip_alto_info",
       [&](int j) { tq_get_recip_alto_info(&j, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]); }, 2,
       "tq_get_recip_alto_info():", [](int j) { return range("alternate O-atom index", j, 2); }},
      {"tq_get_recip_alto_occ_ivar (s)",
       [&](int s) {
         // The location is valid, so the stop can only be caused by the site. The message prints
         // both numbers, which is why its text ends in ", 1".
         int l = 1;
         tq_get_recip_alto_occ_ivar(&s, &l, &n);
       },
       1, "tq_get_recip_alto_occ_ivar():",
       [](int s) { return "Invalid altsite /loc : " + std::to_string(s) + ", 1 \n"; }},
      {"tq_get_recip_alto_occ_ivar (l)",
       [&](int l) {
         int s = 1;
         tq_get_recip_alto_occ_ivar(&s, &l, &n);
       },
       2, "tq_get_recip_alto_occ_ivar():", loc_msg()},
      {"tq_is_recip_water_altsite_free", [&](int s) { tq_is_recip_water_altsite_free(&s, &n); }, 1,
       "tq_is_recip_water_altsite_free():", site_msg()},
      {"tq_get_recip_water_altlocs", [&](int s) { tq_get_recip_water_altlocs(&s, &n); }, 1,
       "tq_get_recip_water_altlocs():", site_msg()},
      {"tq_get_recip_water_altocc",
       [&](int l) {
         int s = 1;
         tq_get_recip_water_altocc(&s, &l, &x);
       },
       2, "tq_get_recip_water_altocc():", loc_msg()},
      {"tq_set_recip_water_altocc",
       [&](int l) {
         int s = 1;
         tq_set_recip_water_altocc(&s, &l, &x);
       },
       2, "tq_set_recip_water_altocc():", loc_msg()},
      {"tq_set_recip_water_alt_ivar",
       [&](int l) {
         int s = 1;
         tq_set_recip_water_alt_ivar(&s, &l, &n);
       },
       2, "tq_set_recip_water_alt_ivar():", loc_msg()},
      {"tq_get_recip_water_alt_ivar",
       [&](int l) {
         int s = 1;
         tq_get_recip_water_alt_ivar(&s, &l, &n);
       },
       2, "tq_get_recip_water_alt_ivar():", loc_msg()},
      {"tq_get_recip_atom_grad", [&](int i) { tq_get_recip_atom_grad(&i, d); }, 6,
       "tq_get_recip_atom_grad():", engine_range(6)},
      {"tq_get_recip_atom_ns_grad", [&](int i) { tq_get_recip_atom_ns_grad(&i, d); }, 6,
       "tq_get_recip_atom_ns_grad():", engine_range(6)},
      {"tq_get_recip_atom_xyz_hess", [&](int i) { tq_get_recip_atom_xyz_hess(&i, d); }, 6,
       "tq_get_recip_atom_xyz_hess():", engine_range(6)},
      {"tq_get_recip_atom_temp_grad", [&](int i) { tq_get_recip_atom_temp_grad(&i, &n, d); }, 6,
       "tq_get_recip_atom_temp_grad():", engine_range(6)},
      {"tq_get_recip_atom_temp_ns_grad", [&](int i) { tq_get_recip_atom_temp_ns_grad(&i, &n, d); },
       6, "tq_get_recip_atom_temp_ns_grad():", engine_range(6)},
      {"tq_get_recip_atom_temp_hess", [&](int i) { tq_get_recip_atom_temp_hess(&i, &n, d); }, 6,
       "tq_get_recip_atom_temp_hess():", engine_range(6)},
      {"tq_get_recip_atom_occ_grad", [&](int i) { tq_get_recip_atom_occ_grad(&i, &x); }, 6,
       "tq_get_recip_atom_occ_grad():", engine_range(6)},
      {"tq_get_recip_atom_occ_ns_grad", [&](int i) { tq_get_recip_atom_occ_ns_grad(&i, &x); }, 6,
       "tq_get_recip_atom_occ_ns_grad():", engine_range(6)},
      {"tq_get_recip_atom_occ_hess", [&](int i) { tq_get_recip_atom_occ_hess(&i, &x); }, 6,
       "tq_get_recip_atom_occ_hess():", engine_range(6)},
      {"tq_get_recip_atom_temp_occ_hess", [&](int i) { tq_get_recip_atom_temp_occ_hess(&i, &x); },
       6, "tq_get_recip_atom_temp_occ_hess():", engine_range(6)},
      {"tq_get_recip_atom_temp_ivar", [&](int i) { tq_get_recip_atom_temp_ivar(&i, &n); }, 6,
       "tq_get_recip_atom_temp_ivar():", engine_range(6)},
      {"tq_get_atom_xyz_refl_grad", [&](int h) { tq_get_atom_xyz_refl_grad(&h, &has, d); }, 5,
       "tq_get_atom_xyz_refl_grad():", host_range()},
      {"tq_get_atom_xyz_refl_ns_grad", [&](int h) { tq_get_atom_xyz_refl_ns_grad(&h, &has, d); }, 5,
       "tq_get_atom_xyz_refl_grad():", host_range()},
      {"tq_get_atom_xyz_refl_gh", [&](int h) { tq_get_atom_xyz_refl_gh(&h, &has, d, d + 3); }, 5,
       "tq_get_atom_xyz_refl_gh():", host_range()},
      {"tq_get_atom_xyz_refl_h", [&](int h) { tq_get_atom_xyz_refl_h(&h, &has, d); }, 5,
       "tq_get_atom_xyz_refl_h():", host_range()},
      {"tq_get_atom_occ_refl_grad", [&](int h) { tq_get_atom_occ_refl_grad(&h, &has, &x); }, 5,
       "tq_get_atom_occ_refl_grad():", host_range()},
      {"tq_get_atom_occ_refl_ns_grad", [&](int h) { tq_get_atom_occ_refl_ns_grad(&h, &has, &x); },
       5, "tq_get_atom_occ_refl_ns_grad():", host_range()},
      {"tq_get_atom_occ_refl_hess", [&](int h) { tq_get_atom_occ_refl_hess(&h, &has, &x); }, 5,
       "tq_get_atom_occ_refl_hess():", host_range()},
      {"tq_get_oxygen_xyz_refl_grad", [&](int k) { tq_get_oxygen_xyz_refl_grad(&k, d); }, 3,
       "tq_get_oxygen_xyz_refl_grad():", water_range()},
      {"tq_get_oxygen_xyz_refl_ns_grad", [&](int k) { tq_get_oxygen_xyz_refl_ns_grad(&k, d); }, 3,
       "tq_get_oxygen_xyz_refl_ns_grad():", water_range()},
      {"tq_get_oxygen_xyz_refl_hess", [&](int k) { tq_get_oxygen_xyz_refl_hess(&k, d); }, 3,
       "tq_get_oxygen_xyz_refl_hess():", water_range()},
      {"tq_get_tolvek_bfactor", [&](int i) { tq_get_tolvek_bfactor(&i, &x); }, 6,
       "tq_get_tolvek_bfactor():", engine_range(6)},
      {"tq_get_tolvek_ufactor", [&](int i) { tq_get_tolvek_ufactor(&i, d); }, 6,
       "tq_get_tolvek_ufactor():", engine_range(6)},
      {"tq_update_tolvek_bfactor", [&](int i) { tq_update_tolvek_bfactor(&i, &x); }, 6,
       "tq_update_tolvek_bfactor():", engine_range(6)},
      {"tq_update_tolvek_ufactor",
       [&](int i) { tq_update_tolvek_ufactor(&i, &x, &x, &x, &x, &x, &x); }, 6,
       "tq_update_tolvek_ufactor():", engine_range(6)},
  };
  // The derivative routines also stop when their arrays have not been computed. With the arrays
  // filled, the last valid index can succeed, and a stop for a bad index is the range check alone.
  fill_target();
  for (const BadIndex& row : rows) {
    // The values just outside both ends: for an engine atom these are 0 and 7. An off-by-one error
    // in either bound would let one of them through or change the message.
    for (const int idx : {0, row.count + 1}) {
      const ChildRun r = run_in_child([&] { row.call(idx); });
      EXPECT_EQ(r.exit_code, 1) << row.routine << " " << idx;
      EXPECT_EQ(r.out, std::string("\n") + row.name_line + "\n" + row.message(idx))
          << row.routine << " " << idx;
    }
    // The last valid index is accepted.
    const ChildRun ok = run_in_child([&] { row.call(row.count); });
    // The two U routines get past the range check and then stop because atom 6 is isotropic, so
    // their status is 1 here. The name is compared as a std::string because comparing two char
    // pointers would not compare the text.
    EXPECT_EQ(ok.exit_code, row.routine == std::string("tq_get_tolvek_ufactor") ||
                                    row.routine == std::string("tq_update_tolvek_ufactor")
                                ? 1  // the last atom is isotropic
                                : 0)
        << row.routine;
  }
  // tq_get_recip_atom_alt_info wants a water.
  for (const int i : {3, 7}) {
    // Index 3 is the last atom before the waters and 7 is one past the last water. Both get the
    // same message, with the valid range 4 to 6.
    const ChildRun r = run_in_child([&] {
      int ii = i;
      tq_get_recip_atom_alt_info(&ii, &o[0], &o[1], &o[2], &o[3]);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\ntq_get_recip_atom_alt_info():\nengine atom index " + std::to_string(i) +
                         " is not a water: waters are 4 .. 6.\n");
  }
  // The one routine with a leading blank in its name line.
  const ChildRun r = run_in_child([] {
    // Deleted inside the child, so the engine of the test itself keeps its record.
    tq_delete_molsys();
    int v;
    tq_get_recip_natom(&v);
  });
  EXPECT_EQ(r.out, "\n tq_get_recip_natom():\nmolsys object does not exist yet. \n");
}

// Before any evaluation the derivative arrays do not exist: a clear stop.
TEST_F(HostApi, DerivativesBeforeAnEvaluation) {
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* out;
  };
  const Case cases[] = {
      {"coordinate gradient",
       [] {
         // The index is valid, and fill_target has deliberately not been called, so the stop comes
         // from the absent array and not from the range check.
         int i = 1;
         double g[3];
         tq_get_recip_atom_grad(&i, g);
       },
       "\ntq_get_recip_atom_grad():\nthe coordinate gradient has not been computed yet.\n"},
      {"B gradient",
       [] {
         int i = 1, n;
         double g[6];
         tq_get_recip_atom_temp_grad(&i, &n, g);
       },
       "\ntq_get_recip_atom_temp_grad():\nthe B gradient has not been computed yet.\n"},
      {"occupancy Hessian",
       [] {
         // Host atom 1 has an engine atom. A hydrogen would not do here, since it has no
         // derivative to look up.
         int h = 1, has;
         double v;
         tq_get_atom_occ_refl_hess(&h, &has, &v);
       },
       "\ntq_get_atom_occ_refl_hess():\nthe occupancy Hessian diagonal has not been computed "
       "yet.\n"},
  };
  for (const Case& c : cases) {
    const ChildRun r = run_in_child(c.call);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

// Missing records, each with the routine's own message code.
TEST_F(HostApi, MissingRecords) {
  // Each of these removes one record and leaves the rest of the engine in place, so the message
  // shows which record the routine looked for.
  auto no_molsys = [] { tq_delete_molsys(); };
  auto no_atomb = [] { tq_delete_tqatomb(); };
  auto no_occ = [] { tq_delete_tqatomocc(); };
  auto no_alt = [] { tq_delete_tqaltwater(); };
  auto no_target = [] { tq_delete_tqtargetfunc(); };
  // The routines word the same condition differently: M1, M2 and M3 differ in the verb and the
  // full stop, and W2 starts with a blank that W1 lacks. Keep the texts exactly as each routine
  // prints them.
  const MissingCase cases[] = {
      {"coord M1", no_molsys,
       [] {
         int k = 1;
         double x;
         tq_get_oxygen_coord(&k, &x, &x, &x);
       },
       "tq_get_oxygen_coord():", "molsys object does not exist yet. \n"},
      {"host coord M2", no_molsys,
       [] {
         int h = 1;
         double x;
         tq_get_atom_coord(&h, &x, &x, &x);
       },
       "tq_get_atom_coord():", "molsys object has not been created yet \n"},
      {"water temp M3", no_molsys, [] { tq_free_all_h2o_temp(); },
       "tq_free_all_h2o_temp():", "molsys object has not been created yet. \n"},
      {"atomb A1", no_atomb,
       [] {
         int k = 1, v;
         tq_is_oxygen_aniso(&k, &v);
       },
       "tq_is_oxygen_aniso():", "tqatomb object has not been created. \n"},
      {"occ O1", no_occ,
       [] {
         int k = 1;
         double v;
         tq_get_oxygen_occ(&k, &v);
       },
       "tq_get_oxygen_occ():", "tqatomocc object has not been created yet \n"},
      {"occ O2", no_occ,
       [] {
         int h = 1;
         tq_set_atom_free_occ(&h);
       },
       "tq_set_atom_free_occ():", "tqatomocc object has not been created. \n"},
      {"altwater W1", no_alt,
       [] {
         int v;
         tq_get_recip_nalto(&v);
       },
       "tq_get_recip_nalto():", "tqaltwater object has not been created yet \n"},
      {"altwater W2", no_alt, [] { tq_free_all_h2o_occ(); },
       "tq_free_all_h2o_occ():", " tqaltwater object has not been created yet \n"},
      {"target T1", no_target,
       [] {
         double v;
         tq_get_recip_ener(&v);
       },
       "tq_get_recip_ener():", "tqtargetfunc object has not been created yet \n"},
      {"target before molsys", no_molsys,
       [] {
         // The gradient has not been computed here either. The message about molsys shows that
         // this record is looked up before the gradient.
         int i = 1;
         double g[3];
         tq_get_recip_atom_grad(&i, g);
       },
       "tq_get_recip_atom_grad():", "molsys object does not exist yet. \n"},
  };
  for (const MissingCase& c : cases) expect_missing_record_stop(c);
}

// With no engine every routine but the three state queries stops at the
// engine root's getter.
TEST(HostApiNoEngine, RoutinesStopAtTheRoot) {
  // This test does not use the fixture, so nothing builds an engine for it. One left over from an
  // earlier test is shut down first, or the calls below would succeed.
  if (tq_tolvek_exists()) tq_shutdown_tolvek();
  // A sample from the different groups of routines: counts, switches, alternate sites, energy, B
  // factors and the scale setter. The arguments are valid, so the absent engine is the only reason
  // to stop.
  const std::vector<std::function<void()>> calls = {
      [] {
        int v;
        tq_get_recip_natom(&v);
      },
      [] {
        int v;
        tq_count_nonwater_atoms(&v);
      },
      [] {
        int h = 1;
        tq_set_atom_free_xyz(&h);
      },
      [] {
        int v;
        tq_get_recip_water_altsites(&v);
      },
      [] {
        double v;
        tq_get_recip_ener(&v);
      },
      [] {
        int i = 1;
        double v;
        tq_get_tolvek_bfactor(&i, &v);
      },
      [] {
        double v = 1;
        tq_set_ref_ener_scale(&v);
      },
  };
  for (const auto& call : calls) {
    const ChildRun r = run_in_child(call);
    EXPECT_EQ(r.exit_code, 1);
    // Searched for instead of compared whole, so that other text around the message does not
    // matter.
    EXPECT_NE(r.out.find("\ntolvek object does not exist yet!\n"), std::string::npos) << r.out;
  }
}

// A host calls the accessors in its inner loops.
TEST_F(HostApi, MillionCallsInALoop) {
  // Without the gradient array the first call would end the test program.
  fill_target();
  void (*grad)(int*, double*) = tq_get_recip_atom_grad;
  double g[3], sum = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 0; n < 1000000; ++n) {
    // Cycles through engine atoms 1 to 6, so consecutive calls read different entries and no index
    // is out of range.
    int i = 1 + n % 6;
    grad(&i, g);
    // Gives each result a use, so the calls cannot be dropped as dead code. The stored x gradients
    // run from 100 to 103.75, which is why the sum must be positive.
    sum += g[0];
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(sum, 0.0);
  // Timed for the report only: the suite asserts no timings.
  std::printf("1e6 tq_get_recip_atom_grad calls: %.4f s\n", s);
}

}  // namespace
