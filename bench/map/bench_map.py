#!/usr/bin/python3
"""tolvekmap against `gemmi sf2map` on the same MTZ and the same grid: wall
time and CPU time (medians of several runs, the programs alternating) and
peak memory (/usr/bin/time -v, median of the same runs), side by side, with
ratios.

Cases: the shipped 1cbs MTZ, and generated cubic P 21 21 21 data to 1.2 A
(tools/gen_map_large_mtz.py) of about 0.4 M, 1 M, 2 M and 3 M reflections.
The generated files go to --work and are made once; delete them afterwards
(the 3 M case is about 70 MB of MTZ and 0.6 GB of maps).

With --base OTHER_TOLVEKMAP a second build (say, the one before a change)
runs in the same alternation: its time and memory are printed beside ours,
and the largest difference between its map and ours is given beside the
difference from gemmi's map (each map at unit rms).

Usage: bench_map.py BUILD_DIR [--runs N] [--work DIR] [--fom] [--cases a,b]
                    [--base TOLVEKMAP] [--keep]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# name, cell edge (A, cubic), resolution: about 0.41, 1.0, 2.0 and 3.0 M reflections.
GENERATED = [("0.4M", 110, 1.2), ("1M", 148, 1.2), ("2M", 186, 1.2), ("3M", 213, 1.2)]


def grid_of(path):
    with open(path, "rb") as f:
        head = f.read(40)
    return struct.unpack("<10i", head)[7:10]


def timed_run(cmd, env):
    """Wall seconds, CPU seconds (user + system) and peak resident KB of one
    run. On a loaded machine the CPU time is the steadier of the two."""
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *cmd], capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit(f"failed: {' '.join(cmd)}\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
    peak, cpu = -1, 0.0
    for line in r.stderr.splitlines():
        if "Maximum resident set size" in line:
            peak = int(line.split()[-1])
        elif "User time (seconds)" in line or "System time (seconds)" in line:
            cpu += float(line.split()[-1])
    return wall, cpu, peak


def map_difference(a_path, b_path):
    """Largest |a - b| with each map brought to unit rms (tolvekmap scales its
    map so; gemmi writes the absolute scale), for maps on the same grid."""
    import gemmi
    import numpy as np
    a = np.array(gemmi.read_ccp4_map(a_path).grid, copy=False).astype(np.float64)
    b = np.array(gemmi.read_ccp4_map(b_path).grid, copy=False).astype(np.float64)
    if a.shape != b.shape:
        return float("nan")
    ra, rb = float(np.sqrt((a * a).mean())), float(np.sqrt((b * b).mean()))
    if not (ra > 0 and rb > 0):
        return float("nan")
    return float(np.abs(a / ra - b / rb).max())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work", default="/tmp/bench_map")
    ap.add_argument("--fom", action="store_true", help="figure-of-merit weighted maps")
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument("--base", default="", help="another tolvekmap binary to run alongside")
    ap.add_argument("--keep", action="store_true", help="keep the written maps")
    args = ap.parse_args()
    tm = os.path.join(args.build, "tolvekmap", "tolvekmap")
    gemmi = shutil.which("gemmi")
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))

    cases = [("1cbs", "P 21 21 21", "45.65 47.56 77.61 90 90 90", "1.8", "8.0",
              os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz"))]
    for name, edge, dmin in GENERATED:
        # Low limit 999 A: every reflection goes in, as in gemmi's map.
        cases.append((name, "P 21 21 21", f"{edge} {edge} {edge} 90 90 90", str(dmin), "999",
                      os.path.join(args.work, f"p212121_{edge}A_{dmin}.mtz")))
    if args.cases:
        wanted = args.cases.split(",")
        cases = [c for c in cases if c[0] in wanted]

    rows = []
    for name, sg, cell, dmin, dmax, mtz in cases:
        if not os.path.exists(mtz):
            edge = cell.split()[0]
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_map_large_mtz.py"),
                            mtz, "--cell", edge, "--dmin", dmin], check=True)
        fom = "FOM" if args.fom else ""
        maps = {w: os.path.join(args.work, f"{name}_{w}.ccp4") for w in ("ours", "base", "gemmi")}
        progs = {"ours": [tm, sg, *cell.split(), dmin, dmax, mtz, "FWT", "PHWT", fom,
                          maps["ours"]]}
        subprocess.run(progs["ours"], check=True, capture_output=True, env=env)
        nx, ny, nz = grid_of(maps["ours"])
        progs["gemmi"] = [gemmi, "sf2map", "-f", "FWT", "-p", "PHWT", f"--grid={nx},{ny},{nz}",
                          "--exact", mtz, maps["gemmi"]]
        if args.fom:
            progs["gemmi"].insert(2, "--weight=FOM")
        if args.base:
            progs["base"] = [args.base, *progs["ours"][1:-1], maps["base"]]
        # Alternate the programs so that a change in machine load hits all.
        times = {w: [] for w in progs}
        cpus = {w: [] for w in progs}
        peaks = {w: [] for w in progs}
        for _ in range(args.runs):
            for w, cmd in progs.items():
                t, c, m = timed_run(cmd, env)
                times[w].append(t)
                cpus[w].append(c)
                peaks[w].append(m)
        row = {"name": name, "grid": f"{nx}x{ny}x{nz}"}
        for w in progs:
            row[w] = (statistics.median(times[w]), statistics.median(peaks[w]),
                      statistics.median(cpus[w]))
        row["diff_gemmi"] = map_difference(maps["ours"], maps["gemmi"])
        if args.base:
            row["diff_base"] = map_difference(maps["ours"], maps["base"])
        rows.append(row)
        if not args.keep:
            for p in maps.values():
                if os.path.exists(p):
                    os.remove(p)
        print_table(rows, bool(args.base))
        sys.stdout.flush()
    return 0


def print_table(rows, with_base):
    head = (f"{'case':6} {'grid':12} {'ours s':>8} {'gemmi s':>8} {'t ratio':>7} "
            f"{'cpu ratio':>9} {'ours MiB':>9} {'gemmi MiB':>9} {'m ratio':>7}")
    if with_base:
        head += (f" {'base s':>8} {'base t r':>8} {'base cpu r':>10} {'base MiB':>9}"
                 f" {'base m r':>8} {'|d| base':>9}")
    head += f" {'|d| gemmi':>9}"
    print(head)
    for r in rows:
        (to, mo, co), (tg, mg, cg) = r["ours"], r["gemmi"]
        line = (f"{r['name']:6} {r['grid']:12} {to:8.3f} {tg:8.3f} {to / tg:7.2f} "
                f"{co / cg:9.2f} {mo / 1024:9.1f} {mg / 1024:9.1f} {mo / mg:7.2f}")
        if with_base:
            tb, mb, cb = r["base"]
            line += (f" {tb:8.3f} {tb / tg:8.2f} {cb / cg:10.2f} {mb / 1024:9.1f}"
                     f" {mb / mg:8.2f} {r['diff_base']:9.1e}")
        line += f" {r['diff_gemmi']:9.1e}"
        print(line)
    print()


if __name__ == "__main__":
    sys.exit(main())
