#!/usr/bin/python3
"""Minimum of the engine's scaling target for 1cbs with a bulk-solvent term,
computed without the engine: gemmi Fc and gemmi's flat-solvent mask (cctbx
radii set, probe 1.1 A, shrink 0.9 A, and the engine's 1.4/1.4), the model
Fc + ks exp(-Bs s^2/4) Fmask scaled by k exp(-s'Us) with U orthorhombic,
fitted jointly by scipy.optimize.least_squares on sum (Fo - Fcs)^2 over every
reflection between 8.0 and 1.8 A.

Output: tests/data/scaling/scale_1cbs_bulk.txt, one line per mask: probe,
shrink, k, B tensor diagonal, ks, Bs, R, free R.

The point of it: B_sol at the minimum of this least-squares target is about
74 A^2 with either mask, where mmtbx.f_model reports 45 A^2 from its own
procedure (bin-wise mask scales); the engine is checked against this
minimum. tools/gen_scale_1cbs_mmtbx_check.py shows where mmtbx's figure
comes from.
"""
import os

import gemmi
import numpy as np
from scipy.optimize import least_squares

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
mtz = gemmi.read_mtz_file(os.path.join(ROOT, "tests/data/mtz/1cbs_map.mtz"))
hkl = mtz.make_miller_array()
d = mtz.cell.calculate_d_array(hkl)
fp = mtz.column_with_label("FP").array.astype(np.float64)
free = mtz.column_with_label("FREE").array == 0
st = gemmi.read_structure(os.path.join(ROOT, "tests/data/pdb/1cbs.cif.gz"))
st.setup_entities()
st.remove_hydrogens()
calc = gemmi.StructureFactorCalculatorX(st.cell)
fc = np.array([calc.calculate_sf_from_model(st[0], [int(x) for x in h]) for h in hkl])
s = hkl / np.array([st.cell.a, st.cell.b, st.cell.c])
q = 1.0 / (d * d) / 4.0


def fmask(probe, shrink):
    grid = gemmi.FloatGrid()
    grid.setup_from(st, spacing=0.45)
    masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Cctbx)
    masker.rprobe = probe
    masker.rshrink = shrink
    masker.put_mask_on_float_grid(grid, st[0])
    # solvent 1, molecule 0
    # gemmi's transform is on the absolute scale (F(000) is the solvent
    # volume), so ks is in e/A^3 like the engine's and mmtbx's.
    sf = gemmi.transform_map_to_f_phi(grid)
    return np.array([sf.get_value(*[int(x) for x in h]) for h in hkl])


OUT = open(os.path.join(ROOT, "tests/data/scaling/scale_1cbs_bulk.txt"), "w")
OUT.write("# written by tools/gen_scale_1cbs_bulk_reference.py (gemmi Fc and mask, scipy fit)\n")
OUT.write("# probe shrink k B11 B22 B33 ks Bs R Rfree\n")
for probe, shrink in [(1.1, 0.9), (1.4, 1.4)]:
    fm = fmask(probe, shrink)

    def model(p):
        k, u1, u2, u3, ks, bs = p
        aniso = np.exp(-(u1 * s[:, 0] ** 2 + u2 * s[:, 1] ** 2 + u3 * s[:, 2] ** 2))
        return k * aniso * np.abs(fc + ks * np.exp(-bs * q) * fm)

    k0 = np.sum(fp * np.abs(fc)) / np.sum(np.abs(fc) ** 2)
    fit = least_squares(lambda p: fp - model(p), [k0, 0, 0, 0, 0.35, 45.0], x_scale="jac")
    p = fit.x
    fcs = model(p)
    r = np.sum(np.abs(fp - fcs)[~free]) / np.sum(fp[~free])
    rf = np.sum(np.abs(fp - fcs)[free]) / np.sum(fp[free])
    OUT.write("%.2f %.2f %.5f %.3f %.3f %.3f %.4f %.2f %.4f %.4f\n"
              % (probe, shrink, p[0], 4 * p[1], 4 * p[2], 4 * p[3], p[4], p[5], r, rf))
    print("mask probe %.2f shrink %.2f: k %.4f B %.3f %.3f %.3f ks %.4f Bs %.2f R %.4f Rfree %.4f"
          % (probe, shrink, p[0], 4 * p[1], 4 * p[2], 4 * p[3], p[4], p[5], r, rf))
