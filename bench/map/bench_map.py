#!/usr/bin/python3
"""tolvekmap against `gemmi sf2map` on the same MTZ and the same grid: wall
time and CPU time (medians of several runs, the programs alternating) and
peak memory (/usr/bin/time -v, median of the same runs), side by side, with
ratios and the machine's load beside each.

tolvekmap runs once for each thread count of --threads (TOLVEK_THREADS set
for the run; "default" leaves it unset, which uses all the machine's cores),
all in the same alternation with gemmi. The maps of the thread counts are
compared byte for byte ("same" in the table) and with gemmi's (largest
difference at unit rms).

The one-cell map of one core is compared by CPU time (user + system), the
threaded ones by wall time; both ratios are printed for every row. A case
whose load rose above --max-load while it ran is measured again after
--wait seconds, up to --attempts times (see bench_common.py); a load marked
'!' means even the quietest attempt was loaded, and its ratios are noise.

Cases: the shipped 1cbs MTZ, and generated P 21 21 21 data
(tools/gen_map_large_mtz.py): 0.32 M reflections on a 100 x 110 x 120 A cell
at 1.3-50 A (the size of a typical job), and cubic cells to 1.2 A of about
0.4 M, 1 M, 2 M and 3 M reflections. The generated files go to --work and
are made once; delete them afterwards (the 3 M case is about 70 MB of MTZ
and 0.6 GB of maps).

A 1cbs run takes a few hundredths of a second: each of its timed runs runs
the program --small-repeat times (20 by default), and the times printed are
those of one run (the total divided by the count); peak memory is that of
the largest single run.

Two protocols, printed side by side for each case (--protocols): "warm",
the runs back to back, and "cold", each run (each run of a repeated 1cbs
run too) started --cold seconds after the one before ended. On a virtual
machine that hands freed memory back to its host a few seconds after it is
freed, the first touch of fresh memory costs several times more after such
a pause (a fault in the guest and one in the host) than right after another
program freed it: the cold protocol is what a user who runs the program
once meets. The pause is found with --probe-pause: a fixed program (gemmi
sf2map on the first case) runs once to leave freed memory behind, then again
after each pause of the list, and its system time and page faults are
printed against the pause (medians of --runs); the pause is the shortest
after which the system time stops rising.

Every timed run goes through a small launcher (launch.c, compiled with cc
into --work) that forks and runs the program as a shell does and takes the
wall time from the fork to wait4, and the CPU time, peak and page faults
from the kernel's account of the child (wait4): what a user who types the
command waits for, without this script's own start of a child (a fork of a
large interpreter, pipes) or a timing program in between, which add a few
milliseconds to every run, the same to each program. "sys s" is the system
time of ours and gemmi's.

With --floor the job's physical floor runs in the same alternation: a small
program (floor.c, compiled with cc into --work) that reads the MTZ's bytes
and writes a file as large as the map (row "floor").

With --base OTHER_TOLVEKMAP a second build (say, the one before a change)
runs in the same alternation (with its own default threads): its times and
memory are printed beside ours, and whether its map is the same as ours.

Usage: bench_map.py BUILD_DIR [--runs N] [--threads 1,8] [--work DIR] [--fom]
                    [--cases a,b] [--base TOLVEKMAP] [--keep] [--max-load 2]
                    [--attempts 3] [--wait 60] [--small-repeat 20]
                    [--protocols warm,cold] [--cold 6] [--probe-pause 0,1,2,4,6,8]
                    [--floor]
Example, the figures of a quiet machine: bench_map.py build --runs 5 --threads 1,8
"""
import argparse
import filecmp
import os
import shutil
import statistics
import struct
import subprocess
import sys

from bench_common import ROOT, load, load_mark, measure_quietly, rusage_run

# name, cell edges (A), high and low resolution limits (A): about 0.32 M
# reflections on an orthorhombic cell, then 0.41, 1.0, 2.0 and 3.0 M on cubic
# ones (low limit 999 A: every reflection goes in, as in gemmi's map).
GENERATED = [("0.32M", (100, 110, 120), 1.3, 50), ("0.4M", (110,) * 3, 1.2, 999),
             ("1M", (148,) * 3, 1.2, 999), ("2M", (186,) * 3, 1.2, 999),
             ("3M", (213,) * 3, 1.2, 999)]


def c_program(work, name):
    """bench/map/NAME.c, compiled into `work` once (again when the source is
    newer): floor.c, the job's floor, and launch.c, which every timed run
    goes through (see bench_common.rusage_run)."""
    exe = os.path.join(work, name)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    return exe


def grid_of(path):
    with open(path, "rb") as f:
        head = f.read(40)
    return struct.unpack("<10i", head)[7:10]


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


def thread_counts(text):
    out = []
    for t in text.split(","):
        t = t.strip()
        if t == "default" or (t.isdigit() and int(t) >= 1):
            out.append(t)
        elif t:
            raise SystemExit(f"--threads: '{t}' is neither a count from 1 nor 'default'")
    return out or ["default"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--threads", default="1,default",
                    help="comma-separated TOLVEK_THREADS values ('default': unset)")
    ap.add_argument("--work", default="/tmp/bench_map")
    ap.add_argument("--fom", action="store_true", help="figure-of-merit weighted maps")
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument("--base", default="", help="another tolvekmap binary to run alongside")
    ap.add_argument("--keep", action="store_true", help="keep the written maps")
    ap.add_argument("--max-load", type=float, default=2.0)
    ap.add_argument("--attempts", type=int, default=3)
    ap.add_argument("--wait", type=float, default=60.0)
    ap.add_argument("--small-repeat", type=int, default=20,
                    help="runs of the program inside each timed run of 1cbs")
    ap.add_argument("--protocols", default="warm,cold",
                    help="comma-separated: warm (back to back), cold (after --cold s)")
    ap.add_argument("--cold", type=float, default=6.0,
                    help="pause before each run of the cold protocol, s")
    ap.add_argument("--floor", action="store_true",
                    help="also time the job's floor: read the MTZ, write a file of the map's size")
    ap.add_argument("--probe-pause", default="",
                    help="comma-separated pauses (s): print gemmi's system time against them")
    args = ap.parse_args()
    protocols = [p for p in args.protocols.split(",") if p]
    for p in protocols:
        if p not in ("warm", "cold"):
            raise SystemExit(f"--protocols: '{p}' is neither warm nor cold")
    tm = os.path.join(args.build, "tolvekmap", "tolvekmap")
    gemmi = shutil.which("gemmi")
    if not gemmi:
        raise SystemExit("gemmi is not on PATH")
    threads = thread_counts(args.threads)
    os.makedirs(args.work, exist_ok=True)
    launcher = c_program(args.work, "launch")
    base_env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    base_env.pop("TOLVEK_THREADS", None)

    # name, group, cell, limits, MTZ, runs of the program inside a timed run
    cases = [("1cbs", "P 21 21 21", "45.65 47.56 77.61 90 90 90", "1.8", "8.0",
              os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz"),
              max(1, args.small_repeat))]
    for name, edges, dmin, dmax in GENERATED:
        a, b, c = edges
        file = f"p212121_{a}A_{dmin}.mtz" if a == b == c else f"p212121_{a}x{b}x{c}A_{dmin}.mtz"
        cases.append((name, "P 21 21 21", f"{a} {b} {c} 90 90 90", str(dmin), str(dmax),
                      os.path.join(args.work, file), 1))
    if args.cases:
        wanted = args.cases.split(",")
        cases = [c for c in cases if c[0] in wanted]

    print(f"{os.cpu_count()} cores; {args.runs} runs a case, programs alternating; "
          f"load limit {args.max_load:g}", flush=True)
    rows = []
    for name, sg, cell, dmin, dmax, mtz, repeat in cases:
        if not os.path.exists(mtz):
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_map_large_mtz.py"),
                            mtz, "--cell6", cell, "--dmin", dmin], check=True)
        fom = "FOM" if args.fom else ""
        args_of = [sg, *cell.split(), dmin, dmax, mtz, "FWT", "PHWT", fom]
        progs, envs, maps = {}, {}, {}
        for t in threads:
            key = f"t{t}"
            maps[key] = os.path.join(args.work, f"{name}_{key}.ccp4")
            progs[key] = [tm, *args_of, maps[key]]
            envs[key] = dict(base_env) if t == "default" else dict(base_env, TOLVEK_THREADS=t)
        if args.base:
            maps["base"] = os.path.join(args.work, f"{name}_base.ccp4")
            progs["base"] = [args.base, *args_of, maps["base"]]
            envs["base"] = base_env
        first = next(iter(progs))
        subprocess.run(progs[first], check=True, capture_output=True, env=envs[first])
        nx, ny, nz = grid_of(maps[first])
        maps["gemmi"] = os.path.join(args.work, f"{name}_gemmi.ccp4")
        progs["gemmi"] = [gemmi, "sf2map", "-f", "FWT", "-p", "PHWT", f"--grid={nx},{ny},{nz}",
                          "--exact", mtz, maps["gemmi"]]
        if args.fom:
            progs["gemmi"].insert(2, "--weight=FOM")
        envs["gemmi"] = base_env
        if args.floor:
            # What no map program can do without: read the MTZ's bytes and
            # write as many bytes as the map (4-byte floats) to a new file,
            # in one small process (bench/map/floor.c).
            maps["floor"] = os.path.join(args.work, f"{name}_floor.ccp4")
            progs["floor"] = [c_program(args.work, "floor"), mtz, maps["floor"],
                              str(os.path.getsize(maps[first]))]
            envs["floor"] = base_env

        if args.probe_pause:
            probe_pauses(progs["gemmi"], envs["gemmi"], args.probe_pause, args.runs, name, launcher)
            return 0

        def measure(pause):
            # Alternate the programs so that a change in machine load hits
            # all, and turn the order every run: on a virtual machine the
            # cost of fresh pages depends on what ran just before (memory a
            # big program has just given back is slower to touch again), so
            # each program follows each other in turn.
            got = {w: [] for w in progs}
            names = list(progs)
            for run in range(args.runs):
                turn = run % len(names)
                for w in names[turn:] + names[:turn]:
                    got[w].append(rusage_run(progs[w], envs[w], launcher, repeat, pause))
            return {w: tuple(statistics.median(r[i] for r in v) for i in range(5))
                    for w, v in got.items()}

        by_protocol = {}
        for proto in protocols:
            pause = args.cold if proto == "cold" else 0.0
            by_protocol[proto] = measure_quietly(lambda: measure(pause), args.max_load,
                                                 args.attempts, args.wait, f"{name} {proto}")
        ours = [k for k in progs if k.startswith("t")]
        same = all(filecmp.cmp(maps[ours[0]], maps[k], shallow=False) for k in ours[1:])
        base_same = filecmp.cmp(maps[ours[0]], maps["base"], shallow=False) if args.base else None
        row = {"name": name, "grid": f"{nx}x{ny}x{nz}", "by": by_protocol,
               "same": same, "base_same": base_same,
               "diff_gemmi": map_difference(maps[ours[0]], maps["gemmi"])}
        rows.append(row)
        if not args.keep:
            for p in maps.values():
                if os.path.exists(p):
                    os.remove(p)
        print_table(rows, args.max_load)
        sys.stdout.flush()
    return 0


def probe_pauses(cmd, env, text, runs, name, launcher):
    """gemmi's system time and page faults against the pause before its run,
    each timed run following an untimed one that leaves its memory freed."""
    print(f"probe: gemmi sf2map on {name}, {runs} runs a pause (medians)")
    print(f"{'pause s':>7} {'sys s':>7} {'cpu s':>7} {'faults':>8} {'load':>6}")
    for p in [float(t) for t in text.split(",") if t.strip()]:
        got = []
        before = load()
        for _ in range(max(1, runs)):
            rusage_run(cmd, env, launcher)
            got.append(rusage_run(cmd, env, launcher, 1, p))
        worst = max(before, load())
        print(f"{p:7.1f} {statistics.median(g[3] for g in got):7.3f} "
              f"{statistics.median(g[1] for g in got):7.3f} "
              f"{statistics.median(g[4] for g in got):8.0f} {worst:6.1f}", flush=True)


def print_table(rows, max_load):
    print(f"{'case':6} {'grid':12} {'run':8} {'proto':5} {'wall s':>7} {'gemmi s':>7} "
          f"{'wall r':>6} {'cpu s':>7} {'gemmi':>7} {'cpu r':>6} {'sys s':>6} {'gemmi':>6} "
          f"{'MiB':>7} {'gemmi':>7} {'mem r':>6} {'load':>6} {'maps':>5} {'|d| gemmi':>9}")
    for r in rows:
        first = next(iter(r["by"].values()))[0]
        for w in first:
            if w == "gemmi":
                continue
            if w == "floor":
                note = "-"
            elif w == "base":
                note = "same" if r["base_same"] else "DIFF"
            else:
                note = "same" if r["same"] else "DIFF"
            for proto, (med, worst) in r["by"].items():
                tg, cg, mg, sg, _ = med["gemmi"]
                t, c, m, sy, _ = med[w]
                print(f"{r['name']:6} {r['grid']:12} {w:8} {proto:5} {t:7.3f} {tg:7.3f} "
                      f"{t / tg:6.2f} {c:7.3f} {cg:7.3f} {c / cg:6.2f} {sy:6.2f} {sg:6.2f} "
                      f"{m / 1024:7.1f} {mg / 1024:7.1f} {m / mg:6.2f} "
                      f"{load_mark(worst, max_load)} {note:>5} {r['diff_gemmi']:9.1e}")
    print()


if __name__ == "__main__":
    sys.exit(main())
