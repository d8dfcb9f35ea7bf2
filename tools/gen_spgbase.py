#!/usr/bin/python3
"""Write data/xray/spgbase.dat and the symmetry reference tables used by the
crystal tests, taking every crystallographic fact from python3-gemmi's
space-group table: operators and asymmetric units (spg_reference.txt),
centric flags and epsilon factors (spg_reflections.txt), and what a map grid
must satisfy (spg_grid_reference.txt: gemmi's grid factors per axis and the
axes the operators carry into one another, which must share one size).

    /usr/bin/python3 tools/gen_spgbase.py [--check]

Entries: the 230 groups in the setting gemmi returns for their number (the
CCP4 convention: monoclinic b-unique, rhombohedral groups on hexagonal axes,
origin choice 1), each with its short and full name lines first; then every
other setting of gemmi's table (other axes, cells and origins, rhombohedral
axes) as later entries, since a lookup by name takes the first match;
last, the symbols with the glide letter e that gemmi takes (C m c e, A e m 2,
C c c e:2), each naming the entry spelled with a, b or c.
With --check the files are regenerated in memory and compared byte for byte
with the committed ones (exit status 1 on a difference).
"""
import os
import sys
from fractions import Fraction

try:
    import gemmi
except ImportError:  # the byte-for-byte check is skipped without gemmi
    print('python3-gemmi is not installed')
    sys.exit(77)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DB_PATH = os.path.join(ROOT, 'data', 'xray', 'spgbase.dat')
REF_PATH = os.path.join(ROOT, 'tests', 'data', 'spg_reference.txt')
REFL_PATH = os.path.join(ROOT, 'tests', 'data', 'spg_reflections.txt')
GRID_PATH = os.path.join(ROOT, 'tests', 'data', 'spg_grid_reference.txt')
DEN = gemmi.Op.DEN  # gemmi keeps translations in 1/24 units

SYSTEM_IDS = {'triclinic': 1, 'monoclinic': 2, 'orthorhombic': 3,
              'tetragonal': 4, 'rhombohedral': 5, 'trigonal': 6,
              'hexagonal': 7, 'cubic': 8}


def frac_text(t):
    f = Fraction(t % DEN, DEN)
    return '' if f == 0 else '+%d/%d' % (f.numerator, f.denominator)


def centring_text(tran):
    return ','.join(axis + frac_text(t) for axis, t in zip('xyz', tran))


def op_code(rot, tran):
    """One integer per operator: rotation digits in base 3, translation in
    24ths, so that two operator sets compare as sorted integer lists."""
    code = 0
    for row in rot:
        for v in row:
            code = code * 3 + (v // DEN + 1)
    for t in tran:
        code = code * DEN + t % DEN
    return code


def full_ops(g):
    ops = g.operations()
    codes = set()
    for c in ops.cen_ops:
        for s in ops.sym_ops:
            codes.add(op_code(s.rot, [(a + b) % DEN for a, b in zip(s.tran, c)]))
    return sorted(codes)


def names_of(g, standard):
    hm = g.hm
    if not standard:
        return g.xhm(), g.xhm()
    if g.crystal_system_str() == 'monoclinic':
        parts = hm.split()
        short = ' '.join([parts[0]] + [p for p in parts[1:] if p != '1'])
        return short, hm
    if g.ext == 'H':
        return hm, 'H' + hm[1:]
    return hm, hm


def system_name(g):
    if g.ext == 'R':
        return 'rhombohedral'
    return g.crystal_system_str()


def patterson_name(g):
    ops = g.operations().derive_symmorphic()
    ops.add_inversion()
    pat = gemmi.find_spacegroup_by_ops(ops)
    return pat.xhm() if pat is not None else ''


def axis_classes(g):
    """Lowest axis of each axis's class: two axes are in one class when some
    operator's rotation has a non-zero element linking them."""
    cls = [0, 1, 2]
    for op in g.operations().sym_ops:
        for i in range(3):
            for j in range(3):
                if i != j and op.rot[i][j] != 0:
                    lo, hi = sorted((cls[i], cls[j]))
                    cls = [lo if c == hi else c for c in cls]
    return cls


def entry_text(g, short, full):
    ops = g.operations()
    brick = gemmi.find_asu_brick(g).str()
    for part in brick.split(';'):
        if not part.strip().startswith('0<='):
            sys.exit('asymmetric unit of %s does not start at 0: %s' % (g.xhm(), brick))
    lines = ['spgid %d' % g.number,
             'sspgname ' + short,
             'fspgname ' + full,
             'pgname ' + g.point_group_hm(),
             'crysym ' + system_name(g)]
    pat = patterson_name(g)
    if pat:
        lines.append('patname ' + pat)
    lines += ['launame ' + g.laue_str(),
              'xyzasu ' + brick,
              'hklasu ' + gemmi.ReciprocalAsu(g).condition_str()]
    lines += ['primoper ' + s.triplet() for s in ops.sym_ops]
    lines += ['centoper ' + centring_text(c) for c in ops.cen_ops]
    lines.append('endofdef')
    for line in lines:
        if len(line) > 131:
            sys.exit('line too long for the reader: ' + line)
    return lines


def normalise(name):
    return ''.join(name.upper().replace("'", ' ').replace('"', ' ').split())


def e_symbols(entries):
    """Symbols with the glide letter e (C m c e for C m c a, A e m 2 for
    A b m 2) that gemmi takes for a setting, each as an entry of its own
    after the others: a symbol spelled with e names a group whose entry is
    spelled with a, b or c. A candidate is every name of an entry with one of
    its glide letters a, b or c made e; gemmi decides which of them are
    symbols and of which group."""
    known = {normalise(n) for _, short, full in entries for n in (short, full)}
    found = []
    for g, short, full in entries:
        for name in dict.fromkeys((short, full)):
            base, colon, ext = name.partition(':')
            parts = base.split()
            for i in range(1, len(parts)):
                for j, ch in enumerate(parts[i]):
                    if ch not in 'abc':
                        continue
                    cand = ' '.join(parts[:i] + [parts[i][:j] + 'e' + parts[i][j + 1:]] +
                                    parts[i + 1:]) + colon + ext
                    e = gemmi.find_spacegroup_by_name(cand)
                    if e is None or normalise(cand) in known or full_ops(e) != full_ops(g):
                        continue
                    known.add(normalise(cand))
                    found.append((g, cand, cand))
    return found


def build():
    standard = [gemmi.find_spacegroup_by_number(n) for n in range(1, 231)]
    std_xhm = {g.xhm() for g in standard}
    others = [g for g in gemmi.spacegroup_table() if g.xhm() not in std_xhm]
    entries = []  # (group, short, full)
    for g in standard:
        entries.append((g, *names_of(g, True)))
    # Names of a standard setting that its two name lines do not spell
    # ("R 3:H", "F d -3 m:1") get an entry of their own right after.
    for g in standard:
        short, full = names_of(g, True)
        if normalise(g.xhm()) not in (normalise(short), normalise(full)):
            entries.append((g, g.xhm(), g.xhm()))
    for g in others:
        entries.append((g, *names_of(g, False)))
    entries += e_symbols(entries)

    # Every name must lead, as the reader's first match, to its own operators.
    first = {}
    for g, short, full in entries:
        for name in (short, full):
            first.setdefault(normalise(name), g)
    for g, short, full in entries:
        for name in (short, full):
            if full_ops(first[normalise(name)]) != full_ops(g):
                sys.exit('name %s of %s is taken by %s' % (name, g.xhm(), first[normalise(name)].xhm()))

    db = ['# Space-group database of the engine: one entry per setting, from',
          '# "spgid" to "endofdef". The standard setting of each of the 230',
          '# groups comes first (monoclinic b-unique, rhombohedral groups on',
          '# hexagonal axes); other settings follow, since a lookup by name',
          '# takes the first entry whose sspgname or fspgname matches, and last',
          '# the symbols with the glide letter e (C m c e) of the settings named',
          '# with a, b or c before them.',
          '# Generated by tools/gen_spgbase.py from python3-gemmi; do not edit.',
          '#']
    for g, short, full in entries:
        db += entry_text(g, short, full)

    ref = ['# Symmetry reference written by tools/gen_spgbase.py from python3-gemmi.',
           '# number|n_prim|n_cent|crystal_system_id|short name|full name|asu x y z upper limits|sorted operator codes',
           '# operator code: 9 rotation elements (row-major, value+1) as base-3 digits,',
           '# then the three translations in 1/24 as base-24 digits.']
    for g, short, full in entries:
        ops = g.operations()
        brick = gemmi.find_asu_brick(g)
        ups = ' '.join('%d/%d%s' % (s, DEN, '=' if inc else '<')
                       for s, inc in zip(brick.size, brick.incl))
        ref.append('|'.join([str(g.number), str(len(ops.sym_ops)), str(len(ops.cen_ops)),
                             str(SYSTEM_IDS[system_name(g)]), short, full, ups,
                             ' '.join(str(c) for c in full_ops(g))]))

    # Centric flags and epsilon factors over -5..5 on every axis (000 left
    # out), for groups of every lattice and crystal family.
    refl = ['# Centric flags and epsilon factors from gemmi, written by tools/gen_spgbase.py.',
            '# name|centric flags|epsilon factors (one character each, base 36) over',
            '# h, k, l from -5 to 5, l fastest, 000 left out']
    for name in ['P 1', 'P -1', 'P 21', 'C 2', 'P 21 21 21', 'P 43 21 2',
                 'P 61 2 2', 'I 41/a m d', 'R 3', 'F d -3 m', 'P 4', 'I 4',
                 'R 3:R', 'P -3 1 m', 'I a -3 d', 'P -4', 'P -6 m 2']:
        g = gemmi.SpaceGroup(name)
        ops = g.operations()
        cen, eps = [], []
        for h in range(-5, 6):
            for k in range(-5, 6):
                for l in range(-5, 6):
                    if h == k == l == 0:
                        continue
                    cen.append('1' if ops.is_reflection_centric([h, k, l]) else '0')
                    eps.append('0123456789abcdefghijklmnopqrstuvwxyz'[ops.epsilon_factor([h, k, l])])
        refl.append('|'.join([name, ''.join(cen), ''.join(eps)]))
    grid = ['# Grid rules from gemmi, written by tools/gen_spgbase.py, one line per entry of',
            '# spg_reference.txt in its order.',
            '# short name|gemmi grid factors x y z|axis classes x y z (lowest axis of the class',
            '# of axes that the rotations carry into one another; such axes share one size)']
    for g, short, full in entries:
        factors = g.operations().find_grid_factors()
        grid.append('|'.join([short, ' '.join(str(f) for f in factors),
                              ' '.join(str(c) for c in axis_classes(g))]))
    return tuple('\n'.join(t) + '\n' for t in (db, ref, refl, grid))


def main():
    outputs = dict(zip((DB_PATH, REF_PATH, REFL_PATH, GRID_PATH), build()))
    if '--check' in sys.argv[1:]:
        bad = [p for p, text in outputs.items()
               if not os.path.exists(p) or open(p).read() != text]
        for p in bad:
            print('differs from the generator output:', p)
        return 1 if bad else 0
    for path, text in outputs.items():
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
