#!/usr/bin/python3
"""Big-endian copy of tests/data/mtz/phaser_1.mtz: the header position and
every reflection value byte-reversed and the machine stamp 0x11 0x11 0x00 0x00,
the header records unchanged. The reader must give the same data as from the
little-endian original; python3-gemmi reads both as a cross-check.
Run: /usr/bin/python3 tools/gen_mtz_bigendian.py
"""
import os
import struct

import gemmi
import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "tests", "data", "mtz", "phaser_1.mtz")
DST = os.path.join(ROOT, "tests", "data", "reflections", "phaser_1_be.mtz")

raw = open(SRC, "rb").read()
assert raw[:3] == b"MTZ" and raw[8] >> 4 == 4
hpos = struct.unpack("<i", raw[4:8])[0]
hdr = (hpos - 1) * 4
values = np.frombuffer(raw[80:hdr], dtype="<f4")
out = bytearray(raw)
out[4:8] = struct.pack(">i", hpos)
out[8:12] = bytes([0x11, 0x11, 0, 0])
out[80:hdr] = values.astype(">f4").tobytes()
os.makedirs(os.path.dirname(DST), exist_ok=True)
open(DST, "wb").write(bytes(out))

a = np.array(gemmi.read_mtz_file(SRC), copy=False)
b = np.array(gemmi.read_mtz_file(DST), copy=False)
assert np.array_equal(np.isnan(a), np.isnan(b)) and np.allclose(np.nan_to_num(a), np.nan_to_num(b), rtol=0, atol=0)
print("wrote", DST)
