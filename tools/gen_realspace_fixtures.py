#!/usr/bin/python3
"""Fixtures of the real-space target tests (tests/engine/target/realspace_*).

Writes into tests/data/realspace/:
  1cbs_fc.mtz        FC/PHIC of the 1cbs model by `gemmi sfcalc --dmin=2.0`
                     (no bulk solvent): the map of the model itself once the
                     XMAP input route synthesises it.
  1cbs_fc_1.2.mtz    the same to 1.2 A: a map of the model that the engine's
                     density (not limited in resolution) matches over a box
                     (correlation 0.98 against 0.90 at 2 A), for the per-atom
                     directions of the own-map shift test.
  1cbs_residues.txt  first atom (0-based, model-table order) and atom count
                     of every residue of 1cbs, as gemmi reads the file.
  box_lists.txt      symmetry copies of some 1cbs atoms near a grid box: per
                     case "case ATOM R NX NY NZ XLO XHI YLO YHI ZLO ZHI N",
                     then N lines "op sx sy sz u v w" (op: gemmi's image
                     index; s: the cell shift from the operator's image);
                     the copies that gemmi's NeighborSearch finds around the
                     box, kept when the shift is -1..1 and the window of
                     half-width int(R/spacing)+1 grid points around the
                     copy's nearest grid point meets the box.
  blob_mask.txt      a synthetic P1 map (16 A cube, 32^3 grid, the Gaussians
                     listed in the file's header) and scipy.ndimage.label's
                     largest 26-connected component of the interior points at
                     or above the growth level, as "z y x" lines.
  residue_corr.txt   per-residue correlations on 1cbs_map.mtz's FWT/PHWT map
                     (gemmi's synthesis of the 1.8-8 A terms on the engine's
                     80 x 80 x 144 grid) against the density of the residue's
                     atoms (gemmi's IT92 Gaussians summed with numpy), over
                     the box of the residue's atoms widened by 5 A: "residue
                     first natom corr" with corr = sum(t d) / sqrt(sum t^2
                     sum d^2).
  isolated_atom.txt  gemmi DensityCalculatorX (blur 0) density of one carbon
                     atom (B 20) in a P1 20 A cube on a 40^3 grid, the points
                     within 3 A of the atom: "x y z rho".

Usage: tools/gen_realspace_fixtures.py  (from the repository root)
"""
import itertools
import math
import os
import subprocess

import gemmi
import numpy as np
import scipy.ndimage

OUT = "tests/data/realspace"
TABLE = "tests/data/model/1cbs.table"


def table_atoms():
    xyz = []
    with open(TABLE) as f:
        for line in f:
            if line.startswith("#") or line.startswith("PIECE") or not line.strip():
                continue
            v = line.split()
            xyz.append((float(v[0]), float(v[1]), float(v[2])))
    return np.array(xyz)


def fc_mtz():
    for dmin, name in (("2.0", "1cbs_fc.mtz"), ("1.2", "1cbs_fc_1.2.mtz")):
        subprocess.run(["gemmi", "sfcalc", "--dmin=" + dmin, "--to-mtz=" + OUT + "/" + name,
                        "tests/data/pdb/1cbs.cif.gz"], check=True, stdout=subprocess.DEVNULL)


def residues():
    st = gemmi.read_structure("tests/data/pdb/1cbs.cif.gz")
    with open(OUT + "/1cbs_residues.txt", "w") as f:
        f.write("# first natom name seqid (gemmi order of 1cbs.cif.gz)\n")
        n = 0
        for chain in st[0]:
            for res in chain:
                f.write(f"{n} {len(res)} {res.name} {res.seqid.num}\n")
                n += len(res)


def box_lists():
    """Copies found by gemmi's NeighborSearch. It reports each image of an
    atom once, wrapped into the cell, so a box wider than half a cell is
    searched in tiles: around each tile's centre, with a radius below half the
    shortest cell edge, the image's nearest periodic position is the one copy
    within reach. That copy's shift from the operator's (unreduced) image
    gives the listing's -1..1 range; the grid window rule then decides."""
    st = gemmi.read_structure("tests/data/pdb/1cbs.cif.gz")
    model = st[0]
    cell = st.cell
    atoms = [cra.atom for cra in model.all()]
    assert len(atoms) == len(table_atoms())
    half = 0.5 * min(cell.a, cell.b, cell.c)
    ns = gemmi.NeighborSearch(model, cell, half - 0.5).populate()
    n = (72, 80, 128)
    sp = (cell.a / n[0], cell.b / n[1], cell.c / n[2])
    cases = [(0, 2.5, (10, 30, 5, 25, 40, 70)),
             (500, 6.0, (-8, 8, -8, 8, -8, 8)),
             (1000, 2.0, (-30, 100, -30, 110, -50, 170)),
             (77, 2.5, (0, 71, 0, 79, 0, 127))]
    with open(OUT + "/box_lists.txt", "w") as f:
        for atom, R, b in cases:
            target = atoms[atom]
            u = cell.fractionalize(target.pos)
            h = [int(R / sp[k]) + 1 for k in range(3)]
            # A copy whose window meets a tile lies within `reach` of the tile.
            reach = math.sqrt(sum(((h[k] + 0.5) * sp[k]) ** 2 for k in range(3)))
            tile = [max(1, int(6.0 / sp[k])) for k in range(3)]
            found = {}
            for lo in itertools.product(*[range(b[2 * k], b[2 * k + 1] + 1, tile[k])
                                          for k in range(3)]):
                hi = [min(lo[k] + tile[k] - 1, b[2 * k + 1]) for k in range(3)]
                c = gemmi.Position(*[0.5 * (lo[k] + hi[k]) * sp[k] for k in range(3)])
                r = reach + math.sqrt(sum((0.5 * (hi[k] - lo[k]) * sp[k]) ** 2
                                          for k in range(3)))
                assert r < half, r
                for m in ns.find_atoms(c, "\0", radius=r):
                    if m.to_cra(model).atom.serial != target.serial:
                        continue
                    p = cell.find_nearest_pbc_position(c, m.pos(), 0)
                    if p.dist(c) > r:
                        continue
                    fr = cell.fractionalize(p)
                    o = ns.get_image_transformation(m.image_idx).apply(u)
                    s = (round(fr.x - o.x), round(fr.y - o.y), round(fr.z - o.z))
                    if max(abs(v) for v in s) > 1:
                        continue
                    fv = (o.x + s[0], o.y + s[1], o.z + s[2])
                    g = [int(np.rint(fv[k] * n[k])) for k in range(3)]
                    if any(g[k] - h[k] > b[2 * k + 1] or g[k] + h[k] < b[2 * k]
                           for k in range(3)):
                        continue
                    found[(m.image_idx,) + s] = fv
            f.write(f"case {atom} {R} {n[0]} {n[1]} {n[2]} {' '.join(map(str, b))} "
                    f"{len(found)}\n")
            for key, fv in sorted(found.items()):
                f.write("%d %d %d %d %.12f %.12f %.12f\n" % (key + fv))


# Gaussians of the synthetic blob map: centre (A) and height; sigma 0.6 A.
BLOB_SIGMA = 0.6
BLOBS = [((4.0, 4.0, 4.0), 3.0), ((5.4, 4.3, 4.2), 3.2), ((6.8, 4.9, 4.0), 2.8),
         ((8.1, 5.5, 4.6), 3.1), ((9.3, 6.4, 5.0), 2.9), ((10.6, 6.9, 5.6), 3.0),
         ((11.0, 11.5, 11.0), 2.5), ((12.3, 11.9, 11.2), 2.6)]
BLOB_LEVEL = 0.5


def blob_map(n=32, a=16.0):
    g = np.arange(n) * (a / n)
    z, y, x = np.meshgrid(g, g, g, indexing="ij")
    m = np.zeros((n, n, n))
    for (cx, cy, cz), h in BLOBS:
        m += h * np.exp(-((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) / (2 * BLOB_SIGMA ** 2))
    return m


def blob_mask():
    m = blob_map()
    inside = np.zeros(m.shape, bool)
    inside[1:-1, 1:-1, 1:-1] = True
    lab, n = scipy.ndimage.label((m >= BLOB_LEVEL) & inside, structure=np.ones((3, 3, 3)))
    sizes = scipy.ndimage.sum(np.ones(m.shape), lab, range(1, n + 1))
    keep = lab == (int(np.argmax(sizes)) + 1)
    with open(OUT + "/blob_mask.txt", "w") as f:
        f.write(f"# sigma {BLOB_SIGMA} level {BLOB_LEVEL} components {n}\n")
        for (cx, cy, cz), h in BLOBS:
            f.write(f"# gauss {cx} {cy} {cz} {h}\n")
        for z, y, x in zip(*np.nonzero(keep)):
            f.write(f"{z} {y} {x}\n")


def isolated_atom():
    st = gemmi.Structure()
    st.cell = gemmi.UnitCell(20, 20, 20, 90, 90, 90)
    st.spacegroup_hm = "P 1"
    model = gemmi.Model("1")
    chain = gemmi.Chain("A")
    res = gemmi.Residue()
    res.name = "CC"
    res.seqid = gemmi.SeqId(1, " ")
    at = gemmi.Atom()
    at.name = "C"
    at.element = gemmi.Element("C")
    at.pos = gemmi.Position(10.1, 9.8, 10.3)
    at.b_iso = 20.0
    at.occ = 1.0
    res.add_atom(at)
    chain.add_residue(res)
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    dc = gemmi.DensityCalculatorX()
    dc.d_min = 1.0  # with rate 1: a 0.5 A spacing, the 40^3 grid
    dc.blur = 0.0
    dc.rate = 1.0
    dc.grid.set_unit_cell(st.cell)
    dc.grid.spacegroup = gemmi.SpaceGroup("P 1")
    dc.grid.set_size(40, 40, 40)
    dc.put_model_density_on_grid(st[0])
    arr = np.array(dc.grid, copy=False)
    with open(OUT + "/isolated_atom.txt", "w") as f:
        f.write("# C at 10.1 9.8 10.3, B 20, occ 1, P1 20 A cube, 40^3 grid; x y z rho\n")
        for i in range(40):
            for j in range(40):
                for k in range(40):
                    d = math.dist((i * 0.5, j * 0.5, k * 0.5), (10.1, 9.8, 10.3))
                    if d <= 3.0:
                        f.write("%d %d %d %.10e\n" % (i, j, k, arr[i, j, k]))


def table_rows():
    rows = []
    with open(TABLE) as f:
        for line in f:
            if line.startswith("#") or line.startswith("PIECE") or not line.strip():
                continue
            v = line.split()
            rows.append((float(v[0]), float(v[1]), float(v[2]), float(v[3]), float(v[4]),
                         int(v[6])))
    return rows


def residue_corr(nres=12, grid=(80, 80, 144), buffer=5.0):
    mtz = gemmi.read_mtz_file("tests/data/mtz/1cbs_map.mtz")
    data = np.array(mtz, copy=False)
    d = mtz.make_d_array()
    mtz.set_data(data[(d >= 1.8) & (d <= 8.0)])
    m = np.array(mtz.transform_f_phi_to_map("FWT", "PHWT", exact_size=list(grid)), copy=False)
    cell = (45.65, 47.56, 77.61)
    rows = table_rows()
    out = ["# residue first natom corr (FWT map, 1.8-8 A, grid %d %d %d)" % grid]
    with open(OUT + "/1cbs_residues.txt") as f:
        res = [tuple(map(int, l.split()[:2])) for l in f if not l.startswith("#")]
    for r in range(nres):
        first, natom = res[r]
        atoms = rows[first:first + natom]
        xyz = np.array([a[:3] for a in atoms])
        lo = xyz.min(axis=0) - buffer
        hi = xyz.max(axis=0) + buffer
        glo = [int(np.rint(lo[k] / cell[k] * grid[k])) - 1 for k in range(3)]
        ghi = [int(np.rint(hi[k] / cell[k] * grid[k])) + 1 for k in range(3)]
        gx, gy, gz = [np.arange(glo[k], ghi[k] + 1) for k in range(3)]
        X, Y, Z = np.meshgrid(gx, gy, gz, indexing="ij")
        t = m[X % grid[0], Y % grid[1], Z % grid[2]]
        px = X * cell[0] / grid[0]
        py = Y * cell[1] / grid[1]
        pz = Z * cell[2] / grid[2]
        dens = np.zeros(t.shape)
        for (x, y, z, B, occ, zn) in atoms:
            it = gemmi.Element(zn).it92
            terms = list(zip(it.a, it.b)) + [(it.c, 0.0)]
            r2 = (px - x) ** 2 + (py - y) ** 2 + (pz - z) ** 2
            for a, b in terms:
                w = 1.0 / (b + B)
                dens += occ * a * (4 * math.pi * w) ** 1.5 * np.exp(-4 * math.pi ** 2 * w * r2)
        corr = float((t * dens).sum() / math.sqrt((t * t).sum() * (dens * dens).sum()))
        out.append(f"{r} {first} {natom} {corr:.6f}")
    with open(OUT + "/residue_corr.txt", "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    fc_mtz()
    residues()
    box_lists()
    blob_mask()
    residue_corr()
    isolated_atom()
