#!/usr/bin/python3
"""The element columns (77-78) of every atom record tessant writes, read by
gemmi: no atom comes back as element X, and each has the element of the atom
it came from in the input (as gemmi reads the input's own element columns);
and each keeps the record name (ATOM or HETATM) and the segment (columns
73-76) it was read with, whether CONECT records follow or not.

Covered: the demo (tessant/examples/hinge_morph.tsn, its morph frames); the
demo's pair with the element columns cut, so the frames take the elements
from the names; tests/data/tessant/elements.pdb (names easy to get wrong:
CA of calcium and of C-alpha, HG of mercury and of serine, HG21, 1HB, names
written left-justified, SE, FE, CL1, ...) with its element columns cut,
with segments given to its records, written by Write-PDB and by the morph,
each with and without conect, and loaded from a P2B table (names without
their columns; elements only, as a table has no record names); and the PDB files
written by the ATOM writer read back by tessant and written again unchanged.

usage: check_elements_gemmi.py TESSANT SOURCE_DIR WORK_DIR
"""
import os
import subprocess
import sys

import gemmi
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

tessant, source, work = (os.path.abspath(p) for p in sys.argv[1:4])
work = fresh_work(work, "elements")
os.chdir(work)
failures = []


def run(script_text=None, script_file=None, cwd=work):
    args = [tessant] + ([script_file] if script_file else [])
    p = subprocess.run(args, input=script_text, capture_output=True, text=True, cwd=cwd)
    if p.returncode != 0:
        sys.exit("tessant failed:\n" + p.stderr[-3000:])


def elements_of(model):
    """Per atom: its element, its record name (gemmi's het flag: A for ATOM,
    H for HETATM) and its segment."""
    out = {}
    for ch in model:
        for res in ch:
            for at in res:
                out[(ch.name, res.seqid.num, at.name)] = {
                    "element": at.element.name, "record": res.het_flag,
                    "segment": res.segment}
    return out


def strip_elements(src, dst, segments=False):
    # Cut every atom record at column 76: no element (and no charge) columns.
    # With segments, columns 73-76 get one segment for ATOM and another for
    # HETATM records.
    with open(src) as f, open(dst, "w") as g:
        for line in f:
            if line.startswith(("ATOM", "HETATM")):
                line = line.rstrip("\n")[:76]
                if segments:
                    line = line[:72].ljust(72) + ("LIGS" if line.startswith("HETATM") else "P1")
                line = line.rstrip() + "\n"
            g.write(line)


def check(label, written, truth, models=None, what=("element", "record", "segment")):
    """Every atom of every model of WRITTEN has columns 77-78 that gemmi reads
    as an element (none X) equal to TRUTH's element for the same atom, and the
    same record name and segment (WHAT says which of the three count)."""
    for line in open(written):
        if line.startswith(("ATOM", "HETATM")):
            col = line[76:78]
            if len(line.rstrip("\n")) != 78 or not col.strip().isalpha() or col != col.upper():
                failures.append("%s: record without an upper-case element in 77-78: %r"
                                % (label, line))
                break
    st = gemmi.read_structure(written)
    if models is not None and len(st) != models:
        failures.append("%s: %d models, expected %d" % (label, len(st), models))
    n = 0
    for model in st:
        got = elements_of(model)
        if set(got) != set(truth):
            failures.append("%s: atoms differ from the input's (%d against %d)"
                            % (label, len(got), len(truth)))
            return
        for key, atom in got.items():
            n += 1
            if atom["element"] == "X":
                failures.append("%s: %s read as element X" % (label, key))
            for field in what:
                if atom[field] != truth[key][field]:
                    failures.append("%s: %s has %s %r, input says %r"
                                    % (label, key, field, atom[field], truth[key][field]))
    print("%s: %d atoms in %d models, %s as in the input" % (label, n, len(st), ", ".join(what)))


# The demo as its README runs it, from a folder holding tessant/examples.
demo = os.path.join(work, "demo")
os.makedirs(os.path.join(demo, "out"), exist_ok=True)
if not os.path.lexists(os.path.join(demo, "tessant")):
    os.symlink(os.path.join(source, "tessant"), os.path.join(demo, "tessant"))
run(script_file="tessant/examples/hinge_morph.tsn", cwd=demo)
hinge_truth = elements_of(gemmi.read_structure(
    os.path.join(source, "tessant", "examples", "hinge_a.pdb"))[0])
check("demo morph", os.path.join(demo, "out", "hinge_morph.pdb"), hinge_truth, models=10)

# The same pair without element columns: the frames go by the names.
for c in "ab":
    strip_elements(os.path.join(source, "tessant", "examples", "hinge_%s.pdb" % c),
                   "bare_%s.pdb" % c)
script = open(os.path.join(source, "tessant", "examples", "hinge_morph.tsn")).read()
script = script.replace("tessant/examples/hinge_", "bare_").replace("out/", "bare_")
run(script)
check("morph of names only", "bare_hinge_morph.pdb", hinge_truth, models=10)

# Names easy to get wrong, with their element columns cut.
fixture = os.path.join(source, "tests", "data", "tessant", "elements.pdb")
truth_st = gemmi.read_structure(fixture)
strip_elements(fixture, "elements_bare.pdb", segments=True)
truth = elements_of(gemmi.read_structure("elements_bare.pdb")[0])
for key, atom in elements_of(truth_st[0]).items():
    truth[key]["element"] = atom["element"]
run("load pdb filename elements_bare.pdb end pdb filename elements_bare.pdb end end\n"
    "write pdbs prefix atom end end\n"
    "reference end\nwrite pdbs prefix het conect 1 end\n"
    "interpolation steps 2 output morph.pdb end\n"
    "interpolation steps 2 output morph_conect.pdb conect 1 end end\nstop\n")
check("Write-PDB", "atom.001.pdb", truth)
check("Write-PDB with CONECT records", "het.001.pdb", truth)
check("morph", "morph.pdb", truth, models=2)
check("morph with CONECT records", "morph_conect.pdb", truth, models=2)
# What tessant wrote reads back with its element columns and writes the same.
run("load pdb filename atom.001.pdb end end\nwrite pdbs prefix again end end\nstop\n")
if open("again.001.pdb").read() != open("atom.001.pdb").read():
    failures.append("a written file read back and written again differs")

# The same atoms from a P2B table: names without their columns.
rows = ["+ NAME RESI RESN CHAIN X Y Z B"]
for ch in truth_st[0]:
    for res in ch:
        for at in res:
            rows.append("| %s %d %s %s %.3f %.3f %.3f %.2f" % (
                at.name, res.seqid.num, res.name, ch.name, at.pos.x, at.pos.y, at.pos.z,
                at.b_iso))
with open("elements.p2b", "w") as f:
    f.write("\n".join(rows) + "\n\n+ FROM TO\n\n")
run("load p2b filename elements.p2b end end\nwrite pdbs prefix p2b end end\nstop\n")
check("P2B input", "p2b.001.pdb", truth, what=("element",))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
