#!/usr/bin/python3
"""A large MTZ file for the read benchmark: 500,000 reflections of 10 columns
(H K L FP SIGFP FOM PHIB FWT PHWT FreeR_flag), P 21 21 21, fixed seed,
written by python3-gemmi.
Run: /usr/bin/python3 tools/gen_mtz_large.py OUT.mtz [NREF]
"""
import sys

import gemmi
import numpy as np


def main():
    out = sys.argv[1]
    nref = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
    rng = np.random.default_rng(500000)
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 21 21 21")
    mtz.set_cell_for_all(gemmi.UnitCell(120.0, 130.0, 140.0, 90, 90, 90))
    mtz.add_dataset("synthetic")
    for label, typ in [("FP", "F"), ("SIGFP", "Q"), ("FOM", "W"), ("PHIB", "P"), ("FWT", "F"),
                       ("PHWT", "P"), ("FreeR_flag", "I")]:
        mtz.add_column(label, typ)
    # Distinct indices in the positive octant, none 0 0 0.
    side = int(np.ceil(nref ** (1 / 3))) + 2
    codes = rng.choice(side ** 3 - 1, size=nref, replace=False) + 1
    h, k, l = codes // (side * side), (codes // side) % side, codes % side
    fp = rng.gamma(2.0, 100.0, nref) + 1.0
    data = np.column_stack([h, k, l, fp, fp * 0.05 + 1.0, rng.uniform(0, 1, nref), rng.uniform(0, 360, nref),
                            fp * rng.uniform(0.5, 1.5, nref), rng.uniform(0, 360, nref),
                            rng.integers(0, 20, nref)]).astype(np.float32)
    mtz.set_data(data)
    mtz.write_to_file(out)
    print("wrote", out, nref, "reflections")


if __name__ == "__main__":
    main()
