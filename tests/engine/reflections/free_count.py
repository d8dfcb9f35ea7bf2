#!/usr/bin/python3
"""The free set of reflection files the engine wrote, as other programs read
it: one line "FILE free N other M" for each FORMAT:FILE argument.
  mtz  gemmi: the FreeR_flag column, free at 0
  cif  gemmi: _refln.status converted to FreeR_flag as gemmi's cif2mtz does
       ("f" free, "o" not; any other code counts as neither)
  cns  cctbx (iotbx.cns): the TEST item, free at 1
Exit status 77 when gemmi or cctbx is not installed.
"""
import sys

try:
    import gemmi
    import numpy as np
    from iotbx.cns import reflection_reader
except ImportError:
    sys.exit(77)


def flags(kind, path):
    if kind == "mtz":
        return np.array(gemmi.read_mtz_file(path).column_with_label("FreeR_flag"))
    if kind == "cif":
        rb = gemmi.as_refln_blocks(gemmi.cif.read(path))[0]
        return np.array(gemmi.CifToMtz().convert_block_to_mtz(rb).column_with_label("FreeR_flag"))
    with open(path) as f:
        test = reflection_reader.cns_reflection_file(f).reciprocal_space_objects["TEST"]
    # CNS marks the test set with 1: as the MTZ convention, free at 0.
    return np.where(np.array(list(test.data)) == 1, 0.0, 1.0)


for arg in sys.argv[1:]:
    kind, path = arg.split(":", 1)
    v = flags(kind, path)
    print(path, "free", int((v == 0).sum()), "other", int((v == 1).sum()))
