#!/usr/bin/python3
"""Writes cctbx direct sums to full precision for the test of the engine's
exact structure-factor sum (tests/engine/model/sf_direct_test.cpp).

The engine keeps the cell in single precision, so these sums take the cell
rounded to single precision too; the atoms, the engine's two-Gaussian form
factors (data/xray/atomformfactor2.dat for H C N O S P, IT92 for the rest)
and the reflections are those of tools/gen_fc_reference.py. What is left
between the two sums is rounding: each value is written with 17 digits.

  1yjp  every reflection of fc_1yjp.txt (P 21, beta = 107 deg, isotropic)
  6c83  every 16th reflection of fc_6c83.txt (P 21 21 21, anisotropic U)

Outputs: tests/data/model/fc_exact_<name>.txt, "#" lines (the single-precision
cell, space group, resolution) then "h k l A B" per reflection.

Usage: gen_fc_exact_reference.py [OUTDIR]   (default tests/data/model)
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_fc_reference as gfr  # noqa: E402

ROOT = os.path.dirname(HERE)
SETS = (("1yjp", 1), ("6c83", 16))


def reference_indices(name):
    with open(os.path.join(ROOT, "tests", "data", "model", f"fc_{name}.txt")) as f:
        rows = [l.split() for l in f if l.strip() and not l.startswith("#")]
    return [tuple(int(v) for v in r[:3]) for r in rows]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "model")
    two_term = gfr.read_two_term()
    for name, step in SETS:
        cell, spg, atoms = gfr.read_table(os.path.join(ROOT, "tests", "data", "model",
                                                       name + ".table"))
        cell32 = [float(np.float32(c)) for c in cell]
        hkls = reference_indices(name)[::step]
        dmin = {"1yjp": 1.5, "6c83": 2.0}[name]
        f = gfr.cctbx_fc(cell32, spg, atoms, hkls, two_term)
        path = os.path.join(out, f"fc_exact_{name}.txt")
        lines = [
            "# Reference Fc written by tools/gen_fc_exact_reference.py; do not edit.",
            f"# model tests/data/model/{name}.table: {len(atoms)} atoms, two-term form factors",
            f"# cell {' '.join(repr(c) for c in cell32)} spg {spg} dmin {dmin}",
            f"# reflections: {len(hkls)}, every {step} of fc_{name}.txt",
            "# h k l A B",
        ]
        for h, v in zip(hkls, f):
            lines.append("%d %d %d %.17g %.17g" % (h[0], h[1], h[2], v.real, v.imag))
        with open(path, "w") as g:
            g.write("\n".join(lines) + "\n")
        print(f"{name}: {len(hkls)} reflections -> {path}")


if __name__ == "__main__":
    main()
