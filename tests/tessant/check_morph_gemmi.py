#!/usr/bin/python3
"""Morph real structure pairs end to end from a script (load, reference,
compare, analyze, fit, write) and check the outputs: gemmi reads the morph
with the right number of models, each with the atoms of the matched inputs,
the first model on structure 1 and the last on structure 2 as fitted (both as
Write-PDB writes them), and bond lengths of the middle model close to the
inputs'; the comparison matrices read back as square symmetric number tables
with a zero diagonal and, for the two smaller pairs, agree with numpy's
midpoint-distance and angle changes over every pair of the reference bonds
(taken from the CONECT records of Write-PDB), and the viewer command file
holds only its own commands.

usage: check_morph_gemmi.py TESSANT TEST_DATA_DIR WORK_DIR
"""
import gzip
import os
import re
import subprocess
import sys

import gemmi
import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, data, work = (os.path.abspath(p) for p in sys.argv[1:4])
work = fresh_work(work, "morph")
os.chdir(work)
STEPS = 6


def relabel_chain(src, dst):
    # The two LDH chains carry different chain IDs; as one chain they match.
    with gzip.open(src, "rt") as f:
        lines = [l[:21] + "A" + l[22:] for l in f if l.startswith("ATOM")]
    with open(dst, "w") as f:
        f.writelines(lines)


def atoms_of(model):
    keys, xyz = [], []
    for ch in model:
        for res in ch:
            for at in res:
                keys.append((ch.name, res.seqid.num, res.name, at.name))
                xyz.append((at.pos.x, at.pos.y, at.pos.z))
    return keys, np.array(xyz)


def bonds_and_coordinates(path):
    xyz, bonds = [], []
    for l in open(path):
        if l.startswith(("ATOM", "HETATM")):
            xyz.append((float(l[30:38]), float(l[38:46]), float(l[46:54])))
        elif l.startswith("CONECT"):
            bonds.append((int(l[6:11]) - 1, int(l[11:16]) - 1))
    return np.array(xyz), np.array(bonds)


def check_matrices(name, B):
    geo = []
    for k in (1, 2):
        xyz, bonds = bonds_and_coordinates("%s_bonds.%03d.pdb" % (name, k))
        assert len(bonds) == B, (name, len(bonds), B)
        v = xyz[bonds[:, 0]] - xyz[bonds[:, 1]]
        mid = (xyz[bonds[:, 0]] + xyz[bonds[:, 1]]) / 2
        dist = np.linalg.norm(mid[:, None, :] - mid[None, :, :], axis=2)
        unit = v / np.linalg.norm(v, axis=1)[:, None]
        angle = np.degrees(np.arccos(np.clip(unit @ unit.T, -1, 1)))
        geo.append((dist, angle))
    dist_change = np.abs(geo[0][0] - geo[1][0])
    angle_change = np.abs(geo[0][1] - geo[1][1])
    np.fill_diagonal(dist_change, 0)
    np.fill_diagonal(angle_change, 0)
    got_dist = np.loadtxt("%s.angle" % name)  # the .angle file holds distance changes
    got_angle = np.loadtxt("%s.dist" % name)
    worst_d = np.abs(got_dist - dist_change).max()
    worst_a = np.abs(got_angle - angle_change).max()
    assert worst_d < 2e-3 and worst_a < 0.06, (name, worst_d, worst_a)
    print("%s: comparison of %d bonds agrees with numpy within %.4f A and %.3f deg" % (name, B, worst_d, worst_a))


def check(name, a, b):
    script = (
        "load pdb filename %s end pdb filename %s end end\n"
        "reference end\n"
        "compare end\n"
        "analyze end\n"
        "write pdbs prefix %s_bonds conect 1 end end\n"
        "fit mode all end\n"
        "write pdbs prefix %s_fitted end interpolation steps %d output %s_morph.pdb end\n"
        "comparison prefix %s end analysis domains %s.cmd end end\n"
        "stop\n" % (a, b, name, name, STEPS, name, name, name)
    )
    p = subprocess.run([tessant], input=script, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit("%s: tessant failed:\n%s" % (name, p.stderr[-3000:]))
    morph = gemmi.read_structure("%s_morph.pdb" % name)
    first = gemmi.read_structure("%s_fitted.001.pdb" % name)[0]
    last = gemmi.read_structure("%s_fitted.002.pdb" % name)[0]
    k1, x1 = atoms_of(first)
    k2, x2 = atoms_of(last)
    assert k1 == k2, name
    assert len(morph) == STEPS, (name, len(morph))
    models = [atoms_of(m) for m in morph]
    for keys, _ in models:
        assert keys == k1, name
    d_first = np.abs(models[0][1] - x1).max()
    d_last = np.abs(models[-1][1] - x2).max()
    assert d_first <= 1e-3 + 1e-6 and d_last <= 1e-3 + 1e-6, (name, d_first, d_last)
    # Neighbouring atoms of one residue (covalent in both ends) keep their
    # distance in the middle frame to within a few percent.
    ns = gemmi.NeighborSearch(first, gemmi.UnitCell(), 2.0).populate()
    mid = models[STEPS // 2][1]
    index = {k: i for i, k in enumerate(k1)}
    worst = 0.0
    for ch in first:
        for res in ch:
            for at in res:
                i = index[(ch.name, res.seqid.num, res.name, at.name)]
                for m in ns.find_atoms(at.pos, "\0", radius=1.7):
                    cra = m.to_cra(first)
                    j = index[(cra.chain.name, cra.residue.seqid.num, cra.residue.name, cra.atom.name)]
                    if j <= i or gemmi.Element(at.element.name).is_hydrogen:
                        continue
                    l1 = np.linalg.norm(x1[i] - x1[j])
                    l2 = np.linalg.norm(x2[i] - x2[j])
                    if abs(l1 - l2) > 0.05 or l1 < 0.5:
                        continue
                    lm = np.linalg.norm(mid[i] - mid[j])
                    worst = max(worst, abs(lm - (l1 + l2) / 2) / l1)
    assert worst < 0.05, (name, worst)
    B = None
    for ext in ("angle", "dist"):
        m = np.loadtxt("%s.%s" % (name, ext), ndmin=2)
        assert m.shape[0] == m.shape[1], (name, ext, m.shape)
        assert B is None or m.shape[0] == B
        B = m.shape[0]
        assert np.all(np.diag(m) == 0) and np.allclose(m, m.T, atol=1e-3), (name, ext)
    if B < 2000:
        check_matrices(name, B)
    found = re.search(r"PSFConnect: (\d+) bonds shared", p.stderr)
    assert found and int(found.group(1)) == B, (name, B)
    term = r"\|[^|/]+/-?\d+(-\d+)?/[^|]*"
    ok = re.compile(r"^(color 0|select dom\d{4},none|color o\d{3,4},dom\d{4}|"
                    r" ?select (dom\d{4}),\2(%s)+)$" % term)
    cmd = open("%s.cmd" % name).read().splitlines()
    assert cmd[0] == "color 0", name
    for line in cmd:
        assert ok.match(line), (name, line)
    domains = int(re.search(r"found (\d+) consolidated domains", p.stderr).group(1))
    assert sum(1 for l in cmd if l.startswith("color o")) == domains, name
    if name == "hinge":
        assert domains == 2, domains
    print("%s: %d domains; %d models of %d atoms; ends within %.4f/%.4f A; worst bond change %.3f"
          % (name, domains, len(morph), len(k1), d_first, d_last, worst))


t = os.path.join(data, "tessant")
relabel_chain(os.path.join(data, "pdb", "1i10_A.pdb.gz"), "ldh_a.pdb")
relabel_chain(os.path.join(data, "pdb", "1i10_H.pdb.gz"), "ldh_h.pdb")
check("hinge", os.path.join(t, "hinge_a.pdb"), os.path.join(t, "hinge_b.pdb"))
check("nmr", os.path.join(t, "1adz_m01.pdb"), os.path.join(t, "1adz_m02.pdb"))
check("ldh", "ldh_a.pdb", "ldh_h.pdb")
