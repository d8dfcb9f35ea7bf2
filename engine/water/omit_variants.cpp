// Omit maps made in reciprocal space: one map with all atoms, the omitted
// region cut out of its density, and the coefficients weighted by how well
// amplitudes and phases agree with and without the region. A region lo..hi
// (inclusive limits) cuts out exactly those grid points, as the real-space
// omission leaves out atoms of [lo/n, (hi+1)/n).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/omit_setup.hpp"
#include "water/water.hpp"

namespace {

using tq_omit::region;

// Both generators in here, the plain and the averaged one, report their errors under this name.
const char* const kWho = "tq_generate_omit_map():";
using tq::kTwoPiSingle;

// A symmetry operator in grid steps: r acts on grid indices directly and t is a shift in whole
// grid points, so images are found with integer arithmetic alone.
struct int_op {
  int r[3][3];
  int t[3];
};

struct cell_grid {
  int n[3];
  std::size_t size() const { return static_cast<std::size_t>(n[0]) * n[1] * n[2]; }
  // Flat index with x fastest, the order of the map blocks that trunc() and work() point into. In
  // a 4 x 5 x 6 grid, point (1, 2, 3) is (3 * 5 + 2) * 4 + 1 = 69. Indices are wrapped first, so
  // images outside the cell may be passed in as they are.
  std::size_t at(int x, int y, int z) const {
    return (static_cast<std::size_t>(tq_wrap_index(z, n[2])) * n[1] + tq_wrap_index(y, n[1])) *
               n[0] +
           tq_wrap_index(x, n[0]);
  }
};

// Rounds each operator to whole grid steps: a shift of 0.5 along an axis of 48 points becomes 24.
// This is exact only when the grid suits the space group: each shift must fall on a grid point,
// and axes that a rotation mixes must have the same number of points, because r is applied to
// indices without rescaling.
tq_scratch<int_op> operator_tables(const tqspg* spg, const int n[3]) {
  tq_scratch<int_op> ops(spg->n_symm_opers, "pgom_ops");
  for (int s = 0; s < spg->n_symm_opers; ++s) {
    const double* m = spg->symm_oper_matrix[s];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) ops[s].r[r][c] = static_cast<int>(std::nearbyint(m[4 * r + c]));
      ops[s].t[r] = static_cast<int>(std::nearbyint(m[4 * r + 3] * n[r]));
    }
  }
  return ops;
}

// Calls f(index) for grid point (x, y, z) and every symmetry image of it.
template <class F>
void for_images(const tq_scratch<int_op>& ops, const cell_grid& g, int x, int y, int z, F&& f) {
  // A point on a symmetry element is its own image under several operators, so f can get the same
  // index more than once. Callers must therefore assign in f and not accumulate.
  for (const int_op& o : ops) {
    const int p[3] = {x, y, z};
    int q[3];
    for (int r = 0; r < 3; ++r)
      q[r] = o.r[r][0] * p[0] + o.r[r][1] * p[1] + o.r[r][2] * p[2] + o.t[r];
    f(g.at(q[0], q[1], q[2]));
  }
}

// Visits the inclusive box with x innermost, in step with the memory order; a box with hi below lo
// on some axis gives no calls.
template <class F>
void for_box(const int lo[3], const int hi[3], F&& f) {
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x) f(x, y, z);
}

// The map tqmap holds as one contiguous full-cell grid.
double*** full_map(tqmap* m, const cell_grid& g) {
  // map_dim is kept in z, y, x order, the reverse of n. The check matters because callers walk the
  // map as one block of size() points.
  if (!m->map || m->map_dim[0] != g.n[2] || m->map_dim[1] != g.n[1] || m->map_dim[2] != g.n[0])
    tq_fail(kWho, "The generated map is not one full cell of the grid.\n");
  return m->map;
}

void set_bounds(tqmap* m, const int lo[3], const int hi[3]) {
  m->nxbound[0] = lo[0];
  m->nxbound[1] = hi[0];
  m->nybound[0] = lo[1];
  m->nybound[1] = hi[1];
  m->nzbound[0] = lo[2];
  m->nzbound[1] = hi[2];
}

// Adds (or, with `assign`, copies) the synthesis tqmap holds over lo..hi
// into `sum`, whose first point is `origin`.
void take_region(double*** sum, const int origin[3], const int lo[3], const int hi[3], tqmap* m,
                 bool assign) {
  // The map in tqmap must have been made over exactly lo..hi, since it is indexed from its own
  // corner, while `sum` is indexed from `origin`. With lo x = 10 and origin x = 4, map column 0
  // lands in sum column 6.
  for_box(lo, hi, [&](int x, int y, int z) {
    double& d = sum[z - origin[2]][y - origin[1]][x - origin[0]];
    const double v = m->map[z - lo[2]][y - lo[1]][x - lo[0]];
    d = assign ? v : d + v;
  });
}

struct records {
  tqrefdata* d;
  tqelecden* ed;
  tqcell* cell;
  tqmap* m;
  tqomitmap* om;
  tqgrid* g;
  tqspg* spg;
  // Fetched for the averaged generator only (null otherwise).
  tqstructfact* sf = nullptr;
  tqml* ml = nullptr;
  tqscale* scale = nullptr;
  molsys* ms = nullptr;
  tqtargetfunc* tf = nullptr;
};

// `full` also fetches the records that only the averaged generator touches, so the plain one runs
// without them; with `full` false those pointers stay null and must not be used.
records fetch(bool full) {
  records r;
  r.d = tq_need(tq_get_tqrefdata(), kWho, "tqrefdata object has not been created yet \n");
  r.ed = tq_need(tq_get_tqelecden(), kWho, "tqelecden object has not been created yet \n");
  r.cell = tq_need(tq_get_tqcell(), kWho, "tqcell object has not been created yet \n");
  r.m = tq_need(tq_get_tqmap(), kWho, "tqmap object has not been created yet \n");
  r.om = tq_need(tq_get_tqomitmap(), kWho, "tqomitmap object has not been created yet \n");
  tq_need(tq_get_tqsubgrid(), kWho, "tqsubgrid object has not been created yet \n");
  r.g = tq_need(tq_get_tqgrid(), kWho, "tqgrid object has not been created yet \n");
  if (full) {
    r.sf = tq_need(tq_get_tqstructfact(), kWho, "tqstructfact object has not been created yet \n");
    r.ml = tq_need(tq_get_tqml(), kWho, "tqml object has not been created yet.\n");
    r.scale = tq_need(tq_get_tqscale(), kWho, "tqscale object has not been created \n");
    r.ms = tq_need(tq_get_molsys(), kWho, "molsys object has not been created yet \n");
    r.tf = tq_need(tq_get_tqtargetfunc(), kWho, "tqtargetfunc object has not been created yet.\n");
  }
  r.spg = tq_need(tq_get_tqspg(), kWho, "tqspg object has not been created yet \n");
  if (r.d->nrefl < 1) tq_fail(kWho, "There are no reflections to make omit maps from.\n");
  return r;
}

// Per-reflection arrays of one pass.
struct coefs {
  // fca and fcp are amplitude and phase of the map with all atoms. fma_a and fmb_b are the real
  // and imaginary parts of the truncated map's structure factors, fma and fmp their amplitude and
  // phase. fqa and fqb are the parts calculated from the work grid. wf and wp are the amplitude
  // and phase weights, and fpa and fph the weighted coefficients that go into the final synthesis.
  tq_scratch<double> fca, fcp, fma_a, fmb_b, fma, fmp, wf, fqa, fqb, wp, fpa, fph;
  explicit coefs(int n)
      : fca(n, "pgom_Fca"),
        fcp(n, "pgom_Fcp"),
        fma_a(n, "pgom_FmA"),
        fmb_b(n, "pgom_FmB"),
        fma(n, "pgom_fma"),
        fmp(n, "pgom_fmp"),
        wf(n, "pgom_wf"),
        fqa(n, "pgom_FqA"),
        fqb(n, "pgom_FqB"),
        wp(n, "pgom_wp"),
        fpa(n, "pgom_Fpa"),
        fph(n, "pgom_Fph") {}
};

void model_coefs(const tqmap* m, int n, coefs& c) {
  if (!m->FA || !m->FB || m->ncoef != n)
    tq_fail(kWho, "The map holds no coefficients for the %d reflections.\n", n);
  // FA is an amplitude and FB a phase in degrees. They go through real and imaginary parts so that
  // fca and fcp come out of the same tq_amp_phase conversion as the values calculated from
  // density, and can be compared with them.
  for (int i = 0; i < n; ++i) {
    const double phi = m->FB[i] * kTwoPiSingle / 360.0;
    tq_amp_phase(m->FA[i] * std::cos(phi), m->FA[i] * std::sin(phi), &c.fca[i], &c.fcp[i]);
  }
}

// Zeroes every point of the region and its symmetry images.
void cut_box(double* work, const tq_scratch<int_op>& ops, const cell_grid& cg, const int lo[3],
             const int hi[3]) {
  // The images are cut as well, because the region's density stands at each symmetry copy and
  // would otherwise still feed the structure factors. Points reached twice do no harm, as they are
  // only set to zero again.
  for_box(lo, hi, [&](int x, int y, int z) {
    for_images(ops, cg, x, y, z, [&](std::size_t q) { work[q] = 0.0; });
  });
}

// Zeroes each grid point within om->radius of a selected atom, together with the symmetry images
// of that point. Each atom gets a search box of grid points around it; distances are measured in
// orthogonal coordinates, so the region is a true sphere in a skewed cell too.
void cut_spheres(double* work, const tq_scratch<int_op>& ops, const cell_grid& cg,
                 const records& r) {
  const tqomitmap* om = r.om;
  if (om->omit_atom_count <= 0) tq_fail(kWho, "Has not set up the omited atom list");
  const molsys* ms = tq_get_molsys();
  const tqcell* c = r.cell;
  const double R = om->radius;
  // Half-widths of the search box in grid steps. The cast drops the fraction and the + 1 makes up
  // for it: a quotient of 4.3 gives 5, so the box is not narrower than the quotient asks for.
  const int h[3] = {static_cast<int>(R * cg.n[0] / (c->cell[0] * c->delta[0])) + 1,
                    static_cast<int>(R * cg.n[1] / (c->cell[1] * c->omega[0])) + 1,
                    static_cast<int>(R * cg.n[2] / (c->cell[2] * c->theta[0])) + 1};
  // Both matrices are read as rows of four, three rotation terms and then the shift.
  const double* o2f = c->orth2frac;
  const double* f2o = c->frac2orth;
  auto orth = [&](const double f[3], double o[3]) {
    for (int a = 0; a < 3; ++a)
      o[a] = f2o[4 * a] * f[0] + f2o[4 * a + 1] * f[1] + f2o[4 * a + 2] * f[2] + f2o[4 * a + 3];
  };
  for (int e = 0; e < om->omit_atom_count; ++e) {
    const int i = om->omit_atoms[e];
    // Entries of the list that do not name an atom of the present model are passed over.
    if (i < 0 || i >= ms->natom) continue;
    const double x = ms->coord->x[i], y = ms->coord->y[i], z = ms->coord->z[i];
    double f[3], p0[3];
    // The atom is moved into the cell at 0..1, and its orthogonal position p0 is then made again
    // from the moved fractions. Measuring from the original x, y, z would put an atom from another
    // cell whole cell lengths away from the grid points tested.
    for (int a = 0; a < 3; ++a) {
      f[a] = o2f[4 * a] * x + o2f[4 * a + 1] * y + o2f[4 * a + 2] * z + o2f[4 * a + 3];
      f[a] -= std::floor(f[a]);
    }
    orth(f, p0);
    // Nearest grid point to the atom, which may be n itself: 0.999 on 48 points is 47.95 and
    // rounds to 48. That is fine here because indices are wrapped only after the distance test.
    const int ctr[3] = {static_cast<int>(std::nearbyint(f[0] * cg.n[0])),
                        static_cast<int>(std::nearbyint(f[1] * cg.n[1])),
                        static_cast<int>(std::nearbyint(f[2] * cg.n[2]))};
    for (int dz = -h[2]; dz <= h[2]; ++dz)
      for (int dy = -h[1]; dy <= h[1]; ++dy)
        for (int dx = -h[0]; dx <= h[0]; ++dx) {
          const int g[3] = {ctr[0] + dx, ctr[1] + dy, ctr[2] + dz};
          // Left unwrapped on purpose: a point at -1 must be measured just outside the cell face,
          // next to the atom, and not at the far side of the cell.
          const double fg[3] = {static_cast<double>(g[0]) / cg.n[0],
                                static_cast<double>(g[1]) / cg.n[1],
                                static_cast<double>(g[2]) / cg.n[2]};
          double o[3];
          orth(fg, o);
          const double d2 = (o[0] - p0[0]) * (o[0] - p0[0]) + (o[1] - p0[1]) * (o[1] - p0[1]) +
                            (o[2] - p0[2]) * (o[2] - p0[2]);
          if (d2 > R * R) continue;
          // Once a point is inside the sphere it is wrapped into the cell, and the operators are
          // then applied to its fractions, not to its indices.
          double fw[3];
          for (int a = 0; a < 3; ++a)
            fw[a] = static_cast<double>(tq_wrap_index(g[a], cg.n[a])) / cg.n[a];
          for (int s = 0; s < r.spg->n_symm_opers; ++s) {
            const double* m = r.spg->symm_oper_matrix[s];
            int q[3];
            for (int a = 0; a < 3; ++a) {
              double v =
                  m[4 * a] * fw[0] + m[4 * a + 1] * fw[1] + m[4 * a + 2] * fw[2] + m[4 * a + 3];
              v -= std::floor(v);
              // A fraction just below 1 can round up to n, which at() wraps back to 0.
              q[a] = static_cast<int>(std::nearbyint(v * cg.n[a]));
            }
            work[cg.at(q[0], q[1], q[2])] = 0.0;
          }
        }
  }
}

// Phase weight and final coefficients from the structure factors of the
// work grid (in fqa, fqb) against the truncated map's phases.
void phase_weight(int n, coefs& c, bool clamp_negative) {
  // Only the phase of the cut map is kept; its amplitude is thrown away. The coefficient takes the
  // amplitude of the full map reduced by both weights: fca 100 with wf 0.9 and a phase weight of
  // 0.5 gives 45. wf, fca and fmp must be filled before this runs.
  for (int i = 0; i < n; ++i) {
    double amp = 0.0;
    tq_amp_phase(c.fqa[i], c.fqb[i], &amp, &c.fph[i]);
    const double w = tq_omit_phase_weight(c.fmp[i] - c.fph[i], clamp_negative ? 1 : 0);
    c.wp[i] = w;
    c.fpa[i] = w * c.wf[i] * c.fca[i];
  }
}

// Replaces whatever grid tqmap holds by a synthesis of fpa and fph over lo..hi only. Pointers into
// the earlier grid die here, and the caller must collect the result with take_region, using the
// same limits, before freeing it.
void synthesize_region(tqmap* m, const int lo[3], const int hi[3], const coefs& c) {
  tq_free_tqmap_grid();
  set_bounds(m, lo, hi);
  tq_generate_map_core(c.fpa.get(), c.fph.get());
}

// The full-cell map of the model's coefficients, made into tqmap (which
// keeps it), its coefficients (amplitude and phase) into `c`, and its rms
// about zero, the unit of the truncation.
double model_cell_map(tqmap* m, const cell_grid& cg, int n, coefs& c) {
  // The bounds are inclusive, so a full cell ends at n - 1.
  set_bounds(m, std::array<int, 3>{0, 0, 0}.data(),
             std::array<int, 3>{cg.n[0] - 1, cg.n[1] - 1, cg.n[2] - 1}.data());
  tq_generate_map();
  // The coefficients are copied out now, since later syntheses in tqmap work from other ones.
  model_coefs(m, n, c);
  const double* full = full_map(m, cg)[0][0];
  const std::size_t npt = cg.size();
  double ss = 0.0;
  for (std::size_t q = 0; q < npt; ++q) ss += full[q] * full[q];
  return std::sqrt(ss / static_cast<double>(npt));
}

}  // namespace

// Weight by how well the truncated map's amplitude matches the full one, falling off on both sides
// of a ratio of 1: 80 against 100 gives 0.8, 130 against 100 gives 2 - 1.3 = 0.7, and 250 against
// 100 would be -0.5 and is held at 0.01. With `averaged`, small ratios are held at 0.01 too;
// without it a ratio of 0.002 stays 0.002.
double tq_omit_amplitude_weight(double fma, double fca, int averaged) {
  if (averaged) {
    // An amplitude of practically zero has no usable ratio and ends at the lower limit 0.01.
    double w = fca > 1e-10 ? fma / fca : 0.0;
    if (w < 0.01) w = 0.01;
    if (w > 1.0) w = std::max(2.0 - w, 0.01);
    return w;
  }
  // The small addend keeps a zero fca from dividing by zero: with fma 0 the weight is 0, and with
  // a sizeable fma the huge ratio ends at 0.01.
  const double w = fma / (fca + 1e-10);
  return w > 1.0 ? std::max(2.0 - w, 0.01) : w;
}

// Cosine of the phase difference, so 60 degrees gives 0.5 and 120 degrees gives -0.5, or 0 with
// `averaged`. The difference need not be brought into -180..180 first, because 350 degrees weighs
// the same as -10.
double tq_omit_phase_weight(double phase_diff_degrees, int averaged) {
  const double w = std::cos(phase_diff_degrees * kTwoPiSingle / 360.0);
  return averaged && w < 0.0 ? 0.0 : w;
}


namespace {

// The grids of one pass: the truncated full-cell map and the work grid.
struct cell_grids {
  // The views are for calls that take a [z][y][x] array; trunc() and work() give the same points
  // as one flat block for the index from cell_grid::at.
  double*** tview;
  double*** wview;
  double* trunc() const { return tview[0][0]; }
  double* work() const { return wview[0][0]; }
};

// The two grids have no destructor to release them: whoever calls this must hand them to
// free_cell_grids once, after the last pass.
cell_grids new_cell_grids(const cell_grid& cg, const char* ttag, const char* wtag) {
  return {tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], ttag),
          tq_new_3d_double_array(cg.n[2], cg.n[1], cg.n[0], wtag)};
}

void free_cell_grids(const cell_grids& gr) {
  tq_free_3d_double_array(gr.wview);
  tq_free_3d_double_array(gr.tview);
}

// What the passes of one generation share.
struct omit_pass {
  // Held by reference, so the records must outlive the pass. The order of the members below
  // matters too: ops is built from cg.n, and members are initialised in the order of their
  // declaration.
  const records& r;
  cell_grid cg;
  tq_scratch<int_op> ops;
  int n;
  explicit omit_pass(const records& rec)
      : r(rec),
        cg{{rec.g->nx, rec.g->ny, rec.g->nz}},
        ops(operator_tables(rec.spg, cg.n)),
        n(rec.d->nrefl) {}
};

// The model's full-cell map (all atoms), truncated to -rms..20 rms into the
// truncated grid, and the amplitude weights of the truncated map's structure
// factors (averaged limits). Returns the pass's grids.
cell_grids averaged_truncation(const omit_pass& p, coefs& c) {
  tqmap* m = p.r.m;
  const double rms = model_cell_map(m, p.cg, p.n, c);
  // Points into tqmap's own grid, so it is valid only until tq_free_tqmap_grid below; the
  // truncated copy has to be complete by then.
  const double* full = m->map[0][0];
  const cell_grids gr = new_cell_grids(p.cg, "pgaom_tr", "pgaom_wk");
  const std::size_t npt = p.cg.size();
  double* trunc = gr.trunc();
  // With an rms of 0.5 the density is held within -0.5..10, which limits both deep holes and very
  // high peaks.
  for (std::size_t q = 0; q < npt; ++q) trunc[q] = std::clamp(full[q], -rms, 20.0 * rms);
  tq_free_tqmap_grid();
  tq_calc_sf_of_density(gr.tview, c.fma_a.get(), c.fmb_b.get());
  for (int i = 0; i < p.n; ++i) {
    tq_amp_phase(c.fma_a[i], c.fmb_b[i], &c.fma[i], &c.fmp[i]);
    c.wf[i] = tq_omit_amplitude_weight(c.fma[i], c.fca[i], 1);
  }
  return gr;
}

// The truncated map with the omit selection cut out (by box or spheres);
// the omit volume of its weighted synthesis is added to the omit map.
void averaged_single(const omit_pass& p, coefs& c, const cell_grids& gr) {
  tqomitmap* om = p.r.om;
  // The cut overwrites the work grid, so it starts from a fresh copy and the truncated map stays
  // whole for the composite boxes that follow.
  std::memcpy(gr.work(), gr.trunc(), sizeof(double) * p.cg.size());
  const region ph = tq_omit::omit_phased(om);
  if (om->omit_method == TQ_OMIT_BOX)
    cut_box(gr.work(), p.ops, p.cg, ph.lo, ph.hi);
  else if (om->omit_method == TQ_OMIT_SPHERES)
    cut_spheres(gr.work(), p.ops, p.cg, p.r);
  else
    tq_fail(kWho, "Unknown omit method");
  tq_calc_sf_of_density(gr.wview, c.fqa.get(), c.fqb.get());
  phase_weight(p.n, c, true);
  // What is cut out and what is kept are separate regions: the selection's box or spheres are
  // removed, while the map is made and stored over the omit volume.
  const region v = tq_omit::omit_volume(om);
  synthesize_region(p.r.m, v.lo, v.hi, c);
  // Added, not assigned, so that the trials build up a sum; the caller divides by their number at
  // the end.
  take_region(om->omit_map, v.lo, v.lo, v.hi, p.r.m, false);
  tq_free_tqmap_grid();
}

// The truncated map with each composite box cut out in turn; the box of its
// weighted synthesis is added to the composite map.
void averaged_composite(const omit_pass& p, coefs& c, const cell_grids& gr) {
  tqomitmap* om = p.r.om;
  const region v = tq_omit::comp_volume(om);
  for (int b = 0; b < om->comp_count; ++b) {
    // Copied again for every box, so that only the current box is missing and not the earlier ones
    // as well.
    std::memcpy(gr.work(), gr.trunc(), sizeof(double) * p.cg.size());
    const region box = tq_omit::comp_box(om, b);
    cut_box(gr.work(), p.ops, p.cg, box.lo, box.hi);
    tq_calc_sf_of_density(gr.wview, c.fqa.get(), c.fqb.get());
    phase_weight(p.n, c, true);
    synthesize_region(p.r.m, box.lo, box.hi, c);
    // The box is placed relative to the corner of the composite volume. As values are added, a
    // grid point shared by two boxes would be counted twice.
    take_region(om->comp_map, v.lo, box.lo, box.hi, p.r.m, false);
    tq_free_tqmap_grid();
  }
}

// One trial of the averaged generator (kicked first with kicks).
void averaged_trial(const omit_pass& p, const tq_omit::saved_coords& saved, int t, bool kicks) {
  const records& r = p.r;
  tqomitmap* om = r.om;
  if (kicks) {
    saved.kick(r.ms, om->kick_seed, om->kick_length);
    std::printf("\n");
    std::printf("generate kick omit/composite-map: %-4d", t);
  }
  // Both flags are set before the map is generated, so that structure factors and bulk solvent are
  // asked for anew with the coordinates of this trial.
  r.sf->recompute_fixed = 1;
  r.tf->update_bulksolvent = 1;
  coefs c(p.n);
  const cell_grids gr = averaged_truncation(p, c);
  if (om->omit_selected) averaged_single(p, c, gr);
  averaged_composite(p, c, gr);
  free_cell_grids(gr);
  if (kicks) {
    // Scale, likelihood terms and solvent are marked for renewal, so that what was made with the
    // kicked coordinates is not carried over to the next map.
    r.scale->update_overallscale = 1;
    r.ml->update = 1;
    r.tf->update_bulksolvent = 1;
  }
}

// The structure factors of the truncated map without the region (the
// region and its images copied into the work grid, then taken away), and
// the coefficients weighted by the phase agreement.
void region_coefs(const omit_pass& p, coefs& c, const cell_grids& gr, const region& cut) {
  // Uses the linearity of the Fourier transform: the factors of the map without the region are
  // those of the whole truncated map minus those of the region alone. With real parts 10 and 3 the
  // rest has 7. Needs fma_a, fmb_b, fmp, wf and fca from the truncated map, and leaves the
  // truncated grid unchanged, so it can be called box after box.
  const std::size_t npt = p.cg.size();
  double* work = gr.work();
  const double* trunc = gr.trunc();
  std::memset(work, 0, sizeof(double) * npt);
  for_box(cut.lo, cut.hi, [&](int x, int y, int z) {
    for_images(p.ops, p.cg, x, y, z, [&](std::size_t q) { work[q] = trunc[q]; });
  });
  tq_calc_sf_of_density(gr.wview, c.fqa.get(), c.fqb.get());
  for (int i = 0; i < p.n; ++i) {
    double amp = 0.0;
    tq_amp_phase(c.fma_a[i] - c.fqa[i], c.fmb_b[i] - c.fqb[i], &amp, &c.fph[i]);
    // Not clamped here: phases more than 90 degrees apart give a negative weight, and so a
    // negative coefficient.
    c.wp[i] = tq_omit_phase_weight(c.fmp[i] - c.fph[i], 0);
    c.fpa[i] = c.wp[i] * c.wf[i] * c.fca[i];
  }
}

}  // namespace

// Runs the whole procedure once per trial and sums the resulting regions. The sum maps are set to
// zero once before the first trial, then averaged, and scaled last, so that mean and rms describe
// the averaged map.
void tq_generate_averaged_omit_map() {
  const records r = fetch(true);
  tqmap* m = r.m;
  tqomitmap* om = r.om;
  const omit_pass p(r);
  tq_omit::set_map_for_omit(m, om);
  // The map record must neither scale nor kick by itself: the trials have to be summed on one
  // common scale, and the kicks are made here on the coordinates.
  m->need_scale = 0;
  m->kick_method = TQ_MAP_PLAIN;
  const bool kicks = om->kick_method == TQ_MAP_KICKED;
  const int trials = kicks ? om->naverage : 1;
  tq_omit::saved_coords saved;
  if (kicks) saved.save(r.ms, "pgaom_xyz");
  const region ov = tq_omit::omit_volume(om), cv = tq_omit::comp_volume(om);
  if (om->omit_selected) tq_omit::renew_map(&om->omit_map, ov, "pgaom_om", kWho);
  if (om->comp_count != 0) tq_omit::renew_map(&om->comp_map, cv, "pgaom_cm", kWho);
  for (int t = 1; t <= trials; ++t) averaged_trial(p, saved, t, kicks);
  if (kicks) {
    // The model gets its own coordinates back before anything else can use the kicked ones.
    saved.restore(r.ms);
    // With naverage 0 no trial has run, and the factor is 0 instead of a division by zero.
    const double f = trials > 0 ? 1.0 / trials : 0.0;
    if (om->omit_map) tq_omit::multiply(om->omit_map, ov, f);
    if (om->comp_map) tq_omit::multiply(om->comp_map, cv, f);
  }
  tq_omit::scale_map(om->omit_map, ov, om->need_scale, &om->omit_average, &om->omit_sigma);
  tq_omit::scale_map(om->comp_map, cv, om->need_scale, &om->comp_average, &om->comp_sigma);
}

// One pass without kicks: truncate the map of all atoms, weight its amplitudes once, then for the
// selection and for each composite box subtract the region's factors, weight by phase and
// synthesize the region. The amplitude weights depend only on the truncated map and so serve every
// region.
void tq_generate_omit_map() {
  const records r = fetch(false);
  tqmap* m = r.m;
  tqomitmap* om = r.om;
  const omit_pass p(r);
  tq_omit::set_map_for_omit(m, om);
  // Scaling is left to the map record here; no scale_map call follows as in the averaged
  // generator.
  m->need_scale = om->need_scale;
  coefs c(p.n);
  const double rms = model_cell_map(m, p.cg, p.n, c);
  const double* full = m->map[0][0];
  const cell_grids gr = new_cell_grids(p.cg, "pgom_tr", "pgom_wk");
  double* trunc = gr.trunc();
  // Only the negative side is limited, at -rms; high peaks keep their full height, unlike in
  // averaged_truncation.
  for (std::size_t q = 0; q < p.cg.size(); ++q) trunc[q] = std::max(full[q], -rms);
  tq_calc_sf_of_density(gr.tview, c.fma_a.get(), c.fmb_b.get());
  for (int i = 0; i < p.n; ++i) {
    tq_amp_phase(c.fma_a[i], c.fmb_b[i], &c.fma[i], &c.fmp[i]);
    c.wf[i] = tq_omit_amplitude_weight(c.fma[i], c.fca[i], 0);
  }
  // `full` is dead from here on; the passes below need only the truncated copy and the
  // coefficients.
  tq_free_tqmap_grid();
  if (om->omit_selected) {
    const region v = tq_omit::omit_volume(om);
    region_coefs(p, c, gr, tq_omit::omit_phased(om));
    synthesize_region(m, v.lo, v.hi, c);
    tq_omit::renew_map(&om->omit_map, v, "pgom_om", kWho);
    take_region(om->omit_map, v.lo, v.lo, v.hi, m, true);
    tq_free_tqmap_grid();
  }
  if (om->comp_count != 0) {
    const region v = tq_omit::comp_volume(om);
    tq_omit::renew_map(&om->comp_map, v, "pgom_cm", kWho);
    for (int b = 0; b < om->comp_count; ++b) {
      const region box = tq_omit::comp_box(om, b);
      region_coefs(p, c, gr, box);
      synthesize_region(m, box.lo, box.hi, c);
      // Assigned, not added, as there is a single pass: where two boxes share a grid point, the
      // later box decides its value.
      take_region(om->comp_map, v.lo, box.lo, box.hi, m, true);
      tq_free_tqmap_grid();
    }
  }
  free_cell_grids(gr);
}
