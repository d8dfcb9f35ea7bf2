#!/usr/bin/python3
"""tolvekmap's map in a space group whose symmetry relates grid axes, checked
with gemmi:

  1. the map covers one unit cell from the origin on the grid we expect
     (one size on every set of related axes);
  2. gemmi takes the grid for the space group (it refuses a grid the
     operators do not map onto itself) and symmetrising the map changes
     nothing, since the map of symmetric data is symmetric;
  3. gemmi's own synthesis from the same MTZ on the same grid matches it
     (both scaled to unit rms: correlation >= 0.9999, no point off by more
     than 1e-3).

Usage: symmetry_maps.py TOLVEKMAP MTZ "SPACE GROUP" "a b c al be ga" DMIN DMAX NX NY NZ
Exit 77 (skipped) without gemmi.
"""
import os
import subprocess
import sys
import tempfile

try:
    import gemmi
    import numpy as np
except ImportError:
    print("python3-gemmi or numpy is not installed: skipped")
    sys.exit(77)


def unit_rms(a):
    return a / np.sqrt(np.mean(a * a))


def main():
    exe, mtz_path, spg, cell, dmin, dmax = sys.argv[1:7]
    want = [int(v) for v in sys.argv[7:10]]
    with tempfile.TemporaryDirectory(prefix="symmaps_") as tmp:
        out = os.path.join(tmp, "map.ccp4")
        r = subprocess.run([exe, spg, *cell.split(), dmin, dmax, mtz_path, "FWT", "PHWT", "", out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout[-3000:], r.stderr[-3000:])
            return f"tolvekmap failed with status {r.returncode}"
        m = gemmi.read_ccp4_map(out)
        head = [m.header_i32(i) for i in range(1, 20)]
        counts, start, grid, axes = head[0:3], head[4:7], head[7:10], head[16:19]
        print(f"{spg}: grid {grid}, counts {counts}, start {start}, axes {axes}")
        if grid != want:
            return f"grid {grid}, expected {want}"
        if counts != grid or start != [0, 0, 0] or axes != [1, 2, 3]:
            return "the map is not one unit cell from the origin in x, y, z order"
        ours = np.array(m.grid, copy=True).astype(np.float64)

        sg = gemmi.SpaceGroup(spg)
        g = gemmi.FloatGrid(ours.astype(np.float32), m.grid.unit_cell, sg)
        try:
            g.symmetrize_max()
        except RuntimeError as e:
            return f"gemmi refuses the grid for {spg}: {e}"
        sym = np.array(g, copy=True).astype(np.float64)
        rms = np.sqrt(np.mean(ours * ours))
        sym_diff = float(np.abs(sym - ours).max() / rms)
        print(f"largest change on symmetrising / rms = {sym_diff:.3e}")

        mtz = gemmi.read_mtz_file(mtz_path)
        ref = np.array(mtz.transform_f_phi_to_map("FWT", "PHWT", exact_size=grid)).astype(
            np.float64)
        a, b = unit_rms(ours), unit_rms(ref)
        corr = float(np.corrcoef(a.ravel(), b.ravel())[0, 1])
        diff = float(np.abs(a - b).max())
        print(f"against gemmi's synthesis: correlation {corr:.8f}, largest difference {diff:.3e}")
        if sym_diff > 1e-4:
            return "the map is not symmetric"
        if corr < 0.9999 or diff > 1e-3:
            return "the map differs from gemmi's"
    return 0


if __name__ == "__main__":
    sys.exit(main())
