#!/usr/bin/python3
"""Writes a random model in an oblique P 1 cell and its exact structure
factors, for the tests of the model's structure factors at asked settings
(tests/engine/model/fc_settings_check.py).

The model: 300 atoms (C, N, O, S in the proportions of a protein) at
uniformly random places in a cell of 21 x 24 x 27 A (78, 96, 104 degrees),
each isotropic with B uniform in 10-30 A^2 and occupancy 1 - the kind of
model whose structure factors at sub-Angstrom data a coarse grid folds onto
the reflections, and whose smeared density the pre-factor amplifies. Fixed
seed (83).

Outputs: tests/data/model/random_p1.table (the model table of
tools/gen_model_table.py) and tests/data/model/fcs_random_p1_<d>.txt (cctbx
direct sums, it1992, in the format of tools/gen_fc_shells_reference.py:
forms own, B + 60, B = 5, B = 100).

Usage: gen_fc_random_reference.py [OUTDIR]   (default tests/data/model)
"""
import os
import random
import sys

import gemmi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_fc_shells_reference as shells  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CELL = (21.0, 24.0, 27.0, 78.0, 96.0, 104.0)
NATOM = 300
ELEMENTS = ((6, 0.63), (7, 0.17), (8, 0.19), (16, 0.01))
RESOLUTIONS = (0.7,)


def atoms():
    rng = random.Random(83)
    uc = gemmi.UnitCell(*CELL)
    out = []
    for _ in range(NATOM):
        x = rng.random()
        z = next(e for e, p in _cumulative() if x < p)
        f = gemmi.Fractional(rng.random(), rng.random(), rng.random())
        pos = uc.orthogonalize(f)
        out.append(dict(xyz=[round(pos.x, 3), round(pos.y, 3), round(pos.z, 3)],
                        b=round(rng.uniform(10.0, 30.0), 2), occ=1.0, charge=0, z=z, u=None))
    return out


def _cumulative():
    total = 0.0
    for z, p in ELEMENTS:
        total += p
        yield z, total
    yield ELEMENTS[-1][0], 2.0


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "model")
    model = atoms()
    with open(os.path.join(out, "random_p1.table"), "w") as f:
        f.write("# model table written by tools/gen_fc_random_reference.py (seed 83)\n")
        f.write(f"# cell {' '.join(str(c) for c in CELL)} P 1\n")
        f.write("# x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]\n")
        f.write("PIECE A\n")
        for a in model:
            vdw = gemmi.Element(a["z"]).vdw_r
            f.write(" ".join(repr(float(v)) for v in a["xyz"]) +
                    f" {a['b']!r} 1.0 0 {a['z']} 0 0 {vdw!r}\n")
    for d in RESOLUTIONS:
        hkls, total, step = shells.reflections(list(CELL), "P 1", d)
        fc = [shells.direct_sum(list(CELL), "P 1", model, hkls, form) for form in shells.FORMS]
        path = os.path.join(out, f"fcs_random_p1_{d:g}.txt")
        with open(path, "w") as g:
            g.write("# Exact Fc written by tools/gen_fc_random_reference.py; do not edit.\n")
            g.write(f"# model tests/data/model/random_p1.table: {len(model)} atoms\n")
            g.write(f"# cell {' '.join(str(c) for c in CELL)} spg P 1 dmin {d:g}\n")
            g.write(f"# reflections: {len(hkls)} of {total}, every {step} in resolution order\n")
            shells.write_sums(g, hkls, fc)
        print(f"random_p1 {d:g}: {len(hkls)} of {total} reflections -> {path}", flush=True)


if __name__ == "__main__":
    main()
