#!/usr/bin/python3
"""A large tessant pair of any size from the two LDH chains of 1i10.

usage: gen_tessant_large.py RESIDUES OUT_DIR [STEPS]

Writes OUT_DIR/large_1.pdb, OUT_DIR/large_2.pdb and OUT_DIR/large.tsn. The
first structure is chains A, H, A, H, ... of tests/data/pdb/1i10_{A,H}.pdb.gz
(331 residues each), the second the same positions with the other chain
(H, A, H, A, ...), so both hold the same residues in two conformations. Copy k
(k = 0, 1, ...) is relabelled chain "ABCDEFGHIJKL"[k] and shifted by 80 * (k // 2)
Angstrom along x, so every third and later copy sits clear of the first two.
The pair is cut after RESIDUES residues (counted over the chains in order);
RESIDUES = 993 gives the three-chain pair of bench/tessant/bench_morph.sh.

large.tsn is the full user script: load, reference, compare, analyze, fit,
write fits, the domain commands and a morph of STEPS frames (default 9), with
output files named after OUT_DIR's stage files (large_domains.txt,
large_morph.pdb). Deterministic: the same arguments give the same files.
"""
import gzip
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHAINS = "ABCDEFGHIJKL"


def read_chain(name):
    path = os.path.join(ROOT, "tests", "data", "pdb", "1i10_%s.pdb.gz" % name)
    residues, key = [], None
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("ATOM"):
                continue
            k = line[22:27]
            if k != key:
                residues.append([])
                key = k
            residues[-1].append(line)
    return residues


def copy(residues, chain_id, dx, limit):
    out = []
    for res in residues[:limit]:
        for line in res:
            x = float(line[30:38]) + dx
            out.append(line[:21] + chain_id + line[22:30] + "%8.3f" % x + line[38:])
    return out


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    total = int(sys.argv[1])
    out_dir = sys.argv[2]
    steps = int(sys.argv[3]) if len(sys.argv) == 4 else 9
    if total < 1 or total > 331 * len(CHAINS):
        sys.exit("RESIDUES must be 1 .. %d" % (331 * len(CHAINS)))
    a, h = read_chain("A"), read_chain("H")
    first, second = [], []
    left, k = total, 0
    while left > 0:
        n = min(left, len(a), len(h))
        one, two = (a, h) if k % 2 == 0 else (h, a)
        dx = 80.0 * (k // 2)
        first += copy(one, CHAINS[k], dx, n)
        second += copy(two, CHAINS[k], dx, n)
        left -= n
        k += 1
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "large_1.pdb"), "w") as f:
        f.writelines(first)
        f.write("END\n")
    with open(os.path.join(out_dir, "large_2.pdb"), "w") as f:
        f.writelines(second)
        f.write("END\n")
    with open(os.path.join(out_dir, "large.tsn"), "w") as f:
        f.write(
            "load\n  pdb filename large_1.pdb end\n  pdb filename large_2.pdb end\nend\n"
            "reference end\ncompare end\nanalyze end\nfit mode all structure 1 end\n"
            "write\n  fits end\n  analysis domains large_domains.txt end\n"
            "  interpolation steps %d output large_morph.pdb end\nend\nstop\n" % steps)


if __name__ == "__main__":
    main()
