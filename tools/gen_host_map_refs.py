#!/usr/bin/python3
"""Reference values for the host map accessors, from python3-gemmi.

1cbs_fwt_samples.txt: gemmi's FWT/PHWT map of tests/data/mtz/1cbs_map.mtz on
the grid 64 x 64 x 96 (gemmi's own synthesis, every reflection of the file),
read at the grid point nearest to
  - every atom of tests/data/pdb/1cbs.cif.gz (lines "atom x y z value"),
  - a few atoms moved by whole cell vectors (the periodic image is read),
  - the points of one orthogonal box (line "box x0 y0 z0 step mx my mz",
    then "value v" lines with x fastest).
Nearest means: fractional coordinate times the grid size rounded to the
nearest integer, halves to even, then wrapped into the cell.

atom_box_density.txt: gemmi's DensityCalculatorX density of single atoms of
the model tables tests/data/model/1cbs.table (isotropic; grid 64 x 64 x 96)
and 6c83a40.table (anisotropic; grid 64 x 72 180), each atom alone in a P 1
copy of its cell (blur 0, cutoff 1e-7), on a box of crystal-grid points
around it. Per atom: "atom TABLE NUMBER" (model atom number from 1), "box x0
x1 y0 y1 z0 z1" (grid indices from 0, ends excluded, not wrapped into the
cell), then the values with x fastest, one a line.

1cbs_freer.mtz: H K L FP SIGFP of tests/data/mtz/1cbs_map.mtz with its FREE
column as FreeR_flag, the columns the viewer-side driver asks for (FOBS SIGF
TEST, whose MTZ labels default to FP, SIGFP and FreeR_flag).

Usage: gen_host_map_refs.py TEST_DATA_DIR
"""
import sys

import numpy as np

import gemmi

GRID = (64, 64, 96)


def nearest_value(arr, cell, pos):
    f = cell.fractionalize(gemmi.Position(*pos))
    idx = [int(np.rint(v * n)) % n for v, n in zip((f.x, f.y, f.z), GRID)]
    return float(arr[idx[0], idx[1], idx[2]])


def write_samples(data):
    mtz = gemmi.read_mtz_file(data + "/mtz/1cbs_map.mtz")
    grid = mtz.transform_f_phi_to_map("FWT", "PHWT", exact_size=list(GRID))
    arr = np.array(grid, copy=False)  # [x][y][z]
    cell = grid.unit_cell
    st = gemmi.read_structure(data + "/pdb/1cbs.cif.gz")
    with open(data + "/maps/generated/1cbs_fwt_samples.txt", "w") as out:
        out.write("# gemmi FWT/PHWT map of 1cbs_map.mtz on %d %d %d, nearest grid values\n" % GRID)
        out.write("grid %d %d %d\n" % GRID)
        atoms = [a for ch in st[0] for r in ch for a in r]
        for a in atoms:
            p = (a.pos.x, a.pos.y, a.pos.z)
            out.write("atom %.3f %.3f %.3f %.9e\n" % (p + (nearest_value(arr, cell, p),)))
        for i, a in enumerate(atoms[::200]):
            shift = [(cell.a, 0, 0), (0, -cell.b, 0), (0, 0, 2 * cell.c), (-cell.a, cell.b, -cell.c)]
            s = shift[i % 4]
            p = (a.pos.x + s[0], a.pos.y + s[1], a.pos.z + s[2])
            out.write("atom %.3f %.3f %.3f %.9e\n" % (p + (nearest_value(arr, cell, p),)))
        x0, y0, z0, step, m = -3.25, 10.5, 70.125, 0.61, (7, 5, 6)
        out.write("box %.3f %.3f %.3f %.3f %d %d %d\n" % (x0, y0, z0, step, *m))
        for k in range(m[2]):
            for j in range(m[1]):
                for i in range(m[0]):
                    p = (x0 + i * step, y0 + j * step, z0 + k * step)
                    out.write("value %.9e\n" % nearest_value(arr, cell, p))


def table_atoms(path):
    atoms = []
    for line in open(path):
        w = line.split()
        if not w or w[0].startswith("#") or w[0] == "PIECE":
            continue
        atoms.append(w)
    return atoms


def one_atom_density(cell, grid, w):
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(*cell)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    res = gemmi.Residue()
    res.name = "UNK"
    at = gemmi.Atom()
    at.element = gemmi.Element(int(w[6]))
    at.name = at.element.name
    at.pos = gemmi.Position(float(w[0]), float(w[1]), float(w[2]))
    at.b_iso = float(w[3])
    at.occ = float(w[4])
    if len(w) > 10:
        at.aniso = gemmi.SMat33f(*[float(v) for v in w[10:16]])
    res.add_atom(at)
    chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_cell_images()
    dc = gemmi.DensityCalculatorX()
    dc.blur = 0
    dc.cutoff = 1e-7
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.SpaceGroup("P 1")
    dc.grid.set_size(*grid)
    dc.add_model_density_to_grid(st[0])
    arr = np.array(dc.grid, copy=False)  # [x][y][z]
    f = st.cell.fractionalize(at.pos)
    centre = [int(np.floor(v * n)) for v, n in zip((f.x, f.y, f.z), grid)]
    return arr, centre


def write_atom_boxes(data):
    half = 6
    cases = [("1cbs.table", (45.65, 47.56, 77.61, 90, 90, 90), (64, 64, 96), [1, 2, 220, 1116]),
             ("6c83a40.table", (63.047, 69.916, 173.718, 90, 90, 90), (64, 72, 180), [1, 12])]
    with open(data + "/maps/generated/atom_box_density.txt", "w") as out:
        out.write("# gemmi DensityCalculatorX of single atoms, blur 0, on crystal-grid boxes\n")
        for table, cell, grid, numbers in cases:
            atoms = table_atoms(data + "/model/" + table)
            for num in numbers:
                arr, c = one_atom_density(cell, grid, atoms[num - 1])
                # Boxes of unequal sides, one off centre, so the axes cannot
                # be confused.
                lo = [c[0] - half, c[1] - half + 1, c[2] - half - 1]
                hi = [c[0] + half + 1, c[1] + half, c[2] + half + 2]
                out.write("atom %s %d\n" % (table, num))
                out.write("box %d %d %d %d %d %d\n" % (lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]))
                for z in range(lo[2], hi[2]):
                    for y in range(lo[1], hi[1]):
                        for x in range(lo[0], hi[0]):
                            v = arr[x % grid[0], y % grid[1], z % grid[2]]
                            out.write("%.6e\n" % v)


def write_freer_copy(data):
    src = gemmi.read_mtz_file(data + "/mtz/1cbs_map.mtz")
    out = gemmi.Mtz(with_base=True)
    out.spacegroup = src.spacegroup
    out.set_cell_for_all(src.cell)
    out.add_dataset("1cbs")
    out.add_column("FreeR_flag", "I")
    out.add_column("FP", "F")
    out.add_column("SIGFP", "Q")
    cols = [np.array(src.column_with_label(c), copy=False) for c in ("H", "K", "L", "FREE", "FP",
                                                                    "SIGFP")]
    out.set_data(np.column_stack(cols).astype(np.float32))
    out.write_to_file(data + "/maps/generated/1cbs_freer.mtz")


def main():
    write_samples(sys.argv[1])
    write_freer_copy(sys.argv[1])
    write_atom_boxes(sys.argv[1])


if __name__ == "__main__":
    main()
