#!/usr/bin/python3
"""What mmtbx.f_model's k_sol and B_sol for 1cbs are, beside the minimum of
this engine's scaling target.

Data: FP/FREE of tests/data/mtz/1cbs_map.mtz between 8.0 and 1.8 A, model
tests/data/pdb/1cbs.cif.gz (hydrogens removed), as the scaling check uses.

1. mmtbx.f_model.manager(...).update_all_scales(): R, free R, and its k_sol,
   B_sol (k_sol_b_sol_from_k_mask: a grid fit of ks exp(-Bs s^2/4) to the
   bin-wise mask scales k_mask of the reflections to 3.5 A, the grid limited
   to +-0.1 around the largest k_mask and +-20 around a Gaussian fit's B).
2. The same curve fitted to the same k_mask values by scipy without the grid.
3. The engine's target, sum (Fo - k exp(-s'Us) |Fc + ks exp(-Bs s^2/4) Fm|)^2
   over every reflection, with mmtbx's own Fc and mask Fm: its joint minimum
   (scipy least_squares), and its best value with (ks, Bs) fixed at mmtbx's
   and k, U refitted; R and free R of each.

Output: tests/data/scaling/scale_1cbs_mmtbx.txt (the numbers quoted where the
engine's B_sol is compared with mmtbx's).
"""
import os

import numpy as np
from scipy.optimize import least_squares

import mmtbx.f_model

from mmtbx_input import fobs_and_flags, xray_structure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests/data/scaling/scale_1cbs_mmtbx.txt")

_, xrs = xray_structure(os.path.join(ROOT, "tests/data/pdb/1cbs.cif.gz"))
fobs, flags = fobs_and_flags(os.path.join(ROOT, "tests/data/mtz/1cbs_map.mtz"), d_min=1.8,
                             d_max=8.0)
fmod = mmtbx.f_model.manager(f_obs=fobs, r_free_flags=flags, xray_structure=xrs)
fmod.update_all_scales()
ks_mm, bs_mm = fmod.k_sol_b_sol_from_k_mask()
lines = ["mmtbx R %.4f Rfree %.4f k_sol %.3f B_sol %.2f" %
         (fmod.r_work(), fmod.r_free(), ks_mm, bs_mm)]

fo = np.array(fmod.f_obs().data())
fc = np.array(fmod.f_calc().data())
fm = np.array(fmod.f_masks()[0].data())
is_free = np.array(fmod.r_free_flags().data())
d = np.array(fmod.f_obs().d_spacings().data())
ss = 1.0 / d ** 2 / 4.0
kmask = np.array(fmod.k_masks()[0])
hkl = np.array(list(fmod.f_obs().indices()), dtype=float)
uc = fmod.f_obs().unit_cell().parameters()
s = hkl / np.array(uc[:3])

low = d >= 3.5
cf = least_squares(lambda p: kmask[low] - p[0] * np.exp(-p[1] * ss[low]), [0.3, 45.0])
lines.append("k_mask curve to 3.5 A without the grid: k_sol %.3f B_sol %.2f (grid: %.3f %.2f)"
             % (cf.x[0], cf.x[1], ks_mm, bs_mm))
lines.append("k_mask by shell (d_max d_min mean): " + "; ".join(
    "%.2f-%.2f %.3f" % (lo, hi, kmask[(d <= lo) & (d > hi)].mean())
    for lo, hi in [(8.0, 6.0), (6.0, 5.0), (5.0, 4.5), (4.5, 4.1), (4.1, 3.7), (3.7, 3.3),
                   (3.3, 1.8)]))


def model(p, ks=None, bs=None):
    k, u1, u2, u3 = p[:4]
    if ks is None:
        ks, bs = p[4], p[5]
    aniso = np.exp(-(u1 * s[:, 0] ** 2 + u2 * s[:, 1] ** 2 + u3 * s[:, 2] ** 2))
    return k * aniso * np.abs(fc + ks * np.exp(-bs * ss) * fm)


def rfac(fcs):
    w = ~is_free
    return (np.sum(np.abs(fo - fcs)[w]) / np.sum(fo[w]),
            np.sum(np.abs(fo - fcs)[~w]) / np.sum(fo[~w]))


def target(fcs):
    return np.sum((fo - fcs) ** 2) / np.sum(fo ** 2)


k0 = np.sum(fo * np.abs(fc)) / np.sum(np.abs(fc) ** 2)
joint = least_squares(lambda p: fo - model(p), [k0, 0, 0, 0, 0.35, 45.0], x_scale="jac",
                      ftol=1e-14, xtol=1e-14, gtol=1e-14)
fixed = least_squares(lambda p: fo - model(p, ks_mm, bs_mm), joint.x[:4], x_scale="jac",
                      ftol=1e-14, xtol=1e-14, gtol=1e-14)
for label, fcs, ks, bs in (("engine target minimum, mmtbx mask", model(joint.x), joint.x[4],
                            joint.x[5]),
                           ("engine target at mmtbx ks,Bs", model(fixed.x, ks_mm, bs_mm), ks_mm,
                            bs_mm)):
    r, rf = rfac(fcs)
    lines.append("%s: k_sol %.3f B_sol %.2f target %.6f R %.4f Rfree %.4f"
                 % (label, ks, bs, target(fcs), r, rf))
# The valley: Bs on a grid with k, U and ks refitted.
prof = []
for bs in (30.0, 45.0, 60.0, 75.0, 90.0):
    p = least_squares(lambda p: fo - model(p[:4], p[4], bs), joint.x[:5], x_scale="jac",
                      ftol=1e-14, xtol=1e-14, gtol=1e-14)
    prof.append("Bs %.0f ks %.3f R %.4f" % (bs, p.x[4], rfac(model(p.x[:4], p.x[4], bs))[0]))
lines.append("profile (k, U, ks refitted): " + "; ".join(prof))

with open(OUT, "w") as out:
    out.write("# written by tools/gen_scale_1cbs_mmtbx_check.py (mmtbx.f_model, scipy)\n")
    for line in lines:
        out.write(line + "\n")
print(open(OUT).read())
