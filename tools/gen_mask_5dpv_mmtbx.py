#!/usr/bin/python3
"""Amplitudes made by mmtbx.f_model from 5dpv with a flat bulk solvent, for
the check that the engine's bulk-solvent mask keeps its own grid whatever
grid the model's structure factors are asked on.

Model: tests/data/pdb/5dpv.pdb.gz (P 61 2 2, hydrogens removed, waters
kept). Reflections: 4,000 of the unique indices from 2.5 A to 30 A, drawn
at random (numpy seed 0), so the file stays small. Fo = |F_model| of
mmtbx.f_model.manager with k_sol 0.35, B_sol 46, k = 1 and no anisotropy
(mmtbx's own mask, its default radii and grid), times (1 + 0.05 g) with g
normal (numpy seed 0); SIGFP 0.05 Fo; free set 10% (cctbx flags, Python's
random and flex seeds 0), written as FREE 0 (free) / 1.

Then mmtbx.f_model.manager(...).update_all_scales() on those amplitudes: the
reference R and free R of the model with mmtbx's own mask (probe 1.1 A,
shrink 0.9 A), and with the probe and shrink radii of this engine's default
mask (1.4 A and 1.4 A; mmtbx's own atom radii and bin-wise solvent scales),
on mmtbx's own mask step (0.6 A) and on a fine one (0.4 A).

Output: tests/data/model/mask_5dpv.mtz (H K L FP SIGFP FREE) and
tests/data/model/mask_5dpv_mmtbx.txt.
"""
import os
import random

import numpy as np

import mmtbx.f_model
import mmtbx.masks
from scitbx.array_family import flex

from mmtbx_input import xray_structure

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_MTZ = os.path.join(ROOT, "tests/data/model/mask_5dpv.mtz")
OUT_TXT = os.path.join(ROOT, "tests/data/model/mask_5dpv_mmtbx.txt")

flex.set_random_seed(0)
random.seed(0)
rng = np.random.default_rng(0)
_, xrs = xray_structure(os.path.join(ROOT, "tests/data/pdb/5dpv.pdb.gz"))
indices = xrs.structure_factors(d_min=2.5).f_calc().resolution_filter(d_max=30.0).indices()
keep = np.sort(rng.choice(indices.size(), 4000, replace=False))
sel = flex.bool(indices.size(), False)
sel.set_selected(flex.size_t(keep.tolist()), True)
miller_set = xrs.structure_factors(d_min=2.5).f_calc().resolution_filter(d_max=30.0).select(sel)
fcalc = miller_set.structure_factors_from_scatterers(xrs, algorithm="direct").f_calc()
flags = fcalc.generate_r_free_flags(fraction=0.10, max_free=None)
fmodel = mmtbx.f_model.manager(f_obs=abs(fcalc), r_free_flags=flags, xray_structure=xrs,
                               k_sol=0.35, b_sol=46.0)
fm = abs(fmodel.f_model())
fo_np = np.array(fm.data()) * (1.0 + 0.05 * rng.standard_normal(fm.size()))
fo = fm.customized_copy(data=flex.double(fo_np), sigmas=flex.double(0.05 * fo_np))
fo.set_observation_type_xray_amplitude()

mtz = fo.as_mtz_dataset(column_root_label="FP")
mtz.add_miller_array(flags.customized_copy(data=flags.data().as_int() * 0 +
                                           (~flags.data()).as_int()), column_root_label="FREE")
mtz.mtz_object().write(OUT_MTZ)

with open(OUT_TXT, "w") as out:
    out.write("# written by tools/gen_mask_5dpv_mmtbx.py (mmtbx.f_model)\n")
    out.write("reflections %d free %d\n" % (fo.size(), flags.data().count(True)))
    for label, probe, shrink, step in (("own mask", 1.1, 0.9, None),
                                       ("engine radii", 1.4, 1.4, None),
                                       ("engine radii step 0.4", 1.4, 1.4, 0.4)):
        params = mmtbx.masks.mask_master_params.extract()
        params.solvent_radius = probe
        params.shrink_truncation_radius = shrink
        if step:
            params.step = step
        ref = mmtbx.f_model.manager(f_obs=fo, r_free_flags=flags, xray_structure=xrs,
                                    mask_params=params)
        ref.update_all_scales()
        ks, bs = ref.k_sol_b_sol_from_k_mask()
        out.write("mmtbx %s probe %.1f shrink %.1f R %.4f Rfree %.4f k_sol %.3f B_sol %.2f\n" %
                  (label, probe, shrink, ref.r_work(), ref.r_free(), ks, bs))
print(open(OUT_TXT).read())
