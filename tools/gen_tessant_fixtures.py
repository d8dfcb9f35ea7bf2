#!/usr/bin/python3
"""Fixtures for the tessant tests, written under tests/data/tessant/.

Run with /usr/bin/python3 from the repository root. Fixed seeds; the outputs
are committed so the tests do not need this script.

Outputs:
  1adz_m01.pdb .. 1adz_m03.pdb   models 1-3 of tests/data/pdb/1adz.pdb.gz (NMR
                                 ensemble, theseus-examples), one model a file
  1a1p.pdb                       the small peptide of pdb2pqr-doc (examples/1a1p)
  match_a.pdb, match_b.pdb       two copies of 1a1p: b is perturbed, shuffled,
                                 has other atoms missing and prochiral names
                                 swapped in VAL 3, ASP 6, ARG 11 (and GLN 5,
                                 HIS 9, which only coarse symmetry examines)
  match_expected.txt             the atoms both copies share: "resi name" lines
  eigen_cases.txt                random real general matrices with
                                 numpy.linalg.eig eigenvalues and eigenvectors
  geometry_cases.txt             axis-angle rotations and their matrices from
                                 scipy.spatial.transform, with slerp fractions
"""
import gzip
import os
import random
import shutil

import numpy as np
from scipy.spatial.transform import Rotation, Slerp

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "tessant")
PEPTIDE = "/usr/share/doc/pdb2pqr/examples/1a1p/1a1p.pdb"

# Name exchanges that turn one labelling of an equivalent group into the
# other (heavy atoms first, then the hydrogens that travel with them).
SWAPS = {
    "VAL": [("CG1", "CG2"), ("1HG1", "3HG2"), ("2HG1", "2HG2"), ("1HG2", "3HG1")],
    "ASP": [("OD1", "OD2")],
    "ARG": [("NH1", "NH2"), ("1HH2", "1HH1"), ("2HH2", "2HH1")],
    "GLN": [("OE1", "NE2")],
    "HIS": [("ND1", "CD2"), ("NE2", "CE1")],
}


def split_models():
    with gzip.open(os.path.join(ROOT, "tests", "data", "pdb", "1adz.pdb.gz"), "rt") as f:
        lines = f.readlines()
    model = 0
    chunks = {}
    for line in lines:
        if line.startswith("MODEL"):
            model += 1
            chunks[model] = []
        elif line.startswith(("ATOM", "HETATM", "TER")) and model in (1, 2, 3):
            chunks[model].append(line)
    for m in (1, 2, 3):
        with open(os.path.join(OUT, "1adz_m%02d.pdb" % m), "w") as f:
            f.writelines(chunks[m])
            f.write("END\n")


def atom_key(line):
    return (int(line[22:26]), line[12:16].strip())


def rename(line, name):
    field = (" " + name) if len(name) < 4 else name
    return line[:12] + field.ljust(4) + line[16:]


def matching_pair():
    shutil.copy(PEPTIDE, os.path.join(OUT, "1a1p.pdb"))
    with open(PEPTIDE) as f:
        atoms = [l for l in f if l.startswith("ATOM")]
    rng = random.Random(20261213)
    swapped = {3, 5, 6, 9, 11}  # VAL 3, GLN 5, ASP 6, HIS 9, ARG 11
    # Atoms each copy lacks: taken from residues whose labels are not swapped.
    free = [atom_key(l) for l in atoms if atom_key(l)[0] not in swapped]
    missing = rng.sample(free, 9)
    missing_a, missing_b = set(missing[:4]), set(missing[4:])

    a_lines = [l for l in atoms if atom_key(l) not in missing_a]
    b_lines = []
    for l in atoms:
        resi, name = atom_key(l)
        if (resi, name) in missing_b:
            continue
        x, y, z = (float(l[30:38]), float(l[38:46]), float(l[46:54]))
        x += rng.uniform(-0.05, 0.05)
        y += rng.uniform(-0.05, 0.05)
        z += rng.uniform(-0.05, 0.05)
        l = l[:30] + "%8.3f%8.3f%8.3f" % (x, y, z) + l[54:]
        resn = l[17:20]
        if resi in swapped:
            for p, q in SWAPS.get(resn, []):
                if name == p:
                    l = rename(l, q)
                elif name == q:
                    l = rename(l, p)
        b_lines.append(l)
    rng.shuffle(b_lines)
    with open(os.path.join(OUT, "match_a.pdb"), "w") as f:
        f.writelines(a_lines)
    with open(os.path.join(OUT, "match_b.pdb"), "w") as f:
        f.writelines(b_lines)
    shared = sorted(k for k in (atom_key(l) for l in atoms) if k not in missing_a and k not in missing_b)
    with open(os.path.join(OUT, "match_expected.txt"), "w") as f:
        f.write("# resi name of every atom both copies keep\n")
        for resi, name in shared:
            f.write("%d %s\n" % (resi, name))


def eigen_cases():
    rng = np.random.default_rng(7)
    mats = []
    for n in (2, 3, 4, 5, 6, 8):
        mats.append(rng.standard_normal((n, n)))
    for _ in range(3):
        mats.append(Rotation.random(random_state=int(rng.integers(1 << 30))).as_matrix())
    # Real orthogonal 4x4: complex pairs only.
    q, _ = np.linalg.qr(rng.standard_normal((4, 4)))
    mats.append(q)
    # Badly scaled: balancing has work to do.
    d = np.diag([1e-4, 1.0, 1e3, 1e6, 1.0])
    b = rng.standard_normal((5, 5))
    mats.append(d @ b @ np.linalg.inv(d))
    # Rows and columns that isolate eigenvalues (permutation in balancing).
    c = np.triu(rng.standard_normal((6, 6)))
    c[2:5, 2:5] = rng.standard_normal((3, 3))
    mats.append(c)
    with open(os.path.join(OUT, "eigen_cases.txt"), "w") as f:
        f.write("# n, the matrix row by row, then n lines of eigenvalue (re im) and its\n")
        f.write("# unit eigenvector as re im pairs, from numpy.linalg.eig\n")
        for a in mats:
            w, v = np.linalg.eig(a)
            n = a.shape[0]
            f.write("%d\n" % n)
            for row in a:
                f.write(" ".join("%.17g" % x for x in row) + "\n")
            for k in range(n):
                vec = v[:, k] / np.linalg.norm(v[:, k])
                f.write("%.17g %.17g " % (w[k].real, w[k].imag))
                f.write(" ".join("%.17g %.17g" % (c_.real, c_.imag) for c_ in vec) + "\n")


def geometry_cases():
    rng = np.random.default_rng(11)
    with open(os.path.join(OUT, "geometry_cases.txt"), "w") as f:
        f.write("# axis(3, unit) angle_deg, the rotation matrix row by row (9),\n")
        f.write("# then fraction f and the slerp matrix from identity at f (9)\n")
        angles = [30.0, -30.0, 90.0, 179.0, -179.0, 1.0, 0.01]
        angles += list(rng.uniform(-180, 180, 8))
        for ang in angles:
            ax = rng.standard_normal(3)
            ax /= np.linalg.norm(ax)
            r = Rotation.from_rotvec(np.radians(ang) * ax)
            frac = float(rng.uniform(0, 1))
            s = Slerp([0.0, 1.0], Rotation.concatenate([Rotation.identity(), r]))([frac])[0]
            f.write(" ".join("%.12g" % x for x in list(ax) + [ang]) + "\n")
            f.write(" ".join("%.12g" % x for x in r.as_matrix().ravel()) + "\n")
            f.write("%.12g " % frac + " ".join("%.12g" % x for x in s.as_matrix().ravel()) + "\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    split_models()
    matching_pair()
    eigen_cases()
    geometry_cases()
