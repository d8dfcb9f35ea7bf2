#!/usr/bin/python3
"""R of 1cbs without a bulk-solvent partition, from gemmi Fc scaled by an
overall k and isotropic B fitted with scipy, as reference for the engine's
scaling fit (XPAR ALLATOM only, XOVE BSCALE ISO, XRFA CALC).

Data: FP and FREE of tests/data/mtz/1cbs_map.mtz between 8.0 and 1.8 A (the
engine script's RESO 1.8 8.0); FREE == 0 is the free set. Model: every atom
of tests/data/pdb/1cbs.cif.gz (gemmi's reading, waters included, first
model), gemmi's direct structure-factor sum with its IT92 form factors.

Fit: the engine's scaling target, sum (Fo - k exp(-B s^2/4) |Fc|)^2 over the
scale list (work and free reflections finer than 6 A), by
scipy.optimize.least_squares; R = sum |Fo - Fcs| / sum Fo over the work set,
free R over the free set. A plain linear scale (least-squares k, no B, every
reflection) is printed beside it.

Output: tests/data/scaling/scale_1cbs_nobulk.txt
  nrefl N nwork W
  iso k B R RFREE
  linear k R RFREE
"""
import os

import gemmi
import numpy as np
from scipy.optimize import least_squares

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MTZ = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
MODEL = os.path.join(ROOT, "tests", "data", "pdb", "1cbs.cif.gz")
OUT = os.path.join(ROOT, "tests", "data", "scaling", "scale_1cbs_nobulk.txt")


def main():
    mtz = gemmi.read_mtz_file(MTZ)
    hkl = mtz.make_miller_array()
    d = mtz.cell.calculate_d_array(hkl)
    fp = mtz.column_with_label("FP").array.astype(np.float64)
    free = mtz.column_with_label("FREE").array.astype(np.float64) == 0
    keep = (d >= 1.8) & (d <= 8.0) & np.isfinite(fp)
    hkl, d, fp, free = hkl[keep], d[keep], fp[keep], free[keep]

    st = gemmi.read_structure(MODEL)
    st.setup_entities()
    st.remove_hydrogens()
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    fc = np.array([abs(calc.calculate_sf_from_model(st[0], [int(x) for x in h])) for h in hkl])

    q = 1.0 / (d * d) / 4.0
    scale_list = d < 6.0

    def resid(p):
        return (fp - p[0] * np.exp(-p[1] * q) * fc)[scale_list]

    k0 = np.sum(fp * fc) / np.sum(fc * fc)
    fit = least_squares(resid, [k0, 0.0], xtol=1e-14, ftol=1e-14, gtol=1e-14)
    k, b = fit.x

    def rfac(fcs, sel):
        return np.sum(np.abs(fp[sel] - fcs[sel])) / np.sum(fp[sel])

    fcs = k * np.exp(-b * q) * fc
    with open(OUT, "w") as out:
        out.write("# written by tools/gen_scale_1cbs_reference.py (gemmi Fc, scipy fit)\n")
        out.write("nrefl %d nwork %d\n" % (len(fp), int(np.sum(~free))))
        out.write("iso %.6f %.4f %.6f %.6f\n" % (k, b, rfac(fcs, ~free), rfac(fcs, free)))
        kl = np.sum(fp * fc) / np.sum(fc * fc)
        out.write("linear %.6f %.6f %.6f\n" % (kl, rfac(kl * fc, ~free), rfac(kl * fc, free)))
    print(open(OUT).read())


if __name__ == "__main__":
    main()
