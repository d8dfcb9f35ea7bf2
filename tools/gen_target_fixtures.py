#!/usr/bin/python3
"""Writes the fixtures of the reflection-target and gradient tests.

Two models: 1yjp (every atom of tests/data/model/1yjp.table) and the first
200 atoms of tests/data/model/1cbs.table. For each:

  * "observed" amplitudes |Fc| of the deposited atoms by gemmi
    (StructureFactorCalculatorX, IT92 form factors) on the reflections of
    gemmi.make_miller_array at DMIN, written as an MTZ (FP, SIGFP = 1);
  * the loaded model: every atom shifted by a random vector of about 0.2 A
    and its B changed by +-5 A^2 (fixed seed), one atom made anisotropic
    (U = B/(8 pi^2) plus small off-diagonal terms), written as a model table;
  * reference gradients of the least-squares target T = sum (Fo - |Fc|)^2 of
    the loaded model (scale held at 1, weights 1, the reflections with
    Fo >= 1 that the engine's default rejection keeps) from cctbx:
    xray.structure_factors.gradients, direct summation, a scattering registry
    holding the IT92 five-Gaussian coefficients the engine ships. The
    derivative dT/dFc handed to cctbx is checked against a central difference
    of T (cctbx structure factors) before anything is written.

Outputs in tests/data/target/: <name>_fo.mtz, <name>_loaded.table and
<name>_grad_cctbx.txt ("atom gx gy gz gB gocc" per isotropic atom, "atom gx gy
gz gU11 gU22 gU33 gU12 gU13 gU23 gocc" for the anisotropic one, B and U
gradients per A^2 in the model's Cartesian frame).

Usage: gen_target_fixtures.py [OUTDIR]
"""
import math
import os
import sys

import gemmi
import numpy as np
from cctbx import adptbx, crystal, miller, uctbx, xray
from cctbx.array_family import flex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from gen_fc_reference import gemmi_structure, read_table  # noqa: E402

MODELS = (("1yjp", None, 1.5, 0), ("1cbs200", 200, 2.0, 17))


def loaded_model(atoms, seed, aniso_atom):
    rng = np.random.default_rng(seed)
    out = []
    for i, a in enumerate(atoms):
        d = rng.normal(size=3)
        d *= 0.2 / np.linalg.norm(d)
        b = a["b"] + (5.0 if rng.random() < 0.5 else -5.0)
        b = max(b, 3.0)
        u = None
        if i == aniso_atom:
            ui = b / (8 * math.pi ** 2)
            u = [ui * 1.1, ui * 0.9, ui, 0.02 * ui, -0.03 * ui, 0.01 * ui]
        out.append(dict(xyz=[a["xyz"][k] + d[k] for k in range(3)], b=b, occ=a["occ"],
                        charge=0, z=a["z"], u=u))
    return out


def write_table(path, cell, spg, atoms):
    with open(path, "w") as f:
        f.write("# model table written by tools/gen_target_fixtures.py (shifted model)\n")
        f.write("# cell %s %s\n" % (" ".join(str(c) for c in cell), spg))
        f.write("# x y z B occ charge Z water ion vdW [U11 U22 U33 U12 U13 U23]\n")
        f.write("PIECE A\n")
        for a in atoms:
            line = "%.6f %.6f %.6f %.6f %.4f 0 %d 0 0 1.7" % (*a["xyz"], a["b"], a["occ"], a["z"])
            if a["u"]:
                line += " " + " ".join("%.8f" % v for v in a["u"])
            f.write(line + "\n")


def write_mtz(path, cell, spg, hkl, fo):
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = gemmi.SpaceGroup(spg)
    mtz.set_cell_for_all(gemmi.UnitCell(*cell))
    mtz.add_dataset("fo")
    mtz.add_column("FP", "F")
    mtz.add_column("SIGFP", "Q")
    data = np.column_stack([hkl, fo, np.ones(len(fo))]).astype(np.float32)
    mtz.set_data(data)
    mtz.write_to_file(path)


def cctbx_structure(cell, spg, atoms):
    cs = crystal.symmetry(unit_cell=uctbx.unit_cell(cell), space_group_symbol=spg)
    uc = cs.unit_cell()
    sc = flex.xray_scatterer()
    for i, a in enumerate(atoms):
        t = gemmi.Element(a["z"]).name
        site = uc.fractionalize(a["xyz"])
        if a["u"]:
            s = xray.scatterer(label="A%d" % i, site=site,
                               u=adptbx.u_cart_as_u_star(uc, tuple(a["u"])),
                               occupancy=a["occ"], scattering_type=t)
        else:
            s = xray.scatterer(label="A%d" % i, site=site, b=a["b"], occupancy=a["occ"],
                               scattering_type=t)
        sc.append(s)
    xs = xray.structure(crystal_symmetry=cs, scatterers=sc)
    xs.scattering_type_registry(table="it1992")
    return cs, xs


def lsf_target(fo, fc):
    return float(np.sum((fo - np.abs(fc)) ** 2))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "tests", "data", "target")
    os.makedirs(out, exist_ok=True)
    for name, count, dmin, aniso_atom in MODELS:
        src = "1yjp" if name == "1yjp" else "1cbs"
        cell, spg, atoms = read_table(os.path.join(ROOT, "tests", "data", "model", src + ".table"))
        if count:
            atoms = atoms[:count]
        for a in atoms:
            a["u"] = None
            a["charge"] = 0
        uc = gemmi.UnitCell(*cell)
        hkl = gemmi.make_miller_array(uc, gemmi.SpaceGroup(spg), dmin, 0.0, unique=True)
        hkl = hkl[np.any(hkl != 0, axis=1)]
        st = gemmi_structure(cell, spg, atoms)
        calc = gemmi.StructureFactorCalculatorX(st.cell)
        fo = np.array([abs(calc.calculate_sf_from_model(st[0], list(h))) for h in hkl])
        write_mtz(os.path.join(out, name + "_fo.mtz"), cell, spg, hkl, fo)

        loaded = loaded_model(atoms, 20261214 + len(atoms), aniso_atom)
        write_table(os.path.join(out, name + "_loaded.table"), cell, spg, loaded)

        # The engine's reader drops amplitudes below 1 by default (the minimum
        # amplitude of its rejection rules): the reference target sums the
        # reflections it keeps.
        keep = fo >= 1.0
        hkl, fo = hkl[keep], fo[keep]
        cs, xs = cctbx_structure(cell, spg, loaded)
        ms = miller.set(cs, flex.miller_index([tuple(int(v) for v in h) for h in hkl]),
                        anomalous_flag=False)
        fc = np.array(list(ms.structure_factors_from_scatterers(xs, algorithm="direct")
                           .f_calc().data()))
        amp = np.abs(fc)
        d = -2.0 * (fo - amp) * fc / amp  # dT/dA + i dT/dB
        # The convention of d_target_d_f_calc: checked on one atom's x against
        # a central difference of T.
        h = 1e-4
        sites = xs.sites_cart()
        base = sites[0]
        vals = []
        for s in (h, -h):
            sc2 = sites.deep_copy()
            sc2[0] = (base[0] + s, base[1], base[2])
            xs2 = xs.deep_copy_scatterers()
            xs2.set_sites_cart(sc2)
            f2 = np.array(list(ms.structure_factors_from_scatterers(xs2, algorithm="direct")
                               .f_calc().data()))
            vals.append(lsf_target(fo, f2))
        cd = (vals[0] - vals[1]) / (2 * h)

        xs.scatterers().flags_set_grads(state=False)
        n = xs.scatterers().size()
        iso = flex.size_t([i for i, a in enumerate(loaded) if not a["u"]])
        ani = flex.size_t([i for i, a in enumerate(loaded) if a["u"]])
        xs.scatterers().flags_set_grad_site(iselection=flex.size_t(range(n)))
        xs.scatterers().flags_set_grad_occupancy(iselection=flex.size_t(range(n)))
        xs.scatterers().flags_set_grad_u_iso(iselection=iso)
        xs.scatterers().flags_set_grad_u_aniso(iselection=ani)
        g = xray.structure_factors.gradients(miller_set=ms)(
            xray_structure=xs, u_iso_refinable_params=None, miller_set=ms,
            d_target_d_f_calc=flex.complex_double(list(d)), n_parameters=0, algorithm="direct")
        gsite = np.array(g.d_target_d_site_cart()).reshape(-1, 3)
        gocc = np.array(g.d_target_d_occupancy())
        guiso = np.array(g.d_target_d_u_iso())
        gucart = np.array(g.d_target_d_u_cart()).reshape(-1, 6) if len(ani) else None
        rel = abs(gsite[0][0] - cd) / abs(cd)
        if rel > 1e-4:
            raise SystemExit("%s: cctbx site gradient %.6g vs central difference %.6g" %
                             (name, gsite[0][0], cd))
        with open(os.path.join(out, name + "_grad_cctbx.txt"), "w") as f:
            f.write("# cctbx direct LSF gradients, tools/gen_target_fixtures.py; do not edit\n")
            f.write("# T = sum (Fo - |Fc|)^2 over %d reflections, dmin %.2f, %d atoms\n" %
                    (len(hkl), dmin, n))
            f.write("# T %.10g  check dT/dx(atom 0): cctbx %.8g central difference %.8g\n" %
                    (lsf_target(fo, fc), gsite[0][0], cd))
            f.write("# atom gx gy gz gB gocc | atom gx gy gz gU11 gU22 gU33 gU12 gU13 gU23 gocc\n")
            for i, a in enumerate(loaded):
                if a["u"]:
                    u = gucart[i]
                    f.write("%d %.10g %.10g %.10g %s %.10g\n" % (
                        i, *gsite[i], " ".join("%.10g" % v for v in u), gocc[i]))
                else:
                    gb = guiso[i] / (8 * math.pi ** 2)
                    f.write("%d %.10g %.10g %.10g %.10g %.10g\n" % (i, *gsite[i], gb, gocc[i]))
        print("%s: %d atoms, %d reflections, T = %.6g, site check rel %.2e" %
              (name, n, len(hkl), lsf_target(fo, fc), rel))


if __name__ == "__main__":
    main()
