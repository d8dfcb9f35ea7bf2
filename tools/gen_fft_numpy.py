#!/usr/bin/python3
"""Writes numpy.fft reference transforms for the engine's FFT tests.

Output: tests/data/fft/numpy_fft.txt. Each case is a header line
"complex|real n1 n2 n3", then six lines of n1*n2*n3 numbers: input real and
imaginary parts, the transform with exp(+2 pi i jk/n) (numpy's ifftn times the
point count) and the transform with exp(-2 pi i jk/n) (numpy's fftn). Neither
is scaled. Run with /usr/bin/python3; the seed is fixed.
"""
import os
import numpy as np

rng = np.random.default_rng(20240611)
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "..", "tests", "data", "fft", "numpy_fft.txt")

cases = [("complex", (1, 1, 64)), ("complex", (1, 1, 45)), ("complex", (1, 1, 120)),
         ("complex", (4, 8, 4)), ("complex", (3, 5, 6)), ("complex", (5, 3, 4)),
         ("real", (1, 1, 100)), ("real", (3, 4, 10)), ("real", (3, 5, 5))]

with open(out, "w") as f:
    f.write("# numpy %s reference transforms, tools/gen_fft_numpy.py\n" % np.__version__)
    for kind, shape in cases:
        x = rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)
        if kind == "real":
            x = x.real + 0j
        fwd = np.fft.ifftn(x) * x.size
        bwd = np.fft.fftn(x)
        f.write("%s %d %d %d\n" % ((kind,) + shape))
        for arr in (x.real, x.imag, fwd.real, fwd.imag, bwd.real, bwd.imag):
            f.write(" ".join("%.17g" % v for v in arr.ravel()) + "\n")
