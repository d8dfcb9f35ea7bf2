#!/usr/bin/python3
"""Write tests/data/cell_reference.txt: for a table of cells, gemmi's
orthogonalisation and fractionalisation matrices, volume, reciprocal cell and
d-spacings of sample reflections, for the engine's cell tests.

    /usr/bin/python3 tools/gen_cell_reference.py
"""
import os

import gemmi

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, 'tests', 'data', 'cell_reference.txt')

CELLS = [
    (50.0, 50.0, 50.0, 90.0, 90.0, 90.0),      # cubic
    (45.65, 47.56, 77.61, 90.0, 90.0, 90.0),   # orthorhombic
    (30.0, 40.0, 50.0, 90.0, 100.0, 90.0),     # monoclinic, beta 100
    (25.0, 31.0, 37.0, 71.5, 83.25, 104.0),    # triclinic
    (60.0, 60.0, 90.0, 90.0, 90.0, 120.0),     # hexagonal
    (40.0, 40.0, 40.0, 75.0, 75.0, 75.0),      # rhombohedral axes
]
HKL = [(1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 2, 3), (-2, 1, 4), (3, -1, -2), (5, 5, 0)]


def fmt(values):
    return ' '.join('%.15g' % v for v in values)


def main():
    lines = ['# Cell reference from gemmi.UnitCell, written by tools/gen_cell_reference.py.',
             '# cell|orthogonalisation 3x3|fractionalisation 3x3|volume|reciprocal a* b* c* al* be* ga*|d of: '
             + ' '.join('%d,%d,%d' % h for h in HKL)]
    for c in CELLS:
        uc = gemmi.UnitCell(*c)
        orth = [uc.orthogonalization_matrix.tolist()[i][j] for i in range(3) for j in range(3)]
        frac = [uc.fractionalization_matrix.tolist()[i][j] for i in range(3) for j in range(3)]
        r = uc.reciprocal()
        rec = [r.a, r.b, r.c, r.alpha, r.beta, r.gamma]
        d = [uc.calculate_d(list(h)) for h in HKL]
        lines.append('|'.join([fmt(c), fmt(orth), fmt(frac), fmt([uc.volume]), fmt(rec), fmt(d)]))
    with open(OUT, 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
