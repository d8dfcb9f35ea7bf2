#!/usr/bin/python3
"""FFT structure factors of 6c83 (P212121, anisotropic) at 1.5 A, whole grid
and sub-grids, beside `gemmi sfcalc --dmin=1.5` on the same model; medians
over several runs, and where the engine's time goes (density, 3-D transform,
the rest: symmetry expansion, pre-factors, bookkeeping).

Usage: bench_sf_fft.py BUILD_DIR [--runs N] [--work DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import time

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PDB = os.path.join(ROOT, "tests", "data", "pdb", "6c83.pdb.gz")
TABLE = os.path.join(ROOT, "tests", "data", "model", "6c83.table")
DMIN = 1.5


def make_mtz(path):
    st = gemmi.read_structure(PDB)
    sg = gemmi.SpaceGroup(st.spacegroup_hm)
    hkl = gemmi.make_miller_array(st.cell, sg, DMIN, 0, unique=True)
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = sg
    mtz.set_cell_for_all(st.cell)
    mtz.add_dataset("6c83")
    mtz.add_column("FP", "F")
    mtz.add_column("SIGFP", "Q")
    mtz.set_data(np.column_stack([hkl, np.ones(len(hkl)), np.ones(len(hkl))]).astype(np.float32))
    mtz.write_to_file(path)
    p = st.cell.parameters
    return st.spacegroup_hm, "%g %g %g %g %g %g" % p, len(hkl)


def gemmi_sfcalc(work, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(["gemmi", "sfcalc", "--dmin=%g" % DMIN, "--to-mtz=" + work + "/g.mtz", PDB],
                       check=True, capture_output=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def engine(build, mtz, sg, cell, memory, runs):
    exe = os.path.join(build, "tests", "engine", "bench_sf_fft")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    res = subprocess.run([exe, TABLE, mtz, sg, cell, str(DMIN), memory, str(runs)],
                         capture_output=True, text=True, env=env, check=True)
    rows = [json.loads(l) for l in res.stderr.splitlines() if l.startswith("{")]
    med = {k: statistics.median(r[k] for r in rows) for k in
           ("first", "second", "density", "fft", "rest")}
    med.update({k: rows[0][k] for k in ("natom", "nrefl", "grid", "pieces")})
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default="/tmp/bench_sf_fft")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    mtz = os.path.join(a.work, "6c83_hkl.mtz")
    sg, cell, n = make_mtz(mtz)
    g = gemmi_sfcalc(a.work, a.runs)
    print("gemmi sfcalc --dmin=%g: %.3f s (reads the file, %d reflections)" % (DMIN, g, n))
    for label, memory in (("whole grid", "-1"), ("sub-grids (MEMORY 20)", "20")):
        e = engine(a.build, mtz, sg, cell, memory, a.runs)
        print("engine %s: grid %s in %d piece(s), %d atoms, %d reflections" %
              (label, e["grid"], e["pieces"], e["natom"], e["nrefl"]))
        print("  first evaluation %.3f s, second %.3f s (ratio to gemmi %.2f)" %
              (e["first"], e["second"], e["second"] / g))
        print("  density %.3f s, FFT %.3f s, rest (expansion, pre-factors) %.3f s" %
              (e["density"], e["fft"], e["rest"]))


if __name__ == "__main__":
    main()
