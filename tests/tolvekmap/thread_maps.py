#!/usr/bin/python3
"""tolvekmap's map is the same file, byte for byte, whatever the number of
worker threads: the map is made with TOLVEK_THREADS=1 (the single-threaded
road), 2 and 8, and the files are compared with cmp. The grid is checked too,
so that a case meant to exercise odd row lengths really has them.

The runs share their passes (TOLVEK_THREAD_SHARE=1: each pass on several
threads has every worker it wants run a range, however busy the machine), and
each reports what its threads did (TOLVEK_THREAD_TRACE=1): the run on one
thread must create no worker and split no pass, the runs on 2 and 8 must
create workers and split passes, at least two workers (the one of two
threads) must run ranges of them, or the comparison would compare one thread
with itself, and no shared range may be missed. A map under the one-thread cap (kMapPointsPerThread, about a
million grid points) is run with --points-per-thread N, which lowers the cap
through TOLVEK_MAP_POINTS_PER_THREAD.

With --generate, the MTZ is first made by tools/gen_map_large_mtz.py (random
coefficients, fixed seed) from the given cell, space group and resolution;
that needs python3-gemmi, and the test is skipped (exit 77) without it.

Usage: thread_maps.py TOLVEKMAP SPACE_GROUP "a b c al be ga" DMIN DMAX NX NY NZ
                      (--mtz FILE | --generate) [--fom] [--points-per-thread N]
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tolvekmap")
    ap.add_argument("spacegroup")
    ap.add_argument("cell")
    ap.add_argument("dmin")
    ap.add_argument("dmax")
    ap.add_argument("grid", nargs=3, type=int)
    ap.add_argument("--mtz", default="")
    ap.add_argument("--generate", action="store_true")
    ap.add_argument("--fom", action="store_true")
    ap.add_argument("--points-per-thread", type=int, default=0)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="thread_maps_") as tmp:
        mtz = a.mtz
        if a.generate:
            try:
                import gemmi  # noqa: F401
            except ImportError:
                print("python3-gemmi is not installed: skipped")
                return 77
            mtz = os.path.join(tmp, "data.mtz")
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_map_large_mtz.py"),
                            mtz, "--cell6", a.cell, "--spacegroup", a.spacegroup, "--dmin",
                            a.dmin], check=True)
        maps = {}
        for threads in (1, 2, 8):
            out = os.path.join(tmp, f"map_{threads}.ccp4")
            env = dict(os.environ, TOLVEK_THREADS=str(threads), TOLVEK_THREAD_TRACE="1",
                       TOLVEK_THREAD_SHARE="1")
            env.pop("TOLVEK_MAP_POINTS_PER_THREAD", None)
            if a.points_per_thread:
                env["TOLVEK_MAP_POINTS_PER_THREAD"] = str(a.points_per_thread)
            r = subprocess.run([a.tolvekmap, a.spacegroup, *a.cell.split(), a.dmin, a.dmax, mtz,
                                "FWT", "PHWT", "FOM" if a.fom else "", out],
                               capture_output=True, text=True, env=env)
            if r.returncode != 0:
                print(r.stdout[-3000:], r.stderr[-3000:])
                return f"tolvekmap with {threads} threads failed with status {r.returncode}"
            maps[threads] = out
            trace = re.search(r"^TOLVEK_THREAD_TRACE: (\d+) worker threads created, (\d+) passes "
                              r"on more than one thread, (\d+) ranges run by the workers, (\d+) workers "
                              r"ran ranges, (\d+) shared ranges missed$",
                              r.stderr, re.M)
            if not trace:
                print(r.stderr[-3000:])
                return f"tolvekmap with {threads} threads printed no thread trace"
            created, passes, ranges, ran, missed = map(int, trace.groups())
            print(f"{threads} thread{'s' if threads > 1 else ''}: {created} workers created, "
                  f"{passes} passes split, {ranges} ranges run by {ran} workers")
            if threads == 1 and (created or passes):
                return "the single-threaded run started workers"
            if threads > 1 and not (created and passes):
                return f"the run with {threads} threads ran on one thread"
            if ran < min(2, threads - 1):
                return f"the run with {threads} threads had {ran} workers run ranges"
            if missed:
                return f"the run with {threads} threads missed {missed} shared ranges"
        with open(maps[1], "rb") as f:
            grid = list(struct.unpack("<10i", f.read(40))[7:10])
        print(f"{a.spacegroup} {a.cell} to {a.dmin} A: grid {grid}")
        if grid != a.grid:
            return f"grid {grid}, expected {a.grid}"
        failed = []
        for threads in (2, 8):
            r = subprocess.run(["cmp", maps[1], maps[threads]], capture_output=True, text=True)
            print(f"1 and {threads} threads: {'same' if r.returncode == 0 else r.stdout.strip()}")
            if r.returncode != 0:
                failed.append(threads)
        if failed:
            return f"the maps of {failed} threads differ from the single-threaded map"
    return 0


if __name__ == "__main__":
    sys.exit(main())
