#!/usr/bin/python3
"""The time the measurement of the model's structure factors adds to XFCC
CALC: a 20,000-atom model (6c83 written in P 1 with gemmi, 19,748 atoms
without hydrogens, at 1.8 A: 274,930 reflections) and 1cbs on its own data,
each run on the engine's own grid without and with it asked (XGRI FRAC
0.3333 gives the same grid, so the difference is the measurement alone).
Runs alternate; medians of wall and CPU (user + system) time.

Usage: bench_fc_measure.py TOLVEK_SCRIPT [TOLVEK_SCRIPT ...] [--runs N]
       [--work DIR] [--fixtures DIR]
With two or more programs (e.g. a build before and after a change) their
runs alternate too.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

import gemmi

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine", "model"))
import xfcc_check as xc  # noqa: E402

JOB = ("XCRY\nSPGN {sg}\nCELL {cell}\nRESO 1.8 100\n{read}\nXEND\n"
       'XMOD\nREAD PDB FILE "{pdb}"\nXEND\nXMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n'
       "XFOR\nXEND\nXGRI\n{grid}XEND\nXFFT\nXEND\nXFCC\nCALC\nXEND\n")


def cell_text(cell):
    return f"{cell.a} {cell.b} {cell.c} {cell.alpha} {cell.beta} {cell.gamma}"


def p1_model(fixtures, work):
    """6c83 with every operator's copy as atoms of its own, in P 1."""
    st = gemmi.read_structure(os.path.join(fixtures, "pdb", "6c83.pdb.gz"))
    st.remove_hydrogens()
    model = gemmi.Model("1")
    for i, op in enumerate(st.find_spacegroup().operations()):
        tr = st.cell.op_as_transform(op)
        for ch in st[0]:
            c = ch.clone()
            c.name = chr(65 + i) + c.name
            for res in c:
                for at in res:
                    at.pos = gemmi.Position(tr.apply(at.pos))
                    at.aniso = gemmi.SMat33f(0, 0, 0, 0, 0, 0)
            model.add_chain(c)
    while len(st):
        del st[0]
    st.add_model(model)
    st.spacegroup_hm = "P 1"
    pdb = os.path.join(work, "6c83_p1.pdb")
    st.write_pdb(pdb)
    hkl = os.path.join(work, "6c83_p1.hkl")
    rows = {tuple(h): None for h in gemmi.make_miller_array(st.cell, gemmi.SpaceGroup("P 1"),
                                                              1.8, 100)}
    xc.write_hkl(rows, hkl)
    return "P1", cell_text(st.cell), f'read refl hkl file "{hkl}" coid FOBS SIGF', pdb


def model_1cbs(fixtures, work):
    st = gemmi.read_structure(os.path.join(fixtures, "pdb", "1cbs.cif.gz"))
    pdb = os.path.join(work, "1cbs.pdb")
    st.write_pdb(pdb)
    mtz = os.path.join(fixtures, "mtz", "1cbs_map.mtz")
    return ("P212121", cell_text(st.cell),
            f'read refl mtz file "{mtz}" coid FOBS=FP SIGF=SIGFP TEST=FREE', pdb)


def timed(exe, path):
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    before = os.times()
    t0 = os.times().elapsed
    subprocess.run([exe, path], check=True, capture_output=True, env=env)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                           before.children_system)
    return after.elapsed - t0, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("programs", nargs="+")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--work", default="/tmp/bench_fc_measure")
    ap.add_argument("--fixtures", default=os.path.join(ROOT, "..", "shared", "fixtures"))
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    jobs = []
    for name, make in (("6c83 in P 1", p1_model), ("1cbs", model_1cbs)):
        sg, cell, read, pdb = make(a.fixtures, a.work)
        for label, grid in (("own grid", ""), ("asked FRAC 0.3333", "FRAC 0.3333\n")):
            path = os.path.join(a.work, re.sub(r"\W+", "_", f"{name}_{label}") + ".tvk")
            with open(path, "w") as f:
                f.write(JOB.format(sg=sg, cell=cell, read=read, pdb=pdb, grid=grid))
            jobs.append((f"{name}, {label}", path))
    times = {}
    for _ in range(a.runs):
        for exe in a.programs:
            for label, path in jobs:
                times.setdefault((exe, label), []).append(timed(exe, path))
    print(f"load: {os.getloadavg()[0]:.1f} (cores {os.cpu_count()})")
    for (exe, label), v in times.items():
        print(f"{exe}: {label}: wall {statistics.median(w for w, _ in v):.3f} s, "
              f"cpu {statistics.median(c for _, c in v):.3f} s")


if __name__ == "__main__":
    main()
