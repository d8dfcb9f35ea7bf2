#!/usr/bin/python3
"""tolvekmap against `gemmi sf2map` on the same MTZ and the same grid: wall
time (median of several runs, the two programs alternating) and peak memory
(/usr/bin/time -v), side by side, with ratios.

Cases: the shipped 1cbs MTZ, and a large generated one (100 A cubic
P 21 21 21 to 1.2 A, tools/gen_map_large_mtz.py).

Usage: bench_map.py BUILD_DIR [--runs N] [--work DIR] [--fom]
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def grid_of(path):
    with open(path, "rb") as f:
        head = f.read(40)
    return struct.unpack("<10i", head)[7:10]


def peak_kb(cmd, env):
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split()[-1])
    return -1


def wall_times(cmd, env, runs):
    out = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, capture_output=True, env=env)
        out.append(time.perf_counter() - t0)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default="/tmp/bench_map")
    ap.add_argument("--fom", action="store_true", help="figure-of-merit weighted maps")
    args = ap.parse_args()
    tm = os.path.join(args.build, "tolvekmap", "tolvekmap")
    gemmi = shutil.which("gemmi")
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    large = os.path.join(args.work, "large_p212121_100A_1.2.mtz")
    if not os.path.exists(large):
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_map_large_mtz.py"),
                        large], check=True)
    cases = [
        ("1cbs", "P 21 21 21", "45.65 47.56 77.61 90 90 90", "1.8", "8.0",
         os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz"), "FWT", "PHWT"),
        ("large", "P 21 21 21", "100 100 100 90 90 90", "1.2", "50", large, "FWT", "PHWT"),
    ]
    rows = []
    for name, sg, cell, dmin, dmax, mtz, f, phi in cases:
        ours_map = os.path.join(args.work, f"{name}_ours.ccp4")
        ref_map = os.path.join(args.work, f"{name}_gemmi.ccp4")
        fom = "FOM" if args.fom else ""
        ours = [tm, sg, *cell.split(), dmin, dmax, mtz, f, phi, fom, ours_map]
        subprocess.run(ours, check=True, capture_output=True, env=env)
        nx, ny, nz = grid_of(ours_map)
        theirs = [gemmi, "sf2map", "-f", f, "-p", phi, f"--grid={nx},{ny},{nz}", "--exact",
                  mtz, ref_map]
        if args.fom:
            theirs.insert(2, "--weight=FOM")
        # Alternate the two programs so that a change in machine load hits both.
        t_ours, t_theirs = [], []
        for _ in range(args.runs):
            t_ours += wall_times(ours, env, 1)
            t_theirs += wall_times(theirs, env, 1)
        t_ours, t_theirs = statistics.median(t_ours), statistics.median(t_theirs)
        m_ours = peak_kb(ours, env)
        m_theirs = peak_kb(theirs, env)
        rows.append((name, f"{nx}x{ny}x{nz}", t_ours, t_theirs, m_ours, m_theirs))
    print(f"{'case':6} {'grid':12} {'tolvekmap s':>11} {'gemmi s':>8} {'ratio':>6} "
          f"{'tolvekmap MB':>12} {'gemmi MB':>9} {'ratio':>6}")
    for name, grid, to, tt, mo, mt in rows:
        print(f"{name:6} {grid:12} {to:11.3f} {tt:8.3f} {to / tt:6.2f} "
              f"{mo / 1024:12.1f} {mt / 1024:9.1f} {mo / mt:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
