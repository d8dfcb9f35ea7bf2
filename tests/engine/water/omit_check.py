#!/usr/bin/python3
"""XOMI composite omit map against an independent composite made with gemmi,
numpy and scipy (exit 77 when one of them is absent).

  omit_check.py ref TOLVEK_SCRIPT TABLE SCRIPT OMIT_MAP MTZ MODEL PERCENT [MIN_CORR]
  omit_check.py fake TOLVEK_SCRIPT TABLE SCRIPT OMIT_MAP PLAIN_MAP

`ref`: 
The reference cuts the model's fractional box into the same k^3 boxes (k the
least with k^3 >= trunc(100/p) + 1, widths rounded up), leaves out of each
box's model the atoms with some symmetry copy of fractional coordinates in
[lo/n, (hi+1)/n) on every axis, computes Fc directly (gemmi), fits k and B of
Fo ~ k exp(-B s^2/4) |Fc| (scipy), synthesises 2Fo - k|Fc| with the model
phases on the engine's grid (gemmi) and keeps each box's region. The engine's
map must correlate with it over the composite volume.
`fake`: the last five atoms of TABLE are carbons put into the solvent; the
ratio of composite to plain (2Fo - Fc) density at them must be below half the
ratio at the real carbons of B 15..25.
"""
import math
import subprocess
import sys

try:
    import gemmi
    import numpy as np
    from scipy.optimize import least_squares
except ImportError:
    sys.exit(77)


def boxes_of(st, n, percent):
    fr = np.array([st.cell.fractionalize(a.pos).tolist() for r in st[0].all() for a in [r.atom]])
    lo = [int(np.rint(fr[:, a].min() * n[a])) for a in range(3)]
    hi = [int(np.rint(fr[:, a].max() * n[a])) for a in range(3)]
    big = int(100.0 / percent) + 1 if percent > 0 else 1
    k = 1
    while k ** 3 < big:
        k += 1
    d = [-(-(hi[a] - lo[a]) // k) for a in range(3)]
    out = []
    for i in range(k):
        for j in range(k):
            for l in range(k):
                b0 = [lo[0] + i * d[0], lo[1] + j * d[1], lo[2] + l * d[2]]
                out.append((b0, [b0[a] + d[a] - 1 for a in range(3)]))
    return out, lo, [lo[a] + k * d[a] - 1 for a in range(3)]


def omitted(st, n, b0, b1):
    ops = st.find_spacegroup().operations()
    low = np.array([b0[a] / n[a] for a in range(3)])
    top = np.array([(b1[a] + 1) / n[a] for a in range(3)])
    flags = []
    for cra in st[0].all():
        f = st.cell.fractionalize(cra.atom.pos)
        inside = False
        for op in ops:
            q = np.array(op.apply_to_xyz([f.x, f.y, f.z]))
            q -= np.floor(q - low)
            if np.all(q >= low) and np.all(q < top):
                inside = True
                break
        flags.append(inside)
    return flags


def run(tolvek, table, script):
    p = subprocess.run([tolvek, "--model", table, script], capture_output=True, text=True)
    if p.returncode != 0:
        print(p.stdout[-3000:])
        sys.exit("engine run failed")


def fake(tolvek, table, script, omit_path, plain_path):
    run(tolvek, table, script)
    atoms = []
    for line in open(table):
        f = line.split()
        if line.startswith("#") or len(f) < 10:
            continue
        atoms.append((gemmi.Position(*map(float, f[:3])), float(f[3]), int(f[6]), int(f[7])))
    maps = []
    for path in (omit_path, plain_path):
        m = gemmi.read_ccp4_map(path)
        m.setup(float("nan"))
        maps.append(m.grid)

    def ratio(sites):
        comp = np.array([maps[0].interpolate_value(p) for p in sites])
        plain = np.array([maps[1].interpolate_value(p) for p in sites])
        good = np.isfinite(comp) & np.isfinite(plain)
        return comp[good].mean() / plain[good].mean(), int(good.sum())

    fakes = [a[0] for a in atoms[-5:]]
    real = [a[0] for a in atoms[:-5] if a[2] == 6 and a[3] == 0 and 15 <= a[1] <= 25]
    rf, nf = ratio(fakes)
    rr, nr = ratio(real)
    print("composite/plain density: fake carbons %.3f (%d), real carbons of B 15-25 %.3f (%d)"
          % (rf, nf, rr, nr))
    sys.exit(0 if nf == 5 and rf < 0.5 * rr else 1)


def main():
    if sys.argv[1] == "fake":
        fake(*sys.argv[2:7])
    tolvek, table, script, omit_path, mtz_path, model_path, percent = sys.argv[2:9]
    min_corr = float(sys.argv[9]) if len(sys.argv) > 9 else 0.98
    run(tolvek, table, script)
    m = gemmi.read_ccp4_map(omit_path)
    n = [m.header_i32(8), m.header_i32(9), m.header_i32(10)]
    start = [m.header_i32(5), m.header_i32(6), m.header_i32(7)]
    eng = np.array(m.grid, copy=False).astype(float)  # [x][y][z] over the written box

    st = gemmi.read_structure(model_path)
    st.setup_entities()
    boxes, vlo, vhi = boxes_of(st, n, float(percent))
    if start != vlo or [start[a] + eng.shape[a] - 1 for a in range(3)] != vhi:
        sys.exit("engine composite volume %s..%s, reference %s..%s" % (
            start, [start[a] + eng.shape[a] - 1 for a in range(3)], vlo, vhi))

    mtz = gemmi.read_mtz_file(mtz_path)
    data = np.array(mtz, copy=False)
    lab = mtz.column_labels()
    fo = data[:, lab.index("FP")]
    ok = np.isfinite(fo)
    hkl = data[ok, :3].astype(int)
    fo = fo[ok].astype(float)
    s2 = np.array([mtz.cell.calculate_1_d2(h) for h in hkl.tolist()])
    keep = (s2 <= 1 / 1.8 ** 2) & (s2 >= 1 / 100.0 ** 2)
    hkl, fo, s2 = hkl[keep], fo[keep], s2[keep]
    calc = gemmi.StructureFactorCalculatorX(st.cell)

    ref = np.zeros_like(eng)
    atoms = [cra.atom for cra in st[0].all()]
    occ0 = [a.occ for a in atoms]
    for b0, b1 in boxes:
        flags = omitted(st, n, b0, b1)
        for a, f, o in zip(atoms, flags, occ0):
            a.occ = 0.0 if f else o
        fc = np.array([calc.calculate_sf_from_model(st[0], h) for h in hkl.tolist()])
        afc = np.abs(fc)

        def resid(x):
            return fo - x[0] * np.exp(-x[1] * s2 / 4) * afc
        fit = least_squares(resid, [1.0, 0.0])
        kk, bb = fit.x
        amp = 2 * fo - kk * np.exp(-bb * s2 / 4) * afc
        phi = np.degrees(np.angle(fc))
        out = gemmi.Mtz(with_base=True)
        out.spacegroup = st.find_spacegroup()
        out.set_cell_for_all(st.cell)
        out.add_dataset("r")
        out.add_column("F", "F")
        out.add_column("PHI", "P")
        out.set_data(np.column_stack([hkl, amp, phi]).astype(np.float32))
        grid = out.transform_f_phi_to_map("F", "PHI", exact_size=n)
        full = np.array(grid, copy=False)
        for x in range(b0[0], b1[0] + 1):
            for y in range(b0[1], b1[1] + 1):
                ref[x - vlo[0], y - vlo[1], b0[2] - vlo[2]:b1[2] - vlo[2] + 1] = \
                    full[x % n[0], y % n[1], [z % n[2] for z in range(b0[2], b1[2] + 1)]]
        print("box %s..%s: %d atoms left out, k %.4f B %.3f" % (b0, b1, sum(flags), kk, bb))
    for a, o in zip(atoms, occ0):
        a.occ = o
    c = np.corrcoef(eng.ravel(), ref.ravel())[0, 1]
    print("composite omit map vs reference: correlation %.4f over %d points" % (c, eng.size))
    sys.exit(0 if c >= min_corr else 1)


if __name__ == "__main__":
    main()
