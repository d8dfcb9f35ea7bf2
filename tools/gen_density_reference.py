#!/usr/bin/python3
"""Reference density and structure factors for the engine's FFT route, from
python3-gemmi (an independent implementation).

For 1yjp (P21, the model of tests/data/model/1yjp.table):
  1yjp_hkl.mtz          every unique reflection to 1.5 A (H K L FP SIGFP; FP
                        is gemmi's |Fc|, SIGFP 1): the engine's reflection set
  1yjp_fc_direct.txt    h k l A B: exact direct summation of gemmi's
                        StructureFactorCalculatorX (IT92, no anomalous terms)
  1yjp_density.f32      the model's own atoms (no symmetry mates: space group
                        P1) with gemmi's DensityCalculatorX, blur = B0 = 20,
                        on the engine's grid NGRI 48 10 48 given to XGRI;
                        float32, little-endian, [z][y][x] with x fastest
For 6c83 (anisotropic atoms), the first 40 atoms of chain A, placed in its
cell as a P1 model:
  6c83a40.table         the model table of those atoms
  6c83a40_density.f32   their density, blur 20, grid NGRI 64 72 180, only the
                        box of grid points around the atoms (6c83a40_box.txt:
                        first and last x, y, z index), [z][y][x] as above

Usage: gen_density_reference.py FIXTURES_PDB_DIR OUT_DIR
"""
import sys

import numpy as np

import gemmi

B0 = 20.0
GRID_1YJP = (48, 10, 48)
GRID_6C83 = (64, 72, 180)


def density(st, grid, blur):
    dc = gemmi.DensityCalculatorX()
    dc.blur = blur
    dc.cutoff = 1e-7
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.SpaceGroup("P 1")
    dc.grid.set_size(*grid)
    dc.add_model_density_to_grid(st[0])
    arr = np.array(dc.grid, copy=False)  # [x][y][z]
    return arr.transpose(2, 1, 0).astype("<f4")


def p1_copy(st):
    p1 = st.clone()
    p1.spacegroup_hm = "P 1"
    p1.setup_cell_images()
    return p1


def main():
    src, out = sys.argv[1], sys.argv[2]
    st = gemmi.read_structure(src + "/1yjp.pdb")
    st.setup_entities()
    st.remove_hydrogens()
    sg = gemmi.SpaceGroup(st.spacegroup_hm)
    hkl = gemmi.make_miller_array(st.cell, sg, 1.5, 0, unique=True)
    calc = gemmi.StructureFactorCalculatorX(st.cell)
    fc = np.array([calc.calculate_sf_from_model(st[0], [int(v) for v in h]) for h in hkl])

    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = sg
    mtz.set_cell_for_all(st.cell)
    mtz.add_dataset("1yjp")
    mtz.add_column("FP", "F")
    mtz.add_column("SIGFP", "Q")
    data = np.column_stack([hkl, np.abs(fc), np.ones(len(hkl))]).astype(np.float32)
    mtz.set_data(data)
    mtz.write_to_file(out + "/1yjp_hkl.mtz")
    with open(out + "/1yjp_fc_direct.txt", "w") as f:
        f.write("# h k l A B: gemmi StructureFactorCalculatorX, 1yjp, P21, 1.5 A\n")
        for h, v in zip(hkl, fc):
            f.write("%d %d %d %.9e %.9e\n" % (h[0], h[1], h[2], v.real, v.imag))
    density(p1_copy(st), GRID_1YJP, B0).tofile(out + "/1yjp_density.f32")

    st6 = gemmi.read_structure(src + "/6c83.pdb.gz")
    st6.setup_entities()
    sub = gemmi.Structure()
    sub.cell = st6.cell
    sub.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    n = 0
    for res in st6[0]["A"]:
        if n >= 40:
            break
        r = gemmi.Residue()
        r.name, r.seqid = res.name, res.seqid
        for at in res:
            if n < 40 and at.element.name != "H":
                r.add_atom(at)
                n += 1
        chain.add_residue(r)
    model.add_chain(chain)
    sub.add_model(model)
    sub.setup_cell_images()
    with open(out + "/6c83a40.table", "w") as f:
        f.write("# first 40 atoms of 6c83 chain A, for tools/gen_density_reference.py\n")
        f.write("PIECE A\n")
        for res in sub[0]["A"]:
            for at in res:
                u = at.aniso
                p = at.pos
                f.write("%.3f %.3f %.3f %.4f %.2f %d %d 0 0 %.4f %.6g %.6g %.6g %.6g %.6g %.6g\n" % (
                    p.x, p.y, p.z, at.b_iso, at.occ, at.charge, at.element.atomic_number,
                    at.element.vdw_r, u.u11, u.u22, u.u33, u.u12, u.u13, u.u23))
    # The table holds rounded numbers: the density is made from them.
    for res in sub[0]["A"]:
        for at in res:
            at.pos = gemmi.Position(round(at.pos.x, 3), round(at.pos.y, 3), round(at.pos.z, 3))
            u = at.aniso
            at.aniso = gemmi.SMat33f(*[float("%.6g" % v) for v in
                                       (u.u11, u.u22, u.u33, u.u12, u.u13, u.u23)])
            at.occ = round(at.occ, 2)
    rho = density(sub, GRID_6C83, B0)
    nz_, ny_, nx_ = rho.shape
    idx = np.argwhere(rho > 1e-4 * rho.max())
    (z0, y0, x0), (z1, y1, x1) = idx.min(axis=0), idx.max(axis=0)
    rho[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1].tofile(out + "/6c83a40_density.f32")
    with open(out + "/6c83a40_box.txt", "w") as f:
        f.write("%d %d %d %d %d %d\n" % (x0, x1, y0, y1, z0, z1))
    print("cell 6c83", st6.cell.parameters)


if __name__ == "__main__":
    main()
