#!/usr/bin/python3
"""The reference water pick of the water benchmark, independent of the engine:
mmtbx.f_model scales the model (bulk solvent, anisotropic scale) to Fobs, the
Fo - Fmodel map with model phases is made on the unit cell (cctbx FFT, grid
about d_min/4), its strict local maxima (26 neighbours, periodic) at 3 sigma
are refined by a parabola per axis, and the peaks are kept, highest first,
under the engine's default distance rules: within 4.0 A of a model atom, no
nearer than 2.6 A to a carbon or other non-polar atom nor 2.2 A to N or O, and
no nearer than 2.0 A to a water kept before (nearest images throughout).

  reference_pick.py MODEL MTZ DMIN [NPEAK]   prints the waters, x y z height
"""
import os
import sys
import tempfile

import gemmi
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from mmtbx_input import fobs_and_flags, xray_structure  # noqa: E402


def fo_minus_fmodel(model_path, mtz_path, dmin):
    import mmtbx.f_model
    st, xrs = xray_structure(model_path, remove_waters=True)
    fobs, flags = fobs_and_flags(mtz_path, d_min=dmin)
    fm = mmtbx.f_model.manager(f_obs=fobs, r_free_flags=flags, xray_structure=xrs)
    fm.update_all_scales()
    fmodel = fm.f_model_scaled_with_k1()
    fo = fm.f_obs().phase_transfer(fmodel)
    diff = fmodel.customized_copy(data=fo.data() - fmodel.data())
    fft = diff.fft_map(resolution_factor=0.25)
    fft.apply_sigma_scaling()
    return st, fft.real_map_unpadded().as_numpy_array()


def peaks(rho, thr):
    is_max = np.ones(rho.shape, dtype=bool)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                if dx or dy or dz:
                    is_max &= np.roll(rho, (-dx, -dy, -dz), axis=(0, 1, 2)) < rho
    is_max &= rho >= 0.5 * thr
    n = rho.shape
    out = []
    for idx in np.argwhere(is_max):
        c = rho[tuple(idx)]
        h = c
        frac = []
        for a in range(3):
            lo, hi = idx.copy(), idx.copy()
            lo[a] = (lo[a] - 1) % n[a]
            hi[a] = (hi[a] + 1) % n[a]
            L, R = rho[tuple(lo)], rho[tuple(hi)]
            qa = 0.5 * (L + R) - c
            qb = 0.5 * (R - L)
            t = -qb / (2 * qa)
            h *= (c + qb * t + qa * t * t) / c
            frac.append((idx[a] + t) / n[a])
        if h >= thr:
            out.append((h, frac))
    out.sort(key=lambda p: -p[0])
    return out


def pick(model_path, mtz_path, dmin, npeak=150, thr=3.0):
    st, rho = fo_minus_fmodel(model_path, mtz_path, dmin)
    cell = st.cell
    ns = gemmi.NeighborSearch(st[0], cell, 5).populate()
    waters = []
    for h, frac in peaks(rho, thr):
        p = cell.orthogonalize(gemmi.Fractional(*frac))
        near, clash = False, False
        for mk in ns.find_atoms(p, "\0", radius=4.0):
            d = cell.find_nearest_image(p, mk.pos(), gemmi.Asu.Any).dist()
            near |= d <= 4.0
            clash |= d < (2.2 if mk.element.name in ("N", "O") else 2.6)
        if not near or clash:
            continue
        if any(cell.find_nearest_image(p, w, gemmi.Asu.Any).dist() < 2.0 for w in waters):
            continue
        waters.append(p)
        if len(waters) >= npeak:
            break
    return [(w.x, w.y, w.z) for w in waters]


if __name__ == "__main__":
    args = sys.argv[1:]
    for w in pick(args[0], args[1], float(args[2]), int(args[3]) if len(args) > 3 else 150):
        print("%.3f %.3f %.3f" % w)
