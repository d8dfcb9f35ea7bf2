#!/usr/bin/python3
"""Second data sets for the Fo-Fo map tests, from 1cbs_map.mtz (P 21 21 21).

  fofo_reindexed.mtz  every reflection re-indexed by the rotation diag(-1, -1, 1) of
                      the group: (h, k, l) -> (-h, -k, l);
                      F2 = 1.1 FP, SIGF2 = SIGFP
  fofo_inverted.mtz   Friedel mates (-h, -k, -l); F2 = FP (1 + 0.3 sin(h + 2k + 3l)),
                      a second set that differs from the first
  fofo_nofobs.mtz     the same indices with only a SIGF2 column

Usage: gen_fofo_fixtures.py IN.mtz OUTDIR
"""
import math
import sys

import gemmi
import numpy as np


def write(path, cell, hkl, cols):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 21 21 21")
    mtz.set_cell_for_all(cell)
    mtz.add_dataset("second")
    for label, kind, _ in cols:
        mtz.add_column(label, kind)
    data = np.column_stack([hkl.astype(np.float32)] + [v.astype(np.float32) for _, _, v in cols])
    mtz.set_data(data)
    mtz.write_to_file(path)


def main():
    src, out = sys.argv[1], sys.argv[2]
    mtz = gemmi.read_mtz_file(src)
    hkl = np.array(mtz.make_miller_array(), dtype=np.int32)
    fp = np.array(mtz.column_with_label("FP"), copy=True)
    sig = np.array(mtz.column_with_label("SIGFP"), copy=True)
    reind = hkl * np.array([-1, -1, 1])
    write(f"{out}/fofo_reindexed.mtz", mtz.cell, reind,
          [("F2", "F", 1.1 * fp), ("SIGF2", "Q", sig)])
    wave = 1.0 + 0.3 * np.sin(hkl[:, 0] + 2.0 * hkl[:, 1] + 3.0 * hkl[:, 2])
    write(f"{out}/fofo_inverted.mtz", mtz.cell, -hkl,
          [("F2", "F", fp * wave), ("SIGF2", "Q", sig)])
    write(f"{out}/fofo_nofobs.mtz", mtz.cell, hkl, [("SIGF2", "Q", sig)])


if __name__ == "__main__":
    main()
