#!/usr/bin/python3
"""A large synthetic MTZ for the map benchmark and the map tests: every
unique reflection of a cubic P 21 21 21 cell (100 A by default) to 1.2 A,
random amplitudes and phases (fixed seed), centric phases on their allowed
values. Columns FWT, PHWT, FOM. --cell6 and --spacegroup give any other cell
and group.

Usage: gen_map_large_mtz.py OUT.mtz [--cell 100] [--dmin 1.2]
                            [--cell6 "a b c alpha beta gamma"] [--spacegroup "P 1"]
"""
import argparse

import gemmi
import numpy as np


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--cell", type=float, default=100.0)
    ap.add_argument("--dmin", type=float, default=1.2)
    ap.add_argument("--cell6", default="", help="a b c alpha beta gamma (instead of --cell)")
    ap.add_argument("--spacegroup", default="P 21 21 21")
    args = ap.parse_args()
    if args.cell6:
        cell = gemmi.UnitCell(*[float(v) for v in args.cell6.split()])
    else:
        cell = gemmi.UnitCell(args.cell, args.cell, args.cell, 90, 90, 90)
    sg = gemmi.find_spacegroup_by_name(args.spacegroup)
    hkl = gemmi.make_miller_array(cell, sg, args.dmin, 0, unique=True)
    ops = sg.operations()
    absent = ops.systematic_absences(hkl)
    hkl = hkl[~absent]
    rng = np.random.default_rng(20261213)
    n = len(hkl)
    amp = rng.gamma(2.0, 50.0, n).astype(np.float32)
    phase = rng.uniform(0, 360, n)
    # A centric reflection's phase is fixed up to 180 degrees by the operator
    # that takes it to its Friedel mate: phi = 180 h.t (mod 180).
    centric = ops.centric_flag_array(hkl)
    for i in np.nonzero(centric)[0]:
        h = hkl[i]
        for op in ops:
            r = np.array(op.rot) // op.DEN
            if np.array_equal(h @ r, -h):
                t = np.array(op.tran) / op.DEN
                phase[i] = (180.0 * float(h @ t) + (180.0 if phase[i] >= 180 else 0.0)) % 360
                break
    fom = rng.uniform(0.2, 1.0, n)
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = sg
    mtz.set_cell_for_all(cell)
    mtz.add_dataset("bench")
    for lab, t in (("FWT", "F"), ("PHWT", "P"), ("FOM", "W")):
        mtz.add_column(lab, t)
    data = np.column_stack([hkl.astype(np.float32), amp, phase.astype(np.float32),
                            fom.astype(np.float32)])
    mtz.set_data(data)
    mtz.write_to_file(args.out)
    print(f"{args.out}: {n} reflections")


if __name__ == "__main__":
    main()
