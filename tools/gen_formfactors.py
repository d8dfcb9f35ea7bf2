#!/usr/bin/python3
"""Writes the engine's four form-factor tables under data/xray/.

  atomformfactor5.dat      International Tables (1992) four Gaussians and a
                           constant for H..Cf and the tabulated ions, from
                           cctbx.eltbx.xray_scattering.it1992; neutral atoms
                           are cross-checked against gemmi's Element(x).it92.
                           Ion labels take the engine's form: Fe3+ -> Fe+3,
                           O1- -> O-1.
  atomformfactor2.dat      two-Gaussian fits for H, C, N, O, S, P from
                           cctbx n_gaussian_table_entry(element, 2).
  neu_atomformfactor5.dat  coherent neutron scattering lengths (fm) from
                           gemmi's Element(x).neutron92 as the constant a5.
  neu_atomformfactor2.dat  the same lengths as a1 for H, C, N, O, S, P.

Usage: gen_formfactors.py [--check] [OUTDIR]
  --check  rebuild in memory and compare with the committed files byte for
           byte (exit 1 on any difference).
"""
import os
import re
import sys

import gemmi
import numpy as np
from cctbx.eltbx import xray_scattering

TWO_TERM = ["H", "C", "N", "O", "S", "P"]


def num(x):
    s = str(np.float32(x))
    return s[:-2] if s.endswith(".0") else s


def engine_label(label):
    """cctbx ion label to the engine's: Fe3+ -> Fe+3, H1- -> H-1."""
    m = re.fullmatch(r"([A-Z][a-z]?)(\d*)([+-])", label)
    if not m:
        return label
    return f"{m.group(1)}{m.group(3)}{m.group(2) or '1'}"


def header(lines, what):
    out = ["# " + l for l in lines]
    out.append(f"# {what}")
    out.append("# Written by tools/gen_formfactors.py; do not edit.")
    return out


def it92_rows():
    rows = []
    for entry in xray_scattering.it1992_iterator():
        label = entry.label()
        # Elements and ions only: the spherical-H and valence-shell entries
        # (Hiso, Cval, Sival) are not types of this engine.
        if not re.fullmatch(r"[A-Z][a-z]?(\d*[+-])?", label):
            continue
        g = entry.fetch()
        a = list(g.array_of_a())
        b = list(g.array_of_b())
        c = g.c()
        name = engine_label(label)
        if len(name) > 4:
            raise SystemExit(f"type name {name} longer than 4 characters")
        el = gemmi.Element(name)
        if name.isalpha():
            ref = el.it92.get_coefs()
            mine = a + b + [c]
            if max(abs(x - y) for x, y in zip(mine, ref)) > 1e-5:
                raise SystemExit(f"cctbx and gemmi disagree on {name}: {mine} {ref}")
        rows.append((name, a + [c], b))
    return rows


def two_term_rows():
    rows = []
    for el in TWO_TERM:
        g = xray_scattering.n_gaussian_table_entry(el, 2).gaussian()
        rows.append((el, list(g.array_of_a()), list(g.array_of_b())))
    return rows


def neutron_rows(two):
    rows = []
    for z in range(1, 99):
        el = gemmi.Element(z)
        if two and el.name not in TWO_TERM:
            continue
        b = el.neutron92.get_coefs()[0]
        rows.append((el.name, b))
    if two:
        rows.sort(key=lambda r: TWO_TERM.index(r[0]))
    return rows


def render(rows, nterm_a, nterm_b, head):
    out = list(head)
    out.append(str(len(rows)))
    for name, a, b in rows:
        out.append(name)
        out.append(" ".join(num(x) for x in a[:nterm_a]))
        out.append(" ".join(num(x) for x in b[:nterm_b]))
    return "\n".join(out) + "\n"


def build():
    src5 = ["International Tables for Crystallography Vol. C (1992), Table 6.1.1.4:",
            "f(s) = a1 exp(-b1 s^2) + ... + a4 exp(-b4 s^2) + a5, s = sin(theta)/lambda.",
            "Source: cctbx.eltbx.xray_scattering.it1992 (neutral atoms checked with gemmi it92)."]
    src2 = ["Two-Gaussian fits f(s) = a1 exp(-b1 s^2) + a2 exp(-b2 s^2),",
            "Source: cctbx.eltbx.xray_scattering.n_gaussian_table_entry(element, 2)."]
    srcn = ["Coherent neutron scattering lengths (fm), Neutron News 3 (1992) 29-37,",
            "Source: gemmi Element(x).neutron92 (cctbx.eltbx.neutron agrees)."]
    files = {}
    files["atomformfactor5.dat"] = render(
        it92_rows(), 5, 4, header(src5, "Per type: name, a1..a5, b1..b4."))
    files["atomformfactor2.dat"] = render(
        two_term_rows(), 2, 2, header(src2, "Per type: name, a1 a2, b1 b2."))
    files["neu_atomformfactor5.dat"] = render(
        [(n, [0, 0, 0, 0, b], [0, 0, 0, 0]) for n, b in neutron_rows(False)], 5, 4,
        header(srcn, "Per type: name, a1..a5 (a5 = b), b1..b4 (all 0)."))
    files["neu_atomformfactor2.dat"] = render(
        [(n, [b, 0], [0, 0]) for n, b in neutron_rows(True)], 2, 2,
        header(srcn, "Per type: name, a1 a2 (a1 = b), b1 b2 (all 0)."))
    return files


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    outdir = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "data", "xray")
    files = build()
    bad = 0
    for name, text in files.items():
        path = os.path.join(outdir, name)
        if check:
            with open(path) as f:
                if f.read() != text:
                    print(f"{path}: differs from the generated table")
                    bad = 1
        else:
            with open(path, "w") as f:
                f.write(text)
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
