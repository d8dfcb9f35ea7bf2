#!/usr/bin/python3
"""The bulk-solvent mask is made on a grid chosen for the crystal, so the
solvent share and R do not depend on the data's limit.

A table of jobs, each a model with its data cut at one high-resolution
limit, with a BULK partition and XFCC SCAL (anisotropic overall scale with
the bulk solvent fitted):
- 1cbs with the demo job's measured data (tests/data/mtz/1cbs_map.mtz) at
  1.8, 3, 4, 5 and 6 A;
- 5dpv (P 61 2 2) at 3 A and 6c83 (P 21 21 21, a cell of four times 1cbs's
  volume) at 3 and 5 A, with data made by mmtbx from the models
  (tests/data/model/mask_limits_<model>.mtz).
The references are mmtbx.f_model's with the engine's probe and shrink radii
(1.4 A, 1.4 A) on a 0.4 A mask step (tests/data/model/mask_limits_mmtbx.txt,
tools/gen_mask_limits_mmtbx.py).

Each row must print one solvent share, the same as every other row of its
model within 0.5 points and within 1.5 points of mmtbx's (the atom radii
differ), and R / free R within the row's tolerance of mmtbx's: 0.01 on
1cbs, but R 0.012 at 6 A, where the engine fits one k_sol and B_sol and
mmtbx a solvent scale per resolution bin (mmtbx's own mask under the
engine's scale model gives R 0.170 against mmtbx's 0.1605). The made data
carry mmtbx's own mask (its atom radii) in their amplitudes: on them the
engine's R at 3 A is within 0.002 of mmtbx's, and at 5 and 6 A 0.02 to 0.03
above it whatever the mask's step (on 0.4 A as mmtbx's: 0.073 and 0.075 on
5dpv against 0.045 and 0.043), against 0.28 to 0.37 on the data's d/3 grid;
the 6c83 row at 5 A takes 0.03.

  mask_limits_check.py --tolvek-script BIN --data TEST_DATA_DIR --work DIR

Exit status 0 when every check holds, 1 otherwise.
"""
import argparse
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from testwork import fresh_work  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from solvent_job import SOLVENT_FIT, run_solvent_job  # noqa: E402

SHARE_ACROSS = 0.5
SHARE_MMTBX = 1.5

MODELS = {
    "1cbs": ("pdb/1cbs.cif.gz", "P 21 21 21", "45.65 47.56 77.61 90 90 90", "mtz/1cbs_map.mtz"),
    "5dpv": ("pdb/5dpv.pdb.gz", "P 61 2 2", "83.760 83.760 166.471 90 90 120",
             "model/mask_limits_5dpv.mtz"),
    "6c83": ("pdb/6c83.pdb.gz", "P 21 21 21", "63.047 69.916 173.718 90 90 90",
             "model/mask_limits_6c83.mtz"),
}

# model | limit (A) | R tolerance | free R tolerance
ROWS = [
    ("1cbs", 1.8, 0.01, 0.01),
    ("1cbs", 3.0, 0.01, 0.01),
    ("1cbs", 4.0, 0.01, 0.01),
    ("1cbs", 5.0, 0.01, 0.01),
    ("1cbs", 6.0, 0.012, 0.01),
    ("5dpv", 3.0, 0.01, 0.01),
    ("6c83", 3.0, 0.01, 0.01),
    ("6c83", 5.0, 0.03, 0.03),
]

SCRIPT = """XMOD
READ PDB FILE "{data}/{model}"
XEND
XCRY
SPGNAME {group}
CELL {cell}
RESO {limit} 100
READ refl mtz file "{data}/{mtz}" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
"""


def run(args, work, name, limit):
    model, group, cell, mtz = MODELS[name]
    text = SCRIPT.format(data=args.data, model=model, group=group, cell=cell, limit=limit,
                         mtz=mtz) + SOLVENT_FIT
    got, err = run_solvent_job(args.tolvek_script, work, f"{name} {limit}", text)
    if err:
        return None, err
    r, free, share = got
    if len(share) != 1:
        return None, f"{name} {limit}: solvent volumes {sorted(share)}, not one"
    return (r, free, float(share.pop())), None


def references(data):
    refs = {}
    with open(os.path.join(data, "model", "mask_limits_mmtbx.txt")) as f:
        for line in f:
            w = line.split()
            if line.startswith("#") or len(w) != 8 or w[2] != "0.4":
                continue
            refs[(w[0], float(w[1]))] = (float(w[5]), float(w[6]), float(w[7]))
    return refs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = fresh_work(args.work, "mask_limits")
    refs = references(args.data)
    failures = []
    first_share = {}
    for name, limit, r_tol, free_tol in ROWS:
        got, err = run(args, work, name, limit)
        if err:
            failures.append(err)
            continue
        r, free, share = got
        ref = refs.get((name, limit))
        if ref is None:
            failures.append(f"{name} {limit}: no mmtbx reference")
            continue
        print(f"{name} {limit} A: solvent {share:.3f}% R {r:.3f} free R {free:.3f}; mmtbx "
              f"{ref[2]:.2f}% {ref[0]:.4f} / {ref[1]:.4f}")
        first_share.setdefault(name, (limit, share))
        at, share0 = first_share[name]
        if abs(share - share0) > SHARE_ACROSS:
            failures.append(f"{name} {limit} A: solvent {share:.3f}%, at {at} A {share0:.3f}%")
        if abs(share - ref[2]) > SHARE_MMTBX:
            failures.append(f"{name} {limit} A: solvent {share:.3f}%, mmtbx {ref[2]:.2f}%")
        if abs(r - ref[0]) > r_tol or abs(free - ref[1]) > free_tol:
            failures.append(f"{name} {limit} A: R / free R {r:.3f} / {free:.3f}, mmtbx "
                            f"{ref[0]:.4f} / {ref[1]:.4f}")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
