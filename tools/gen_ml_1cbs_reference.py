#!/usr/bin/python3
"""Likelihood reference numbers for 1cbs from cctbx (mmtbx), for the engine's
binned likelihood fit on the same data.

Data: FP/SIGFP/FREE of 1cbs_map.mtz cut to 8.0-1.8 A (FREE = 0 is the free
set); model: 1cbs.cif.gz, all 1,213 atoms with the waters, no bulk solvent
(the engine's run has one all-atom partition). Fc from cctbx.xray, scaled to
Fo by an isotropic k exp(-B s^2/4) least-squares fit over the work set.

Writes tests/data/ml/alpha_1cbs.txt:
  nbin N, smin, smax  the engine's bins: N equal widths in |s| between the
                      smallest and largest |s| of the data (widened by 1e-10)
  fom_mean M          mean figure of merit of mmtbx.f_model (all reflections)
  one line per bin:   bin, work count, mmtbx alpha of the work reflections
                      of that bin (mmtbx.max_lik alpha_beta_est, the estimator
                      behind alpha_beta_est_manager, given the engine's bins)

Run: /usr/bin/python3 tools/gen_ml_1cbs_reference.py [fixtures folder]
"""
import math
import os
import sys

import numpy as np
from scipy import optimize

import iotbx.mtz
import iotbx.pdb
import mmtbx.f_model
from cctbx import miller
from cctbx.array_family import flex
from mmtbx import max_lik

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "shared", "fixtures")
OUT = os.path.join(HERE, "..", "tests", "data", "ml", "alpha_1cbs.txt")
NBIN = 50  # the engine's default bin count


def main():
    mtz = iotbx.mtz.object(os.path.join(FIX, "mtz", "1cbs_map.mtz"))
    arrays = {a.info().labels[0]: a for a in mtz.as_miller_arrays()}
    f_obs = arrays["FP"].resolution_filter(d_min=1.8, d_max=8.0)
    flags = arrays["FREE"].common_set(f_obs)
    f_obs, flags = f_obs.common_sets(flags)
    free = flags.data() == 0
    xrs = iotbx.pdb.input(os.path.join(FIX, "pdb", "1cbs.cif.gz")).xray_structure_simple()
    xrs.scattering_type_registry(table="it1992")
    f_calc = f_obs.structure_factors_from_scatterers(xrs, algorithm="direct").f_calc()

    fo = f_obs.data().as_numpy_array()
    fc = np.abs(f_calc.data().as_numpy_array())
    s2 = f_obs.d_star_sq().data().as_numpy_array()
    work = ~free.as_numpy_array()

    def resid(p):
        return (fo - p[0] * np.exp(-p[1] * s2 / 4.0) * fc)[work]

    k, b = optimize.least_squares(resid, [fo.mean() / fc.mean(), 0.0]).x
    f_scaled = f_calc.customized_copy(data=f_calc.data() * flex.double(k * np.exp(-b * s2 / 4.0)))

    s = np.sqrt(s2)
    smin = max(s.min() - 1e-10, 0.0)
    smax = s.max() + 1e-10
    h = (smax - smin) / NBIN
    cell = np.minimum(((s - smin) / h).astype(int), NBIN - 1)
    eps = f_obs.epsilons().data().as_double()
    fo_sets, fm_sets, idx_sets, eps_sets, used = [], [], [], [], []
    fm_abs = abs(f_scaled)
    for c in range(NBIN):
        sel = flex.bool((cell == c) & work)
        if sel.count(True) == 0:
            continue
        fo_sets.append(f_obs.data().select(sel))
        fm_sets.append(fm_abs.data().select(sel))
        idx_sets.append(f_obs.indices().select(sel))
        eps_sets.append(eps.select(sel))
        used.append((c, sel.count(True)))
    est = max_lik.alpha_beta_est(fo_test=fo_sets, fm_test=fm_sets, indices=idx_sets,
                                 epsilons=eps_sets, space_group=f_obs.space_group())
    alpha = list(est.alpha())

    fmodel = mmtbx.f_model.manager(f_obs=f_obs, r_free_flags=flags.customized_copy(data=free),
                                   xray_structure=xrs)
    fom = fmodel.figures_of_merit()
    with open(OUT, "w") as f:
        f.write("# mmtbx reference for the binned likelihood fit of 1cbs "
                "(tools/gen_ml_1cbs_reference.py)\n")
        f.write("# scale k %.6f B %.4f; r_work %.4f r_free %.4f\n"
                % (k, b, fmodel.r_work(), fmodel.r_free()))
        f.write("nbin %d %.17g %.17g\n" % (NBIN, smin, smax))
        f.write("fom_mean %.6f\n" % flex.mean(fom))
        for (c, n), a in zip(used, alpha):
            f.write("%d %d %.6f\n" % (c, n, a))
    print("wrote", OUT, "bins", len(used), "fom", flex.mean(fom))


main()
