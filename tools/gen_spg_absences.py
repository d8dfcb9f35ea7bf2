#!/usr/bin/python3
"""Systematic absences from gemmi, for the engine's absence rule.

Writes tests/data/spg_absences.txt: for each space group of
tests/data/spg_reflections.txt, one line "name|flags", a flag (1 absent, 0
not) for every h, k, l from -5 to 5 (l fastest, 000 left out), as gemmi's
GroupOps.is_systematically_absent gives it.
"""
import os

import gemmi

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS = os.path.join(ROOT, 'tests', 'data', 'spg_reflections.txt')
OUT = os.path.join(ROOT, 'tests', 'data', 'spg_absences.txt')


def main():
    names = [line.split('|')[0] for line in open(GROUPS)
             if line.strip() and not line.startswith('#')]
    lines = ['# Systematic absences from gemmi, written by tools/gen_spg_absences.py.',
             '# name|absent flags over h, k, l from -5 to 5, l fastest, 000 left out']
    for name in names:
        ops = gemmi.SpaceGroup(name).operations()
        flags = ''.join('1' if ops.is_systematically_absent([h, k, l]) else '0'
                        for h in range(-5, 6) for k in range(-5, 6) for l in range(-5, 6)
                        if (h, k, l) != (0, 0, 0))
        lines.append(f'{name}|{flags}')
    with open(OUT, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    print(f'{len(names)} groups written to {OUT}')


if __name__ == '__main__':
    main()
