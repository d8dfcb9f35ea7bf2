#!/usr/bin/python3
"""The default density radii against exact structure factors, B by B.

Each case runs XFCC CALC through `tolvek_script --model TABLE` with the
engine's defaults (no XCUT: the radii follow the error at the data's
resolution), reads the written FC/PHIC back with gemmi and compares |Fc|, on
an absolute scale, with a cctbx direct summation with the engine's default
form factors (the two-Gaussian rows of tools/gen_fc_reference.py), in ten
shells of equal count: R(|F|) must stay within 1% in every shell.

  shells  1cbs at its own B (reference fc_1cbs.txt), every B + 60 and every
          B = 100 (summed here with cctbx), and 6c83 written in P 1 with all
          its symmetry copies (19,748 atoms, anisotropic; gen_model_table.py
          --p1), whose Fc are the P 21 21 21 sums of fc_6c83.txt
  rfactor 1cbs at B + 60 and B = 100 with the bulk solvent and the scale fit:
          R and free R with the default radii within 0.005 of those with
          PARA ECUT 1e-5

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
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
try:
    import gemmi  # noqa: F401
    import gen_fc_reference as ref
    import xfcc_check as xc
except ImportError as e:
    print(f"gemmi or cctbx is not available: {e}")
    sys.exit(77)

SHELL_R_MAX = 0.01
FLOOR_MARGIN = 0.002
R_AGREEMENT = 0.005
CELL_1CBS = "45.65 47.56 77.61 90 90 90"


def write_table(src, dst, b_of):
    """The table `src` with every isotropic B replaced by b_of(B)."""
    with open(src) as f, open(dst, "w") as g:
        for line in f:
            w = line.split()
            if line.startswith("#") or line.startswith("PIECE") or len(w) < 10:
                g.write(line)
                continue
            w[3] = repr(b_of(float(w[3])))
            g.write(" ".join(w) + "\n")


def run_script(args, work, table, script):
    return xc.run_table_script(args.tolvek_script, work, table, script)


def fc_sections(work, ecut=None):
    out = os.path.join(work, "fc.mtz")
    xcut = f"XCUT\nPARA ECUT {ecut}\nXEND\n" if ecut else ""
    return out, ("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n" + xcut +
                 "XGRI\nXEND\nXFFT\nXEND\n"
                 f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n')


def check_shells(label, cell, mine, reference, fine=None):
    """Every shell within SHELL_R_MAX; with `fine` (the Fc of ECUT 1e-5), a
    shell where the fine cut-off itself is above it (the floor of the
    exponential table, reached at B = 100 and 1.8 A) may be FLOOR_MARGIN
    above the fine cut-off's R."""
    keys = [h for h in reference if h in mine]
    if len(keys) < len(reference):
        print(f"FAIL: {len(reference) - len(keys)} reference reflections missing")
        return False
    ok = True
    print(f"{label}: {len(keys)} reflections, R(|F|) against the direct sum"
          + (" (ECUT 1e-5 beside)" if fine else ""))
    for dhi, dlo, part in xc.shells(cell, keys):
        r, p = xc.stats(mine, reference, part)
        limit = SHELL_R_MAX
        text = f"  {dhi:6.2f}-{dlo:5.2f}  {100 * r:6.3f}%  {p:7.3f} deg"
        if fine:
            rf, _ = xc.stats(fine, reference, part)
            limit = max(limit, rf + FLOOR_MARGIN)
            text += f"   {100 * rf:6.3f}%"
        ok = ok and r <= limit
        print(text + ("" if r <= limit else f"  above {100 * limit:.3f}%"))
    return ok


def shells_1cbs(args, work, how, b_of):
    cell, spg, dmin, rows = xc.read_ref(args.data, "1cbs")
    table = os.path.join(work, "model.table")
    write_table(os.path.join(args.data, "model", "1cbs.table"), table, b_of)
    crystal = (f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO {dmin - 0.001:.3f} 100\n"
               f'read refl mtz file "{args.data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP\n'
               "XEND\n")
    fine = None
    if how == "=100":
        out, sections = fc_sections(work, "1e-5")
        run_script(args, work, table, crystal + sections)
        fine = xc.read_fc(out)
    out, sections = fc_sections(work)
    run_script(args, work, table, crystal + sections)
    hkls = sorted(rows)
    if how == "own":
        reference = {h: rows[h][xc.COLUMNS["c2"]] for h in hkls}
    else:
        tcell, tspg, atoms = ref.read_table(table)
        f = ref.cctbx_fc(tcell, tspg, atoms, hkls, ref.read_two_term())
        reference = dict(zip(hkls, f))
    return check_shells(f"1cbs, B {how}", cell, xc.read_fc(out), reference, fine)


def shells_6c83_p1(args, work):
    cell, _, dmin, rows = xc.read_ref(args.data, "6c83")
    table = os.path.join(work, "6c83_p1.table")
    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_model_table.py"),
                    os.path.join(args.data, "pdb", "6c83.pdb.gz"), table, "--p1"], check=True)
    hkl = os.path.join(work, "6c83.hkl")
    xc.write_hkl(rows, hkl)
    out, sections = fc_sections(work)
    script = (f"XCRY\nSPGN P 1\nCELL {cell}\nRESO {dmin - 0.001:.3f} 100\n"
              f'read refl hkl file "{hkl}" coid FOBS SIGF\nXEND\n' + sections)
    run_script(args, work, table, script)
    reference = {h: v[xc.COLUMNS["c2"]] for h, v in rows.items()}
    return check_shells("6c83 in P 1 (19,748 atoms)", cell, xc.read_fc(out), reference)


def r_factors(args, work, table, ecut):
    xcut = f"XCUT\nPARA ECUT {ecut}\nXEND\n" if ecut else ""
    script = ("XCRY\nSPGNAME P 21 21 21\nCELL " + CELL_1CBS + "\nRESO 1.8 100\n"
              f'READ refl mtz file "{args.data}/mtz/1cbs_map.mtz" '
              "coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n"
              "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nPART 2 BULK\nXEND\n"
              "XTAR\nTYPE MLF\nXEND\nXOVE\nPARA bscale aniso mini newton\nXEND\n" + xcut +
              "XFCC\nCALC\nSCAL\nXEND\n")
    out = run_script(args, work, table, script).stdout
    r = re.findall(r"RFactor:\s+([0-9.]+)", out)
    rfree = re.findall(r"RFree:\s+([0-9.]+)", out)
    if not r or not rfree:
        print(out[-2000:])
        print("FAIL: no R factors printed")
        sys.exit(1)
    return float(r[-1]), float(rfree[-1])


def rfactor_1cbs(args, work, how, b_of):
    table = os.path.join(work, "model.table")
    write_table(os.path.join(args.data, "model", "1cbs.table"), table, b_of)
    default = r_factors(args, work, table, None)
    fine = r_factors(args, work, table, "1e-5")
    print(f"1cbs, B {how}: default radii R {default[0]:.3f} free {default[1]:.3f}; "
          f"ECUT 1e-5 R {fine[0]:.3f} free {fine[1]:.3f} (limit {R_AGREEMENT})")
    return all(abs(a - b) <= R_AGREEMENT for a, b in zip(default, fine))


B_CHANGES = {"own": lambda b: b, "+60": lambda b: b + 60.0, "=100": lambda b: 100.0}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["shells", "rfactor"])
    ap.add_argument("model", choices=["1cbs", "6c83p1"])
    ap.add_argument("--b", choices=sorted(B_CHANGES), default="own")
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="fc_cutoff_") as work:
        if args.mode == "rfactor":
            ok = rfactor_1cbs(args, work, args.b, B_CHANGES[args.b])
        elif args.model == "6c83p1":
            ok = shells_6c83_p1(args, work)
        else:
            ok = shells_1cbs(args, work, args.b, B_CHANGES[args.b])
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
