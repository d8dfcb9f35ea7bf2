#!/usr/bin/python3
"""Amplitudes of 1cbs in cells whose edges are those of its own cell times a
factor, for the job sequences that read another cell's data after 1cbs's
own (tests/engine/model/job_sequences/later_xcry.py).

Model: tests/data/pdb/1cbs.pdb.gz (hydrogens removed) with its Cartesian
coordinates kept and the cell's edges 45.65 47.56 77.61 times FACTOR
(rounded to 4 decimals; P 21 21 21). Reflections: every unique index from
2.5 A to 30 A in that cell. Fo = |F_model| of mmtbx.f_model.manager with
k_sol 0.35, B_sol 46 (mmtbx's own mask), times (1 + 0.03 g) with g normal
(numpy seed 0); SIGFP 0.03 Fo; free set 10% (cctbx flags, Python's random
and flex seeds 0), written as FREE 0 (free) / 1.

Output: tests/data/model/1cbs_cell<FACTOR>.mtz (H K L FP SIGFP FREE) for
each factor given (default 1.003 1.01 1.06).

Usage: gen_cell_data.py [FACTOR ...]
"""
import os
import random
import sys
import tempfile

import gemmi
import numpy as np

import iotbx.pdb
import mmtbx.f_model
from scitbx.array_family import flex

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CELL = (45.65, 47.56, 77.61)


def structure_in(factor):
    st = gemmi.read_structure(os.path.join(ROOT, "tests/data/pdb/1cbs.pdb.gz"))
    st.remove_hydrogens()
    st.cell = gemmi.UnitCell(*[round(e * factor, 4) for e in CELL], 90, 90, 90)
    st.setup_cell_images()
    with tempfile.NamedTemporaryFile("w", suffix=".pdb", delete=False) as f:
        path = f.name
    try:
        st.write_pdb(path)
        return iotbx.pdb.input(file_name=path).xray_structure_simple()
    finally:
        os.unlink(path)


def write(factor):
    flex.set_random_seed(0)
    random.seed(0)
    rng = np.random.default_rng(0)
    xrs = structure_in(factor)
    fcalc = xrs.structure_factors(d_min=2.5).f_calc().resolution_filter(d_max=30.0)
    flags = fcalc.generate_r_free_flags(fraction=0.10, max_free=None)
    fmodel = mmtbx.f_model.manager(f_obs=abs(fcalc), r_free_flags=flags, xray_structure=xrs,
                                   k_sol=0.35, b_sol=46.0)
    fm = abs(fmodel.f_model())
    fo_np = np.array(fm.data()) * (1.0 + 0.03 * rng.standard_normal(fm.size()))
    fo = fm.customized_copy(data=flex.double(fo_np), sigmas=flex.double(0.03 * fo_np))
    fo.set_observation_type_xray_amplitude()
    mtz = fo.as_mtz_dataset(column_root_label="FP")
    mtz.add_miller_array(flags.customized_copy(data=(~flags.data()).as_int()),
                         column_root_label="FREE")
    out = os.path.join(ROOT, f"tests/data/model/1cbs_cell{factor}.mtz")
    mtz.mtz_object().write(out)
    print(f"{out}: {fo.size()} reflections, cell {xrs.unit_cell().parameters()}")


if __name__ == "__main__":
    for factor in sys.argv[1:] or ["1.003", "1.01", "1.06"]:
        write(float(factor) if factor != "1.0" else 1.0)
