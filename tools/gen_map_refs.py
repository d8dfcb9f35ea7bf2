#!/usr/bin/python3
"""Reference maps from `gemmi sf2map` for the map tests, committed so that the
comparison runs without gemmi.

Each reference is gemmi's map on the grid tolvekmap chooses for that data,
scaled to unit rms over the whole cell, then cut to a box (whole cell for
small grids) and written as a gzipped CCP4 map with its start and extent.

Usage: gen_map_refs.py TEST_DATA_DIR
"""
import gzip
import os
import subprocess
import sys
import tempfile

import gemmi
import numpy as np

# name, mtz, F, phase, weight, grid (tolvekmap's choice), box (x0, x1, y0, y1,
# z0, z1) inclusive or None for the whole cell
CASES = [
    ("ref_1cbs_FWT", "mtz/1cbs_map.mtz", "FWT", "PHWT", "", (80, 80, 144),
     (10, 33, 40, 63, 100, 131)),
    ("ref_1cbs_FWT_FOM", "mtz/1cbs_map.mtz", "FWT", "PHWT", "FOM", (80, 80, 144),
     (50, 73, 5, 28, 20, 51)),
    ("ref_phaser_FWT", "mtz/phaser_1.mtz", "FWT", "PHIFWT", "", (30, 30, 30), None),
]


def write_ccp4_gz(path, block_zyx, start, grid, cell, spg):
    ns, nr, nc = block_zyx.shape
    head = np.zeros(256, dtype="<i4")
    head[0:3] = (nc, nr, ns)
    head[3] = 2
    head[4:7] = start
    head[7:10] = grid
    head[10:16] = np.array(cell, dtype="<f4").view("<i4")
    head[16:19] = (1, 2, 3)
    stats = np.array([block_zyx.min(), block_zyx.max(), block_zyx.mean()], dtype="<f4")
    head[19:22] = stats.view("<i4")
    head[22] = spg
    raw = bytearray(head.tobytes())
    raw[208:212] = b"MAP "
    raw[212:216] = bytes([0x44, 0x41, 0, 0])
    raw[216:220] = np.array([np.sqrt(np.mean(block_zyx ** 2))], dtype="<f4").tobytes()
    raw += block_zyx.astype("<f4").tobytes()
    with gzip.open(path, "wb", compresslevel=9) as f:
        f.write(bytes(raw))


def main():
    data = sys.argv[1]
    out_dir = os.path.join(data, "maps", "generated")
    with tempfile.TemporaryDirectory() as tmp:
        for name, mtz, f, phi, weight, grid, box in CASES:
            ref = os.path.join(tmp, name + ".ccp4")
            cmd = ["gemmi", "sf2map", "-f", f, "-p", phi, "--grid=%d,%d,%d" % grid, "--exact",
                   os.path.join(data, mtz), ref]
            if weight:
                cmd.insert(2, "--weight=" + weight)
            subprocess.run(cmd, check=True)
            m = gemmi.read_ccp4_map(ref)
            m.setup(float("nan"))
            arr = np.array(m.grid, copy=False)  # [x][y][z]
            full = np.transpose(arr, (2, 1, 0)).astype(np.float64)
            full /= np.sqrt(np.mean(full ** 2))
            if box is None:
                box = (0, grid[0] - 1, 0, grid[1] - 1, 0, grid[2] - 1)
            x0, x1, y0, y1, z0, z1 = box
            block = full[z0:z1 + 1, y0:y1 + 1, x0:x1 + 1]
            cell = m.grid.unit_cell
            write_ccp4_gz(os.path.join(out_dir, name + ".ccp4.gz"), block, (x0, y0, z0), grid,
                          (cell.a, cell.b, cell.c, cell.alpha, cell.beta, cell.gamma),
                          m.grid.spacegroup.number)
            print(name, block.shape)


if __name__ == "__main__":
    main()
