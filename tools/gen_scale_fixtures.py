#!/usr/bin/python3
"""Noise-free synthetic data for the scaling fit, made without the engine.

From 1cbs (tests/data/pdb/1cbs.cif.gz, reflections of tests/data/mtz/1cbs_map.mtz):
gemmi's Fc of the model and gemmi's flat-solvent mask transform Fmask (cctbx
radii, probe 1.1 A, shrink 0.9 A, on the absolute scale of a solvent of
density 1 e/A^3, so ksol is in e/A^3). A subset of the reflections keeps the fixture small: every reflection
to 5 A and a seeded random choice of the rest, 2500 in all.

Every case writes one observed column

  Fo = K(s) |Fc + ksol exp(-Bsol s^2/4) Fmask|,
  K(s) = k exp(-B s^2/4) (1 - k1 exp(-B1 s^2/4)) exp(-s'Us),

with the terms of its scaling method and crystal-system tie set, the truth
recorded. Fc, Fmask and Fo pass through single precision first (the file
holds them so), and the references below use the rounded values, so they
see the same numbers as the engine.

Reference: scipy.optimize.least_squares on the engine's scaling target,
sum (Fo - Fcalc)^2 / sum Fo^2 with every reflection of weight 1, over the
parameters the last step of the method refines (partition 0 fixed at scale
1, B 0). The multi method (4) refines k and U first with the solvent out of
the model and then k, B and the solvent terms with U kept; its reference
makes the same two stages. With a solvent in the data its first stage cannot
fit the data, so its optimum is not the truth ("multi_sol": scipy only).

Output (tests/data/scaling/):
  scale_synth_1cbs.mtz   H K L FREE SIGF FC PHIC FM PHIM and one FO_<case> per case
  scale_synth_1cbs.txt   per case: name method crystal_system babinet solvent,
                         then the truth and scipy's optimum, each as
                         k B k1 B1 U11 U22 U33 U12 U13 U23 ksol Bsol
"""
import os

import gemmi
import numpy as np
from scipy.optimize import least_squares

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTDIR = os.path.join(ROOT, "tests/data/scaling")
NREFL = 2500

mtz = gemmi.read_mtz_file(os.path.join(ROOT, "tests/data/mtz/1cbs_map.mtz"))
hkl_all = mtz.make_miller_array()
d_all = mtz.cell.calculate_d_array(hkl_all)
free_all = mtz.column_with_label("FREE").array
rng = np.random.default_rng(20261214)
low = np.flatnonzero(d_all >= 5.0)
rest = np.flatnonzero(d_all < 5.0)
pick = np.sort(np.concatenate([low, rng.choice(rest, NREFL - len(low), replace=False)]))
hkl = hkl_all[pick]
free = free_all[pick]

st = gemmi.read_structure(os.path.join(ROOT, "tests/data/pdb/1cbs.cif.gz"))
st.setup_entities()
st.remove_hydrogens()
calc = gemmi.StructureFactorCalculatorX(st.cell)
fc = np.array([calc.calculate_sf_from_model(st[0], [int(x) for x in h]) for h in hkl])

grid = gemmi.FloatGrid()
grid.setup_from(st, spacing=0.45)
masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Cctbx)
masker.rprobe = 1.1
masker.rshrink = 0.9
masker.put_mask_on_float_grid(grid, st[0])  # solvent 1, molecule 0
msf = gemmi.transform_map_to_f_phi(grid)
# gemmi's transform is already on the absolute scale: F(000) is the solvent volume.
fm = np.array([msf.get_value(*[int(x) for x in h]) for h in hkl])


def f32(x):
    return np.asarray(x, dtype=np.float32)


def amp_phase(z):
    return f32(np.abs(z)), f32(np.degrees(np.angle(z)))


FC, PHIC = amp_phase(fc)
FM, PHIM = amp_phase(fm)


def complex_of(a, p):
    p = np.asarray(p, dtype=np.float64) * (np.pi / 180.0)
    a = np.asarray(a, dtype=np.float64)
    return a * np.cos(p) + 1j * a * np.sin(p)


fc = complex_of(FC, PHIC)
fm = complex_of(FM, PHIM)
cell = mtz.cell
s = hkl / np.array([cell.a, cell.b, cell.c])  # orthorhombic
q = np.sum(s * s, axis=1) / 4.0
tt = np.column_stack([s[:, 0] ** 2, s[:, 1] ** 2, s[:, 2] ** 2, 2 * s[:, 0] * s[:, 1],
                      2 * s[:, 0] * s[:, 2], 2 * s[:, 1] * s[:, 2]])

# Reduced anisotropic entries by crystal system and the components each sets.
TIES = {1: [[0], [1], [2], [3], [4], [5]], 2: [[0], [1], [2], [4]], 3: [[0], [1], [2]],
        4: [[0, 1], [2]], 5: [[0, 1, 2], [3, 4, 5]], 6: [[0, 1], [2], [3]],
        7: [[0, 1], [2], [3]], 8: []}
BASE_B = np.array([12.0, 6.0, 15.0, 2.0, -3.0, 1.5])


def tied_u(cs):
    """A B tensor obeying the tie set, as U (B / 4)."""
    u = np.zeros(6)
    for comps in TIES[cs]:
        u[comps] = np.mean(BASE_B[comps]) / 4.0
    return u


# Full parameter record: k B k1 B1 U11..U23 ksol Bsol.
NAMES = ["k", "B", "k1", "B1", "U11", "U22", "U33", "U12", "U13", "U23", "ksol", "Bsol"]


def fcalc(p, iso, bab, aniso, sol):
    K = p[0] * np.ones_like(q)
    if iso:
        K *= np.exp(-p[1] * q)
    if bab:
        K *= 1.0 - p[2] * np.exp(-p[3] * q)
    if aniso:
        K *= np.exp(-(tt @ p[4:10]))
    f = fc + (p[10] * np.exp(-p[11] * q) * fm if sol else 0.0)
    return K * np.abs(f)


def fit(fo, full, refined, iso, bab, aniso, sol, cs):
    """least_squares over the refined slots of `full` (names; U as reduced entries)."""
    full = full.copy()
    ties = TIES[cs]

    def expand(x):
        p = full.copy()
        i = 0
        for name in refined:
            if name == "U":
                for comps in ties:
                    p[4 + np.array(comps)] = x[i]
                    i += 1
            else:
                p[NAMES.index(name)] = x[i]
                i += 1
        return p

    x0 = []
    for name in refined:
        if name == "U":
            x0 += [full[4 + c[0]] for c in ties]
        else:
            x0.append(full[NAMES.index(name)])
    norm = np.sqrt(np.sum(fo.astype(np.float64) ** 2))
    res = least_squares(lambda x: (fo - fcalc(expand(x), iso, bab, aniso, sol)) / norm,
                        np.array(x0), x_scale="jac", ftol=1e-15, xtol=1e-15, gtol=1e-15,
                        max_nfev=20000)
    return expand(res.x)


# name, method, crystal system, Babinet, solvent
CASES = [("none_sol", 1, 3, False, True), ("iso_sol", 2, 3, False, True)]
CASES += [("aniso_sol_cs%d" % cs, 3, cs, False, True) for cs in range(1, 9)]
CASES += [("multi", 4, 3, False, False), ("multi_sol", 4, 3, False, True),
          ("iso_bab_sol", 2, 3, True, True), ("aniso_bab", 3, 3, True, False)]

labels, values, rows = [], [], []
for name, method, cs, bab, sol in CASES:
    truth = np.array([1.7, 0.0, 0.0, 200.0, 0, 0, 0, 0, 0, 0, 0.0, 0.0])
    iso = method in (2, 4)
    aniso = method in (3, 4)
    if method == 2:
        truth[1] = 12.0
    if aniso:
        truth[4:10] = tied_u(cs)
    if bab:
        truth[2:4] = [0.3, 100.0]
    if sol:
        truth[10:12] = [0.37, 48.0]
    fo = f32(fcalc(truth, iso, bab, aniso, sol)).astype(np.float64)
    # A start away from the truth, as the engine's defaults are.
    start = np.array([1.0, 0.0, 0.2, 150.0, 0, 0, 0, 0, 0, 0, 0.3, 30.0])
    if method == 4:
        stage1 = fit(fo, start, ["k", "U"], False, False, True, False, cs)
        best = fit(fo, stage1, ["k", "B"] + (["ksol", "Bsol"] if sol else []), True, False,
                   True, sol, cs)
    else:
        refined = ["k"] + (["B"] if iso else []) + (["k1", "B1"] if bab else []) + \
                  (["U"] if aniso and TIES[cs] else []) + (["ksol", "Bsol"] if sol else [])
        if not aniso:
            start[4:10] = 0.0
        best = fit(fo, start, refined, iso, bab, aniso, sol, cs)
    if not bab:
        best[2:4] = truth[2:4]
    if not sol:
        best[10:12] = truth[10:12]
    rel = np.max(np.abs(best - truth) / np.maximum(1.0, np.abs(truth)))
    print("%-14s scipy - truth: %.2e (largest, relative)" % (name, rel))
    labels.append("FO_" + name)
    values.append(f32(fo))
    rows.append("%s %d %d %d %d %s %s" % (name, method, cs, int(bab), int(sol),
                                          " ".join("%.10g" % v for v in truth),
                                          " ".join("%.10g" % v for v in best)))

out = gemmi.Mtz(with_base=True)
out.spacegroup = mtz.spacegroup
out.set_cell_for_all(mtz.cell)
out.add_dataset("synthetic")
cols = [("FREE", "I", free), ("SIGF", "Q", np.ones(len(pick))), ("FC", "F", FC),
        ("PHIC", "P", PHIC), ("FM", "F", FM), ("PHIM", "P", PHIM)]
cols += [(lab, "F", v) for lab, v in zip(labels, values)]
for lab, t, _ in cols:
    out.add_column(lab, t)
out.set_data(np.column_stack([hkl.astype(np.float32)] + [f32(v) for _, _, v in cols]))
out.write_to_file(os.path.join(OUTDIR, "scale_synth_1cbs.mtz"))
with open(os.path.join(OUTDIR, "scale_synth_1cbs.txt"), "w") as txt:
    txt.write("# written by tools/gen_scale_fixtures.py: synthetic 1cbs scaling cases\n")
    txt.write("# name method crystal_system babinet solvent, truth (%s), scipy optimum (same)\n"
              % " ".join(NAMES))
    for r in rows:
        txt.write(r + "\n")
