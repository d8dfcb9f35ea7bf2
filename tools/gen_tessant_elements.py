#!/usr/bin/python3
"""Atom names whose element is easy to get wrong, for the tessant writers'
element columns.

Run with /usr/bin/python3 from the repository root. Deterministic; the output
is committed so the tests do not need this script.

Output: tests/data/tessant/elements.pdb, ATOM/HETATM records with the element
in columns 77-78 (the right answer for each name, as the PDB convention sets
it) for: C-alpha " CA " against the calcium ion "CA  ", mercury "HG  " against
the serine hydrogen HG, four-character hydrogen names starting in column 13
(HG21), old-style hydrogens (1HB), names written left-justified by simulation
programs in standard residues ("CA  " of SER is carbon), selenium of MSE,
iron and nitrogen of a haem ("FE  ", " NA "), the sodium ion "NA  ", zinc,
magnesium, and ligand atoms CL1, BR, C10 and C210. The test strips columns
77-78 to see what the writers make of the names alone, and checks the result
against these columns through gemmi.
"""
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "tessant", "elements.pdb")

# (record, name as columns 13-16, residue name, residue number, element)
ATOMS = [
    ("ATOM", " N  ", "ALA", 1, "N"), ("ATOM", " CA ", "ALA", 1, "C"),
    ("ATOM", " C  ", "ALA", 1, "C"), ("ATOM", " O  ", "ALA", 1, "O"),
    ("ATOM", " CB ", "ALA", 1, "C"), ("ATOM", " H  ", "ALA", 1, "H"),
    ("ATOM", " HA ", "ALA", 1, "H"), ("ATOM", "1HB ", "ALA", 1, "H"),
    ("ATOM", "2HB ", "ALA", 1, "H"), ("ATOM", "3HB ", "ALA", 1, "H"),
    ("ATOM", " N  ", "THR", 2, "N"), ("ATOM", " CA ", "THR", 2, "C"),
    ("ATOM", " CB ", "THR", 2, "C"), ("ATOM", " OG1", "THR", 2, "O"),
    ("ATOM", " CG2", "THR", 2, "C"), ("ATOM", " HG1", "THR", 2, "H"),
    ("ATOM", "HG21", "THR", 2, "H"), ("ATOM", "HG22", "THR", 2, "H"),
    ("ATOM", "HG23", "THR", 2, "H"),
    ("ATOM", "N   ", "SER", 3, "N"), ("ATOM", "CA  ", "SER", 3, "C"),
    ("ATOM", "CB  ", "SER", 3, "C"), ("ATOM", "OG  ", "SER", 3, "O"),
    ("ATOM", "HG  ", "SER", 3, "H"), ("ATOM", "HB2 ", "SER", 3, "H"),
    ("HETATM", " N  ", "MSE", 4, "N"), ("HETATM", " CA ", "MSE", 4, "C"),
    ("HETATM", " CG ", "MSE", 4, "C"), ("HETATM", "SE  ", "MSE", 4, "SE"),
    ("HETATM", " CE ", "MSE", 4, "C"),
    ("HETATM", "CA  ", "CA", 5, "CA"), ("HETATM", "ZN  ", "ZN", 6, "ZN"),
    ("HETATM", "MG  ", "MG", 7, "MG"), ("HETATM", "HG  ", "HG", 8, "HG"),
    ("HETATM", "NA  ", "NA", 9, "NA"),
    ("HETATM", "FE  ", "HEM", 10, "FE"), ("HETATM", " NA ", "HEM", 10, "N"),
    ("HETATM", " C1A", "HEM", 10, "C"),
    ("HETATM", "CL1 ", "LIG", 11, "CL"), ("HETATM", "BR  ", "LIG", 11, "BR"),
    ("HETATM", " C10", "LIG", 11, "C"), ("HETATM", "C210", "LIG", 11, "C"),
    ("HETATM", " O1 ", "LIG", 11, "O"), ("HETATM", " P  ", "LIG", 11, "P"),
]


def main():
    lines = []
    for k, (rec, name, resn, resi, el) in enumerate(ATOMS):
        x, y, z = 1.5 * k, 0.7 * (k % 3), 0.4 * (k % 5) - 1.0
        lines.append("%-6s%5d %4s %3s A%4d    %8.3f%8.3f%8.3f%6.2f%6.2f          %2s\n"
                     % (rec, k + 1, name, resn, resi, x, y, z, 1.0, 10.0 + k, el))
    with open(OUT, "w") as f:
        f.writelines(lines)
        f.write("END\n")


main()
