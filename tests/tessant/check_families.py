#!/usr/bin/python3
"""Real members of protein families (theseus-examples) through tessant.

Trypsins 1A0J and 1TRN carry residues inserted under one number (184A, 188A,
221A), and 1TRN lists 184A before 184. After the reference block both written
structures hold the same atoms in the same order, each backbone atom at the
coordinates of the input atom of its own chain, residue number, insertion
code and name (so 184 pairs with 184, 184A with 184A); the written insertion codes and atom
name columns are those gemmi reads and writes; and the paired CA atoms are
the 223 that numpy pairs by residue number and insertion code, with their
least-squares RMSD (Kabsch, numpy) of 1.048 A.

Cytochromes 1CRJ and 1YEB (residues -5 to 10) carry their ID code as segment
identifier: nothing pairs, the run ends with status 255 naming both segments
and the edit of the files, and with columns 73-76 blanked every atom pairs.

usage: check_families.py TESSANT TEST_DATA_DIR WORK_DIR
"""
import gzip
import os
import subprocess
import sys

import gemmi
import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, data, work = (os.path.abspath(p) for p in sys.argv[1:4])
work = fresh_work(work, "families")
os.chdir(work)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(script):
    return subprocess.run([tessant], input=script, capture_output=True, text=True)


def input_atoms(path):
    # By columns: gemmi refuses 1TRN's columns 79-80 ("Wrong format for
    # charge"), which hold a line count there.
    out = {}
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")):
            key = (line[21].strip(), int(line[22:26]), line[26].strip(), line[12:16].strip())
            assert key not in out, (path, key)
            out[key] = np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])
    return out


def written_atoms(path):
    st = gemmi.read_structure(path)
    keys, xyz, padded = [], [], []
    for ch in st[0]:
        for res in ch:
            for at in res:
                keys.append((ch.name, res.seqid.num, res.seqid.icode.strip(), at.name))
                xyz.append(at.pos.tolist())
                padded.append(at.padded_name().ljust(4))
    return keys, np.array(xyz), padded


def kabsch_rmsd(p, q):
    p = p - p.mean(0)
    q = q - q.mean(0)
    u, _, vt = np.linalg.svd(q.T @ p)
    d = np.sign(np.linalg.det(u @ vt))
    r = u @ np.diag([1.0, 1.0, d]) @ vt
    return float(np.sqrt(((q @ r - p) ** 2).sum(1).mean()))


# ---------------------------------------------------------------- trypsins
names = ["1A0J_A.pdb", "1TRN_A.pdb"]
for name in names:
    with gzip.open(os.path.join(data, "tessant", name + ".gz"), "rb") as f, open(name, "wb") as g:
        g.write(f.read())
p = run("load pdb filename %s end pdb filename %s end end\nreference end\n"
        "write pdbs prefix w end end\nstop\n" % tuple(names))
check(p.returncode == 0, "trypsins: tessant failed:\n" + p.stderr)

inputs = [input_atoms(n) for n in names]
written = [written_atoms("w.%03d.pdb" % k) for k in (1, 2)]
check(written[0][0] == written[1][0], "the written structures hold other atoms in another order")
# The backbone and CB atoms: chirality matching exchanges only side-chain
# coordinates (OD1 and OD2 of an aspartate, ...).
backbone = ("N", "CA", "C", "O", "CB")
for k in (0, 1):
    keys, xyz, padded = written[k]
    off = [key for i, key in enumerate(keys) if key[3] in backbone and
           (key not in inputs[k] or np.linalg.norm(xyz[i] - inputs[k][key]) > 0.0006)]
    check(not off, "%s: %d written backbone atoms are not at the input's atom of their key "
          "(chain, residue number, insertion code, name), the first %s" % (names[k], len(off),
                                                                          off[:3]))
    inserted = sorted({(key[1], key[2]) for key in keys if key[2]})
    check(inserted == [(184, "A"), (188, "A"), (221, "A")],
          "%s: inserted residues written: %s" % (names[k], inserted))
    lines = [l for l in open("w.%03d.pdb" % (k + 1)) if l.startswith(("ATOM", "HETATM"))]
    names_off = [(l[12:16], padded[i]) for i, l in enumerate(lines) if l[12:16] != padded[i]]
    check(not names_off, "%s: names off their columns (written, gemmi): %s"
          % (names[k], names_off[:3]))
    codes = {(l[22:26].strip(), l[26]) for l in lines if l[26] != " "}
    check(codes == {("184", "A"), ("188", "A"), ("221", "A")}, "column 27: %s" % codes)

ca = [i for i, key in enumerate(written[0][0]) if key[3] == "CA"]
rmsd = kabsch_rmsd(written[0][1][ca], written[1][1][ca])
# The same figure from the input files, pairing CA atoms by residue number
# and insertion code.
both = [key for key in inputs[0] if key[3] == "CA" and key in inputs[1]]
expected = kabsch_rmsd(np.array([inputs[0][key] for key in both]),
                       np.array([inputs[1][key] for key in both]))
print("trypsins: %d CA pairs, RMSD %.4f (numpy on the inputs: %d pairs, %.4f)"
      % (len(ca), rmsd, len(both), expected))
check(len(ca) == 223 and len(both) == 223, "CA pairs %d, expected 223" % len(ca))
check(abs(rmsd - 1.048) < 0.0005 and abs(rmsd - expected) < 0.0005, "CA RMSD %.4f" % rmsd)

# ------------------------------------------------------------ cytochromes
cyt = [os.path.join(data, "tessant", n) for n in ("d1crj_to10.pdb", "d1yeb_to10.pdb")]
script = "load pdb filename %s end pdb filename %s end end\nreference end\nstop\n"
p = run(script % tuple(cyt))
check(p.returncode == 255, "cytochromes: status %d, expected 255" % p.returncode)
check(" PDBCheckMatch-Error: no atoms left to morph!\n PDBCheckMatch: the segment identifiers "
      "(columns 73-76) differ: 1CRJ in structure #1, 1YEB in structure #2" in p.stderr
      and "blank columns 73-76 of their ATOM and HETATM records" in p.stderr,
      "cytochromes: the message does not name the segments:\n" + p.stderr)
blanked = []
for path in cyt:
    out = os.path.basename(path)
    with open(path) as f, open(out, "w") as g:
        for line in f:
            if line.startswith(("ATOM", "HETATM")):
                line = line[:72] + "    " + line[76:]
            g.write(line)
    blanked.append(out)
p = run(script % tuple(blanked))
atoms = sum(1 for l in open(cyt[0]) if l.startswith("ATOM"))
check(p.returncode == 0 and "mismatched atoms were deleted" not in p.stderr,
      "cytochromes with blank segments do not pair all %d atoms:\n%s" % (atoms, p.stderr))
sys.exit(1 if failures else 0)
