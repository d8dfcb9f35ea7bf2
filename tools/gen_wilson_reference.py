#!/usr/bin/python3
"""Wilson-plot reference for 1cbs, computed with numpy and gemmi alone.

Reads FP of tests/data/mtz/1cbs_map.mtz (gemmi), the atoms of
tests/data/model/1cbs.table and the 5-Gaussian rows of
data/xray/atomformfactor5.dat, and fits ln(<Fo^2> / sum f^2) against
x = 0.5 s^2 (s = 1/d) over the same shells as the engine's XWIL RUN with
  NBIN 20, RESO 1.8 4.5, SCAL 1.9 4.0
Shells: equal steps in x between the binning limits (clipped to the data);
a reflection belongs to the first shell with low <= s < high; shells with
no reflection or a Fobs^2 sum below 0.01 are dropped; the fit uses the
shells whose centre lies strictly inside the scaling limits. The sum of
squared form factors is nsym * sum over atoms of occ * f^2 with
f = sum_l a_l exp(-b_l s^2) at the shell centre (b as in the table rows).
Fobs^2 is formed in single precision, as the engine holds amplitudes.

Writes tests/data/scaling/wilson_1cbs_reference.txt: K, B, the shell
count and the plot lines (x, y). With --mmtbx also prints cctbx's Wilson B
of the same amplitudes for comparison (not written).
"""
import math
import os
import sys

import gemmi
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
NBIN, RESO, SCAL = 20, (1.8, 4.5), (1.9, 4.0)


def form_factor_rows(path):
    with open(path) as f:
        lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    n = int(lines[0])
    rows = {}
    for i in range(n):
        name = lines[1 + 3 * i]
        a = [float(v) for v in lines[2 + 3 * i].split()]
        b = [float(v) for v in lines[3 + 3 * i].split()] + [0.0]
        rows[name] = (np.array(a), np.array(b[:len(a)]))
    return rows


def model_atoms(path):
    atoms = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or line.startswith("PIECE") or not line.strip():
                continue
            w = line.split()
            atoms.append((float(w[4]), int(w[5]), int(w[6])))  # occ, charge, Z
    return atoms


def main():
    mtz = gemmi.read_mtz_file(os.path.join(ROOT, "tests/data/mtz/1cbs_map.mtz"))
    fp = np.array(mtz.column_with_label("FP"), dtype=np.float64)
    hkl = np.array(mtz.make_miller_array(), dtype=int)
    ok = ~np.isnan(fp)
    fp, hkl = fp[ok].astype(np.float32), hkl[ok]
    cell = gemmi.UnitCell(45.65, 47.56, 77.61, 90, 90, 90)
    s = np.array([1.0 / cell.calculate_d(list(h)) for h in hkl])

    hi, lo = RESO
    lo = min(lo, 1.0 / s.min())
    hi = max(hi, 1.0 / s.max())
    shi, slo = max(SCAL[0], hi), min(SCAL[1], lo)
    x0 = 0.5 / lo ** 2
    dx = (0.5 / hi ** 2 - x0) / NBIN
    lower = np.sqrt(2.0 * (x0 + np.arange(NBIN) * dx))
    upper = np.sqrt(2.0 * (x0 + (np.arange(NBIN) + 1) * dx))
    sums, counts = np.zeros(NBIN), np.zeros(NBIN, dtype=int)
    smax = 1.0 / hi if hi > 1e-5 else 9999999.0
    f2 = (fp * fp).astype(np.float64)  # single-precision product
    for si, fo2 in zip(s, f2):
        if si > smax or si < 1.0 / lo:
            continue
        for i in range(NBIN):
            if lower[i] <= si < upper[i]:
                sums[i] += fo2
                counts[i] += 1
                break
    xc = x0 + (np.arange(NBIN) + 0.5) * dx
    keep = (counts != 0) & (sums >= 0.01)
    xc, sums, counts = xc[keep], sums[keep], counts[keep]
    s2 = 2.0 * xc

    rows = form_factor_rows(os.path.join(ROOT, "data/xray/atomformfactor5.dat"))
    names = {6: "C", 7: "N", 8: "O", 16: "S"}
    nsym = len(gemmi.SpaceGroup("P 21 21 21").operations())
    sumf2 = np.zeros(len(s2))
    for occ, charge, z in model_atoms(os.path.join(ROOT, "tests/data/model/1cbs.table")):
        assert charge == 0
        a, b = rows[names[z]]
        f = (a[None, :] * np.exp(-b[None, :] * s2[:, None])).sum(axis=1)
        sumf2 += nsym * occ * f * f
    y = np.log(sums / counts / sumf2)

    use = (1.0 / shi > np.sqrt(s2)) & (np.sqrt(s2) > 1.0 / slo)
    slope, intercept = np.polyfit(xc[use], y[use], 1)
    K, B = math.exp(intercept), -0.25 * slope

    out = os.path.join(ROOT, "tests/data/scaling/wilson_1cbs_reference.txt")
    with open(out, "w") as f:
        f.write("# tools/gen_wilson_reference.py: numpy fit of ln(<Fo^2>/sum f^2), 1cbs FP,\n")
        f.write("# XWIL NBIN 20, RESO 1.8 4.5, SCAL 1.9 4.0\n")
        f.write("K %.10g\nB %.10g\nshells %d\nfit_shells %d\n" % (K, B, len(xc), use.sum()))
        for xi, yi in zip(xc, y):
            f.write("plot %.10f %.10f\n" % (xi, yi))
    print("K %.6g B %.6g shells %d fit %d" % (K, B, len(xc), use.sum()))

    if "--mmtbx" in sys.argv:
        from cctbx import crystal, miller
        from cctbx.array_family import flex
        from mmtbx.scaling import absolute_scaling
        cs = crystal.symmetry(unit_cell=(45.65, 47.56, 77.61, 90, 90, 90),
                              space_group_symbol="P 21 21 21")
        ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
                        anomalous_flag=False)
        fa = miller.array(ms, data=flex.double(fp.astype(float))).set_observation_type_xray_amplitude()
        w = absolute_scaling.ml_iso_absolute_scaling(fa, n_residues=137)
        print("mmtbx ML isotropic Wilson B: %.3f A^2 (conventional exp(-B s^2/2));"
              " on this plot's scale (exp(-2B s^2)) that is %.3f" % (w.b_wilson, w.b_wilson / 4))


if __name__ == "__main__":
    main()
