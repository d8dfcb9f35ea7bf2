#!/usr/bin/python3
"""Writes exact structure factors of 1cbs with the waters a job placed, for
the "waters" rows of tests/engine/model/fc_settings_check.py.

For each such row the row's job (the model of tests/data/model/1cbs.table
without hydrogens, every B at the row's start, scaled to 1cbs_map.mtz; XWAT
ADD at the row's water B and grid) runs through `tolvek --waters`, and the
waters file it writes is read with gemmi. Over every fifth of the data's
reflections in resolution order, cctbx's direct sum (it1992 five-Gaussian
form factors, as tools/gen_fc_shells_reference.py) of the model with those
waters, each water at the B and occupancy of the file.

Output: tests/data/model/fcw_1cbs_<start>_w<B>[_frac<f>].txt: "# cell ...",
one "# water x y z b occ" line a water, then "h k l A B" a reflection.

Usage: gen_fc_state_reference.py TOLVEK [OUTDIR]   (TOLVEK: build/tolvek/tolvek)
"""
import os
import subprocess
import sys
import tempfile

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "engine", "model"))
import fc_settings_check as fsc  # noqa: E402  (the rows and their job)
import gen_fc_shells_reference as shells  # noqa: E402  (the table reader and the sum)

STEP = 5


def main():
    tolvek = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "tests", "data", "model")
    data = os.path.join(ROOT, "tests", "data")
    table = os.path.join(data, "model", "1cbs.table")
    cell, spg, atoms = shells.read_table(table)
    mtz = gemmi.read_mtz_file(os.path.join(data, "mtz", "1cbs_map.mtz"))
    hkl = mtz.make_miller_array()
    d = mtz.cell.calculate_d_array(hkl)
    hkl = hkl[np.sort(np.argsort(-d, kind="stable")[::STEP])].tolist()
    env = dict(os.environ, VEYLA_DATA=os.path.join(ROOT, "data"))
    crystal = ("XCRY\nSPGN P 21 21 21\nCELL " + " ".join(f"{v:g}" for v in cell) +
               "\nRESO 1.8 100\n"
               f'read refl mtz file "{data}/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE\n'
               "XEND\n")
    with tempfile.TemporaryDirectory() as work:
        for settings in fsc.CASES["1cbs_waters"][2]:
            start = settings["start"]
            model = os.path.join(work, f"1cbs_{start}.pdb")
            fsc.write_model(table, start, model)
            job = os.path.join(work, "job.tvk")
            with open(job, "w") as f:
                f.write(fsc.waters_job(settings, crystal, model))
            waters_pdb = os.path.join(work, "waters.pdb")
            subprocess.run([tolvek, "--waters", waters_pdb, job], env=env, check=True,
                           stdout=subprocess.DEVNULL)
            waters = list(gemmi.read_structure(waters_pdb)[0].all())
            placed = [{"xyz": (a.atom.pos.x, a.atom.pos.y, a.atom.pos.z), "z": 8, "charge": 0,
                       "occ": a.atom.occ, "b": a.atom.b_iso, "u": None} for a in waters]
            model_atoms = [dict(a, b=fsc.b_of(start, a["b"]), u=None) for a in atoms]
            fc = shells.direct_sum(cell, spg, model_atoms + placed, hkl, "own")
            name = os.path.join(out, fsc.waters_reference_name(settings))
            with open(name, "w") as g:
                g.write("# Exact Fc written by tools/gen_fc_state_reference.py; do not edit.\n")
                g.write(f"# 1cbs.table without hydrogens, every B {start}, and the "
                        f"{len(placed)} waters of XWAT ADD (PARA BFAC {settings['waters']}"
                        f"{', XGRI ' + settings['XGRI'] if settings.get('XGRI') else ''})\n")
                g.write("# cell " + " ".join(f"{v:g}" for v in cell) + f" spg {spg} dmin 1.8\n")
                g.write(f"# reflections: {len(hkl)}, every {STEP} of 1cbs_map.mtz in "
                        "resolution order; cctbx direct sum, it1992\n")
                for w in placed:
                    g.write("# water %.3f %.3f %.3f %.2f %.2f\n" % (*w["xyz"], w["b"], w["occ"]))
                for h, f in zip(hkl, fc):
                    g.write("%d %d %d %.7g %.7g\n" % (*h, f.real, f.imag))
            print(f"{name}: {len(placed)} waters, {len(hkl)} reflections")


if __name__ == "__main__":
    main()
