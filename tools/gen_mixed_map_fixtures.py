#!/usr/bin/python3
"""Second data sets for the maps that mix input columns with the model, from
1cbs_map.mtz (P 21 21 21). Fixed seed: the output is the same on every run.

  mixed_second.mtz  FS (amplitude) and PHIB (phase, degrees) for
                    - the reflections of 1cbs_map.mtz to 2.5 A, a quarter of
                      them left out at random;
                    - 60 reflections between 2.3 and 2.5 A (beyond the
                      2.5 A data the tests read);
                    - 40 reflections written as (h, k, -l), equivalent to a
                      reflection of the data but not the same indices;
                    all in a shuffled order. FS = FP (1 + 0.1 g),
                    PHIB = PHWT + 25 g' (g, g' standard normal), wrapped to
                    0 .. 360; a centric reflection keeps a phase its
                    symmetry allows: PHWT or PHWT + 180 at random.
  mixed_empty.mtz   the same columns and no reflections.

Usage: gen_mixed_map_fixtures.py IN.mtz OUTDIR
"""
import sys

import gemmi
import numpy as np

SEED = 3801


def write(path, cell, hkl, fs, phib):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup("P 21 21 21")
    mtz.set_cell_for_all(cell)
    mtz.add_dataset("second")
    mtz.add_column("FS", "F")
    mtz.add_column("PHIB", "P")
    data = np.column_stack([hkl.astype(np.float32), fs.astype(np.float32),
                            phib.astype(np.float32)])
    mtz.set_data(data.reshape(-1, 5))
    mtz.write_to_file(path)


def main():
    src, out = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(SEED)
    mtz = gemmi.read_mtz_file(src)
    hkl = np.array(mtz.make_miller_array(), dtype=np.int32)
    d = np.array(mtz.make_d_array())
    fp = np.array(mtz.column_with_label("FP"), dtype=np.float64)
    phwt = np.array(mtz.column_with_label("PHWT"), dtype=np.float64)

    inside = np.flatnonzero(d >= 2.5)
    kept = inside[rng.random(inside.size) >= 0.25]
    beyond = rng.choice(np.flatnonzero((d >= 2.3) & (d < 2.5)), 60, replace=False)
    mates = rng.choice(np.flatnonzero((d >= 2.5) & (hkl[:, 2] > 0)), 40, replace=False)
    rows = np.concatenate([kept, beyond, mates])
    idx = hkl[rows].copy()
    idx[kept.size + beyond.size:, 2] *= -1
    fs = fp[rows] * (1.0 + 0.1 * rng.standard_normal(rows.size))
    shift = 25.0 * rng.standard_normal(rows.size)
    flip = 180.0 * rng.integers(0, 2, rows.size)
    ops = mtz.spacegroup.operations()
    centric = np.array([ops.is_reflection_centric([int(v) for v in x]) for x in idx])
    phib = np.mod(phwt[rows] + np.where(centric, flip, shift), 360.0)
    order = rng.permutation(rows.size)
    write(f"{out}/mixed_second.mtz", mtz.cell, idx[order], fs[order], phib[order])
    empty = np.zeros((0,))
    write(f"{out}/mixed_empty.mtz", mtz.cell, np.zeros((0, 3)), empty, empty)
    print(f"mixed_second.mtz: {rows.size} reflections ({kept.size} of {inside.size} to 2.5 A, "
          f"{beyond.size} beyond, {mates.size} (h, k, -l))")


if __name__ == "__main__":
    main()
