#!/usr/bin/python3
"""The model's structure factors at default settings against exact sums,
over a table of resolutions and B (tests/data/model/fcs_<model>_<d>.txt,
cctbx direct sums with the five-Gaussian form factors written by
tools/gen_fc_shells_reference.py).

Each case runs XFCC CALC through `tolvek_script --model TABLE` with nothing
but the reflections set (XGRI and XFFT ask for nothing; no XFOR or XCUT), reads the
written FC/PHIC back with gemmi and compares |Fc| on an absolute scale in
ten shells of equal count: R(|F|) within 1% in every shell whose mean |F|
is at least 1e-3 of the overall root mean square (where |F| vanishes the
relative error is noise), and no warning on standard error.

Usage: fc_shells_check.py MODEL D [D ...] [--forms own,p60,b5,b100]
Exit status 0 on success, 1 on a failed check, 77 (skip) without gemmi.
"""
import argparse
import math
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
try:
    import gemmi  # noqa: F401
    import xfcc_check as xc
except ImportError as e:
    print(f"gemmi is not available: {e}")
    sys.exit(77)

SHELL_R_MAX = 0.01
VANISHING = 1e-3
FORMS = ("own", "p60", "b5", "b100")


def read_reference(data, model, d):
    cell = spg = None
    rows = {}
    with open(os.path.join(data, "model", f"fcs_{model}_{d}.txt")) as f:
        for line in f:
            if line.startswith("# cell "):
                head, rest = line[7:].split(" spg ")
                spg = rest.split(" dmin ")[0].strip()
                cell = head
            if line.startswith("#") or not line.strip():
                continue
            w = line.split()
            v = [float(t) for t in w[3:]]
            rows[tuple(int(t) for t in w[:3])] = {
                form: complex(v[2 * i], v[2 * i + 1]) for i, form in enumerate(FORMS)}
    return cell, spg, rows


def write_table(src, dst, form):
    """The table `src` in one of the reference's forms (the other forms are
    isotropic: the U terms are dropped)."""
    with open(src) as f, open(dst, "w") as g:
        for line in f:
            w = line.split()
            if line.startswith("#") or line.startswith("PIECE") or len(w) < 10 or form == "own":
                g.write(line)
                continue
            b = float(w[3])
            w[3] = repr({"p60": b + 60.0, "b5": 5.0, "b100": 100.0}[form])
            g.write(" ".join(w[:10]) + "\n")


def run_case(args, work, model, d, form, cell, spg, rows):
    table = os.path.join(work, f"{model}_{form}.table")
    write_table(os.path.join(args.data, "model", f"{model}.table"), table, form)
    hkl = os.path.join(work, f"{model}_{d}.hkl")
    xc.write_hkl(rows, hkl)
    out = os.path.join(work, f"fc_{model}_{d}_{form}.mtz")
    dmin = min(gemmi.UnitCell(*[float(v) for v in cell.split()]).calculate_d(list(h))
               for h in rows)
    script = (f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO {dmin - 0.0005:.4f} 100\n"
              f'read refl hkl file "{hkl}" coid FOBS SIGF\nXEND\n'
              "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\nXGRI\nXEND\nXFFT\nXEND\n"
              f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n')
    res = xc.run_table_script(args.tolvek_script, work, table, script)
    return xc.read_fc(out), res.stderr


def shells(cell, keys, n=10):
    """Ten shells of equal count (to one reflection), lowest resolution first."""
    uc = gemmi.UnitCell(*[float(v) for v in cell.split()])
    d = sorted(keys, key=lambda h: -uc.calculate_d(list(h)))
    bounds = [round(i * len(d) / n) for i in range(n + 1)]
    return [(uc.calculate_d(list(d[a])), uc.calculate_d(list(d[b - 1])), d[a:b])
            for a, b in zip(bounds, bounds[1:]) if b > a]


def check(label, cell, mine, ref, stderr):
    keys = [h for h in ref if h in mine]
    if len(keys) < len(ref):
        print(f"FAIL {label}: {len(ref) - len(keys)} reference reflections missing")
        return False, 0.0
    rms = math.sqrt(sum(abs(ref[h]) ** 2 for h in keys) / len(keys))
    worst = 0.0
    text = []
    for dhi, dlo, part in shells(cell, keys):
        r, _ = xc.stats(mine, ref, part)
        mean = sum(abs(ref[h]) for h in part) / len(part)
        counted = mean >= VANISHING * rms
        if counted:
            worst = max(worst, r)
        text.append(f"{dlo:.2f}:{100 * r:.2f}%" + ("" if counted else "(vanishing)"))
    warned = "WARNING" in stderr.upper() or "warning" in stderr
    ok = worst <= SHELL_R_MAX and not warned
    print(f"{'ok  ' if ok else 'FAIL'} {label}: worst shell {100 * worst:.3f}%  " +
          " ".join(text))
    if warned:
        print("  warned: " + stderr.strip().replace("\n", "\n  "))
    return ok, worst


def main():
    p = argparse.ArgumentParser()
    p.add_argument("model")
    p.add_argument("resolutions", nargs="+")
    p.add_argument("--forms", default=",".join(FORMS))
    p.add_argument("--tolvek-script", required=True)
    p.add_argument("--data", required=True)
    args = p.parse_args()
    ok = True
    with tempfile.TemporaryDirectory(prefix="fc_shells_") as work:
        for d in args.resolutions:
            cell, spg, rows = read_reference(args.data, args.model, d)
            for form in args.forms.split(","):
                mine, stderr = run_case(args, work, args.model, d, form, cell, spg, rows)
                ref = {h: v[form] for h, v in rows.items()}
                good, _ = check(f"{args.model} {d} A {form}", cell, mine, ref, stderr)
                ok = ok and good
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
