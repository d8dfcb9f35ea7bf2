#!/usr/bin/python3
"""The bulk-solvent mask counted against the memory budget before it is made.

1cbs from its model table in a cell whose c edge is 150,000 A, with a BULK
partition and TOLVEK_MEMORY_MB=500: the whole-cell mask and the copy of its
solvent flags that the shrink step reads (a byte a grid point each) would take
far more than the budget, so XFCC CALC must stop with status 1 before either
is made, naming the grid and giving real figures: what the two need (at least
two bytes a point), and what is available, which with what the engine holds
adds up to the budget. The run's peak resident memory (taken from the
system's accounting of the finished child) stays far below the grids. With a
budget of 1 MB the engine already holds more than the budget when the mask
is asked for, and the message says so instead of naming 0 bytes.

A 300 A P 1 cell at 6 A: the mask's grid keeps its fine step (600 points an
edge), so with TOLVEK_MEMORY_MB=700 the whole 0/1 density (1.7 GB) does not fit
beside the mask; the run stops before the mask is made, naming the memory
needed and an XFFT MEMORY budget that cuts the density into pieces. The same
job with that budget runs to the end within the 700 MB (peak resident
memory).

  mask_memory_check.py --tolvek-script BIN --data TEST_DATA_DIR --work DIR

Exit status 0 when every check holds, 1 otherwise.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from testwork import fresh_work  # noqa: E402

BUDGET_MB = 500

SCRIPT = """XCRY
SPGN P 21 21 21
CELL 45.65 47.56 150000 90 90 90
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
XFCC
CALC
XEND
"""

NEED = re.compile(r"tq_calc_solvent_structfact\(\):\nThe solvent mask of (\d+) x (\d+) x (\d+) "
                  r"points \(a [0-9.]+ A step\), its copy for the shrink step and its density "
                  r"need (\d+) bytes, ")
ADVICE = re.compile(r"Cut its density into pieces with XFFT MEMORY (\d+) \(megabytes\)")
BIG_BUDGET_MB = 700
BIG_CELL = """XCRY
SPGN P 1
CELL 300 300 300 90 90 90
RESO 6 100
READ refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
PART 2 BULK
XEND
{budget}XFCC
CALC
XEND
"""
MORE = re.compile(r"more than the (\d+) bytes of memory available \(the engine holds (\d+) "
                  r"bytes\)\.")
HELD = re.compile(r"but the engine already holds (\d+) bytes, all the memory available\.")


def big_cell(args, failures):
    """The 300 A P 1 cell at 6 A: refused with the advice, then run with it."""
    path = os.path.join(args.work, "big_cell.tvk")
    with open(path, "w") as f:
        f.write(BIG_CELL.format(data=args.data, budget=""))
    r, _ = run(args, path, BIG_BUDGET_MB)
    m, advice = NEED.search(r.stdout), ADVICE.search(r.stdout)
    if r.returncode != 1 or not m or not advice:
        failures.append(f"300 A cell: exit {r.returncode}, no refusal with its advice:\n"
                        + r.stdout[-1500:])
        return
    if tuple(int(v) for v in m.groups()[:3]) != (600, 600, 600):
        failures.append(f"300 A cell: mask grid {m.groups()[:3]}, not 600 points an edge")
    with open(path, "w") as f:
        f.write(BIG_CELL.format(data=args.data,
                                budget=f"XFFT\nMEMORY {advice.group(1)}\nXEND\n"))
    r, peak_kb = run(args, path, BIG_BUDGET_MB)
    # Every run so far stayed under its budget, this one's the largest (not
    # under a sanitizer, whose shadow memory and held-back blocks count too).
    sanitized = os.environ.get("TOLVEK_TEST_SANITIZED")
    if peak_kb << 10 > BIG_BUDGET_MB << 20 and not sanitized:
        failures.append(f"300 A cell: peak resident memory {peak_kb} kB is past the budget")
    if r.returncode != 0 or "solvent volume percentage:" not in r.stdout:
        failures.append(f"300 A cell with XFFT MEMORY {advice.group(1)}: exit {r.returncode}\n"
                        + r.stdout[-1500:] + r.stderr[-500:])
    print(f"300 A cell: refused at {BIG_BUDGET_MB} MB, ran with XFFT MEMORY {advice.group(1)}")


def run(args, path, budget_mb):
    env = dict(os.environ, TOLVEK_MEMORY_MB=str(budget_mb), TOLVEK_THREADS="1")
    table = os.path.join(args.data, "model", "1cbs.table")
    r = subprocess.run([args.tolvek_script, "--model", table, path], capture_output=True,
                       text=True, env=env, timeout=600)
    # The largest peak of any child waited for so far: the first run's own.
    return r, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    args.work = fresh_work(args.work, "mask_memory")
    path = os.path.join(args.work, "mask_memory.tvk")
    with open(path, "w") as f:
        f.write(SCRIPT.format(data=args.data))
    failures = []

    r, peak_kb = run(args, path, BUDGET_MB)
    out = r.stdout
    m = NEED.search(out)
    more = MORE.search(out)
    if r.returncode != 1:
        failures.append(f"budget {BUDGET_MB} MB: exit status {r.returncode}, not 1")
    if not m or not more:
        failures.append(f"budget {BUDGET_MB} MB: no mask message with its figures in:\n"
                        + out[-1500:])
    else:
        nx, ny, nz, need = (int(v) for v in m.groups())
        available, held = (int(v) for v in more.groups())
        points = nx * ny * nz
        if nz < 200000:
            failures.append(f"grid {nx} x {ny} x {nz} is not the 150,000 A cell's")
        if need < 2 * points:
            failures.append(f"{need} bytes is less than a byte a point for the mask and its copy")
        if not 0 < available <= BUDGET_MB << 20 or available + held != BUDGET_MB << 20:
            failures.append(f"available {available} and held {held} bytes do not make up the "
                            f"budget of {BUDGET_MB << 20} bytes")
        if need <= available:
            failures.append(f"{need} bytes needed fit in the {available} available")
        # Nothing near the grids was touched (the mask alone would be 1.6 GB):
        # the run stays within its budget.
        if peak_kb << 10 > BUDGET_MB << 20:
            failures.append(f"peak resident memory {peak_kb} kB is past the budget")
        print(f"grid {nx} x {ny} x {nz}: needs {need} bytes, available {available}, "
              f"held {held}, peak {peak_kb} kB")

    r, _ = run(args, path, 1)
    held = HELD.search(r.stdout)
    if r.returncode != 1:
        failures.append(f"budget 1 MB: exit status {r.returncode}, not 1")
    if " 0 bytes" in r.stdout:
        failures.append("budget 1 MB: the message names 0 bytes:\n" + r.stdout[-800:])
    if not held or not int(held.group(1)) >= 1 << 20:
        failures.append("budget 1 MB: no message giving what the engine holds:\n"
                        + r.stdout[-800:])

    big_cell(args, failures)

    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
