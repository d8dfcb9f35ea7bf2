#!/usr/bin/python3
"""Writes reference model structure factors for the engine's Fc tests.

For three models read from their committed model tables
(tests/data/model/*.table, the same atoms the engine gets through
`tolvek_script --model`), exact direct summations over atoms and symmetry
operators:

  gx   gemmi StructureFactorCalculatorX, International Tables 1992 form
       factors of the neutral elements (gemmi ignores formal charges)
  cx   cctbx direct summation, IT92 with the atoms' formal charges (O1-...)
  c2   cctbx direct summation with a custom registry: the two-Gaussian rows
       of data/xray/atomformfactor2.dat for H C N O S P, IT92 for the rest;
       the engine's default form factors
  gn   gemmi StructureFactorCalculatorN, neutron scattering lengths (fm)

Anisotropic atoms (6c83) carry their U in every summation. Each value is
A + iB = sum f exp(+2 pi i h.x), written as A and B.

Reflection sets:
  1cbs  every reflection of tests/data/mtz/1cbs_map.mtz (P212121, 1.8 A)
  1yjp  gemmi.make_miller_array at 1.5 A (P21, beta = 107 deg)
  6c83  gemmi.make_miller_array at 2.0 A, every eighth reflection in
        resolution order (all shells keep their share)

Outputs: tests/data/model/fc_<name>.txt, one header block of "#" lines
(cell, space group, resolution, how the set was made, the largest gemmi/cctbx
difference) then "h k l gxA gxB cxA cxB c2A c2B gnA gnB" per reflection.

Usage: gen_fc_reference.py [OUTDIR]   (default tests/data/model)
"""
import os
import sys

import gemmi
import numpy as np
from cctbx import adptbx, crystal, miller, sgtbx, uctbx, xray
from cctbx.array_family import flex
from cctbx.eltbx import xray_scattering

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_table(path):
    """Cell, space-group name and atoms (x y z B occ charge Z [U6]) of a table."""
    cell = spg = None
    atoms = []
    with open(path) as f:
        for line in f:
            if line.startswith("# cell "):
                w = line.split()
                cell = [float(v) for v in w[2:8]]
                spg = " ".join(w[8:])
                continue
            if line.startswith("#") or line.startswith("PIECE") or not line.strip():
                continue
            v = line.split()
            u = [float(t) for t in v[10:16]] if len(v) == 16 else None
            atoms.append(dict(xyz=[float(t) for t in v[0:3]], b=float(v[3]), occ=float(v[4]),
                              charge=int(v[5]), z=int(v[6]), u=u))
    return cell, spg, atoms


def read_two_term():
    rows = {}
    with open(os.path.join(ROOT, "data", "xray", "atomformfactor2.dat")) as f:
        lines = [l.split() for l in f if not l.startswith("#") and l.strip()]
    # A count, then per type three lines: name, a1 a2, b1 b2.
    n = int(lines[0][0])
    for i in range(n):
        name, a, b = lines[1 + 3 * i:4 + 3 * i]
        rows[name[0]] = ([float(v) for v in a], [float(v) for v in b])
    return rows


def gemmi_structure(cell, spg, atoms):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = spg
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    res = gemmi.Residue()
    res.name = "UNK"
    for i, a in enumerate(atoms):
        at = gemmi.Atom()
        at.name = "X"
        at.element = gemmi.Element(a["z"])
        at.pos = gemmi.Position(*a["xyz"])
        at.b_iso = a["b"]
        at.occ = a["occ"]
        if a["u"]:
            at.aniso = gemmi.SMat33f(*a["u"])
        res.add_atom(at)
    chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_cell_images()
    return st


def gemmi_fc(st, hkls, neutron):
    calc = (gemmi.StructureFactorCalculatorN if neutron else gemmi.StructureFactorCalculatorX)(
        st.cell)
    model = st[0]
    return np.array([calc.calculate_sf_from_model(model, list(h)) for h in hkls])


def cctbx_type(a):
    sym = gemmi.Element(a["z"]).name
    q = a["charge"]
    return sym if q == 0 else f"{sym}{abs(q)}{'+' if q > 0 else '-'}"


def cctbx_fc(cell, spg, atoms, hkls, two_term):
    cs = crystal.symmetry(unit_cell=uctbx.unit_cell(cell), space_group_symbol=spg)
    uc = cs.unit_cell()
    scatterers = flex.xray_scatterer()
    for i, a in enumerate(atoms):
        site = uc.fractionalize(a["xyz"])
        if a["u"]:
            sc = xray.scatterer(label=f"A{i}", site=site,
                                u=adptbx.u_cart_as_u_star(uc, tuple(a["u"])),
                                occupancy=a["occ"], scattering_type=cctbx_type(a))
        else:
            sc = xray.scatterer(label=f"A{i}", site=site, b=a["b"], occupancy=a["occ"],
                                scattering_type=cctbx_type(a))
        scatterers.append(sc)
    xs = xray.structure(crystal_symmetry=cs, scatterers=scatterers)
    if two_term:
        custom = {}
        for t in set(cctbx_type(a) for a in atoms):
            if t in two_term:
                aa, bb = two_term[t]
                custom[t] = xray_scattering.gaussian(aa, bb)
        xs.scattering_type_registry(custom_dict=custom, table="it1992")
    else:
        xs.scattering_type_registry(table="it1992")
    ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkls]),
                    anomalous_flag=False)
    f = ms.structure_factors_from_scatterers(xs, algorithm="direct").f_calc().data()
    return np.array(list(f))


def sets():
    m = gemmi.read_mtz_file(os.path.join(ROOT, "tests", "data", "mtz", "1cbs_map.mtz"))
    yield ("1cbs", m.make_miller_array().tolist(), "every reflection of 1cbs_map.mtz", 1.8)
    for name, dmin, step in (("1yjp", 1.5, 1), ("6c83", 2.0, 8)):
        cell, spg, _ = read_table(os.path.join(ROOT, "tests", "data", "model", name + ".table"))
        uc = gemmi.UnitCell(*cell)
        sg = gemmi.SpaceGroup(spg)
        hkl = gemmi.make_miller_array(uc, sg, dmin, 0.0, unique=True)
        d = uc.calculate_d_array(hkl)
        order = np.argsort(-d, kind="stable")
        keep = order[::step]
        how = f"gemmi.make_miller_array(dmin={dmin})" + (
            f", every {step}th in resolution order" if step > 1 else "")
        yield (name, hkl[np.sort(keep)].tolist(), how, dmin)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "model")
    two_term = read_two_term()
    for name, hkls, how, dmin in sets():
        cell, spg, atoms = read_table(os.path.join(ROOT, "tests", "data", "model",
                                                   name + ".table"))
        st = gemmi_structure(cell, spg, atoms)
        gx = gemmi_fc(st, hkls, False)
        gn = gemmi_fc(st, hkls, True)
        cx = cctbx_fc(cell, spg, atoms, hkls, None)
        c2 = cctbx_fc(cell, spg, atoms, hkls, two_term)
        diff = np.max(np.abs(gx - cx) / np.maximum(np.abs(cx), 1e-30))
        rdiff = np.sum(np.abs(np.abs(gx) - np.abs(cx))) / np.sum(np.abs(cx))
        path = os.path.join(out, f"fc_{name}.txt")
        with open(path, "w") as g:
            lines = [
                "# Reference Fc written by tools/gen_fc_reference.py; do not edit.",
                f"# model tests/data/model/{name}.table: {len(atoms)} atoms",
                f"# cell {' '.join(str(c) for c in cell)} spg {spg} dmin {dmin}",
                f"# reflections: {len(hkls)}, {how}",
                f"# gemmi X vs cctbx IT92: largest |dF|/|F| {diff:.3e}, R(|F|) {rdiff:.3e}",
                "# h k l gxA gxB cxA cxB c2A c2B gnA gnB",
            ]
            for h, a, b, c, n in zip(hkls, gx, cx, c2, gn):
                lines.append("%d %d %d %.8g %.8g %.8g %.8g %.8g %.8g %.8g %.8g" % (
                    h[0], h[1], h[2], a.real, a.imag, b.real, b.imag, c.real, c.imag, n.real,
                    n.imag))
            g.write("\n".join(lines) + "\n")
        print(f"{name}: {len(hkls)} reflections, gemmi/cctbx largest rel diff {diff:.3e}, "
              f"R {rdiff:.3e} -> {path}")


if __name__ == "__main__":
    main()
