#!/usr/bin/python3
"""The reflection target's FFT gradient against the direct summation route on
1,000 and 2,000 isotropic atoms of 6c83 at 2 A, and the FFT gradient of the
whole 6c83 model (4,937 atoms, anisotropic) at 2 A beside cctbx's FFT
gradients (xray.structure_factors.gradients, algorithm "fft") for the same
model and least-squares derivatives; medians over several runs, one machine.

Usage: bench_gradient.py BUILD_DIR [--runs N] [--work DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from gen_fc_reference import read_table  # noqa: E402
from gen_target_fixtures import cctbx_structure  # noqa: E402

TABLE = os.path.join(ROOT, "tests", "data", "model", "6c83.table")
DMIN = 2.0


def write_table(path, cell, spg, atoms):
    with open(path, "w") as f:
        f.write("# cell %s %s\n" % (" ".join(str(c) for c in cell), spg))
        f.write("PIECE A\n")
        for a in atoms:
            line = "%.4f %.4f %.4f %.3f %.3f 0 %d 0 0 1.7" % (*a["xyz"], a["b"], a["occ"], a["z"])
            if a["u"]:
                line += " " + " ".join("%.6f" % v for v in a["u"])
            f.write(line + "\n")


def make_mtz(path, cell, spg):
    uc = gemmi.UnitCell(*cell)
    sg = gemmi.SpaceGroup(spg)
    hkl = gemmi.make_miller_array(uc, sg, DMIN, 0, unique=True)
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = sg
    mtz.set_cell_for_all(uc)
    mtz.add_dataset("b")
    mtz.add_column("FP", "F")
    mtz.add_column("SIGFP", "Q")
    fo = 100.0 + 10.0 * np.sin(np.arange(len(hkl)))
    mtz.set_data(np.column_stack([hkl, fo, np.ones(len(hkl))]).astype(np.float32))
    mtz.write_to_file(path)
    return hkl, fo


def engine(build, table, mtz, spg, cell, runs, direct):
    exe = os.path.join(build, "tests", "engine", "bench_gradient")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    res = subprocess.run([exe, table, mtz, spg, " ".join(str(c) for c in cell), str(DMIN),
                          str(runs), "1" if direct else "0"],
                         capture_output=True, text=True, env=env, check=True)
    rows = [json.loads(l) for l in res.stderr.splitlines() if l.startswith("{")]
    out = {k: statistics.median(r[k] for r in rows) for k in ("evaluation", "gradient", "direct")}
    out.update({k: rows[0][k] for k in ("natom", "nrefl", "grid")})
    return out


def cctbx_fft(cell, spg, atoms, hkl, fo, runs):
    from cctbx import miller
    from cctbx.array_family import flex
    from cctbx import xray
    cs, xs = cctbx_structure(cell, spg, atoms)
    ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
                    anomalous_flag=False)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fc = ms.structure_factors_from_scatterers(xs, algorithm="fft").f_calc().data()
        t1 = time.perf_counter()
        amp = flex.abs(fc)
        d = fc * flex.complex_double(list(-2.0 * (flex.double(list(fo)) - amp) / amp))
        xs.scatterers().flags_set_grads(state=False)
        n = xs.scatterers().size()
        xs.scatterers().flags_set_grad_site(iselection=flex.size_t(range(n)))
        xs.scatterers().flags_set_grad_occupancy(iselection=flex.size_t(range(n)))
        xs.scatterers().flags_set_grad_u_iso(
            iselection=flex.size_t([i for i, a in enumerate(atoms) if not a["u"]]))
        xs.scatterers().flags_set_grad_u_aniso(
            iselection=flex.size_t([i for i, a in enumerate(atoms) if a["u"]]))
        t2 = time.perf_counter()
        xray.structure_factors.gradients(miller_set=ms)(
            xray_structure=xs, u_iso_refinable_params=None, miller_set=ms,
            d_target_d_f_calc=d, n_parameters=0, algorithm="fft")
        t3 = time.perf_counter()
        times.append((t1 - t0, t3 - t2))
    return statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="bench_gradient_")
    cell, spg, atoms = read_table(TABLE)
    mtz = os.path.join(work, "6c83_2A.mtz")
    hkl, fo = make_mtz(mtz, cell, spg)
    for n in (1000, 2000):
        iso = [dict(a, u=None) for a in atoms[:n]]
        path = os.path.join(work, "6c83_%d.table" % n)
        write_table(path, cell, spg, iso)
        r = engine(args.build, path, mtz, spg, cell, args.runs, True)
        print("%d atoms, %d reflections, grid %s: FFT gradient %.3f s, direct %.3f s, "
              "direct/FFT %.1f" % (r["natom"], r["nrefl"], r["grid"], r["gradient"], r["direct"],
                                   r["direct"] / r["gradient"]))
    r = engine(args.build, TABLE, mtz, spg, cell, args.runs, False)
    tc_sf, tc_g = cctbx_fft(cell, spg, atoms, hkl, fo, args.runs)
    print("6c83 (%d atoms, %d reflections, grid %s): engine structure factors + derivatives "
          "+ gradient %.3f s, FFT gradient alone %.3f s; cctbx FFT structure factors %.3f s, "
          "FFT gradients %.3f s; gradient ratio engine/cctbx %.2f" % (
              r["natom"], r["nrefl"], r["grid"], r["evaluation"], r["gradient"], tc_sf, tc_g,
              r["gradient"] / tc_g))


if __name__ == "__main__":
    main()
