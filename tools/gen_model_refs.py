#!/usr/bin/python3
"""Reference values for the engine's atom-model tests, from gemmi, cctbx and
numpy (written under tests/data/model/):

  it92_fs.txt       f(s) of every neutral element with IT92 coefficients in
                    gemmi, s = sin(theta)/lambda = 0, 0.25, ..., 2.0
  two_term.txt      cctbx two-Gaussian coefficients (a1 a2 b1 b2) of H C N O S P
  neutron.txt       gemmi's coherent neutron scattering length of H..Cf
  spd_tensors.txt   1,000 random symmetric positive-definite tensors (fixed
                    seed) with numpy's determinant, inverse and eigenvalues
  1cbs_radius.txt   per atom of 1cbs (hydrogens left out, B0 20, cut-off
                    0.005, limit 20 A) the radius where the atom's isotropic
                    Gaussian density falls to the cut-off fraction of its peak,
                    from exact exponentials (numpy), and the final interval of
                    the engine's bisection that holds it

Usage: gen_model_refs.py [OUTDIR]
"""
import os
import sys

import gemmi
import numpy as np
from cctbx.eltbx import xray_scattering

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TWO_TERM = ["H", "C", "N", "O", "S", "P"]


def read_table(path, nterm):
    """The engine's form-factor file: {name: (a[5], b[5])} in file order."""
    lines = []
    for line in open(path):
        s = line.strip(" \n")
        if not s or s.startswith("#"):
            continue
        lines.append(s)
    n = int(lines[0].split()[0])
    rows = {}
    for i in range(n):
        name = lines[1 + 3 * i][:4]
        a = [float(np.float32(v)) for v in lines[2 + 3 * i].split()[: (5 if nterm == 5 else 2)]]
        b = [float(np.float32(v)) for v in lines[3 + 3 * i].split()[: (4 if nterm == 5 else 2)]]
        rows.setdefault(name, (a + [0.0] * (5 - len(a)), b + [0.0] * (5 - len(b))))
    return rows


def element_symbol(z):
    return gemmi.Element(z).name


def atom_name(z, q):
    s = element_symbol(z)
    if q > 0:
        return f"{s}+{q}"
    if q < 0:
        return f"{s}-{-q}"
    return s


def lookup(name, t5, t2):
    if name in t2:
        return t2[name]
    if name in t5:
        return t5[name]
    el = "".join(c for c in name.strip() if c.isalpha())
    return t5[el]


def read_model(path):
    atoms = []
    for line in open(path):
        f = line.split()
        if not f or f[0].startswith("#") or f[0] == "PIECE":
            continue
        u = [float(v) for v in f[10:16]] if len(f) == 16 else None
        atoms.append((float(f[3]), int(f[5]), int(f[6]), u))
    return atoms


def radius_interval(a, b, beff, b0, cutoff=0.005, limit=20.0):
    w = 1.0 / (np.array(b) + beff + b0)
    amp = np.array(a) * (4 * np.pi * w) ** 1.5
    c = 4 * np.pi ** 2 * w
    peak = amp.sum()

    def ratio(r):
        return abs((amp * np.exp(-c * r * r)).sum() / peak)

    # Exact crossing by bisection well below the engine's step.
    lo, hi = 0.0, limit
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if ratio(mid) > cutoff:
            lo = mid
        else:
            hi = mid
    exact = 0.5 * (lo + hi)
    # The engine's last interval: halve [0, limit] until it is at most 0.2 wide,
    # following the exact crossing.
    lo, hi = 0.0, limit
    while hi - lo > 0.2:
        mid = 0.5 * (lo + hi)
        if exact > mid:
            lo = mid
        else:
            hi = mid
    return exact, lo, hi


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    s_values = [0.25 * i for i in range(9)]
    with open(os.path.join(outdir, "it92_fs.txt"), "w") as f:
        f.write("# element, then f(s) for s = sin(theta)/lambda = 0, 0.25, ..., 2.0 (gemmi it92)\n")
        for z in range(1, 99):
            el = gemmi.Element(z)
            if el.it92 is None:
                continue
            vals = [el.it92.calculate_sf(s * s) for s in s_values]
            f.write(el.name + " " + " ".join(repr(v) for v in vals) + "\n")
    with open(os.path.join(outdir, "two_term.txt"), "w") as f:
        f.write("# element a1 a2 b1 b2 (cctbx n_gaussian_table_entry(element, 2))\n")
        for el in TWO_TERM:
            g = xray_scattering.n_gaussian_table_entry(el, 2).gaussian()
            a, b = list(g.array_of_a()), list(g.array_of_b())
            f.write(f"{el} {a[0]!r} {a[1]!r} {b[0]!r} {b[1]!r}\n")
    with open(os.path.join(outdir, "neutron.txt"), "w") as f:
        f.write("# element, coherent scattering length in fm (gemmi neutron92)\n")
        for z in range(1, 99):
            el = gemmi.Element(z)
            f.write(f"{el.name} {el.neutron92.get_coefs()[0]!r}\n")
    rng = np.random.default_rng(20261214)
    with open(os.path.join(outdir, "spd_tensors.txt"), "w") as f:
        f.write("# U11 U22 U33 U12 U13 U23 | det | inverse (six terms) | eigenvalues ascending\n")
        for _ in range(1000):
            a = rng.normal(size=(3, 3)) * rng.uniform(0.05, 1.0)
            m = a @ a.T + rng.uniform(1e-3, 0.1) * np.eye(3)
            u6 = [m[0, 0], m[1, 1], m[2, 2], m[0, 1], m[0, 2], m[1, 2]]
            # The tensor as read back from the text is the one the answers are for.
            u6 = [float(repr(v)) for v in u6]
            mm = np.array([[u6[0], u6[3], u6[4]], [u6[3], u6[1], u6[5]], [u6[4], u6[5], u6[2]]])
            inv = np.linalg.inv(mm)
            vals = u6 + [np.linalg.det(mm)] + [inv[0, 0], inv[1, 1], inv[2, 2], inv[0, 1],
                                                 inv[0, 2], inv[1, 2]] + list(
                np.linalg.eigvalsh(mm))
            f.write(" ".join(repr(float(v)) for v in vals) + "\n")
    t5 = read_table(os.path.join(ROOT, "data", "xray", "atomformfactor5.dat"), 5)
    t2 = read_table(os.path.join(ROOT, "data", "xray", "atomformfactor2.dat"), 2)
    with open(os.path.join(outdir, "1cbs_radius.txt"), "w") as f:
        f.write("# atom (hydrogens left out), exact radius, engine's final interval lo hi\n")
        i = 0
        for b, q, z, u in read_model(os.path.join(outdir, "1cbs.table")):
            if z < 2:
                continue
            a, bb = lookup(atom_name(z, q), t5, t2)
            beff = b if u is None else 78.95684051513672 * max(abs(np.linalg.eigvalsh(np.array(
                [[u[0], u[3], u[4]], [u[3], u[1], u[5]], [u[4], u[5], u[2]]]))))
            exact, lo, hi = radius_interval(a, bb, beff, 20.0)
            f.write(f"{i} {exact!r} {lo!r} {hi!r}\n")
            i += 1


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "model"))
