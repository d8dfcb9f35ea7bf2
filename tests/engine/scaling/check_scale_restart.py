#!/usr/bin/python3
"""Models read one after another in one job: every scale fit must reach the
optimum, whatever the fit before it left and whatever the minimiser.

Usage: check_scale_restart.py TOLVEK_SCRIPT SOURCE_DIR

Each job reads its models in turn (XMOD, XMOL, XPAR, then XFCC CALC and SCAL:
least-squares target, anisotropic scale, no bulk solvent), so every fit after
the first starts from what the previous one left for another model; a job of
one model fits from the defaults. The R and free R printed after each fit
must be within 0.002 of those of the least-squares optimum of k and the
anisotropic scale found by scipy on cctbx's Fc of the same model
(tests/data/scaling/scale_restart.txt, tools/gen_scale_restart_reference.py).
Data: 1yjp, cctbx's |Fc| to 1.0 A (those of 1 or more); 1cbs, its measured FP to 1.8 A;
3al1, cctbx's |Fc| of the model as deposited to 1.2 A (its models isotropic).
With a bulk-solvent partition (data without solvent: its scale may only
lower R) each fit's R must be within 0.002 of what a fresh job on that model
alone gives, and not above the reference without solvent by more than 0.002.
"""
import os
import re
import subprocess
import sys
import tempfile

prog, src = sys.argv[1], sys.argv[2]
DATA = "tests/data/scaling/"
ref = {}
for line in open(os.path.join(src, DATA, "scale_restart.txt")):
    f = line.split()
    if f and not line.startswith("#"):
        ref[(f[0], f[1])] = (float(f[4]), float(f[5]))

CRYSTAL = {
    "1yjp": ("P 1 21 1", "21.937 4.866 23.477 90 107.08 90", "1.0 100",
             DATA + "scale_restart_1yjp.mtz"),
    "1cbs": ("P 21 21 21", "45.65 47.56 77.61 90 90 90", "1.8 8.0", "tests/data/mtz/1cbs_map.mtz"),
    "3al1": ("P -1", "20.544 20.859 26.055 101.16 97.03 118.06", "1.2 100",
             DATA + "scale_restart_3al1.mtz"),
}
def model_file(data, name):
    if name == "asread":
        return "tests/data/pdb/1cbs.cif.gz"
    return DATA + "scale_restart_%s_%s.pdb.gz" % (data, name)


# name | data | minimiser | bulk solvent | models in the order the job reads them
CASES = [
    ("far starts, CG", "1yjp", "cg", False, ["b60", "bx2", "b3", "b25"]),
    ("far starts, Newton", "1yjp", "newton", False, ["b60", "bx2", "b3", "b25"]),
    ("defaults, CG (B + 25)", "1yjp", "cg", False, ["b25"]),
    ("defaults, CG (B doubled)", "1yjp", "cg", False, ["bx2"]),
    ("defaults, Newton (B + 25)", "1yjp", "newton", False, ["b25"]),
    ("measured data, far starts, CG", "1cbs", "cg", False, ["asread", "b25", "b60", "asread"]),
    ("measured data, far starts, Newton", "1cbs", "newton", False,
     ["asread", "b25", "b60", "asread"]),
    ("measured data, defaults, CG", "1cbs", "cg", False, ["b25"]),
    ("bulk solvent, far starts, CG", "1yjp", "cg", True, ["b60", "b25", "bx2"]),
    ("bulk solvent, far starts, Newton", "1yjp", "newton", True, ["b60", "b25", "bx2"]),
]


def job(data, mini, models, bulk=False):
    spg, cell, reso, mtz = CRYSTAL[data]
    parts = []
    for i, name in enumerate(models):
        parts.append('XMOD\nREAD PDB FILE "%s"\nXEND' % model_file(data, name))
        if i == 0:
            parts.append('XCRY\nSPGNAME %s\nCELL %s\nRESO %s\n'
                         'READ refl mtz file "%s" coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND'
                         % (spg, cell, reso, mtz))
        parts.append("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\n%sXEND"
                     % ("PART 2 BULK\n" if bulk else ""))
        if i == 0:
            parts.append("XTAR\nTYPE LSF\nXEND\nXOVE\nPARA bscale aniso mini %s\nXEND" % mini)
        parts.append("XFCC\nCALC\nSCAL\nXEND")
    return "\n".join(parts) + "\n"


def run(text):
    """Status, output and the (R, free R) of each fit of a job."""
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as fh:
        fh.write(text)
    try:
        r = subprocess.run([prog, fh.name], cwd=src, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
    finally:
        os.unlink(fh.name)
    out = r.stdout.decode("latin-1")
    rs = [float(x) for x in re.findall(r"RFactor:\s+([0-9.]+)", out)]
    rfree = [float(x) for x in re.findall(r"RFree:\s+([0-9.]+)", out)]
    return r.returncode, out, list(zip(rs, rfree))


bad = []
for name, data, mini, bulk, models in CASES:
    status, out, got = run(job(data, mini, models, bulk))
    want = [ref[(data, m)] for m in models]
    if bulk:
        nobulk = want
        want = []
        for m, w in zip(models, nobulk):
            alone = run(job(data, mini, [m], True))[2]
            want.append(alone[0] if alone else (-1.0, -1.0))
            if alone and alone[0][0] > w[0] + 0.002:
                bad.append("%s: model %s alone: R %.3f above %.4f without solvent"
                           % (name, m, alone[0][0], w[0]))
    print("%s: R / free R %s; reference %s" % (
        name, " ".join("%.3f/%.3f" % g for g in got), " ".join("%.3f/%.3f" % w for w in want)))
    if status != 0 or len(got) != len(want):
        bad.append("%s: status %d, %d fits of %d reported\n%s"
                   % (name, status, len(got), len(want), out[-1500:]))
        continue
    if "scale fit ended" in out:
        bad.append("%s: a fit ended short of its optimum:\n%s" % (name, out[-1500:]))
    for i, (g, w) in enumerate(zip(got, want)):
        if abs(g[0] - w[0]) > 0.002 or abs(g[1] - w[1]) > 0.002:
            bad.append("%s: fit %d (model %s): R / free R %.3f / %.3f, reference %.4f / %.4f"
                       % (name, i + 1, models[i], g[0], g[1], w[0], w[1]))
# An iteration limit too small to reach the optimum: the fit that ends short
# is said once, with how far the target still falls and the limit measured to
# reach the optimum. That limit, followed in a new job, must be silent and
# reach the optimum (the reference R where there is one, else the R of the
# default limit). The limit is measured from where the fit started, which is
# where the advised job starts: in the second case the first limit tried
# (twice the asked one) falls short from there, and must still warn when
# followed, so an advice measured from elsewhere or not measured fails.
# name | data | models | asked limit | whether the first limit tried falls short
ADVICE = [
    ("B doubled, NCYC 1", "1yjp", ["bx2"], 1, False),
    ("B + 25 after the model as read, NCYC 2", "3al1", ["iso", "b25"], 2, True),
]


def advised(text, asked, cycles):
    return text.replace("mini cg ncyc %d" % asked, "mini cg ncyc %d" % cycles)


def warned(out, asked):
    return re.findall(r"Warning: the overall scale fit ended where a Newton step still predicts "
                      r"its target \([0-9.e-]+\) to fall by ([0-9.e-]+) of its value, more than "
                      r"its tolerance 0.001 \(XOVE CUTOFF\), within %d iterations a route" % asked,
                      out)


for name, data, models, asked, first_short in ADVICE:
    text = job(data, "cg", models).replace("mini cg", "mini cg ncyc %d" % asked)
    status, out, got = run(text)
    said = warned(out, asked)
    cure = re.findall(r"XOVE NCYC ([0-9]+) was measured to reach it", out)
    print("%s: R %s; said %s, advice %s" % (name, " ".join("%.3f" % g[0] for g in got), said, cure))
    if status != 0 or len(said) != 1 or not float(said[0]) > 0.001 or len(cure) != 1:
        bad.append("%s: the fit that ends short is not said once with its cure:\n%s"
                   % (name, out[-1500:]))
        continue
    want = [ref.get((data, m)) for m in models]
    if None in want:  # the default limit's R for a model without a reference
        default = run(job(data, "cg", models))[2]
        want = [w if w is not None else (default[i] if i < len(default) else (-1.0, -1.0))
                for i, w in enumerate(want)]
    status, out, cured = run(advised(text, asked, int(cure[0])))
    print("  NCYC %s (the advice): R %s; reference %s"
          % (cure[0], " ".join("%.3f" % g[0] for g in cured),
             " ".join("%.4f" % w[0] for w in want)))
    if status != 0 or "scale fit ended" in out or len(cured) != len(want) or any(
            abs(c[0] - w[0]) > 0.002 or abs(c[1] - w[1]) > 0.002 for c, w in zip(cured, want)):
        bad.append("%s: NCYC %s, as advised: status %d, R %s against %s\n%s"
                   % (name, cure[0], status, cured, want, out[-1500:]))
    if first_short:
        first = 2 * asked
        status, out, _ = run(advised(text, asked, first))
        print("  NCYC %d (the first limit tried): said %s" % (first, warned(out, first)))
        if int(cure[0]) <= first or len(warned(out, first)) != 1:
            bad.append("%s: the first limit tried, NCYC %d, does not fall short (advice NCYC %s):"
                       " the case no longer tells a measured advice from the first limit\n%s"
                       % (name, first, cure[0], out[-1500:]))
# A stop while the start grid of the bulk terms screens its points (3al1
# with bulk solvent after a first step cut to one iteration: a point's
# target is not finite) ends the run on its cause alone: the record holds
# its own list again, so the teardown after the stop frees nothing else.
text = job("3al1", "cg", ["b25"], True).replace("mini cg", "mini cg ncyc 1")
status, out, _ = run(text)
print("bulk start screened after NCYC 1: status %d" % status)
if status not in (0, 1) or "invalid pointer" in out or "ID       address" in out:
    bad.append("a stop in the bulk start's screen: status %d\n%s" % (status, out[-1500:]))
if bad:
    sys.exit("\n".join(bad))
print("every fit within 0.002 of the reference R")
