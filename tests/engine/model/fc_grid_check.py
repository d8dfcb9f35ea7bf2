#!/usr/bin/python3
"""The rule for the grid of the model's FFT structure factors, against exact sums.

1cbs (1.8 A) at its own B, or with every B + 60, runs XFCC CALC through
`tolvek_script --model` on the default grid and on XGRI FRAC 0.33, 0.4, 0.45,
0.5 and 0.6; the written FC/PHIC are read back with gemmi and |Fc|, on an
absolute scale, compared with a cctbx direct summation with the engine's
default form factors (tools/gen_fc_reference.py) in ten shells of equal
count. The engine must warn about the grid of the structure factors exactly
where R(|F|) of the last shell is above 1% (within a fifth of that either
answer is right: the engine measures a sample of the shell), or stop naming
the cure where the structure factors would be off by more than |Fc|, and
the FRAC it advises must bring that shell within 1% without a warning.

Exit status 0 on success, 1 on a failed check, 77 (skip) without gemmi or
cctbx. Every run works in a fresh temporary folder.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
try:
    import fc_cutoff_check as cut
    import xfcc_check as xc
except ImportError as e:  # the helpers exit 77 themselves without gemmi or cctbx
    print(f"gemmi or cctbx is not available: {e}")
    sys.exit(77)

LAST_SHELL_R_MAX = 0.01
GRIDS = [None, "0.33", "0.4", "0.45", "0.5", "0.6"]
FC_RULE = re.compile(r"structure factors (?:are|at .* would be) off from an exact sum by "
                     r".*?; the structure factors are sound with XGRI FRAC ([0-9]+\.[0-9]+)")


def run_grid(args, work, table, crystal, frac):
    out, sections = cut.fc_sections(work)
    # The rule is checked at the B0 it was set for: without XFFT B0 the
    # engine's own B0 follows the grid and nothing folds.
    sections = sections.replace("XFFT\nXEND\n", "XFFT\nB0 20\nXEND\n")
    if frac:
        sections = sections.replace("XGRI\nXEND\n", f"XGRI\nFRAC {frac}\nXEND\n")
    path = os.path.join(work, "job.tvk")
    with open(path, "w") as f:
        f.write(crystal + sections)
    if os.path.exists(out):
        os.remove(out)
    res = subprocess.run([args.tolvek_script, "--model", table, path], capture_output=True,
                         text=True)
    # Structure factors off by more than |Fc| are refused, with the cure.
    advice = FC_RULE.search(res.stderr if res.returncode == 0 else res.stdout + res.stderr)
    if res.returncode != 0:
        return None, advice.group(1) if advice else None
    return xc.read_fc(out), advice.group(1) if advice else None


def check(args, work, how, b_of):
    cell, spg, dmin, rows = xc.read_ref(args.data, "1cbs")
    table = os.path.join(work, "model.table")
    cut.write_table(os.path.join(args.data, "model", "1cbs.table"), table, b_of)
    crystal = (f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO {dmin - 0.001:.3f} 100\n"
               f'read refl mtz file "{args.data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP\n'
               "XEND\n")
    hkls = sorted(rows)
    if how == "own":
        reference = {h: rows[h][xc.COLUMNS["c2"]] for h in hkls}
    else:
        tcell, tspg, atoms = cut.ref.read_table(table)
        reference = dict(zip(hkls, cut.ref.cctbx_fc(tcell, tspg, atoms, hkls,
                                                    cut.ref.read_two_term())))
    parts = xc.shells(cell, hkls)
    print(f"1cbs, B {how}: R(|F|) against the direct sum per shell, d from "
          + " ".join(f"{p[0]:.2f}" for p in parts))
    ok = True
    checked, advised = set(), set()
    todo = list(GRIDS)
    while todo:
        frac = todo.pop(0)
        mine, advice = run_grid(args, work, table, crystal, frac)
        warned = advice is not None
        if mine is None:
            # Stopped: right when it names the cure, which is then checked.
            right = warned and frac not in advised
            r = []
        else:
            r = [xc.stats(mine, reference, p[2])[0] for p in parts]
            last = r[-1]
            # The engine measures at a sample of each shell: within a fifth
            # of the limit either answer is right.
            near = abs(last - LAST_SHELL_R_MAX) <= 0.2 * LAST_SHELL_R_MAX
            right = (near or warned == (last > LAST_SHELL_R_MAX)) and not (frac in advised
                                                                           and warned)
        ok = ok and right
        print(f"  FRAC {frac or 'default':7s} " +
              (" ".join(f"{100 * v:6.2f}" for v in r) + "  %" if r else "stopped") +
              f"  {'warned, advises FRAC ' + advice if warned else 'no warning'}"
              + ("" if right else "  WRONG"))
        checked.add(frac)
        if warned and advice not in checked and advice not in todo:
            todo.append(advice)
            advised.add(advice)
    return ok


B_CHANGES = {"own": lambda b: b, "+60": lambda b: b + 60.0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--b", choices=sorted(B_CHANGES), default="own")
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="fc_grid_") as work:
        ok = check(args, work, args.b, B_CHANGES[args.b])
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
