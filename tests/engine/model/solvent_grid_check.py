#!/usr/bin/python3
"""The bulk-solvent mask keeps its own grid whatever grid the model's
structure factors are asked on.

5dpv (P 61 2 2) with amplitudes made by mmtbx.f_model at 2.5 A with a flat
solvent of k_sol 0.35 (tests/data/model/mask_5dpv.mtz, 4,000 reflections,
tools/gen_mask_5dpv_mmtbx.py), the anisotropic overall scale with the bulk
solvent fitted by XFCC SCAL. With the mask on the engine's d/3 grid R / free
R were 0.112 / 0.111 (on the mask's own 0.5 A grid 0.115 / 0.120); a mask
made on the asked grid gave 0.136 / 0.126 with XGRI
FRAC 0.45, 0.129 / 0.128 with FRAC 0.47 and 0.112 / 0.121 with FRAC 0.25,
with the model's structure factors measured within 1% on each.

Each asked grid of the table (coarser and finer than the engine's, and
coarser under a memory budget that cuts the grids into pieces) must print
the solvent volume of the default job and give R and free R within 0.002 of
it; and R and free R of the default job are within 0.01 of mmtbx's on the
same data with the same probe and shrink radii on a 0.4 A mask step
(tests/data/model/mask_5dpv_mmtbx.txt; mmtbx's own atom radii and bin-wise
solvent scales make up the rest).

  solvent_grid_check.py --tolvek-script BIN --data TEST_DATA_DIR --work DIR

Exit status 0 when every check holds, 1 otherwise.
"""
import argparse
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from testwork import fresh_work  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solvent_job import SOLVENT_FIT, run_solvent_job  # noqa: E402

R_TOLERANCE = 0.002
MMTBX_TOLERANCE = 0.01

# name | sections put before XMOL
CASES = [
    ("engine grid", ""),
    ("FRAC 0.45", "XGRI\nFRAC 0.45\nXEND\n"),
    ("FRAC 0.47", "XGRI\nFRAC 0.47\nXEND\n"),
    ("FRAC 0.25", "XGRI\nFRAC 0.25\nXEND\n"),
    ("NGRID 90 90 180", "XGRI\nNGRID nx=90 ny=90 nz=180\nXEND\n"),
    ("FRAC 0.45 in pieces", "XGRI\nFRAC 0.45\nXEND\nXFFT\nMEMORY 5\nXEND\n"),
]

SCRIPT = """XMOD
READ PDB FILE "{data}/pdb/5dpv.pdb.gz"
XEND
XCRY
SPGNAME P 61 2 2
CELL 83.760 83.760 166.471 90 90 120
RESO 2.5 30
READ refl mtz file "{data}/model/mask_5dpv.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
{grid}"""


def run(args, work, name, grid):
    return run_solvent_job(args.tolvek_script, work, name,
                           SCRIPT.format(data=args.data, grid=grid) + SOLVENT_FIT)


def mmtbx_reference(data):
    with open(os.path.join(data, "model", "mask_5dpv_mmtbx.txt")) as f:
        for line in f:
            m = re.search(r"engine radii step 0.4 .* R ([0-9.]+) Rfree ([0-9.]+)", line)
            if m:
                return float(m.group(1)), float(m.group(2))
    raise SystemExit("no mmtbx reference line with the engine's radii on a 0.4 A step")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = fresh_work(args.work, "solvent_grid")
    failures = []
    results = {}
    for name, grid in CASES:
        got, err = run(args, work, name, grid)
        if err:
            failures.append(err)
            continue
        results[name] = got
        print(f"{name}: R {got[0]:.3f} free R {got[1]:.3f} solvent volume {sorted(got[2])}")
    base = results.get("engine grid")
    if base:
        for name, (r, free, vol) in results.items():
            if abs(r - base[0]) > R_TOLERANCE or abs(free - base[1]) > R_TOLERANCE:
                failures.append(f"{name}: R / free R {r:.3f} / {free:.3f}, the engine's grid "
                                f"gives {base[0]:.3f} / {base[1]:.3f}")
            if vol != base[2]:
                failures.append(f"{name}: solvent volume {sorted(vol)}, the engine's grid "
                                f"gives {sorted(base[2])}")
        ref = mmtbx_reference(args.data)
        if abs(base[0] - ref[0]) > MMTBX_TOLERANCE or abs(base[1] - ref[1]) > MMTBX_TOLERANCE:
            failures.append(f"engine grid: R / free R {base[0]:.3f} / {base[1]:.3f}, mmtbx with "
                            f"the same radii {ref[0]:.4f} / {ref[1]:.4f}")
        print(f"mmtbx with the engine's probe and shrink radii: R {ref[0]:.4f} free R {ref[1]:.4f}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
