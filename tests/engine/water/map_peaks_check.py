#!/usr/bin/python3
"""Peaks of a CCP4 map box by numpy, for the peak-search test (exit 77 without
gemmi or numpy).

  map_peaks_check.py MAP THRESHOLD_RMS

reads the box the file holds (gemmi, no symmetry expansion), takes the
root-mean-square of its values, and prints every interior point that is
strictly above its 26 neighbours, refined along each axis by the parabola
through the point and its two neighbours on that axis, whose refined height
reaches THRESHOLD_RMS times the rms:

  threshold T
  peaks N
  i j k x y z height          (grid indices of the cell grid, orthogonal A)

A peak whose verdict would flip under single-precision rounding (height within
1e-5 of the threshold, or a neighbour within 2e-7 relative of the point) is
marked with a trailing "?".
"""
import sys

try:
    import gemmi
    import numpy as np
except ImportError:
    sys.exit(77)


def main(path, thr_rms):
    m = gemmi.read_ccp4_map(path)
    axes = [m.header_i32(17), m.header_i32(18), m.header_i32(19)]
    if axes != [1, 2, 3]:
        sys.exit("map axes %s, expected x, y, z" % axes)
    start = [m.header_i32(5), m.header_i32(6), m.header_i32(7)]
    n = [m.header_i32(8), m.header_i32(9), m.header_i32(10)]
    rho = np.array(m.grid, copy=False).astype(np.float64)  # [x][y][z]
    rms = np.sqrt((rho ** 2).mean())
    thr = thr_rms * rms
    nx, ny, nz = rho.shape
    c = rho[1:-1, 1:-1, 1:-1]
    is_max = np.ones(c.shape, dtype=bool)
    closest = np.full(c.shape, np.inf)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                if dx == dy == dz == 0:
                    continue
                nb = rho[1 + dx:nx - 1 + dx, 1 + dy:ny - 1 + dy, 1 + dz:nz - 1 + dz]
                is_max &= nb < c
                closest = np.minimum(closest, np.abs(c - nb))
    # Points that are maxima only by a rounding margin, or miss by one.
    near_tie = closest <= 2e-7 * np.abs(c)
    cand = np.argwhere(is_max | (near_tie & (c > 0)))
    cell = m.grid.unit_cell
    out = []
    for ix, jy, kz in cand:
        i, j, k = ix + 1, jy + 1, kz + 1
        C = rho[i, j, k]
        h = C
        frac = []
        for (L, R), idx, a in (((rho[i - 1, j, k], rho[i + 1, j, k]), i, 0),
                               ((rho[i, j - 1, k], rho[i, j + 1, k]), j, 1),
                               ((rho[i, j, k - 1], rho[i, j, k + 1]), k, 2)):
            # Vertex of the parabola through (-1, L), (0, C), (1, R).
            qa = 0.5 * (L + R) - C
            qb = 0.5 * (R - L)
            t = -qb / (2 * qa)
            h *= (C + qb * t + qa * t * t) / C
            frac.append((start[a] + idx + t) / n[a])
        doubtful = bool(near_tie[ix, jy, kz]) or abs(h - thr) <= 1e-5 * abs(thr)
        if not (h >= thr or doubtful):
            continue
        pos = cell.orthogonalize(gemmi.Fractional(*frac))
        out.append("%d %d %d %.6f %.6f %.6f %.8e%s" % (
            start[0] + i, start[1] + j, start[2] + k, pos.x, pos.y, pos.z, h,
            " ?" if doubtful else ""))
    print("threshold %.10e" % thr)
    print("peaks %d" % len(out))
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]))
