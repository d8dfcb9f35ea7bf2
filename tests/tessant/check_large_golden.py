#!/usr/bin/python3
"""A generated 200-residue pair (tools/gen_tessant_large.py: the first 200
residues of LDH chain A against chain H), morphed end to end by the full user
script, gives the recorded outputs byte for byte: standard output, standard
error (the analysis log, the dRMSD and RMSD tables, the fit report), the
domain command file and the morph (by SHA-256). Run once with the two
structures and once with the first loaded again as a third, so both the
one-pair and the many-pair measures of the comparison are covered. Its 1,581
bonds are more than the comparison keeps as records, so the pairs are
measured as the analysis reads them.

The recorded outputs in tests/data/tessant/large200/ were written by the
build before the comparison stopped keeping every pair (see SOURCES.md).

usage: check_large_golden.py TESSANT REPO_ROOT WORK_DIR [--record]
"""
import hashlib
import os
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, root, work = (os.path.abspath(p) for p in sys.argv[1:4])
record = "--record" in sys.argv[4:]
golden = os.path.join(root, "tests", "data", "tessant", "large200")
work = fresh_work(work, "large_golden")
os.chdir(work)
subprocess.check_call(["/usr/bin/python3", os.path.join(root, "tools", "gen_tessant_large.py"),
                       "200", work, "3"])
two = open("large.tsn").read()
three = two.replace("  pdb filename large_2.pdb end\n",
                    "  pdb filename large_2.pdb end\n  pdb filename large_1.pdb end\n")
assert three != two
failed = []
for name, script in (("two", two), ("three", three)):
    for f in ("large_domains.txt", "large_morph.pdb"):
        if os.path.exists(f):
            os.remove(f)
    with open(name + ".tsn", "w") as f:
        f.write(script)
    p = subprocess.run([tessant, name + ".tsn"], capture_output=True, timeout=600)
    if p.returncode != 0:
        failed.append("%s: tessant ended with status %d" % (name, p.returncode))
        continue
    outputs = {
        "stdout.txt": p.stdout,
        "stderr.txt": p.stderr,
        "domains.txt": open("large_domains.txt", "rb").read(),
        "morph.sha256": (hashlib.sha256(open("large_morph.pdb", "rb").read()).hexdigest() +
                         "\n").encode(),
    }
    for key, data in outputs.items():
        path = os.path.join(golden, "%s_%s" % (name, key))
        if record:
            os.makedirs(golden, exist_ok=True)
            open(path, "wb").write(data)
            continue
        want = open(path, "rb").read()
        if data != want:
            mine = os.path.join(work, "%s_%s" % (name, key))
            open(mine, "wb").write(data)
            failed.append("%s: %s differs from %s (written to %s)" % (name, key, path, mine))
for f in failed:
    print(f)
sys.exit(1 if failed else 0)
