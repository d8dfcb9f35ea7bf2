#!/usr/bin/python3
"""XFCC CALC on 6c83 (P212121, 4,937 anisotropic atoms) at 1.5 A through
`tolvek_script --model`, whole grid and sub-grids, beside
`gemmi sfcalc --dmin=1.5` on the same model; medians over several runs.

The CALC time is the wall time of a script with XFCC CALC and WRIT REFL less
that of the same script without the XFCC section (reading the table, the
reflections and setting up the grid are left out); the whole-run time is given
too, since gemmi's includes reading its file.

Usage: bench_xfcc.py BUILD_DIR [--runs N] [--work DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_sf_fft import DMIN, TABLE, gemmi_sfcalc, make_mtz  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def script(mtz, sg, cell, memory, out):
    s = (f"XCRY\nSPGN {sg}\nCELL {cell}\nRESO {DMIN} 100\n"
         f'read refl mtz file "{mtz}" coid FOBS=FP SIGF=SIGFP\nXEND\n'
         "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXFOR\nXEND\n"
         f"XGRI\nXEND\nXFFT\nMEMORY {memory}\nXEND\n")
    if out:
        s += f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
    return s


def timed(exe, path, runs):
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([exe, "--model", TABLE, path], check=True, capture_output=True, env=env)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default="/tmp/bench_xfcc")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    exe = os.path.join(a.build, "tests", "engine", "tolvek_script")
    mtz = os.path.join(a.work, "6c83_hkl.mtz")
    sg, cell, n = make_mtz(mtz)
    g = gemmi_sfcalc(a.work, a.runs)
    print("gemmi sfcalc --dmin=%g: %.3f s (whole run, %d reflections)" % (DMIN, g, n))
    for label, memory in (("whole grid", "400"), ("sub-grids (MEMORY 20)", "20")):
        paths = []
        for with_calc in (False, True):
            p = os.path.join(a.work, "xfcc_%s_%d.tvk" % (memory, with_calc))
            with open(p, "w") as f:
                f.write(script(mtz, sg, cell, memory,
                               os.path.join(a.work, "fc.mtz") if with_calc else None))
            paths.append(p)
        base = timed(exe, paths[0], a.runs)
        full = timed(exe, paths[1], a.runs)
        print("engine %s: whole run %.3f s (ratio to gemmi %.2f); XFCC CALC + WRIT %.3f s "
              "(ratio %.2f)" % (label, full, full / g, full - base, (full - base) / g))


if __name__ == "__main__":
    main()
