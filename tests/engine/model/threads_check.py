#!/usr/bin/python3
"""The model route on 1, 2 and 8 threads: 1cbs from its model table with
1cbs_map.mtz, the anisotropic overall scale with bulk solvent and the
likelihood target, a sigmaA map (u 2, v 1) written as CCP4, then XFCC CALC
and SCAL with the structure factors written by WRIT REFL. Every thread count
must give the same output bit for bit: the printed text (the fit's R and free
R rows, the final R and free R), the map file and the reflection file. gemmi
reads both files back (the map's grid and values, the MTZ's FC and PHIC for
every reflection). The runs share their passes (TOLVEK_THREAD_SHARE=1: each
pass on several threads has every worker it wants run a range, however busy
the machine), and each reports what its threads did (TOLVEK_THREAD_TRACE=1):
on 2 threads the worker, on 8 at least two workers, must run ranges of the
work, or a run would be compared with itself, and no shared range may be
missed.

  threads_check.py --tolvek-script BIN --data TEST_DATA_DIR --work DIR

Exit status 0 when all agree, 1 otherwise.
"""
import argparse
import filecmp
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from testwork import fresh_work  # noqa: E402

THREADS = (1, 2, 8)


def script(data, work, tag):
    return f"""XCRY
SPGN P 21 21 21
CELL 45.65 47.56 77.61 90 90 90
RESO 1.8 100
READ refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
PART 2 BULK
XEND
XTAR
TYPE MLF
XEND
XOVE
PARA bscale aniso mini newton
XEND
XMAP
MAPDEF generated with amplitude calc phase calc
PARAM type sigmaa u 2 v 1
EXTENT unit
GENERATE
WRITE ccp4 file "{work}/threads_{tag}.ccp4"
XEND
XFCC
CALC
SCAL
WRIT REFL mtz file "{work}/threads_{tag}.mtz" coid FC PHIC
XEND
"""


def run(args, threads):
    tag = str(threads)
    for ext in ("ccp4", "mtz"):
        path = os.path.join(args.work, f"threads_{tag}.{ext}")
        if os.path.exists(path):
            os.remove(path)
    path = os.path.join(args.work, f"threads_{tag}.tvk")
    with open(path, "w") as f:
        f.write(script(args.data, args.work, tag))
    env = dict(os.environ, TOLVEK_THREADS=tag, TOLVEK_THREAD_TRACE="1", TOLVEK_THREAD_SHARE="1")
    table = os.path.join(args.data, "model", "1cbs.table")
    r = subprocess.run([args.tolvek_script, "--model", table, path], capture_output=True,
                       text=True, env=env)
    if r.returncode != 0:
        print(r.stdout[-3000:], r.stderr[-3000:])
        raise SystemExit(f"FAIL: tolvek_script on {threads} threads exited with {r.returncode}")
    trace = re.search(r"^TOLVEK_THREAD_TRACE: .* (\d+) workers ran ranges, (\d+) shared ranges "
                      r"missed$", r.stderr, re.M)
    if not trace:
        print(r.stderr[-3000:])
        raise SystemExit(f"FAIL: tolvek_script on {threads} threads printed no thread trace")
    ran, missed = map(int, trace.groups())
    print(f"{threads} thread{'s' if threads > 1 else ''}: {ran} workers ran ranges")
    if ran < min(2, threads - 1) or missed:
        raise SystemExit(f"FAIL: on {threads} threads {ran} workers ran ranges, {missed} shared "
                         "ranges were missed")
    # The script's own file names differ by the thread count.
    return r.stdout.replace(f"threads_{tag}.", "threads_N.")


def r_lines(text):
    return [line for line in text.splitlines()
            if re.match(r"\s+\d+ 0\.\d+ 0\.\d+ ", line) or line.startswith(("RFactor:", "RFree:"))]


def read_back(args, tag, mtz_in):
    """gemmi's view of the files of one run: map grid and statistics, and the
    reflection file's FC and PHIC."""
    import gemmi
    import numpy as np
    m = gemmi.read_ccp4_map(os.path.join(args.work, f"threads_{tag}.ccp4"))
    arr = np.array(m.grid, copy=False)
    mtz = gemmi.read_mtz_file(os.path.join(args.work, f"threads_{tag}.mtz"))
    fc = np.array(mtz.column_with_label("FC"), copy=False)
    ok = (arr.size > 0 and float(arr.std()) > 0 and mtz.nreflections == mtz_in.nreflections and
          bool(np.isfinite(fc).all()) and float(fc.max()) > 0)
    print(f"  {tag} threads: gemmi reads the map ({m.grid.nu}x{m.grid.nv}x{m.grid.nw}, "
          f"rms {float(arr.std()):.4f}) and {mtz.nreflections} reflections of FC and PHIC")
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    args.work = fresh_work(args.work, "threads")
    out = {t: run(args, t) for t in THREADS}
    ok = True
    rows = r_lines(out[1])
    if len(rows) < 10 or not any(r.startswith("RFree:") for r in rows):
        print("FAIL: the one-thread run printed no R rows")
        ok = False
    for t in THREADS[1:]:
        same_text = out[t] == out[1]
        same_rows = r_lines(out[t]) == rows
        files = {ext: filecmp.cmp(os.path.join(args.work, f"threads_1.{ext}"),
                                  os.path.join(args.work, f"threads_{t}.{ext}"), shallow=False)
                 for ext in ("ccp4", "mtz")}
        good = same_text and same_rows and all(files.values())
        ok = ok and good
        print(f"{t} threads against 1: printed text {'same' if same_text else 'DIFFERS'}, "
              f"{len(rows)} R rows {'same' if same_rows else 'DIFFER'}, map "
              f"{'same' if files['ccp4'] else 'DIFFERS'}, reflections "
              f"{'same' if files['mtz'] else 'DIFFER'}")
    print("\n".join(rows[-2:]))
    try:
        import gemmi
    except ImportError:
        print("gemmi is not available: the files are not read back")
        return 0 if ok else 1
    mtz_in = gemmi.read_mtz_file(os.path.join(args.data, "mtz", "1cbs_map.mtz"))
    for t in THREADS:
        ok = read_back(args, str(t), mtz_in) and ok
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
