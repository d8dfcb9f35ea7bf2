#!/usr/bin/python3
"""Per-atom adaptability of real structure sets, computed by brute force with
numpy from the matched coordinates tessant writes (read with gemmi), against
the B-factors tessant writes after its adaptability block.

usage: check_adapt_numpy.py TESSANT TEST_DATA_DIR WORK_DIR
"""
import gzip
import os
import subprocess
import sys

import gemmi
import numpy as np
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, data, work = sys.argv[1:4]
work = fresh_work(work, "adapt")
os.chdir(work)

for chain in ("A", "H"):
    plain = "1i10_%s.pdb" % chain
    with gzip.open(os.path.join(data, "pdb", plain + ".gz"), "rb") as f, open(plain, "wb") as g:
        g.write(f.read())


def tdata(name):
    return os.path.join(data, "tessant", name)


def read(path):
    st = gemmi.read_structure(path)
    xyz, chains, bs = [], [], []
    for ch in st[0]:
        for res in ch:
            for at in res:
                xyz.append(at.pos.tolist())
                chains.append(ch.name[:1])
                bs.append(at.b_iso)
    return np.array(xyz), np.array(chains), np.array(bs)


def brute(coords, chains, radius, scale, interchain):
    """Mean absolute change, over structure pairs, of the distances to every
    atom within radius in any structure; -1 without neighbours. Also flags
    atoms with a distance so close to the radius that float rounding may
    decide it."""
    d = np.array([np.sqrt(((c[:, None, :] - c[None, :, :]) ** 2).sum(-1)) for c in coords])
    near = (d < radius).any(0)
    np.fill_diagonal(near, False)
    if interchain:
        near &= chains[:, None] != chains[None, :]
    ambiguous = (np.abs(d - radius) < 1e-4).any(0).any(1)
    n_s = len(coords)
    change = sum(np.abs(d[s] - d[t]) for s in range(n_s) for t in range(s + 1, n_s))
    pairs = n_s * (n_s - 1) // 2
    count = near.sum(1)
    total = (change * near).sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        out = np.where(count > 0, scale * total / (count * pairs), -1.0)
    return out, ambiguous


cases = [
    # name, load lines, edits before reference, adaptability options, radius, scale, interchain
    ("hinge pair", ["hinge_a.pdb", "hinge_b.pdb"], "", "", 5.0, 10.0, 0),
    ("hinge pair, radius 3 scale 1", ["hinge_a.pdb", "hinge_b.pdb"], "", "radius 3 scale 1", 3.0, 1.0, 0),
    ("three NMR models", ["1adz_m01.pdb", "1adz_m02.pdb", "1adz_m03.pdb"], "", "radius 6", 6.0, 10.0, 0),
    ("hinge split in two chains", ["hinge_a.pdb", "hinge_b.pdb"], "do chain B resi 36:999 end\n",
     "interchain 1", 5.0, 10.0, 1),
    # The second chain is renamed so that the atoms of the two chains match.
    ("two LDH chains", [os.path.abspath("1i10_A.pdb"), os.path.abspath("1i10_H.pdb")],
     "do chain A structure 2 end\n", "", 5.0, 10.0, 0),
]

failures = 0
for k, (name, files, edits, options, radius, scale, interchain) in enumerate(cases):
    load = "".join("load pdb filename %s end end\n" % (f if os.path.isabs(f) else tdata(f)) for f in files)
    script = (load + edits + "reference end\nwrite pdbs prefix before%d end end\n" % k +
              "adaptability %s end\nwrite pdbs prefix after%d end end\nstop\n" % (options, k))
    p = subprocess.run([tessant], input=script, capture_output=True, text=True)
    if p.returncode != 0:
        sys.exit(name + ": tessant failed:\n" + p.stderr[-2000:])
    n = len(files)
    coords, chains = [], None
    for s in range(n):
        xyz, ch, _ = read("before%d.%03d.pdb" % (k, s + 1))
        coords.append(xyz)
        chains = ch if chains is None else chains
    got = [read("after%d.%03d.pdb" % (k, s + 1))[2] for s in range(n)]
    for s in range(1, n):
        if not np.array_equal(got[0], got[s]):
            print(name, ": structure", s + 1, "carries other B-factors than structure 1")
            failures += 1
    want, ambiguous = brute(coords, chains, radius, scale, interchain)
    # B-factors are written with two decimals.
    bad = (np.abs(want - got[0]) > 0.0051) & ~ambiguous
    isolated = int((want == -1).sum())
    print("%-32s atoms %5d  isolated %4d  mean %7.3f  max %7.2f  worst diff %.4f  mismatches %d" %
          (name, len(want), isolated, want[want >= 0].mean(), want.max(),
           np.abs(want - got[0])[~ambiguous].max(), int(bad.sum())))
    if bad.any():
        i = int(np.argmax(bad))
        print("   first mismatch: atom", i + 1, "want", want[i], "got", got[0][i])
        failures += 1

sys.exit(1 if failures else 0)
