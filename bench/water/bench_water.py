#!/usr/bin/python3
"""Timing of water picking and composite omit maps on 1cbs (tolvek_script).

  bench_water.py TOLVEK_SCRIPT [--runs N]

Runs, each N times (median reported): the set-up sections alone; the set-up
and one model map (XMAP GENERATE, the unit of work of an omit map); XWAT ADD
(NPEAK 150); XOMI COMP 20 (k = 2, 8 maps); XOMI COMP 20 with KICK NAVERAGE 3
(24 maps). The overhead of a composite beyond its k^3 x T map generations is
(t_comp - t_setup) / (k^3 T (t_map - t_setup)) - 1.
Run from the source tree with VEYLA_DATA pointing at data/.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")

SETUP = """XCRY
SPGN P 21 21 21
CELL 45.65 47.56 77.61 90 90 90
RESO 1.8 100
READ refl mtz file "%s/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
XEND
XTAR
TYPE LSF
XEND
XOVE
PARA bscale iso mini newton
XEND
""" % DATA

CASES = {
    "setup": ("model/1cbs.table", ""),
    "one map": ("model/1cbs.table", "XMAP\nMAPDEF generated with amplitude calc phase calc\n"
                "PARAM type unweighted u 2 v 1\nEXTENT unit\nGENERATE\nXEND\n"),
    "XWAT ADD": ("water/1cbs_nowat.table", "XWAT\nPARA NPEAK 150 THRE 3.0\nADD\nXEND\n"),
    "COMP 20": ("model/1cbs.table", "XOMI\nCOMP 20\nGENE\nXEND\n"),
    "COMP 20 kicked x3": ("model/1cbs.table", "XOMI\nCOMP 20\nKICK NAVERAGE 3\nGENE\nXEND\n"),
}


def timed(tolvek, table, body, runs):
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as f:
        f.write(SETUP + body + "XTER\nXEND\n")
        path = f.name
    out = []
    for _ in range(runs):
        t0 = time.perf_counter()
        p = subprocess.run([tolvek, "--model", os.path.join(DATA, table), path],
                           capture_output=True, text=True)
        out.append(time.perf_counter() - t0)
        if p.returncode != 0:
            sys.exit("run failed: %s\n%s" % (body, p.stdout[-2000:]))
    os.unlink(path)
    return statistics.median(out)


def main():
    tolvek = sys.argv[1]
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    t = {name: timed(tolvek, table, body, runs) for name, (table, body) in CASES.items()}
    for name, v in t.items():
        print("%-20s %8.3f s" % (name, v))
    one = t["one map"] - t["setup"]
    print("one map generation: %.3f s" % one)
    for name, maps in (("COMP 20", 8), ("COMP 20 kicked x3", 24)):
        extra = t[name] - t["setup"]
        print("%-20s %d maps: %.3f s, overhead beyond %d map generations: %+.1f %%"
              % (name, maps, extra, maps, 100.0 * (extra / (maps * one) - 1.0)))


if __name__ == "__main__":
    main()
