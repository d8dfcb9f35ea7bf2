#!/usr/bin/python3
"""Writes gemmi's bulk-solvent mask of a model table on a given grid, as the
reference of the engine's cell-mask tests.

The atoms are those of the model table (tools/gen_model_table.py), so gemmi
and the engine see the same atom list; each atom's radius is gemmi's van der
Waals radius of its element (the table's vdW column holds the same numbers),
grown by the probe radius, and the shrink step uses the shrink radius
(gemmi.SolventMasker, AtomicRadiiSet.VanDerWaals, no island removal).

Output (text):
  # comment lines
  grid NX NY NZ
  solvent_percent P     (100 x solvent points / all points)
  first V               (the value of the first point: 1 solvent, 0 molecule)
  runs N                (then N run lengths, 20 a line)
The points are in the engine's order: z outermost, then y, then x fastest;
the runs alternate between the two values starting with `first`.

Committed output: tests/data/model/1cbs_mask.txt from
  gen_mask_reference.py tests/data/model/1cbs.table 80 80 144 \
      tests/data/model/1cbs_mask.txt
(80 x 80 x 144 is the engine's grid for 1cbs_map.mtz's reflections, 1.8 A.)

Usage:
  gen_mask_reference.py TABLE NX NY NZ OUT [--rprobe R] [--rshrink R] [--time N]
  --time N  only time N runs of the masker (no output written)
"""
import argparse
import time

import gemmi
import numpy as np


def read_table(path):
    cell = None
    sg = None
    atoms = []
    for line in open(path):
        if line.startswith("# cell"):
            w = line.split()
            cell = [float(v) for v in w[2:8]]
            sg = " ".join(w[8:])
            continue
        if line.startswith("#") or line.startswith("PIECE") or not line.strip():
            continue
        f = line.split()
        atoms.append((float(f[0]), float(f[1]), float(f[2]), float(f[3]), float(f[4]),
                      int(f[6])))
    if cell is None:
        raise SystemExit(path + ": no '# cell' line")
    return cell, sg, atoms


def structure(cell, sg, atoms):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = sg
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    for i, (x, y, z, b, occ, znum) in enumerate(atoms):
        res = gemmi.Residue()
        res.name = "UNK"
        res.seqid = gemmi.SeqId(i + 1, " ")
        at = gemmi.Atom()
        at.pos = gemmi.Position(x, y, z)
        at.element = gemmi.Element(znum)
        at.name = at.element.name
        at.occ = occ
        at.b_iso = b
        res.add_atom(at)
        chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    return st


def mask(st, sg, n, rprobe, rshrink):
    grid = gemmi.Int8Grid(*n)
    grid.set_unit_cell(st.cell)
    grid.spacegroup = gemmi.SpaceGroup(sg)
    masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.VanDerWaals)
    masker.rprobe = rprobe
    masker.rshrink = rshrink
    masker.island_min_volume = 0.0
    masker.put_mask_on_int8_grid(grid, st[0])
    return grid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("n", type=int, nargs=3)
    ap.add_argument("out", nargs="?")
    ap.add_argument("--rprobe", type=float, default=1.4)
    ap.add_argument("--rshrink", type=float, default=1.4)
    ap.add_argument("--time", type=int, default=0)
    a = ap.parse_args()
    cell, sg, atoms = read_table(a.table)
    st = structure(cell, sg, atoms)
    if a.time:
        times = []
        for _ in range(a.time):
            t = time.perf_counter()
            mask(st, sg, a.n, a.rprobe, a.rshrink)
            times.append(time.perf_counter() - t)
        times.sort()
        print("gemmi SolventMasker %d x %d x %d: median %.4f s (min %.4f s, %d runs)" %
              (a.n[0], a.n[1], a.n[2], times[len(times) // 2], times[0], len(times)))
        return
    grid = mask(st, sg, a.n, a.rprobe, a.rshrink)
    # gemmi's array is [x][y][z]; the engine's order has x fastest.
    v = np.ascontiguousarray(np.array(grid, copy=False).transpose(2, 1, 0)).ravel()
    v = (v != 0).astype(np.int8)
    cuts = np.flatnonzero(np.diff(v)) + 1
    runs = np.diff(np.concatenate([[0], cuts, [v.size]]))
    with open(a.out, "w") as f:
        f.write("# bulk-solvent mask from gemmi %s SolventMasker (VanDerWaals radii, "
                "rprobe %g, rshrink %g)\n" % (gemmi.__version__, a.rprobe, a.rshrink))
        f.write("# written by tools/gen_mask_reference.py from %s\n" % a.table.split("/")[-1])
        f.write("grid %d %d %d\n" % tuple(a.n))
        f.write("solvent_percent %.6f\n" % (100.0 * v.mean()))
        f.write("first %d\n" % v[0])
        f.write("runs %d\n" % runs.size)
        for i in range(0, runs.size, 20):
            f.write(" ".join(str(r) for r in runs[i:i + 20]) + "\n")


if __name__ == "__main__":
    main()
