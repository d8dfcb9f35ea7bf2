#!/usr/bin/python3
"""CCP4 map fixtures for the engine's map reader, cross-checked with
python3-gemmi:
  gemmi_p212121.ccp4  written by gemmi (little-endian, axes 1 2 3)
  axes312_be.ccp4     the same density, big-endian, axis order 3 1 2,
                      origin away from zero, two symmetry records
and, for each of them and for tests/data/maps/non_zero_origin_map.ccp4, a
table <name>.ref of what gemmi reads: grid, bounds in x/y/z, space group,
cell, value sum and sample points (x y z value).
Run: /usr/bin/python3 tools/gen_refl_maps.py
"""
import os
import struct

import gemmi
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "tests", "data", "reflections")


def write_map(path, vol_xyz, origin_xyz, grid, cell, spg, axes, endian, nsym_records=0):
    """vol_xyz[x][y][z] over the extent starting at origin_xyz; axes = the file
    axis (1 x, 2 y, 3 z) of columns, rows and sections."""
    order = [a - 1 for a in axes]
    vol = np.transpose(vol_xyz, (order[2], order[1], order[0]))  # [sec][row][col]
    ns, nr, nc = vol.shape
    e = ">" if endian == "big" else "<"
    start = [origin_xyz[a] for a in order]
    h = bytearray(1024)
    struct.pack_into(e + "10i", h, 0, nc, nr, ns, 2, start[0], start[1], start[2], *grid)
    struct.pack_into(e + "6f", h, 40, *cell)
    struct.pack_into(e + "3i", h, 64, *axes)
    v = vol.astype(np.float64)
    struct.pack_into(e + "3f", h, 76, v.min(), v.max(), v.mean())
    struct.pack_into(e + "3i", h, 88, spg, 80 * nsym_records, 0)
    h[208:212] = b"MAP "
    h[212:216] = bytes([0x11, 0x11, 0, 0]) if endian == "big" else bytes([0x44, 0x41, 0, 0])
    struct.pack_into(e + "f", h, 216, float(np.sqrt((v * v).mean())))
    struct.pack_into(e + "i", h, 220, 1)
    h[224:304] = b"made by tools/gen_refl_maps.py".ljust(80)
    sym = b"".join(b"X,Y,Z".ljust(80) for _ in range(nsym_records))
    with open(path, "wb") as f:
        f.write(bytes(h) + sym + vol.astype(e + "f4").tobytes())


def reference(path, name, npoints=12, seed=3):
    m = gemmi.read_ccp4_map(path)
    hdr = [m.header_i32(i) for i in range(1, 25)]
    nc, nr, ns = hdr[0:3]
    start = hdr[4:7]
    axes = hdr[16:19]
    grid = hdr[7:10]
    count = [0, 0, 0]
    first = [0, 0, 0]
    for n, s, a in zip((nc, nr, ns), start, axes):
        count[a - 1] = n
        first[a - 1] = s
    # No symmetry expansion: only the points the file holds are compared.
    m.grid.spacegroup = gemmi.SpaceGroup("P 1")
    m.setup(float("nan"))
    g = m.grid
    rng = np.random.default_rng(seed)
    total = 0.0
    arr = np.array(g, copy=False)
    pts = []
    for i in range(npoints):
        x, y, z = (first[a] + int(rng.integers(0, count[a])) for a in range(3))
        pts.append((x, y, z, g.get_value(x % grid[0], y % grid[1], z % grid[2])))
    idx = np.ix_(*[[(first[a] + t) % grid[a] for t in range(count[a])] for a in range(3)])
    total = float(arr[idx].astype(np.float64).sum())
    c = g.unit_cell
    with open(os.path.join(OUT, name + ".ref"), "w") as f:
        f.write("# made by tools/gen_refl_maps.py with python3-gemmi %s\n" % gemmi.__version__)
        f.write("grid %d %d %d\n" % tuple(grid))
        f.write("bounds %d %d %d %d %d %d\n" % (first[0], first[0] + count[0] - 1, first[1],
                                                first[1] + count[1] - 1, first[2], first[2] + count[2] - 1))
        f.write("spg %d\n" % m.header_i32(23))
        f.write("cell %.6g %.6g %.6g %.6g %.6g %.6g\n" % (c.a, c.b, c.c, c.alpha, c.beta, c.gamma))
        f.write("stats %.9g %.9g %.9g %.9g\n" % (m.header_float(20), m.header_float(21), m.header_float(22),
                                                 m.header_float(55)))
        f.write("sum %.12g\n" % total)
        for p in pts:
            f.write("point %d %d %d %.9g\n" % p)


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(20261213)
    grid = (10, 12, 14)
    cell = (30.0, 40.0, 50.0, 90.0, 90.0, 90.0)
    dens = rng.normal(size=grid).astype(np.float32)

    gm = gemmi.Ccp4Map()
    gm.grid = gemmi.FloatGrid(dens, gemmi.UnitCell(*cell), gemmi.SpaceGroup("P 21 21 21"))
    gm.update_ccp4_header(2, True)
    p1 = os.path.join(OUT, "gemmi_p212121.ccp4")
    gm.write_ccp4_map(p1)
    reference(p1, "gemmi_p212121")

    sub = dens[2:9, 3:12, 1:6]  # x 2..8, y 3..11, z 1..5
    p2 = os.path.join(OUT, "axes312_be.ccp4")
    write_map(p2, sub, (2, 3, 1), grid, cell, 19, (3, 1, 2), "big", nsym_records=2)
    reference(p2, "axes312_be")

    reference(os.path.join(ROOT, "tests", "data", "maps", "non_zero_origin_map.ccp4"), "non_zero_origin_map")


if __name__ == "__main__":
    main()
