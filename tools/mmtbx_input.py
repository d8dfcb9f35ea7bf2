"""A model and amplitudes in the form mmtbx.f_model takes them, read the same
way by every reference script: the model through gemmi with its hydrogens
(and optionally its waters) removed, the amplitudes and free set from an MTZ
file on their common reflections, the free flags as a boolean set."""
import os
import tempfile

import gemmi


def xray_structure(model_path, remove_waters=False):
    """The gemmi structure and its cctbx xray_structure."""
    import iotbx.pdb
    st = gemmi.read_structure(model_path)
    st.remove_hydrogens()
    if remove_waters:
        st.remove_waters()
    with tempfile.NamedTemporaryFile("w", suffix=".pdb", delete=False) as f:
        pdb_path = f.name
    try:
        st.write_pdb(pdb_path)
        xrs = iotbx.pdb.input(file_name=pdb_path).xray_structure_simple()
    finally:
        os.unlink(pdb_path)
    return st, xrs


def fobs_and_flags(mtz_path, fobs_label="FP", free_label="FREE", **limits):
    """The amplitudes (first column array whose label starts with fobs_label),
    cut by resolution_filter(**limits) when limits are given, and the free
    flags (free_label == 0) on the same reflections."""
    import iotbx.mtz
    arrays = {a.info().label_string(): a for a in iotbx.mtz.object(mtz_path).as_miller_arrays()}
    fobs = [a for k, a in arrays.items() if k.startswith(fobs_label)][0]
    free = arrays[free_label]
    fobs, free = fobs.common_sets(free)
    if limits:
        fobs = fobs.resolution_filter(**limits)
    flags = free.customized_copy(data=free.data() == 0).common_set(fobs)
    return fobs, flags
