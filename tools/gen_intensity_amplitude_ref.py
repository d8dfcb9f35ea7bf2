#!/usr/bin/python3
"""Amplitudes and their sigmas from intensities, by cctbx's conversion.

Writes tests/data/reflections/intensity_amplitude_cctbx.txt: one line per
case, "I sigI F sigF", with F and sigF from cctbx.xray's "crystals" algorithm
(F = sqrt(I), sigma(F) = sigma(I) / (2F)), which the engine's readers of
intensity files must agree with. The intensities span weak to strong
reflections on the scales the text formats hold, each above its sigma:
there the first-order rule holds and cctbx uses it (for I below sigma(I)
cctbx's "crystals" algorithm takes another rule); fixed seed.
"""
import os
import random

from cctbx import xray
from scitbx.array_family import flex

random.seed(56)
cases = [(4.0, 2.0), (100.0, 10.0), (400.0, 40.0), (30834.9, 512.3), (1.5, 1.0)]
while len(cases) < 24:
    i = round(10.0 ** random.uniform(-0.5, 5.0), 1)
    s = round(i * random.uniform(0.01, 0.9), 1)
    if 0.0 < s < i:
        cases.append((i, s))
I = flex.double([c[0] for c in cases])
S = flex.double([c[1] for c in cases])
r = xray.array_f_sq_as_f_crystals(I, S, 1e-6)
out = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "reflections",
                   "intensity_amplitude_cctbx.txt")
with open(out, "w") as f:
    f.write("# I sigI F sigF: cctbx.xray.array_f_sq_as_f_crystals (tools/gen_intensity_amplitude_ref.py)\n")
    for (i, s), fa, sf in zip(cases, r.f, r.sigma_f):
        f.write("%.1f %.1f %.9g %.9g\n" % (i, s, fa, sf))
