"""Tests of the pyvarnosk.varnosk module, run by CTest with /usr/bin/python3.

PYTHONPATH points at the build's package directory; VARNOSK_MOL2_DIR at
tests/data/mol2.
"""
import copy
import ctypes
import importlib
import math
import os
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest
from scipy.optimize import linear_sum_assignment

import pyvarnosk.varnosk as vk
from pyvarnosk.varnosk import PyVarnosk

MOL2_DIR = pathlib.Path(os.environ.get(
    "VARNOSK_MOL2_DIR", pathlib.Path(__file__).resolve().parents[1] / "data" / "mol2"))
DIOXIN = str(MOL2_DIR / "dioxin.mol2")
DIOXIN2 = str(MOL2_DIR / "generated" / "dioxin_pose2.mol2")
DBL_MAX = sys.float_info.max
HEADER = ("Optimal mapping (First file -> Second file, * indicates correspondence is not "
          "one-to-one):\n")


# ---------------------------------------------------------------- helpers

def mol2(atoms, bonds=(), declare=True, tail=True):
    """MOL2 text. atoms: (id, x, y, z, type); bonds: (origin, target, type).
    Without `tail` the atom type is the last field of its line."""
    out = []
    if declare:
        out += ["@<TRIPOS>MOLECULE", "t", f" {len(atoms)} {len(bonds)} 0 0 0", "SMALL",
                "NO_CHARGES", ""]
    out.append("@<TRIPOS>ATOM")
    for i, x, y, z, t in atoms:
        line = f"{i:7d} A{i:<5d} {x:9.4f} {y:9.4f} {z:9.4f} {t}"
        out.append(f"{line:<52s} 1 LIG 0.0" if tail else line)
    out.append("@<TRIPOS>BOND")
    for k, (a, b, t) in enumerate(bonds, 1):
        out.append(f"{k:6d}{a:6d}{b:6d} {t}")
    return "\n".join(out) + "\n"


@pytest.fixture
def write(tmp_path):
    count = [0]

    def _write(text, mode="w"):
        count[0] += 1
        p = tmp_path / f"f{count[0]}.mol2"
        if isinstance(text, bytes):
            p.write_bytes(text)
        else:
            p.write_text(text)
        return str(p)
    return _write


def run(write, q, t):
    return PyVarnosk(write(q), write(t))


def read_heavy(path):
    """Independent reader for the checks: heavy atoms by id, and heavy-heavy bonds."""
    atoms, bonds, sec = {}, set(), None
    for line in pathlib.Path(path).read_text().splitlines():
        if line.startswith("@<TRIPOS>"):
            sec = line.strip()
            continue
        f = line.split()
        if sec == "@<TRIPOS>ATOM" and len(f) >= 6 and f[5].split(".")[0] != "H":
            atoms[int(f[0])] = (f[5].split(".")[0], np.array(list(map(float, f[2:5]))))
        elif sec == "@<TRIPOS>BOND" and len(f) >= 4:
            a, b = int(f[1]), int(f[2])
            if a in atoms and b in atoms:
                bonds.add(frozenset((a, b)))
    return atoms, bonds


def parse_mapping(text):
    """(query id, template id, starred) per report line."""
    assert text.startswith(HEADER)
    pairs = []
    for line in text[len(HEADER):].splitlines():
        left, right = line.split(" -> ")
        q = re.fullmatch(r"(.*?)\s*(-?\d+)", left)
        t = re.fullmatch(r"(.*?)\s*(-?\d+) (\*?)", right)
        pairs.append((int(q.group(2)), int(t.group(2)), t.group(3) == "*"))
    return pairs


def check_mapping(p, first, second):
    """The report is a one-to-one, element- and bond-preserving mapping whose
    RMSD, recomputed here, is the one reported."""
    qa, qb = read_heavy(first)
    ta, tb = read_heavy(second)
    pairs = parse_mapping(p.optimal_mapping)
    assert [q for q, _, _ in pairs] == list(qa)  # query atoms in file order
    m = {q: t for q, t, _ in pairs}
    assert sorted(m.values()) == sorted(ta)
    for q, t, star in pairs:
        assert qa[q][0] == ta[t][0]
        assert star == (q != t)
    for bond in qb:
        a, b = tuple(bond)
        assert frozenset((m[a], m[b])) in tb
    d2 = sum(((qa[q][1] - ta[t][1]) ** 2).sum() for q, t in m.items())
    assert p.rmsd == pytest.approx(math.sqrt(d2 / len(m)), abs=1e-9)


def reference_pairs():
    rows = []
    for line in (MOL2_DIR / "generated" / "obrms_reference.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            a, b, v = line.split()
            rows.append((str(MOL2_DIR / a), str(MOL2_DIR / b), float(v)))
    return rows


# ---------------------------------------------------------------- real ligands

@pytest.mark.parametrize("first,second,obrms", reference_pairs(),
                         ids=lambda v: pathlib.Path(v).stem if isinstance(v, str) else None)
def test_real_ligands_against_obrms(first, second, obrms):
    for a, b in ((first, second), (second, first)):
        p = PyVarnosk(a, b)
        assert p.error == ""
        check_mapping(p, a, b)
        if "acetate" in a:
            # By design: the file writes one C=O and one C-O, and bond types are
            # matched, so the two oxygens are not interchangeable. obrms treats
            # them as equivalent and reports 0. The answer here is the identity
            # mapping: both oxygens moved by 2.1 A, over 4 heavy atoms.
            assert obrms == 0.0
            assert p.rmsd == pytest.approx(math.sqrt(2 * 2.1 ** 2 / 4), abs=1e-12)
        else:
            assert p.rmsd == pytest.approx(obrms, abs=1e-4)


def test_symmetric_flip_is_corrected():
    # The second dioxin pose has its rings flipped: mapping atoms by their
    # names gives a far larger deviation than the symmetry-corrected one.
    def by_name(path):
        out, sec = {}, None
        for line in pathlib.Path(path).read_text().splitlines():
            if line.startswith("@"):
                sec = line.strip()
            elif sec == "@<TRIPOS>ATOM" and line.split()[5] != "H":
                f = line.split()
                out[f[1]] = np.array(list(map(float, f[2:5])))
        return out
    a, b = by_name(DIOXIN), by_name(DIOXIN2)
    naive = math.sqrt(sum(((a[k] - b[k]) ** 2).sum() for k in a) / len(a))
    p = PyVarnosk(DIOXIN, DIOXIN2)
    assert naive > 2 * p.rmsd
    assert p.total_of_possible_mappings > 1


@pytest.mark.parametrize("name", ["dioxin.mol2", "LIG_1HPX.mol2", "LIG_1QBS.mol2"])
def test_identical_files(name):
    p = PyVarnosk(str(MOL2_DIR / name), str(MOL2_DIR / name))
    assert (p.rmsd, p.error) == (0.0, "")
    assert "*" not in p.optimal_mapping[len(HEADER):]


def test_star_with_seven_neighbours_matches_assignment_oracle(write):
    # Beyond six bonded neighbours: every permutation of the F atoms keeps the
    # bonds, so the optimum is the linear assignment of F positions.
    rng = np.random.default_rng(7)
    f1 = rng.normal(size=(7, 3)) * 1.6
    f2 = f1[rng.permutation(7)] + rng.normal(scale=0.4, size=(7, 3))
    atoms1 = [(1, 0, 0, 0, "I")] + [(i + 2, *f1[i], "F") for i in range(7)]
    atoms2 = [(1, 0.1, 0, 0, "I")] + [(i + 2, *f2[i], "F") for i in range(7)]
    bonds = [(1, i + 2, "1") for i in range(7)]
    p = run(write, mol2(atoms1, bonds), mol2(atoms2, bonds))
    c = ((f1[:, None, :] - f2[None, :, :]) ** 2).sum(axis=2)
    r, k = linear_sum_assignment(c)
    expect = math.sqrt((c[r, k].sum() + 0.01) / 8)
    assert p.error == ""
    assert p.rmsd == pytest.approx(expect, abs=1e-4)  # files hold 4 decimals
    assert p.total_of_possible_mappings == 7.0 ** 7


@pytest.mark.parametrize("n", [12, 40])
def test_unbonded_atoms_match_assignment_oracle(write, n):
    # Unbonded atoms of one element, two unrelated clouds: the optimum is the
    # linear assignment of positions; the search runs long on the larger one.
    rng = np.random.default_rng(n)
    a, b = rng.normal(size=(n, 3)) * 3, rng.normal(size=(n, 3)) * 3
    p = run(write, mol2([(i + 1, *a[i], "C.3") for i in range(n)]),
            mol2([(i + 1, *b[i], "C.3") for i in range(n)]))
    a, b = np.round(a, 4), np.round(b, 4)  # as written in the files
    c = ((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2)
    r, k = linear_sum_assignment(c)
    assert p.error == ""
    assert p.rmsd == pytest.approx(math.sqrt(c[r, k].sum() / n), rel=1e-12)


# ---------------------------------------------------------------- outcomes

C4_CHAIN = ([(i + 1, 1.5 * i, 0, 0, "C.3") for i in range(4)], [(1, 2, "1"), (2, 3, "1"), (3, 4, "1")])
C4_STAR = ([(1, 0, 0, 0, "C.3"), (2, 1.5, 0, 0, "C.3"), (3, 0, 1.5, 0, "C.3"), (4, 0, 0, 1.5, "C.3")],
           [(1, 2, "1"), (1, 3, "1"), (1, 4, "1")])
# Same untyped graph; the double bond sits on the continuing branch in one and
# on a terminal branch in the other.
BRANCH_A = ([(1, 0, 0, 0, "C.2"), (2, 1.3, 0, 0, "C.2"), (3, -1, 1, 0, "C.3"), (4, -1, -1, 0, "C.3"),
             (5, 2.5, 0.5, 0, "C.3")], [(1, 2, "2"), (1, 3, "1"), (1, 4, "1"), (2, 5, "1")])
BRANCH_B = (BRANCH_A[0], [(1, 2, "1"), (1, 3, "2"), (1, 4, "1"), (2, 5, "1")])
HEX = [(i + 1, math.cos(i * math.pi / 3), math.sin(i * math.pi / 3), 0, "C.3") for i in range(6)]
HEX_BONDS = [(i + 1, (i + 1) % 6 + 1, "1") for i in range(6)]
TRIANGLES = [(1, 2, "1"), (2, 3, "1"), (3, 1, "1"), (4, 5, "1"), (5, 6, "1"), (6, 4, "1")]


def test_outcomes_table(write):
    cases = [
        # (query, template, error, rmsd, total, mapping non-empty)
        (mol2(*C4_CHAIN), mol2(C4_CHAIN[0][:3], C4_CHAIN[1][:2]),
         "Error: Query and template don't have the same atom count!", 0.0, 0.0, False),
        (mol2(*C4_CHAIN), mol2([(1, 0, 0, 0, "H"), (2, 1, 0, 0, "H")]),
         "Error: Query and template don't have the same atom count!", 0.0, 0.0, False),
        ("@<TRIPOS>MOLECULE\nx\n", "@<TRIPOS>MOLECULE\nx\n",
         "Error: Query file has no atoms!", 0.0, 0.0, False),
        (mol2([(1, 0, 0, 0, "CL")]), mol2([(1, 0, 0, 0, "Cl")]),
         "Template and query don't have the same atoms.", 0.0, 0.0, False),
        (mol2(*C4_CHAIN), mol2(C4_CHAIN[0], C4_CHAIN[1][:2]),
         "Template and query don't have the same bonding network.", 0.0, 0.0, False),
        (mol2(*C4_CHAIN), mol2(*C4_STAR),
         "Atom assignment failed for atom 0.\n", 0.0, 0.0, False),
        (mol2(HEX, HEX_BONDS), mol2(HEX, TRIANGLES),
         "No valid mapping exists\n", DBL_MAX, 6.0 ** 6, False),
        (mol2(*BRANCH_A), mol2(*BRANCH_B),
         "No atoms mappable for atom 0, generalizing bonds...\n", 0.0, None, True),
    ]
    for q, t, error, rmsd, total, mapped in cases:
        p = run(write, q, t)
        assert p.error == error
        assert p.rmsd == rmsd
        if total is not None:
            assert p.total_of_possible_mappings == total
        assert bool(p.optimal_mapping) == mapped


def test_aromatic_and_kekule_rings_map_without_message(write):
    ring = [(i + 1, 1.4 * math.cos(i * math.pi / 3), 1.4 * math.sin(i * math.pi / 3), 0, "C.ar")
            for i in range(6)]
    aromatic = [(i + 1, (i + 1) % 6 + 1, "ar") for i in range(6)]
    kekule = [(i + 1, (i + 1) % 6 + 1, "2" if i % 2 else "1") for i in range(6)]
    p = run(write, mol2(ring, aromatic), mol2(ring, kekule))
    assert (p.rmsd, p.error) == (0.0, "")
    # Generalised bonds: every ring atom may take every ring position.
    assert p.total_of_possible_mappings == 6.0 ** 6


def test_report_format_and_ties(write):
    # Two unbonded carbons on top of each other: both complete mappings have
    # the same sum; the first found (lower template index first) stays.
    q = mol2([(7, 0, 0, 0, "C.3"), (1234, 0, 0, 0, "C.3")])
    t = mol2([(7, 1, 0, 0, "C.3"), (5, -1, 0, 0, "C.3")])
    p = run(write, q, t)
    assert p.optimal_mapping == HEADER + "C  7 -> C  7 \nC1234 -> C  5 *\n"
    assert p.rmsd == 1.0 and p.total_of_possible_mappings == 4.0
    # Unbonded atoms map by element and distance alone.
    q = mol2([(1, 0, 0, 0, "O.3"), (2, 5, 0, 0, "C.3"), (3, 10, 0, 0, "O.3")])
    t = mol2([(1, 10.5, 0, 0, "O.3"), (2, 5, 0, 0, "C.3"), (3, 0.5, 0, 0, "O.3")])
    p = run(write, q, t)
    assert p.optimal_mapping == HEADER + "O  1 -> O  3 *\nC  2 -> C  2 \nO  3 -> O  1 *\n"
    assert p.rmsd == pytest.approx(math.sqrt(0.5 / 3))


def test_reading_rules(write):
    atoms, bonds = BRANCH_A
    base = mol2(atoms, bonds)
    hydrogens = [(90, 1, 1, 1, "H"), (91, 2, 2, 2, "H.spc"), (92, 3, 3, 3, "H.t3p")]
    h_bonds = [(91, 90, "1"), (3, 91, "1"), (1, 92, "1")]
    same = {
        "windows line ends": base.replace("\n", "\r\n"),
        "blank lines among atoms": base.replace("@<TRIPOS>ATOM\n", "@<TRIPOS>ATOM\n\n   \t\n"),
        # Hydrogens are left out by element, bonded or not, wherever the type stands.
        "hydrogens": mol2(atoms + hydrogens, bonds + h_bonds),
        "hydrogens, type ends the line": mol2(atoms + hydrogens, bonds + h_bonds, tail=False),
        "type ends the line": mol2(atoms, bonds, tail=False),
        "bond to no atom": mol2(atoms, bonds + [(3, 77, "1")]),
        "section between atoms and bonds": base.replace(
            "@<TRIPOS>BOND\n", "@<TRIPOS>UNITY_ATOM_ATTR\n1 1\ncharge 1\n@<TRIPOS>BOND\n"),
        "header with trailing blanks": base.replace("@<TRIPOS>ATOM\n", "@<TRIPOS>ATOM  \n"),
        "no molecule record": mol2(atoms, bonds, declare=False),
    }
    for what, text in same.items():
        p = run(write, base, text)
        assert (p.error, p.rmsd) == ("", 0.0), what
        assert "*" not in p.optimal_mapping[len(HEADER):], what
    # With duplicate ids a bond attaches to the first atom that bears the id.
    dup_q = mol2([(1, 0, 0, 0, "C.3"), (2, 1.5, 0, 0, "O.3"), (2, 9, 9, 9, "N.3")], [(1, 2, "1")])
    dup_t = mol2([(1, 0, 0, 0, "C.3"), (2, 1.5, 0, 0, "O.3"), (3, 9, 9, 9, "N.3")], [(1, 2, "1")])
    p = run(write, dup_q, dup_t)
    assert (p.error, p.rmsd) == ("", 0.0)


def test_several_molecules_in_a_file_warn_that_only_the_first_is_read(write, tmp_path):
    """A file of several poses is read to its first molecule, and a UserWarning
    names the file and its molecule count; a warnings filter makes it an error."""
    atoms, bonds = BRANCH_A
    base = mol2(atoms, bonds)
    moved = mol2([(i, x + 3.0, y, z, t) for i, x, y, z, t in atoms], bonds)
    long_line = "#" + "x" * ((1 << 20) + 10) + "\n"  # over the line limit, after molecule 1
    cases = [  # (first, second, warned file, molecules, rmsd)
        (base + moved, base, 0, 2, 0.0),
        (base, moved + base + long_line + base, 1, 3, 3.0),
        (moved, base, None, 0, 3.0),
    ]
    for first, second, warned, count, rmsd in cases:
        paths = [write(first), write(second)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            p = PyVarnosk(*paths)
        assert (p.error, p.rmsd) == ("", pytest.approx(rmsd))
        said = [str(w.message) for w in caught if w.category is UserWarning]
        if warned is None:
            assert said == []
            continue
        assert said == [f"{paths[warned]} holds {count} molecules; only the first is read "
                        "and compared. Give one pose a file to compare each pose."]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(UserWarning, match="only the first is read"):
                PyVarnosk(*paths)


def test_hydrogen_first_counts_from_second_atom(write):
    # Atom numbers in messages count heavy atoms from 0 in file order.
    q = mol2([(1, 0, 0, 0, "H")] + C4_CHAIN[0], C4_CHAIN[1])
    p = run(write, q, mol2(*C4_STAR))
    assert p.error == "Atom assignment failed for atom 0.\n"


CORRUPT = [
    ("short atom line", lambda b: b.replace("1 LIG 0.0", "", 1).replace("C.2", "", 1),
     "Error: {w} file line 8: atom line has fewer than 6 fields."),
    ("text coordinate", lambda b: b.replace("0.0000", "zero", 1),
     "Error: {w} file line 8: coordinate 'zero' is not a number."),
    ("trailing junk", lambda b: b.replace("0.0000", "0.0000x", 1),
     "Error: {w} file line 8: coordinate '0.0000x' is not a number."),
    ("nan coordinate", lambda b: b.replace("0.0000", "nan", 1),
     "Error: {w} file line 8: coordinate 'nan' is not a number."),
    ("huge coordinate", lambda b: b.replace("0.0000", "1e999", 1),
     "Error: {w} file line 8: coordinate '1e999' is not a number."),
    ("absurd coordinate", lambda b: b.replace("0.0000", "-3e300", 1),
     "Error: {w} file line 8: coordinate '-3e300' is out of range."),
    ("non-ASCII coordinate", lambda b: b.replace("0.0000", "0,\u00e9\udcff", 1),
     "Error: {w} file line 8: coordinate '0,???' is not a number."),
    ("atom id", lambda b: b.replace("      1 A1", "     1x A1", 1),
     "Error: {w} file line 8: atom id '1x' is not an integer."),
    ("atom id overflow", lambda b: b.replace("      1 A1", "99999999999 A1", 1),
     "Error: {w} file line 8: atom id '99999999999' is not an integer."),
    ("short bond line", lambda b: b.replace("     1     2 2\n", "     1     2\n"),
     "Error: {w} file line 14: bond line has fewer than 4 fields."),
    ("bond id", lambda b: b.replace("     1     2 2\n", "     1     B 2\n"),
     "Error: {w} file line 14: bond atom id 'B' is not an integer."),
    ("self bond", lambda b: b.replace("     1     2 2\n", "     1     1 2\n"),
     "Error: {w} file line 14: bond joins atom 1 to itself."),
    ("missing bond section", lambda b: b.split("@<TRIPOS>BOND")[0],
     "Error: {w} file lists 0 bonds but its molecule record declares 4."),
    ("truncated atoms", lambda b: b.split("      4 A4")[0],
     "Error: {w} file lists 3 atoms but its molecule record declares 5."),
    ("truncated mid-line", lambda b: b[:b.index("      3 A3") + 20],
     "Error: {w} file line 10: atom line has fewer than 6 fields."),
    ("over-long line", lambda b: b.replace("1 LIG 0.0", "1 LIG " + "9" * (2 << 20), 1),
     "Error: {w} file line 8: line longer than 1048576 bytes."),
]


@pytest.mark.parametrize("name,corrupt,message", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_files(write, name, corrupt, message):
    good = mol2(*BRANCH_A)
    bad = corrupt(good).encode("utf-8", "surrogateescape")
    assert bad != good.encode()
    p = run(write, bad, good)
    assert (p.error, p.rmsd, p.optimal_mapping) == (message.format(w="Query"), 0.0, "")
    p = run(write, good, bad)
    assert p.error == message.format(w="Template")


def test_odd_but_valid_texts(write):
    # Long element and bond-type texts are read whole, never cut.
    atoms = [(1, 0, 0, 0, "Xxxxxx.3"), (2, 1, 0, 0, "Any"), (3, 2, 0, 0, "C.3")]
    bonds = [(1, 2, "aromatic"), (2, 3, "1")]
    p = run(write, mol2(atoms, bonds), mol2(atoms, bonds))
    assert p.error == "" and "Xxxxxx  1 -> Xxxxxx  1 \nAny  2 -> Any  2 \n" in p.optimal_mapping
    # Garbage and empty files are no atoms, not a crash.
    for junk in (b"", b"\x00\xff\xfe@<TRIPOS>ATOM\x00\n\x00\x00", os.urandom(4096)):
        p = run(write, junk, junk)
        assert p.optimal_mapping == "" and p.error.startswith("Error")
    # Element texts are bytes of the file: invalid UTF-8 shows on access.
    raw = mol2([(1, 0, 0, 0, "C.3")]).replace("C.3", "\udcff.3").encode("utf-8", "surrogateescape")
    p = run(write, raw, raw)
    assert p.error == ""
    with pytest.raises(UnicodeDecodeError):
        p.optimal_mapping


PDB_DIR = MOL2_DIR.parent / "pdb"


def not_mol2(which, path):
    return (f"Error: {which} file '{path}' is not a MOL2 file: it has no "
            "@<TRIPOS>MOLECULE or @<TRIPOS>ATOM record.")


def test_files_that_are_not_mol2_are_named(tmp_path, capfd):
    # A PDB, a gzipped mmCIF, an empty device or plain text against a MOL2 file
    # used to read as a molecule of no atoms: a count mismatch with rmsd 0.0.
    text = tmp_path / "notes.txt"
    text.write_text("no atoms here\n@ not a record\n")
    dollar = tmp_path / "it's a $name.mol2"  # quotes and odd characters shown as given
    dollar.write_text("HETATM    1  C   LIG A   1       0.000   0.000   0.000  1.00  0.00\n")
    for other in (PDB_DIR / "1yjp.pdb", PDB_DIR / "1cbs.cif.gz", "/dev/null", text, dollar):
        other = str(other)
        for first, second, which in ((other, DIOXIN, "Query"), (DIOXIN, other, "Template")):
            p = PyVarnosk(first, second)
            assert p.error == not_mol2(which, other)
            assert (p.rmsd, p.total_of_possible_mappings, p.optimal_mapping) == (0.0, 0.0, "")
    # Both wrong: the first file is named.
    p = PyVarnosk(str(text), str(PDB_DIR / "1yjp.pdb"))
    assert p.error == not_mol2("Query", text)
    # Lines before the first record do not make a MOL2 file something else.
    commented = tmp_path / "commented.mol2"
    commented.write_text("# written by hand\n\n" + mol2(*C4_CHAIN))
    plain = tmp_path / "plain.mol2"
    plain.write_text(mol2(*C4_CHAIN))
    p = PyVarnosk(str(commented), str(plain))
    assert (p.error, p.rmsd) == ("", 0.0)
    assert capfd.readouterr().err == ""


def test_directory_is_named_in_error(tmp_path, capfd):
    # A directory opens for reading but is no file: reported in error like any
    # other unusable input (not as an exception), with no read-error line.
    for first, second, which, named in ((tmp_path, DIOXIN, "Query", tmp_path),
                                        (DIOXIN, tmp_path, "Template", tmp_path)):
        p = PyVarnosk(str(first), str(second))
        assert p.error == f"Error: {which} file '{named}' is a directory, not a MOL2 file."
        assert (p.rmsd, p.optimal_mapping) == (0.0, "")
    assert capfd.readouterr().err == ""


class BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize("first,second,obrms", reference_pairs()[:3],
                         ids=lambda v: pathlib.Path(v).stem if isinstance(v, str) else None)
def test_path_objects_are_accepted(first, second, obrms):
    # pathlib.Path (and any os.PathLike, bytes ones too) works where a str does.
    want = PyVarnosk(first, second)
    assert want.rmsd == pytest.approx(obrms, abs=1e-4)
    for a, b in ((pathlib.Path(first), pathlib.Path(second)), (first, pathlib.Path(second)),
                 (BytesPath(first), BytesPath(second))):
        p = PyVarnosk(a, b)
        assert (p.rmsd, p.total_of_possible_mappings, p.optimal_mapping, p.error) == (
            want.rmsd, want.total_of_possible_mappings, want.optimal_mapping, want.error)
    p = PyVarnosk(first_mol_path=pathlib.Path(first), second_mol_path=pathlib.Path(second))
    assert p.rmsd == want.rmsd


def test_path_objects_in_errors(tmp_path):
    missing = tmp_path / "x.mol2"
    with pytest.raises(FileNotFoundError) as e:
        PyVarnosk(DIOXIN, missing)
    assert e.value.filename == str(missing)
    p = PyVarnosk(tmp_path, pathlib.Path(DIOXIN))
    assert p.error == f"Error: Query file '{tmp_path}' is a directory, not a MOL2 file."
    # A bytes path that is not UTF-8 is shown escaped, and error still decodes.
    odd = os.fsencode(str(tmp_path)) + b"/\xff.pdb"
    with open(odd, "w") as f:
        f.write("ATOM\n")
    p = PyVarnosk(BytesPath(odd), DIOXIN)
    assert p.error == not_mol2("Query", str(tmp_path) + "/\\xff.pdb")

    class BadPath:
        def __fspath__(self):
            return 3
    with pytest.raises(TypeError):
        PyVarnosk(BadPath(), DIOXIN)


# ---------------------------------------------------------------- arguments

def test_positional_and_keyword_calls_agree():
    calls = [
        PyVarnosk(DIOXIN, DIOXIN2),
        PyVarnosk(first_mol_path=DIOXIN, second_mol_path=DIOXIN2),
        PyVarnosk(second_mol_path=DIOXIN2, first_mol_path=DIOXIN),
        PyVarnosk(DIOXIN, second_mol_path=DIOXIN2),
    ]
    got = {(p.rmsd, p.total_of_possible_mappings, p.optimal_mapping, p.error) for p in calls}
    assert len(got) == 1


class Str(str):
    pass


ARGUMENT_ERRORS = [
    ((), {}, "__init__() takes exactly 2 positional arguments (0 given)"),
    ((DIOXIN,), {}, "__init__() takes exactly 2 positional arguments (1 given)"),
    ((DIOXIN,) * 3, {}, "__init__() takes exactly 2 positional arguments (3 given)"),
    ((DIOXIN,) * 3, {"x": 1}, "__init__() takes exactly 2 positional arguments (3 given)"),
    ((), {"first_mol_path": DIOXIN}, "__init__() takes exactly 2 positional arguments (1 given)"),
    ((), {"second_mol_path": DIOXIN}, "__init__() takes exactly 2 positional arguments (0 given)"),
    ((), {"first_mol_path": DIOXIN, "bogus": 1},
     "__init__() takes exactly 2 positional arguments (1 given)"),
    ((DIOXIN, DIOXIN), {"bogus": 1}, "__init__() got an unexpected keyword argument 'bogus'"),
    ((), {"first_mol_path": DIOXIN, "second_mol_path": DIOXIN, "bogus": 1},
     "__init__() got an unexpected keyword argument 'bogus'"),
    ((DIOXIN,), {"first_mol_path": DIOXIN, "second_mol_path": DIOXIN},
     "__init__() got multiple values for keyword argument 'first_mol_path'"),
    ((DIOXIN, DIOXIN), {"second_mol_path": DIOXIN},
     "__init__() got multiple values for keyword argument 'second_mol_path'"),
    ((DIOXIN, b"a"), {},
     "Argument 'second_mol_path' has incorrect type (expected str, got bytes)"),
    ((DIOXIN, None), {},
     "Argument 'second_mol_path' has incorrect type (expected str, got NoneType)"),
    ((b"a", 3), {}, "Argument 'first_mol_path' has incorrect type (expected str, got bytes)"),
    ((Str(DIOXIN), DIOXIN), {},
     "Argument 'first_mol_path' has incorrect type (expected str, got Str)"),
    ((), {"first_mol_path": DIOXIN, "second_mol_path": 1.5},
     "Argument 'second_mol_path' has incorrect type (expected str, got float)"),
]


@pytest.mark.parametrize("args,kwargs,message", ARGUMENT_ERRORS)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        PyVarnosk(*args, **kwargs)
    assert str(e.value) == message


def test_keyword_that_is_not_a_string():
    # Python's call syntax refuses such keywords itself; the C API does not.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    with pytest.raises(TypeError, match=r"^__init__\(\) keywords must be strings$"):
        call(PyVarnosk, (), {"first_mol_path": DIOXIN, "second_mol_path": DIOXIN, 1: 2})


@pytest.mark.parametrize("order", ["first", "second", "both"])
def test_missing_files(tmp_path, order):
    missing = str(tmp_path / "x.mol2")
    args = {"first": (missing, DIOXIN), "second": (DIOXIN, missing),
            "both": (missing, missing + "2")}[order]
    with pytest.raises(FileNotFoundError) as e:
        PyVarnosk(*args)
    assert e.value.errno == 2
    assert e.value.strerror == "No such file or directory"
    assert e.value.filename == missing
    assert str(e.value).endswith(f"No such file or directory: '{missing}'")


def test_open_failure_keeps_real_errno():
    # A path through a regular file: ENOTDIR, still raised as FileNotFoundError.
    bad = DIOXIN + "/x.mol2"
    with pytest.raises(FileNotFoundError) as e:
        PyVarnosk(DIOXIN, bad)
    assert e.value.errno == 20 and e.value.filename == bad
    assert str(e.value) == f"[Errno 20] Not a directory: '{bad}'"


@pytest.mark.skipif(os.geteuid() == 0, reason="root can read any file")
def test_permission_denied(tmp_path):
    p = tmp_path / "y.mol2"
    p.write_text(mol2(*C4_CHAIN))
    p.chmod(0)
    with pytest.raises(FileNotFoundError) as e:
        PyVarnosk(str(p), str(p))
    assert e.value.errno == 13 and str(e.value).endswith(f"Permission denied: '{p}'")


def test_paths_that_cannot_be_opened_as_given(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        PyVarnosk("\udc80.mol2", DIOXIN)
    with pytest.raises(UnicodeEncodeError):
        PyVarnosk(DIOXIN, "\udc80.mol2")
    # A null byte would cut the path short and open another file.
    with pytest.raises(ValueError, match="embedded null byte"):
        PyVarnosk(DIOXIN + "\0junk", DIOXIN)


def test_failed_call_keeps_previous_result(tmp_path):
    p = PyVarnosk(DIOXIN, DIOXIN2)
    before = (p.rmsd, p.optimal_mapping)
    with pytest.raises(FileNotFoundError):
        p.__init__(DIOXIN, str(tmp_path / "none.mol2"))
    assert (p.rmsd, p.optimal_mapping) == before
    p.__init__(DIOXIN, DIOXIN)  # a second run replaces the result
    assert p.rmsd == 0.0


# ---------------------------------------------------------------- the class

DOCS = {
    "rmsd": "PyVarnosk.rmsd: float\nReturn root mean square deviation of atomic positions : float",
    "total_of_possible_mappings": "PyVarnosk.total_of_possible_mappings: float",
    "optimal_mapping": "PyVarnosk.optimal_mapping: str\nFind the deterministically optimal mapping "
                       "between query and template\n        atoms, an exhaustive assignment search "
                       "reminiscent of the VF2 algorithm\n        coupled with Dead-End Elimination "
                       "(DEE) is implemented.",
    "error": "PyVarnosk.error: str\nReturn empty str if no error was found: str",
}


def test_properties_read_only_with_docstrings():
    p = PyVarnosk(DIOXIN, DIOXIN2)
    for name, doc in DOCS.items():
        assert getattr(PyVarnosk, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(p, name, 1)
        with pytest.raises(AttributeError):
            delattr(p, name)
    assert type(p.rmsd) is float and type(p.total_of_possible_mappings) is float
    assert type(p.optimal_mapping) is str and type(p.error) is str


def test_class_identity_and_doc():
    assert f"{PyVarnosk.__module__}.{PyVarnosk.__qualname__}" == "pyvarnosk.varnosk.PyVarnosk"
    lines = PyVarnosk.__doc__.splitlines()
    assert lines[0] == "PyVarnosk(str first_mol_path: str, str second_mol_path: str)"
    assert PyVarnosk.__doc__.count("os.path to the mol2 file") == 2
    for name in DOCS:
        assert name in PyVarnosk.__doc__
    # Both the class and the module say that rmsd stands only when error is empty.
    for doc in (PyVarnosk.__doc__, vk.__doc__):
        assert "meaningful only when" in doc and "error" in doc and "0.0" in doc
    # The report's '*' marks differing ids, not a mapping that is not one-to-one.
    assert "The mapping is always one-to-one; a line ending in '*' is one whose two ids" \
        in " ".join(PyVarnosk.__doc__.split())


def test_fresh_instance_is_empty():
    p = PyVarnosk.__new__(PyVarnosk)
    assert (p.rmsd, p.total_of_possible_mappings, p.optimal_mapping, p.error) == (0.0, 0.0, "", "")


def test_pickling_refused():
    p = PyVarnosk(DIOXIN, DIOXIN2)
    msg = ("Pickling of struct members such as self.data must be explicitly requested with "
           "@auto_pickle(True)")
    for action in (lambda: pickle.dumps(p), lambda: copy.copy(p), lambda: copy.deepcopy(p),
                   lambda: p.__reduce__(), lambda: p.__setstate__({})):
        with pytest.raises(TypeError) as e:
            action()
        assert str(e.value) == msg
    with pytest.raises(TypeError) as e:
        p.__reduce__(1)
    assert str(e.value) != msg
    with pytest.raises(TypeError) as e:
        p.__setstate__()
    assert str(e.value) != msg


# ---------------------------------------------------------------- the module

def test_module_registration_and_reimport():
    assert sys.modules["pyvarnosk.varnosk"] is vk
    assert importlib.import_module("pyvarnosk.varnosk") is vk
    assert importlib.reload(vk) is vk
    assert vk.PyVarnosk is PyVarnosk


def test_second_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(vk)
    assert definition
    with pytest.raises(RuntimeError) as e:
        api.PyModule_ExecDef(types.ModuleType("varnosk"), definition)
    assert str(e.value) == ("Module 'varnosk' has already been imported. "
                            "Re-initialisation is not supported.")


def test_other_interpreter_is_refused():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    code = textwrap.dedent("""
        import pyvarnosk.varnosk
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import pyvarnosk.varnosk")
        except Exception as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=os.environ)
    assert "ImportError" in out.stdout
    assert ("Interpreter change detected - this module can only be loaded into "
            "one interpreter per process.") in out.stdout
