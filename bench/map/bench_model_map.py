#!/usr/bin/python3
"""A sigmaA map from the model, and map writing by format, side by side with
gemmi; CPU time (user + system) and wall time, medians of several runs, the
programs alternating, with the machine's load (1-minute average) before and
after: a ratio taken at a load above 2 is noise.

1. 6c83 (P 21 21 21, 4,937 atoms with ANISOU) with synthetic data at 2.0 A:
   F = |Fcalc| of gemmi's own calculation with 5 % noise, SIGF = 0.05 F (made
   once in --work). The engine reads the model table and the data, fits the
   anisotropic overall scale and bulk solvent, refits the likelihood
   parameters and writes the sigmaA map (XTAR MLF, XMAP type sigmaa, u 2,
   v 1); gemmi runs `gemmi sfcalc --dmin=2` on the model and `gemmi sf2map`
   of FC/PHIC on the engine's grid. Whole runs (both read their files); the
   engine also without the map (structure factors and fits only). With
   --threads the engine runs at each of the given TOLVEK_THREADS counts (0:
   unset, the machine's cores), all in the same alternation.
2. Writing one 1cbs map (its FWT/PHWT columns, unit cell) as CCP4 and as
   formatted CNS: the time of the write command is the run with it less the
   run without it.

Usage: bench_model_map.py BUILD_DIR [--runs N] [--work DIR] [--threads 1,0]
"""
import argparse
import gzip
import os
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import time

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(ROOT, "tests", "data", "model", "6c83.table")
PDB = os.path.join(ROOT, "tests", "data", "pdb", "6c83.pdb.gz")
DMIN = 2.0


def make_data(work):
    pdb = os.path.join(work, "6c83.pdb")
    with gzip.open(PDB, "rb") as f, open(pdb, "wb") as g:
        g.write(f.read())
    mtz_fc = os.path.join(work, "6c83_fc.mtz")
    subprocess.run(["gemmi", "sfcalc", f"--dmin={DMIN}", f"--to-mtz={mtz_fc}", pdb], check=True,
                   capture_output=True)
    m = gemmi.read_mtz_file(mtz_fc)
    hkl = np.array(m.make_miller_array(), dtype=np.float32)
    fc = np.array(m.column_with_label("FC"), dtype=np.float64)
    rng = np.random.default_rng(6083)
    f = np.abs(fc * (1.0 + 0.05 * rng.standard_normal(fc.size))) + 0.01
    free = (rng.random(fc.size) < 0.05).astype(np.float32)
    out = gemmi.Mtz(with_base=True)
    out.spacegroup = m.spacegroup
    out.set_cell_for_all(m.cell)
    out.add_dataset("synthetic")
    for lab, kind in (("FP", "F"), ("SIGFP", "Q"), ("FREE", "I")):
        out.add_column(lab, kind)
    out.set_data(np.column_stack([hkl, f, 0.05 * f, free]).astype(np.float32))
    path = os.path.join(work, "6c83_synth.mtz")
    out.write_to_file(path)
    c = m.cell
    return pdb, path, m.spacegroup.hm, f"{c.a} {c.b} {c.c} {c.alpha} {c.beta} {c.gamma}", fc.size


def run(cmd, env=None):
    """CPU seconds (user + system) and wall seconds of the command. CPU time is
    the steadier measure on a shared machine and the one for one thread; the
    wall time is the one for threads."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall


def add(a, b):
    return a[0] + b[0], a[1] + b[1]


def load():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default="/tmp/bench_model_map")
    ap.add_argument("--threads", default="",
                    help="comma-separated TOLVEK_THREADS counts for the engine (0: unset)")
    a = ap.parse_args()
    counts = [int(v) for v in a.threads.split(",")] if a.threads else [-1]
    os.makedirs(a.work, exist_ok=True)
    exe = os.path.join(a.build, "tests", "engine", "tolvek_script")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    envs = {}
    for c in counts:
        e = dict(env)
        if c > 0:
            e["TOLVEK_THREADS"] = str(c)
        elif c == 0:
            e.pop("TOLVEK_THREADS", None)
        envs[c] = e
    pdb, mtz, sg, cell, nrefl = make_data(a.work)
    head = (f"XCRY\nSPGN {sg}\nCELL {cell}\nRESO {DMIN} 100\n"
            f'READ refl mtz file "{mtz}" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n'
            "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
            "XTAR\nTYPE MLF\nXEND\nXOVE\nPARA bscale aniso mini newton\nXEND\n")
    ours = os.path.join(a.work, "ours.ccp4")
    with_map = head + ("XMAP\nMAPDEF generated with amplitude calc phase calc\n"
                       "PARAM type sigmaa u 2 v 1\nEXTENT unit\nGENERATE\n"
                       f'WRITE ccp4 file "{ours}"\nXEND\n')
    fits_only = head + "XRFA\nCALC\nXEND\n"
    scripts = {}
    for name, text in (("map", with_map), ("fits", fits_only)):
        scripts[name] = os.path.join(a.work, name + ".tvk")
        with open(scripts[name], "w") as f:
            f.write(text)
    run([exe, "--model", TABLE, scripts["map"]], env)
    with open(ours, "rb") as f:
        grid = struct.unpack("<10i", f.read(40))[7:10]
    g_mtz, g_map = os.path.join(a.work, "g.mtz"), os.path.join(a.work, "g.ccp4")
    t = {("gemmi", 0): []}
    for c in counts:
        t[("map", c)] = []
        t[("fits", c)] = []
    load0 = load()
    for _ in range(a.runs):
        for c in counts:
            t[("map", c)].append(run([exe, "--model", TABLE, scripts["map"]], envs[c]))
            t[("fits", c)].append(run([exe, "--model", TABLE, scripts["fits"]], envs[c]))
        t[("gemmi", 0)].append(add(
            run(["gemmi", "sfcalc", f"--dmin={DMIN}", f"--to-mtz={g_mtz}", pdb]),
            run(["gemmi", "sf2map", "-f", "FC", "-p", "PHIC",
                 f"--grid={grid[0]},{grid[1]},{grid[2]}", "--exact", g_mtz, g_map])))
    load1 = load()
    cpu = {k: statistics.median(x[0] for x in v) for k, v in t.items()}
    wall = {k: statistics.median(x[1] for x in v) for k, v in t.items()}
    print(f"6c83 at {DMIN} A, {nrefl} reflections, grid {grid[0]}x{grid[1]}x{grid[2]}, "
          f"medians of {a.runs} runs, load {load0:.1f} before and {load1:.1f} after "
          f"(CPU s / wall s):")
    g = ("gemmi", 0)
    for c in counts:
        label = "" if c < 0 else (" (machine's threads)" if c == 0 else f" ({c} threads)")
        print(f"  engine sigmaA map (read, scale, likelihood, map, write){label}: "
              f"{cpu[('map', c)]:.3f} / {wall[('map', c)]:.3f}")
        print(f"  engine without the map (XRFA CALC){label}: "
              f"{cpu[('fits', c)]:.3f} / {wall[('fits', c)]:.3f}")
    print(f"  gemmi sfcalc + sf2map: {cpu[g]:.3f} / {wall[g]:.3f}")
    for c in counts:
        label = "" if c < 0 else (" machine's threads" if c == 0 else f" {c} threads")
        print(f"  ratio engine{label} / gemmi: CPU {cpu[('map', c)] / cpu[g]:.2f}, "
              f"wall {wall[('map', c)] / wall[g]:.2f}")

    # Writing by format.
    m1 = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
    base = ("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
            f'READ refl mtz file "{m1}" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nXEND\n'
            "XMAP\nMAPDEF generated with amplitude input phase input\nPARAM u 1 v 0\n"
            "EXTENT unit\nGENERATE\n")
    writes = {"none": "", "ccp4": f'WRITE ccp4 file "{a.work}/w.ccp4"\n',
              "cns": f'WRITE cns form file "{a.work}/w.map"\n'}
    paths, times = {}, {k: [] for k in writes}
    for k, w in writes.items():
        paths[k] = os.path.join(a.work, f"write_{k}.tvk")
        with open(paths[k], "w") as f:
            f.write(base + w + "XEND\n")
    for _ in range(a.runs):
        for k in writes:
            times[k].append(run([exe, paths[k]], env)[0])
    wm = {k: statistics.median(v) for k, v in times.items()}
    size = {k: os.path.getsize(f"{a.work}/w.{ext}") for k, ext in (("ccp4", "ccp4"), ("cns", "map"))}
    print("1cbs map, one unit cell, writing (CPU of the run with the write less the run without):")
    for k in ("ccp4", "cns"):
        print(f"  {k:5s}: {wm[k] - wm['none']:.3f} s, {size[k] / 1e6:.1f} MB")
    print(f"  CNS formatted / CCP4: {(wm['cns'] - wm['none']) / max(wm['ccp4'] - wm['none'], 1e-6):.1f}")


if __name__ == "__main__":
    sys.exit(main())
