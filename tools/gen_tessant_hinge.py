#!/usr/bin/python3
"""Hinge pair and superposition references for the tessant fit and morph tests.

Run with /usr/bin/python3 from the repository root. Deterministic; the outputs
are committed so the tests do not need this script.

Outputs (tests/data/tessant/, and a copy of the pair in tessant/examples/):
  hinge_a.pdb        model 1 of 1adz (tests/data/tessant/1adz_m01.pdb), heavy
                     atoms only
  hinge_b.pdb        the same atoms with every atom after residue HINGE turned
                     by ANGLE degrees about the axis through the C atom of the
                     hinge residue along its CA->C direction (so every bond
                     keeps its length), then the whole model turned by 20
                     degrees and shifted, so a fit has work to do
  hinge_mut.pdb      hinge_b.pdb made a point mutant by hand: LYS 10 cut back to
                     ALA (CG, CD, CE, NZ removed) and TYR 44 to PHE (OH removed)
  hinge_info.txt     "hinge RESI", "angle DEG", "axis_point X Y Z",
                     "axis_dir X Y Z"
  kabsch_expected.txt  "FIXED MOVING SELECTION RMSD" lines: the least-squares
                     (Kabsch, numpy SVD) RMSD of MOVING onto FIXED over all
                     atoms ("all") or the atoms named CA ("cas"), both files
                     read in file order
"""
import os

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "tessant")
EXAMPLES = os.path.join(ROOT, "tessant", "examples")
HINGE = 35
ANGLE = 30.0


def read_atoms(path):
    lines = [l for l in open(path) if l.startswith("ATOM")]
    xyz = np.array([[float(l[30:38]), float(l[38:46]), float(l[46:54])] for l in lines])
    return lines, xyz


def rotation(axis, deg):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    a = np.radians(deg)
    K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(a) * K + (1 - np.cos(a)) * K @ K


def write(path, lines, xyz):
    with open(path, "w") as f:
        for l, p in zip(lines, xyz):
            f.write("%s%8.3f%8.3f%8.3f%s" % (l[:30], p[0], p[1], p[2], l[54:]))
        f.write("END\n")


def kabsch_rmsd(fixed, moving):
    P = moving - moving.mean(axis=0)
    Q = fixed - fixed.mean(axis=0)
    U, S, Vt = np.linalg.svd(P.T @ Q)
    d = np.sign(np.linalg.det(U @ Vt))
    D = np.diag([1.0, 1.0, d])
    R = U @ D @ Vt
    diff = P @ R - Q
    return float(np.sqrt((diff ** 2).sum() / len(P)))


def main():
    lines, xyz = read_atoms(os.path.join(OUT, "1adz_m01.pdb"))
    heavy = [i for i, l in enumerate(lines) if l[76:78].strip() != "H"]
    lines = [lines[i] for i in heavy]
    xyz = xyz[heavy]
    resi = np.array([int(l[22:26]) for l in lines])
    name = [l[12:16].strip() for l in lines]
    ca = xyz[[i for i in range(len(lines)) if resi[i] == HINGE and name[i] == "CA"][0]]
    c = xyz[[i for i in range(len(lines)) if resi[i] == HINGE and name[i] == "C"][0]]
    R = rotation(c - ca, ANGLE)
    b = xyz.copy()
    after = resi > HINGE
    b[after] = (b[after] - c) @ R.T + c
    G = rotation([0.3, -0.5, 0.8], 20.0)
    b = b @ G.T + np.array([3.0, -2.0, 5.0])
    for d in (OUT, EXAMPLES):
        os.makedirs(d, exist_ok=True)
        write(os.path.join(d, "hinge_a.pdb"), lines, xyz)
        write(os.path.join(d, "hinge_b.pdb"), lines, b)
    mut_lines, mut_xyz = [], []
    drop = {10: ("CG", "CD", "CE", "NZ"), 44: ("OH",)}
    rename = {10: "ALA", 44: "PHE"}
    for l, p, r, n in zip(lines, b, resi, name):
        if r in drop:
            if n in drop[r]:
                continue
            l = l[:17] + rename[r] + l[20:]
        mut_lines.append(l)
        mut_xyz.append(p)
    write(os.path.join(OUT, "hinge_mut.pdb"), mut_lines, np.array(mut_xyz))
    axis = (c - ca) / np.linalg.norm(c - ca)
    with open(os.path.join(OUT, "hinge_info.txt"), "w") as f:
        f.write("hinge %d\nangle %.1f\n" % (HINGE, ANGLE))
        f.write("axis_point %.4f %.4f %.4f\naxis_dir %.6f %.6f %.6f\n" % (*c, *axis))

    pairs = [("hinge_a.pdb", "hinge_b.pdb"), ("1adz_m01.pdb", "1adz_m02.pdb"), ("1adz_m01.pdb", "1adz_m03.pdb")]
    with open(os.path.join(OUT, "kabsch_expected.txt"), "w") as f:
        for fa, fb in pairs:
            la, xa = read_atoms(os.path.join(OUT, fa))
            lb, xb = read_atoms(os.path.join(OUT, fb))
            assert [l[12:27] for l in la] == [l[12:27] for l in lb]
            sel = [i for i, l in enumerate(la) if l[12:16].strip() == "CA"]
            f.write("%s %s all %.6f\n" % (fa, fb, kabsch_rmsd(xa, xb)))
            f.write("%s %s cas %.6f\n" % (fa, fb, kabsch_rmsd(xa[sel], xb[sel])))


if __name__ == "__main__":
    main()
