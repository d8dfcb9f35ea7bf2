#!/usr/bin/python3
"""Writes exact model structure factors over a table of resolutions and B
for the test of the default Fc settings (tests/engine/model/fc_shells_check.py).

For each model table (tests/data/model/<name>.table, the atoms the engine
gets through `tolvek_script --model`; hydrogens left out, as the test's
HYDR NO does) and each resolution, a set of reflections: every reflection
to that resolution (gemmi.make_miller_array), thinned to about MAX_REFL by
taking every n-th in resolution order, so that ten shells of equal count
still span the whole range. For each set, cctbx's direct summation with
the five-Gaussian International Tables 1992 form factors of the atoms'
elements and formal charges (O1- in 6c83; xrs.scattering_type_registry(table='it1992'),
structure_factors(algorithm='direct')) for four forms of the model:

  own   the atoms' own B (and U where the table has one)
  p60   every atom isotropic at its B + 60
  b5    every atom isotropic at B = 5
  b100  every atom isotropic at B = 100

Output: tests/data/model/fcs_<model>_<d>.txt, a header block of "#" lines
then "h k l ownA ownB p60A p60B b5A b5B b100A b100B" per reflection
(A + iB = sum f exp(+2 pi i h.x)).

Usage: gen_fc_shells_reference.py [OUTDIR [MODEL[:D] ...]]   (default tests/data/model, all;
MODEL:D writes one resolution of one model)
"""
import os
import sys

import gemmi
import numpy as np
from cctbx import adptbx, crystal, miller, uctbx, xray
from cctbx.array_family import flex

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_fc_reference  # noqa: E402  (its table reader)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAX_REFL = 1500
FORMS = ("own", "p60", "b5", "b100")
# model | resolutions
CASES = (
    ("1cbs", (0.7, 1.0, 1.5, 1.8, 2.0, 3.0, 4.0)),
    # 1yjp at 4 A has 62 reflections, too few for the R-factor bins.
    ("1yjp", (0.7, 1.0, 1.5, 2.0, 3.0)),
    ("3al1", (0.7, 0.75, 1.0, 1.8, 2.0, 3.0, 4.0)),
    ("6c83", (1.0, 2.0, 3.0, 4.0)),
)


def read_table(path):
    """The table's cell, space group and atoms, hydrogens left out (as the
    engine's HYDR NO)."""
    cell, spg, atoms = gen_fc_reference.read_table(path)
    return cell, spg, [a for a in atoms if a["z"] >= 2]


def b_of(form, a):
    return {"p60": a["b"] + 60.0, "b5": 5.0, "b100": 100.0}[form]


def direct_sum(cell, spg, atoms, hkls, form):
    cs = crystal.symmetry(unit_cell=uctbx.unit_cell(cell), space_group_symbol=spg)
    uc = cs.unit_cell()
    scatterers = flex.xray_scatterer()
    for i, a in enumerate(atoms):
        site = uc.fractionalize(a["xyz"])
        # The atom's formal charge picks its form factor (O1-), as the
        # engine's type names do.
        q = a["charge"]
        kind = gemmi.Element(a["z"]).name + (f"{abs(q)}{'+' if q > 0 else '-'}" if q else "")
        if form == "own" and a["u"]:
            sc = xray.scatterer(label=f"A{i}", site=site, occupancy=a["occ"],
                                u=adptbx.u_cart_as_u_star(uc, tuple(a["u"])),
                                scattering_type=kind)
        else:
            b = a["b"] if form == "own" else b_of(form, a)
            sc = xray.scatterer(label=f"A{i}", site=site, b=b, occupancy=a["occ"],
                                scattering_type=kind)
        scatterers.append(sc)
    xs = xray.structure(crystal_symmetry=cs, scatterers=scatterers)
    xs.scattering_type_registry(table="it1992")
    ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkls]),
                    anomalous_flag=False)
    return np.array(list(ms.structure_factors_from_scatterers(
        xs, algorithm="direct").f_calc().data()))


def reflections(cell, spg, dmin):
    uc = gemmi.UnitCell(*cell)
    hkl = gemmi.make_miller_array(uc, gemmi.SpaceGroup(spg), dmin, 0.0, unique=True)
    d = uc.calculate_d_array(hkl)
    order = np.argsort(-d, kind="stable")
    step = max(1, len(order) // MAX_REFL)
    keep = np.sort(order[::step])
    return hkl[keep].tolist(), len(order), step


def write_sums(g, hkls, fc):
    """The exact sums' table: the forms named in a comment line, then one row a reflection."""
    g.write("# cctbx direct sum, it1992; forms: own B, B + 60, B = 5, B = 100\n")
    g.write("# h k l " + " ".join(f"{f}A {f}B" for f in FORMS) + "\n")
    for i, h in enumerate(hkls):
        vals = " ".join("%.7g %.7g" % (f[i].real, f[i].imag) for f in fc)
        g.write(f"{h[0]} {h[1]} {h[2]} {vals}\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "model")
    only = sys.argv[2:]
    for name, resolutions in CASES:
        picked = [w.split(":")[1] for w in only if w.split(":")[0] == name and ":" in w]
        if only and name not in only and not picked:
            continue
        if picked:
            resolutions = [d for d in resolutions if f"{d:g}" in picked]
        cell, spg, atoms = read_table(os.path.join(ROOT, "tests", "data", "model",
                                                   name + ".table"))
        for d in resolutions:
            hkls, total, step = reflections(cell, spg, d)
            fc = [direct_sum(cell, spg, atoms, hkls, form) for form in FORMS]
            path = os.path.join(out, f"fcs_{name}_{d:g}.txt")
            with open(path, "w") as g:
                g.write("# Exact Fc written by tools/gen_fc_shells_reference.py; do not edit.\n")
                g.write(f"# model tests/data/model/{name}.table without hydrogens: "
                        f"{len(atoms)} atoms\n")
                g.write(f"# cell {' '.join(str(c) for c in cell)} spg {spg} dmin {d:g}\n")
                g.write(f"# reflections: {len(hkls)} of {total}, every {step} in resolution "
                        "order\n")
                write_sums(g, hkls, fc)
            print(f"{name} {d:g}: {len(hkls)} of {total} reflections -> {path}", flush=True)


if __name__ == "__main__":
    main()
