#!/usr/bin/python3
"""Load real PDB files in tessant, write them back, and check with gemmi that
the written files hold the same atoms and coordinates; written files must
also read back in tessant and write the same text.

usage: check_pdb_gemmi.py TESSANT TEST_DATA_DIR WORK_DIR
"""
import gzip
import os
import subprocess
import sys

import gemmi
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, data, work = sys.argv[1:4]
work = fresh_work(work, "roundtrip")
os.chdir(work)


def atoms_of(path):
    st = gemmi.read_structure(path)
    out = {}
    for ch in st[0]:
        for res in ch:
            for at in res:
                key = (ch.name, res.seqid.num, res.name, at.name)
                assert key not in out, (path, key)
                out[key] = at.pos
    return out


def run(script):
    p = subprocess.run([tessant], input=script, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("tessant failed:\n" + p.stderr)
    return p.stderr


# The LDH chains come gzipped; tessant reads plain files.
inputs = [os.path.join(data, "tessant", "1adz_m0%d.pdb" % m) for m in (1, 2, 3)]
for chain in ("A", "H"):
    plain = "1i10_%s.pdb" % chain
    with gzip.open(os.path.join(data, "pdb", plain + ".gz"), "rb") as f, open(plain, "wb") as g:
        g.write(f.read())
    inputs.append(plain)

failures = 0
for k, path in enumerate(inputs):
    run("load pdb filename %s end end\nwrite pdbs prefix w%d end end\nstop\n" % (path, k))
    written = "w%d.001.pdb" % k
    want, got = atoms_of(path), atoms_of(written)
    if set(want) != set(got):
        print(path, "atoms differ:", len(set(want) ^ set(got)))
        failures += 1
    worst = max(want[key].dist(got[key]) for key in want if key in got)
    if worst > 0.0006:
        print(path, "coordinates differ by", worst)
        failures += 1
    run("load pdb filename %s end end\nwrite pdbs prefix r%d end end\nstop\n" % (written, k))
    if open(written).read() != open("r%d.001.pdb" % k).read():
        print(written, "does not read back identically")
        failures += 1
    print(os.path.basename(path), len(got), "atoms, largest shift %.5f" % worst)
sys.exit(1 if failures else 0)
