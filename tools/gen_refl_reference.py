#!/usr/bin/python3
"""Reference tables of reflections read from the real MTZ fixtures by
python3-gemmi, filtered by the engine's documented builder rules (missing
values, 0 0 0, Fo below 1.0 when Fo is wanted, resolution range inclusive).

Writes tests/data/reflections/<case>.ref; the engine's XCRY tests read the same
file with the same column request and must agree.
Run: /usr/bin/python3 tools/gen_refl_reference.py
"""
import math
import os

import gemmi
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "reflections")

# name, file under tests/data, space-group name, (high, low), column items
CASES = [
    ("1cbs_map", "mtz/1cbs_map.mtz", "P 21 21 21", (1.8, 99999.0),
     [("MAP_COEFFA", "FWT"), ("MAP_COEFFP", "PHWT"), ("FOM", "FOM")]),
    ("1cbs_fobs", "mtz/1cbs_map.mtz", "P 21 21 21", (2.05, 30.0),
     [("FOBS", "FP"), ("SIGF", "SIGFP"), ("TEST", "FREE")]),
    ("phaser_map", "mtz/phaser_1.mtz", "P 21", (2.5, 99999.0),
     [("MAP_COEFFA", "FWT"), ("MAP_COEFFP", "PHIFWT"), ("FOM", "FOM")]),
    # F(-) holds missing values (NaN): those reflections are left out.
    ("phaser_anom", "mtz/phaser_1.mtz", "P 21", (3.0, 15.0),
     [("FOBS", "FP"), ("SIGF", "SIGFP"), ("PHIB", "PHIB"), ("HLA", "HLA"), ("HLB", "HLB"),
      ("FM", "F(-)"), ("SIGFM", "SIGF(-)")]),
]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, rel, spg, (high, low), items in CASES:
        mtz = gemmi.read_mtz_file(os.path.join(ROOT, "tests", "data", rel))
        data = np.array(mtz, copy=False).astype(np.float64)
        labels = [c.label for c in mtz.columns]
        cols = [labels.index(lab) for _, lab in items]
        hkl = data[:, 0:3]
        keep = ~np.isnan(hkl).any(axis=1)
        keep &= ~(hkl == 0).all(axis=1)
        for c in cols:
            keep &= ~np.isnan(data[:, c])
        if any(i == "FOBS" for i, _ in items):
            fo = data[:, cols[[i for i, _ in items].index("FOBS")]]
            keep &= ~(fo < 1.0)
        d = np.array([mtz.cell.calculate_d([int(round(h)), int(round(k)), int(round(l))])
                      if ok else 0.0 for (h, k, l), ok in zip(hkl, keep)])
        keep &= (d >= high) & (d <= low)
        sel = np.nonzero(keep)[0]
        table = np.column_stack([np.rint(hkl[sel])] +
                                [np.rint(data[sel, c]) if i == "TEST" else data[sel, c]
                                 for (i, _), c in zip(items, cols)])
        cell = mtz.cell
        with open(os.path.join(OUT, name + ".ref"), "w") as f:
            f.write("# made by tools/gen_refl_reference.py with python3-gemmi %s\n" % gemmi.__version__)
            f.write("file %s\n" % rel)
            f.write("spgn %s\n" % spg)
            f.write("cell %.4f %.4f %.4f %.4f %.4f %.4f\n" %
                    (cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma))
            f.write("reso %g %g\n" % (high, low))
            f.write("coid %s\n" % " ".join("%s=%s" % it for it in items))
            f.write("nfile %d\n" % mtz.nreflections)
            f.write("nrefl %d\n" % len(sel))
            f.write("columns H K L %s\n" % " ".join(i for i, _ in items))
            f.write("sum %s\n" % " ".join("%.10g" % s for s in table.sum(axis=0)))
            rows = list(range(0, len(sel), 97)) + [len(sel) - 1]
            for r in rows:
                f.write("row %d %s\n" % (r, " ".join("%.9g" % v for v in table[r])))
        print(name, len(sel), "of", mtz.nreflections)


if __name__ == "__main__":
    main()
