#!/usr/bin/python3
"""Equivalent-atom labels of real NMR models after matching: for every ASP,
GLU, PHE and TYR, the side-chain dihedral that runs to the first atom of the
equivalent pair (OD1, OE1, CD1) must agree between the reference model and the
others within 90 degrees, which holds exactly when the pair is labelled the
same way in both. Dihedrals need no superposition, so the models' frames do
not matter.

usage: check_chirality.py TESSANT TEST_DATA_DIR WORK_DIR
"""
import os
import subprocess
import sys

import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, data, work = sys.argv[1:4]
work = fresh_work(work, "chirality")
os.chdir(work)

CHI = {"ASP": ("CA", "CB", "CG", "OD1"), "GLU": ("CB", "CG", "CD", "OE1"),
       "PHE": ("CA", "CB", "CG", "CD1"), "TYR": ("CA", "CB", "CG", "CD1")}


def load(path):
    atoms, resn = {}, {}
    for line in open(path):
        if line.startswith(("ATOM", "HETATM")):
            key = (int(line[22:26]), line[12:16].strip())
            atoms[key] = np.array([float(line[30:38]), float(line[38:46]), float(line[46:54])])
            resn[key[0]] = line[17:20].strip()
    return atoms, resn


def dihedral(p0, p1, p2, p3):
    b0, b1, b2 = p0 - p1, p2 - p1, p3 - p2
    b1 = b1 / np.linalg.norm(b1)
    v, w = b0 - b0.dot(b1) * b1, b2 - b2.dot(b1) * b1
    return np.degrees(np.arctan2(np.cross(b1, v).dot(w), v.dot(w)))


def disagreements(paths):
    (ref, resn), others = load(paths[0]), [load(p)[0] for p in paths[1:]]
    bad, checked = [], 0
    for resi, name in sorted(resn.items()):
        if name not in CHI or any((resi, a) not in ref for a in CHI[name]):
            continue
        chi = dihedral(*[ref[(resi, a)] for a in CHI[name]])
        for k, other in enumerate(others):
            checked += 1
            d = abs((dihedral(*[other[(resi, a)] for a in CHI[name]]) - chi + 180) % 360 - 180)
            if d > 90:
                bad.append("%s %d model %d: %.0f degrees" % (name, resi, k + 2, d))
    return bad, checked


models = [os.path.join(data, "tessant", "1adz_m0%d.pdb" % m) for m in (1, 2, 3)]
before, checked = disagreements(models)
script = "load %s end\nreference end\nwrite pdbs prefix c end end\nstop\n" % " ".join(
    "pdb filename %s end" % m for m in models)
p = subprocess.run([tessant], input=script, capture_output=True, text=True)
if p.returncode != 0:
    sys.exit("tessant failed:\n" + p.stderr)
after, _ = disagreements(["c.00%d.pdb" % k for k in (1, 2, 3)])
print("%d residue pairs checked; mislabelled before: %d, after: %d" % (checked, len(before), len(after)))
for line in after:
    print("  still mislabelled:", line)
# The input must have had mislabelled pairs for the check to mean anything.
sys.exit(0 if before and not after else 1)
