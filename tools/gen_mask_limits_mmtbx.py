#!/usr/bin/python3
"""References for the bulk-solvent mask at every data limit: mmtbx.f_model's
R, free R and solvent share with the engine's probe and shrink radii (1.4 A
and 1.4 A) on a fine mask step (0.4 A), and on mmtbx's own step (0.6 A),
each data set cut at the limits of the check.

Models and data:
- 1cbs (P 21 21 21, 1,213 atoms): tests/data/pdb/1cbs.cif.gz and the measured
  FP/FREE of tests/data/mtz/1cbs_map.mtz (the demo job's), cut at 1.8, 3, 4,
  5 and 6 A (to 100 A).
- 5dpv (P 61 2 2, 2,214 atoms) and 6c83 (P 21 21 21, 4,937 atoms, a cell of
  four times 1cbs's volume): amplitudes made here from the model -- every
  unique index from 3.0 A to 30 A, Fo = |F_model| of mmtbx.f_model with
  k_sol 0.35, B_sol 46 and a mask with the engine's radii on a 0.4 A step,
  times (1 + 0.05 g), g normal (numpy seed 1); SIGFP 0.05 Fo; free set 10%
  (cctbx flags, seeds 1), written as FREE 0 (free) / 1 to
  tests/data/model/mask_limits_<model>.mtz; cut at 3, 4, 5 and 6 A.

The references use update_all_scales(remove_outliers=False), mmtbx's own atom
radii and bin-wise solvent scales (the engine fits one k_sol and B_sol).

Output: tests/data/model/mask_limits_mmtbx.txt, one line per model, limit
and step: model d_min step reflections free R Rfree solvent%.
"""
import os
import random

import numpy as np

import mmtbx.f_model
import mmtbx.masks
from scitbx.array_family import flex

from mmtbx_input import fobs_and_flags, xray_structure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests/data/model/mask_limits_mmtbx.txt")


def mask_params(step):
    params = mmtbx.masks.mask_master_params.extract()
    params.solvent_radius = 1.4
    params.shrink_truncation_radius = 1.4
    params.step = step
    return params


def make_data(xrs, path):
    flex.set_random_seed(1)
    random.seed(1)
    rng = np.random.default_rng(1)
    fcalc = xrs.structure_factors(d_min=3.0, algorithm="fft").f_calc()
    fcalc = fcalc.resolution_filter(d_max=30.0)
    flags = fcalc.generate_r_free_flags(fraction=0.10, max_free=None)
    fmodel = mmtbx.f_model.manager(f_obs=abs(fcalc), r_free_flags=flags, xray_structure=xrs,
                                   k_sol=0.35, b_sol=46.0, mask_params=mask_params(0.4))
    fm = abs(fmodel.f_model())
    fo_np = np.array(fm.data()) * (1.0 + 0.05 * rng.standard_normal(fm.size()))
    fo = fm.customized_copy(data=flex.double(fo_np), sigmas=flex.double(0.05 * fo_np))
    fo.set_observation_type_xray_amplitude()
    mtz = fo.as_mtz_dataset(column_root_label="FP")
    mtz.add_miller_array(flags.customized_copy(data=(~flags.data()).as_int()),
                         column_root_label="FREE")
    mtz.mtz_object().write(path)


def reference(xrs, mtz, d_min, step):
    fobs, flags = fobs_and_flags(mtz, d_min=d_min, d_max=100.0)
    fmodel = mmtbx.f_model.manager(f_obs=fobs, r_free_flags=flags, xray_structure=xrs,
                                   mask_params=mask_params(step))
    fmodel.update_all_scales(remove_outliers=False)
    return (fobs.size(), flags.data().count(True), fmodel.r_work(), fmodel.r_free(),
            100.0 * fmodel.mask_manager.solvent_content_via_mask)


_, x1cbs = xray_structure(os.path.join(ROOT, "tests/data/pdb/1cbs.cif.gz"))
CASES = [("1cbs", x1cbs, os.path.join(ROOT, "tests/data/mtz/1cbs_map.mtz"), (1.8, 3, 4, 5, 6))]
for name in ("5dpv", "6c83"):
    _, xrs = xray_structure(os.path.join(ROOT, "tests/data/pdb/%s.pdb.gz" % name))
    mtz = os.path.join(ROOT, "tests/data/model/mask_limits_%s.mtz" % name)
    make_data(xrs, mtz)
    CASES.append((name, xrs, mtz, (3, 4, 5, 6)))
with open(OUT, "w") as out:
    out.write("# written by tools/gen_mask_limits_mmtbx.py (mmtbx.f_model, probe 1.4 A, "
              "shrink 1.4 A)\n# model d_min step reflections free R Rfree solvent%\n")
    for name, xrs, mtz, limits in CASES:
        for d in limits:
            for step in (0.4, 0.6):
                n, nfree, r, rfree, solv = reference(xrs, mtz, d, step)
                out.write("%s %.1f %.1f %d %d %.4f %.4f %.2f\n" % (name, d, step, n, nfree, r,
                                                                   rfree, solv))
print(open(OUT).read())
