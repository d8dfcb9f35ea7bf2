#!/usr/bin/python3
"""R, correlation and score of the real-space target recomputed with numpy
from the box arrays a test wrote (tests/engine/target/realspace_eval_test.cpp).

Input (text): "dims NZ NY NX", "box XLO XHI YLO YHI ZLO ZHI", "grid NX NY NZ",
"scale S K", "atoms N" then N lines of fractional x y z of the free atoms,
then NZ*NY*NX lines "target marker model" in z, y, x order.
Prints "R corr score" with 17 significant digits; -1 marks a vanished sum.
"""
import sys

import numpy as np


def main(path):
    with open(path) as f:
        lines = f.read().split("\n")
    nz, ny, nx = map(int, lines[0].split()[1:])
    xlo, xhi, ylo, yhi, zlo, zhi = map(int, lines[1].split()[1:])
    gn = list(map(int, lines[2].split()[1:]))
    s, k = map(float, lines[3].split()[1:])
    natom = int(lines[4].split()[1])
    frac = np.array([list(map(float, l.split())) for l in lines[5:5 + natom]]).reshape(-1, 3)
    rest = np.array([list(map(float, l.split())) for l in lines[5 + natom:] if l.strip()])
    t = rest[:, 0].reshape(nz, ny, nx)
    g = rest[:, 1].astype(int).reshape(nz, ny, nx)
    d = rest[:, 2].reshape(nz, ny, nx)
    sel = (g >= 1) & (g <= 3)
    m = s * t[sel] + k
    s2 = np.sum((m + d[sel]) ** 2)
    R = np.sum((m - d[sel]) ** 2) / s2 if s2 > 0 else -1.0
    st = np.sum(t[g == 1] ** 2)
    std = np.sum(t[g == 1] * d[g == 1])
    sd = np.sum(d ** 2)
    corr = -1.0 if st < 1e-10 or sd < 1e-10 else std / np.sqrt(st * sd)
    G = 0.0
    for f in frac:
        c = [int(f[a] * gn[a]) if f[a] > 0 else int(f[a] * gn[a]) - 1 for a in range(3)]
        for dz in (0, 1):
            for dy in (0, 1):
                for dx in (0, 1):
                    x, y, z = c[0] + dx, c[1] + dy, c[2] + dz
                    if xlo <= x <= xhi and ylo <= y <= yhi and zlo <= z <= zhi:
                        if g[z - zlo, y - ylo, x - xlo] in (1, 2):
                            G += 0.125
    score = 0.1 * (natom - G)
    print("%.17g %.17g %.17g" % (R, corr, score))


if __name__ == "__main__":
    main(sys.argv[1])
