#!/usr/bin/python3
"""A sigmaA map from the model, and map writing by format, side by side with
gemmi; CPU time (user + system) and wall time, medians of several runs, the
programs alternating, with the machine's load beside each ratio (a case run
while the load was above --max-load is measured again, see bench_common.py).
The engine runs once for each thread count of --threads (TOLVEK_THREADS).

1. 6c83 (P 21 21 21, 4,937 atoms with ANISOU) with synthetic data at 2.0 A:
   F = |Fcalc| of gemmi's own calculation with 5 % noise, SIGF = 0.05 F (made
   once in --work). The engine reads the model table and the data, fits the
   anisotropic overall scale and bulk solvent, refits the likelihood
   parameters and writes the sigmaA map (XTAR MLF, XMAP type sigmaa, u 2,
   v 1); gemmi runs `gemmi sfcalc --dmin=2` on the model and `gemmi sf2map`
   of FC/PHIC on the engine's grid. Whole-run wall times (both read their
   files); the engine also without the map (structure factors and fits only).
2. Writing one 1cbs map (its FWT/PHWT columns, unit cell) as CCP4 and as
   formatted CNS: the time of the write command is the run with it less the
   run without it.

The model comes from the shared fixtures, ../shared beside the repository's
root, or --shared DIR.

Usage: bench_model_map.py BUILD_DIR [--runs N] [--work DIR] [--threads 1,8]
                          [--shared DIR] [--max-load 2] [--attempts 3] [--wait 60]
"""
import argparse
import gzip
import os
import statistics
import struct
import subprocess
import sys

import gemmi
import numpy as np

from bench_common import ROOT, load_mark, measure_quietly, shared_dir, timed_run

TABLE = os.path.join(ROOT, "tests", "data", "model", "6c83.table")
DMIN = 2.0


def make_data(work, shared):
    pdb = os.path.join(work, "6c83.pdb")
    with gzip.open(os.path.join(shared, "fixtures", "pdb", "6c83.pdb.gz"), "rb") as f, \
            open(pdb, "wb") as g:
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


def thread_counts(text):
    out = [t.strip() for t in text.split(",") if t.strip()]
    for t in out:
        if t != "default" and not (t.isdigit() and int(t) >= 1):
            raise SystemExit(f"--threads: '{t}' is neither a count from 1 nor 'default'")
    return out or ["default"]


def medians(progs, runs):
    """Alternating runs of the programs {name: (cmd, env)}: median wall and
    CPU seconds of each."""
    got = {w: [] for w in progs}
    names = list(progs)
    for run in range(runs):
        turn = run % len(names)
        for w in names[turn:] + names[:turn]:
            cmd, env = progs[w]
            got[w].append(timed_run(cmd, env)[:2])
    return {w: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
            for w, v in got.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default="/tmp/bench_model_map")
    ap.add_argument("--threads", default="1,default",
                    help="comma-separated TOLVEK_THREADS values ('default': unset)")
    ap.add_argument("--shared", default="", help="the shared fixtures (default ../shared)")
    ap.add_argument("--max-load", type=float, default=2.0)
    ap.add_argument("--attempts", type=int, default=3)
    ap.add_argument("--wait", type=float, default=60.0)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    exe = os.path.join(a.build, "tests", "engine", "tolvek_script")
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    env.pop("TOLVEK_THREADS", None)
    threads = thread_counts(a.threads)
    envs = {t: dict(env) if t == "default" else dict(env, TOLVEK_THREADS=t) for t in threads}
    pdb, mtz, sg, cell, nrefl = make_data(a.work, shared_dir(a.shared))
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
    subprocess.run([exe, "--model", TABLE, scripts["map"]], env=env, check=True,
                   capture_output=True)
    with open(ours, "rb") as f:
        grid = struct.unpack("<10i", f.read(40))[7:10]
    g_mtz, g_map = os.path.join(a.work, "g.mtz"), os.path.join(a.work, "g.ccp4")
    gemmi_cmds = [["gemmi", "sfcalc", f"--dmin={DMIN}", f"--to-mtz={g_mtz}", pdb],
                  ["gemmi", "sf2map", "-f", "FC", "-p", "PHIC",
                   f"--grid={grid[0]},{grid[1]},{grid[2]}", "--exact", g_mtz, g_map]]

    def measure():
        got = {w: [] for w in ["gemmi", *[f"map t{t}" for t in threads],
                               *[f"fits t{t}" for t in threads]]}
        # The order turns every run, so that each program follows each other
        # (see bench_map.py).
        jobs = [("gemmi", None)] + [(f"{name} t{t}", t) for t in threads for name in ("map", "fits")]
        for run in range(a.runs):
            turn = run % len(jobs)
            for key, t in jobs[turn:] + jobs[:turn]:
                if key == "gemmi":
                    wall = cpu = 0.0
                    for cmd in gemmi_cmds:
                        w, c, _ = timed_run(cmd, env)
                        wall, cpu = wall + w, cpu + c
                    got["gemmi"].append((wall, cpu))
                else:
                    w, c, _ = timed_run([exe, "--model", TABLE, scripts[key.split()[0]]], envs[t])
                    got[key].append((w, c))
        return {w: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
                for w, v in got.items()}

    med, worst = measure_quietly(measure, a.max_load, a.attempts, a.wait, "6c83")
    gw, gc = med["gemmi"]
    print(f"6c83 at {DMIN} A, {nrefl} reflections, grid {grid[0]}x{grid[1]}x{grid[2]}, "
          f"medians of {a.runs} runs, load {load_mark(worst, a.max_load)}:")
    print(f"  gemmi sfcalc + sf2map: wall {gw:.3f} s, CPU {gc:.3f} s")
    for t in threads:
        mw, mc = med[f"map t{t}"]
        fw, fc = med[f"fits t{t}"]
        print(f"  engine, threads {t}: sigmaA map (read, scale, likelihood, map, write) "
              f"wall {mw:.3f} s, CPU {mc:.3f} s; without the map (XRFA CALC) wall {fw:.3f} s, "
              f"CPU {fc:.3f} s")
        print(f"    ratio engine / gemmi: wall {mw / gw:.2f}, CPU {mc / gc:.2f}  "
              f"(load {load_mark(worst, a.max_load)})")

    # Writing by format.
    m1 = os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz")
    base = ("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 100\n"
            f'READ refl mtz file "{m1}" coid MAP_COEFFA=FWT MAP_COEFFP=PHWT\nXEND\n'
            "XMAP\nMAPDEF generated with amplitude input phase input\nPARAM u 1 v 0\n"
            "EXTENT unit\nGENERATE\n")
    writes = {"none": "", "ccp4": f'WRITE ccp4 file "{a.work}/w.ccp4"\n',
              "cns": f'WRITE cns form file "{a.work}/w.map"\n'}
    paths = {}
    for k, w in writes.items():
        paths[k] = os.path.join(a.work, f"write_{k}.tvk")
        with open(paths[k], "w") as f:
            f.write(base + w + "XEND\n")
    progs = {k: ([exe, paths[k]], envs[threads[0]]) for k in writes}
    wm, worst = measure_quietly(lambda: medians(progs, a.runs), a.max_load, a.attempts, a.wait,
                                "writes")
    size = {k: os.path.getsize(f"{a.work}/w.{ext}") for k, ext in (("ccp4", "ccp4"), ("cns", "map"))}
    print(f"1cbs map, one unit cell, writing with threads {threads[0]} (the run with the write "
          f"less the run without; load {load_mark(worst, a.max_load)}):")
    for k in ("ccp4", "cns"):
        print(f"  {k:5s}: CPU {wm[k][1] - wm['none'][1]:.3f} s, wall "
              f"{wm[k][0] - wm['none'][0]:.3f} s, {size[k] / 1e6:.1f} MB")
    # CPU times come in hundredths of a second: a write below that has no ratio.
    ccp4_cpu = wm["ccp4"][1] - wm["none"][1]
    if ccp4_cpu >= 0.01:
        print(f"  CNS formatted / CCP4 (CPU): {(wm['cns'][1] - wm['none'][1]) / ccp4_cpu:.1f}")
    else:
        print("  CNS formatted / CCP4 (CPU): the CCP4 write is below the CPU clock's 0.01 s")


if __name__ == "__main__":
    sys.exit(main())
