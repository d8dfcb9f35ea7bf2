#!/usr/bin/python3
"""Synthetic 6c83 data with a bulk-solvent contribution, and mmtbx.f_model's
scaling of it, for the engine's bulk-solvent fit on a second structure.

Data (make_data(path): an MTZ with H K L FP SIGFP FREE, 3.0 to 8.0 A; made
again by tests/engine/scaling/check_scale_6c83.py, so not committed): gemmi's Fc of tests/data/pdb/6c83.pdb.gz (`gemmi sfcalc`) and gemmi's
flat-solvent mask transform Fm (cctbx radii, probe 1.1 A, shrink 0.9 A, on
the absolute scale), Fo = k exp(-s'Us) |Fc + ks exp(-Bs s^2/4) Fm| with the
truth below, no noise; SIGFP 1; 5% of the reflections free (FREE 0), seeded.

Reference (tests/data/scaling/scale_6c83_mmtbx.txt): the truth, and mmtbx's
R, free R, k_sol and B_sol (update_all_scales, k_sol_b_sol_from_k_mask) on
the same reflections with the same model.
"""
import os
import subprocess
import tempfile

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(ROOT, "tests/data/pdb/6c83.pdb.gz")
OUT = os.path.join(ROOT, "tests/data/scaling/scale_6c83_mmtbx.txt")
DMIN, DMAX = 3.0, 8.0
TRUTH = {"k": 1.3, "B11": 8.0, "B22": 5.0, "B33": 11.0, "ksol": 0.35, "Bsol": 46.0}


def make_data(path):
    with tempfile.TemporaryDirectory() as tmp:
        fc_mtz = os.path.join(tmp, "fc.mtz")
        subprocess.run(["gemmi", "sfcalc", "--dmin=%.1f" % DMIN, "--to-mtz=" + fc_mtz, MODEL],
                       check=True, stdout=subprocess.DEVNULL)
        mtz = gemmi.read_mtz_file(fc_mtz)
    hkl = mtz.make_miller_array()
    d = mtz.make_d_array()
    keep = d <= DMAX
    hkl, d = hkl[keep], d[keep]
    fc = (mtz.column_with_label("FC").array *
          np.exp(1j * np.radians(mtz.column_with_label("PHIC").array)))[keep]
    st = gemmi.read_structure(MODEL)
    st.setup_entities()
    st.remove_hydrogens()
    grid = gemmi.FloatGrid()
    grid.setup_from(st, spacing=0.45)
    masker = gemmi.SolventMasker(gemmi.AtomicRadiiSet.Cctbx)
    masker.rprobe = 1.1
    masker.rshrink = 0.9
    masker.put_mask_on_float_grid(grid, st[0])
    msf = gemmi.transform_map_to_f_phi(grid)  # F(000) is the solvent volume
    fm = np.array([msf.get_value(*[int(x) for x in h]) for h in hkl])
    s = hkl / np.array([mtz.cell.a, mtz.cell.b, mtz.cell.c])
    t = TRUTH
    aniso = np.exp(-(t["B11"] * s[:, 0] ** 2 + t["B22"] * s[:, 1] ** 2 +
                     t["B33"] * s[:, 2] ** 2) / 4.0)
    fo = t["k"] * aniso * np.abs(fc + t["ksol"] * np.exp(-t["Bsol"] / (4.0 * d * d)) * fm)
    free = np.where(np.random.default_rng(83).random(len(fo)) < 0.05, 0, 1)
    out = gemmi.Mtz(with_base=True)
    out.cell = mtz.cell
    out.spacegroup = mtz.spacegroup
    out.add_dataset("synthetic")
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("FREE", "I")):
        out.add_column(label, kind)
    out.set_data(np.column_stack([hkl, fo, np.ones_like(fo), free]).astype(np.float32))
    out.write_to_file(path)
    return mtz.cell, len(fo)


def mmtbx_scaling(path):
    import mmtbx.f_model
    from mmtbx_input import fobs_and_flags, xray_structure
    _, xrs = xray_structure(MODEL)
    fobs, flags = fobs_and_flags(path)
    fmod = mmtbx.f_model.manager(f_obs=fobs, r_free_flags=flags, xray_structure=xrs)
    fmod.update_all_scales()
    ks, bs = fmod.k_sol_b_sol_from_k_mask()
    return fmod.r_work(), fmod.r_free(), ks, bs


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "6c83_synth.mtz")
        cell, n = make_data(path)
        r, rf, ks, bs = mmtbx_scaling(path)
    with open(OUT, "w") as out:
        out.write("# written by tools/gen_scale_6c83_reference.py (gemmi Fc and mask, "
                  "mmtbx.f_model)\n")
        out.write("cell %.3f %.3f %.3f nrefl %d dmin %.1f dmax %.1f\n"
                  % (cell.a, cell.b, cell.c, n, DMIN, DMAX))
        out.write("truth " + " ".join("%s %g" % kv for kv in TRUTH.items()) + "\n")
        out.write("mmtbx R %.4f Rfree %.4f k_sol %.3f B_sol %.2f\n" % (r, rf, ks, bs))
    print(open(OUT).read())


if __name__ == "__main__":
    main()
