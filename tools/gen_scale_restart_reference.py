#!/usr/bin/python3
"""References for the scale fit from any start: models read one after another
in one job must each get the R of the least-squares optimum of the overall
scale (k and the anisotropic B), whatever the previous fit left.

Models (written here from tests/data/pdb/1yjp.pdb, 1cbs.cif.gz and 3al1.pdb.gz
with gemmi, only the B values changed): every B = 3, every B = 60, every B
doubled, every B + 25, every B as read.

Data:
  3al1  synthetic, as 1yjp below, to 1.2 A (written to scale_restart_3al1.mtz),
        from the model as deposited (anisotropic); its model isotropic, and with
        every B + 25 (every variant here is isotropic, its alternate sites'
        occupancies adding up to 1 at most).
  1yjp  synthetic: cctbx's |Fc| of 1yjp as read (it1992 form factors,
        direct sum, no hydrogens) to 1.0 A, the reflections with Fo >= 1 (the
        engine's Fo minimum: the 15% weakest are left out), FREE 0 (the free set) on a seeded 10%;
        written to scale_restart_1yjp.mtz (H K L FP SIGFP FREE).
  1cbs  the measured FP of tests/data/mtz/1cbs_map.mtz, 8.0-1.8 A (FREE 0
        is the free set).

Reference fit, for each model on its data: cctbx's |Fc| (as above) of the
model file written here, and scipy.optimize.least_squares of the engine's
scaling target sum (Fo - k exp(-q(h)) |Fc|)^2 over the scale list (every
reflection finer than 6 A, work and free), q(h) the anisotropic quadratic
form the space group allows, in the reflection's indices (P 1 21 1: h^2, k^2,
l^2, hl; P 21 21 21: h^2, k^2, l^2; P -1: all six), which spans the same functions as the
engine's U. Fitted from two starts (k by linear least squares with q = 0, and
a far one), which must agree. R = sum |Fo - Fcs| / sum Fo over the work set,
free R over the free set.

Output (tests/data/scaling/): scale_restart_1yjp.mtz, the model files
scale_restart_<data>_<variant>.pdb.gz, and scale_restart.txt with one row a
(data, model): data model nrefl k R RFREE.
"""
import gzip
import os

import gemmi
import iotbx.pdb
import numpy as np
from cctbx import miller
from cctbx.array_family import flex
from scipy.optimize import least_squares

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "scaling")
VARIANTS = {
    "b3": lambda b: 3.0,
    "b60": lambda b: 60.0,
    "bx2": lambda b: 2.0 * b,
    "b25": lambda b: b + 25.0,
    "iso": lambda b: b,
}


def write_variant(src, tag, name):
    st = gemmi.read_structure(src)
    st.setup_entities()
    st.remove_hydrogens()
    for model in st:
        for chain in model:
            for res in chain:
                # Alternate sites whose occupancies add up to more than 1 (a
                # water of 3al1) are scaled to 1, so a job on the file says
                # nothing about them.
                total = {}
                for atom in res:
                    if atom.altloc != "\0":
                        total[atom.name] = total.get(atom.name, 0.0) + atom.occ
                for atom in res:
                    atom.b_iso = VARIANTS[name](atom.b_iso)
                    atom.aniso = gemmi.SMat33f(0, 0, 0, 0, 0, 0)  # isotropic: B alone
                    if total.get(atom.name, 0.0) > 1.0 and atom.altloc != "\0":
                        atom.occ /= total[atom.name]
    path = os.path.join(OUT, "scale_restart_%s_%s.pdb.gz" % (tag, name))
    text = st.make_minimal_pdb().encode()
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as gz:
        gz.write(text)
    return path


def fc_of(model, indices):
    xrs = iotbx.pdb.input(file_name=model).xray_structure_simple()
    xrs = xrs.select(~xrs.hd_selection())
    xrs.scattering_type_registry(table="it1992")
    ms = miller.set(xrs.crystal_symmetry(), indices, anomalous_flag=False)
    return np.abs(np.array(ms.structure_factors_from_scatterers(
        xray_structure=xrs, algorithm="direct").f_calc().data()))


def fit(fo, fc, hkl, d, work, system):
    h, k, l = (hkl[:, i].astype(np.float64) for i in range(3))
    terms = [h * h, k * k, l * l] + {"orthorhombic": [], "monoclinic": [h * l],
                                     "triclinic": [h * k, h * l, k * l]}[system]
    basis = np.array(terms)
    scale = d < 6.0

    def model(p):
        with np.errstate(over="ignore", invalid="ignore"):  # the far start's first steps
            return p[0] * np.exp(-(p[1:] @ basis)) * fc

    def resid(p):
        return (fo - model(p))[scale]

    k0 = np.sum(fo[scale] * fc[scale]) / np.sum(fc[scale] ** 2)
    starts = [np.r_[k0, np.zeros(len(terms))], np.r_[3.0 * k0, -0.02 * np.ones(len(terms))]]
    best = []
    for p0 in starts:
        r = least_squares(resid, p0, xtol=1e-15, ftol=1e-15, gtol=1e-15, x_scale="jac",
                          max_nfev=20000)
        best.append(r)
    costs = [r.cost for r in best]
    assert abs(costs[0] - costs[1]) <= 1e-9 * max(costs) + 1e-12, costs
    p = min(best, key=lambda r: r.cost).x
    fcs = model(p)

    def rf(sel):
        return np.sum(np.abs(fo[sel] - fcs[sel])) / np.sum(fo[sel])

    return p[0], rf(work), rf(~work)


def synthetic(tag, src, dmin, system, variants, seed):
    """cctbx's |Fc| of the model as read to dmin (those of 1 or more), FREE 0
    on a seeded 10%, written to scale_restart_<tag>.mtz; the reference fit of
    each variant on them."""
    xrs = iotbx.pdb.input(file_name=src).xray_structure_simple()
    xrs = xrs.select(~xrs.hd_selection())
    xrs.scattering_type_registry(table="it1992")
    f = xrs.structure_factors(d_min=dmin, algorithm="direct").f_calc()
    fo_all = np.abs(np.array(f.data()))
    idx = np.array(list(f.indices()), dtype=np.int64)
    keep = fo_all >= 1.0
    idx, fo = idx[keep], fo_all[keep].astype(np.float32)
    rng = np.random.default_rng(seed)
    free = (rng.random(len(fo)) >= 0.1).astype(np.float32)  # 0: the free set
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.find_spacegroup_by_name(str(xrs.space_group_info()))
    mtz.set_cell_for_all(gemmi.UnitCell(*xrs.unit_cell().parameters()))
    mtz.add_dataset("synthetic")
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("FREE", "I")):
        mtz.add_column(label, kind)
    mtz.set_data(np.column_stack([idx.astype(np.float32), fo, np.ones_like(fo), free]))
    mtz.write_to_file(os.path.join(OUT, "scale_restart_%s.mtz" % tag))
    back = gemmi.read_mtz_file(os.path.join(OUT, "scale_restart_%s.mtz" % tag))
    hkl = back.make_miller_array()
    d = back.cell.calculate_d_array(hkl)
    fo = back.column_with_label("FP").array.astype(np.float64)
    work = back.column_with_label("FREE").array != 0
    rows = []
    indices = flex.miller_index([tuple(int(x) for x in h) for h in hkl])
    for name in variants:
        path = write_variant(src, tag, name)
        k, r, rfree = fit(fo, fc_of(path, indices), hkl, d, work, system)
        rows.append((tag, name, len(fo), k, r, rfree))
    return rows


def one_yjp():
    src = os.path.join(ROOT, "tests", "data", "pdb", "1yjp.pdb")
    return synthetic("1yjp", src, 1.0, "monoclinic", ("b3", "b60", "bx2", "b25"), 20261217)


def one_3al1():
    src = os.path.join(ROOT, "tests", "data", "pdb", "3al1.pdb.gz")
    return synthetic("3al1", src, 1.2, "triclinic", ("iso", "b25"), 20261218)


def one_cbs():
    src = os.path.join(ROOT, "tests", "data", "pdb", "1cbs.cif.gz")
    mtz = gemmi.read_mtz_file(os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz"))
    hkl = mtz.make_miller_array()
    d = mtz.cell.calculate_d_array(hkl)
    fo = mtz.column_with_label("FP").array.astype(np.float64)
    work = mtz.column_with_label("FREE").array != 0
    keep = (d >= 1.8) & (d <= 8.0) & np.isfinite(fo)
    hkl, d, fo, work = hkl[keep], d[keep], fo[keep], work[keep]
    indices = flex.miller_index([tuple(int(x) for x in h) for h in hkl])
    rows = []
    for name in ("b60", "b25"):
        path = write_variant(src, "1cbs", name)
        k, r, rfree = fit(fo, fc_of(path, indices), hkl, d, work, "orthorhombic")
        rows.append(("1cbs", name, len(fo), k, r, rfree))
    k, r, rfree = fit(fo, fc_of(src, indices), hkl, d, work, "orthorhombic")
    rows.append(("1cbs", "asread", len(fo), k, r, rfree))
    return rows


def main():
    rows = one_yjp() + one_cbs() + one_3al1()
    with open(os.path.join(OUT, "scale_restart.txt"), "w") as out:
        out.write("# written by tools/gen_scale_restart_reference.py (cctbx Fc, scipy fit of k "
                  "and the anisotropic scale)\n# data model nrefl k R RFREE\n")
        for row in rows:
            out.write("%s %s %d %.6f %.6f %.6f\n" % row)
    print(open(os.path.join(OUT, "scale_restart.txt")).read())


if __name__ == "__main__":
    main()
