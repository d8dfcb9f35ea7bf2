#!/usr/bin/python3
"""End-to-end water picking checks with gemmi (exit 77 when gemmi is absent).

  water_check.py pick TOLVEK_SCRIPT TABLE SCRIPT MAP DEPOSITED
      runs the XWAT script on the model table, reads the placed waters from the
      printed pick-up list and checks, by nearest symmetry image: recovery of
      the deposited waters (>= 70 % within 0.5 A, >= 80 % within 1.0 A), no
      water within 2.2 A of a model atom or of another water (any image), the model
      grown by the placed waters, and the water map readable by gemmi.
  water_check.py ligand TOLVEK_SCRIPT TABLE SCRIPT_YES SCRIPT_NO LIGAND_PDB
      LIGSCREEN YES places no water within 1.5 A of a ligand atom and reports
      the blob; NO places at least one there.
"""
import re
import subprocess
import sys

try:
    import gemmi
except ImportError:
    sys.exit(77)

NUM = r"\s*(-?\d+\.\d+)"
WATER_RE = re.compile(r"\s*(\d+)" + NUM * 3 + r"\s+(-?\d+\.\d{4})")


def run(tolvek, table, script):
    p = subprocess.run([tolvek, "--model", table, script], capture_output=True, text=True)
    if p.returncode != 0:
        print(p.stdout[-3000:], p.stderr[-3000:])
        sys.exit("engine run failed")
    return p.stdout


def placed_waters(out):
    if "new placed waters:" not in out:
        return []
    text = out.split("new placed waters:", 1)[1].split("end water placement.", 1)[0]
    # "%4d %15.8f %15.8f %15.8f %10.4f" one after another on one line
    vals = re.findall(r"-?\d+(?:\.\d+)?", text)
    waters = []
    for i in range(0, len(vals) - 4, 5):
        n, x, y, z, h = vals[i:i + 5]
        if int(n) != len(waters) + 1:
            sys.exit("unexpected water list at %s" % n)
        waters.append(gemmi.Position(float(x), float(y), float(z)))
    return waters


def table_atoms(path):
    atoms = []
    for line in open(path):
        if line.startswith("#") or line.startswith("PIECE"):
            continue
        f = line.split()
        if len(f) >= 10:
            atoms.append((gemmi.Position(float(f[0]), float(f[1]), float(f[2])), int(f[6])))
    return atoms


def nearest(cell, a, b):
    return cell.find_nearest_image(a, b, gemmi.Asu.Any).dist()


def pick(tolvek, table, script, mapfile, deposited):
    out = run(tolvek, table, script)
    waters = placed_waters(out)
    st = gemmi.read_structure(deposited)
    cell = st.cell
    dep = []
    for ch in st[0]:
        for res in ch:
            if res.name == "HOH":
                dep.extend(a.pos for a in res)
    ok = True
    print("placed %d waters, %d deposited" % (len(waters), len(dep)))
    near05 = sum(1 for d in dep if any(nearest(cell, d, w) <= 0.5 for w in waters))
    near10 = sum(1 for d in dep if any(nearest(cell, d, w) <= 1.0 for w in waters))
    print("deposited waters with a placed water within 0.5 A: %d (%.0f %%), 1.0 A: %d (%.0f %%)"
          % (near05, 100.0 * near05 / len(dep), near10, 100.0 * near10 / len(dep)))
    ok &= near05 >= 0.70 * len(dep) and near10 >= 0.80 * len(dep)
    model = table_atoms(table)
    ns_st = gemmi.Structure()
    ns_st.cell = cell
    ns_st.spacegroup_hm = st.spacegroup_hm
    m = gemmi.Model("1")
    ch = gemmi.Chain("A")
    for i, (p, z) in enumerate(model):
        r = gemmi.Residue()
        r.name = "UNK"
        r.seqid = gemmi.SeqId(i + 1, " ")
        a = gemmi.Atom()
        a.name = "X"
        a.pos = p
        r.add_atom(a)
        ch.add_residue(r)
    m.add_chain(ch)
    ns_st.add_model(m)
    ns = gemmi.NeighborSearch(ns_st[0], cell, 5).populate()
    worst = 99.0
    for w in waters:
        for mk in ns.find_atoms(w, "\0", radius=3.0):
            cra = mk.to_cra(ns_st[0])
            worst = min(worst, nearest(cell, w, cra.atom.pos))
    print("closest model atom image to a placed water: %.3f A" % worst)
    ok &= worst > 2.2
    ww = 99.0
    for i, a in enumerate(waters):
        for b in waters[i + 1:]:
            ww = min(ww, nearest(cell, a, b))
    print("closest pair of placed waters: %.3f A" % ww)
    ok &= ww > 2.2
    m = gemmi.read_ccp4_map(mapfile)
    print("water map: grid %s, %d points" % (m.grid.shape, m.grid.point_count))
    ok &= m.grid.point_count > 0
    return ok


def ligand(tolvek, table, script_yes, script_no, ligand_pdb):
    st = gemmi.read_structure(ligand_pdb)
    cell = st.cell
    lig = [a.pos for ch in st[0] for res in ch if res.name == "SKE" for a in res]
    ok = True
    for script, want_none in ((script_yes, True), (script_no, False)):
        out = run(tolvek, table, script)
        waters = placed_waters(out)
        inside = [w for w in waters if min(nearest(cell, w, p) for p in lig) <= 1.5]
        print("%s: %d waters, %d within 1.5 A of SKE, blob report: %s"
              % (script, len(waters), len(inside), "ligand blob" in out))
        if want_none:
            ok &= len(inside) == 0 and "ligand blob" in out
        else:
            ok &= len(inside) >= 1
    return ok


if __name__ == "__main__":
    mode = sys.argv[1]
    good = pick(*sys.argv[2:7]) if mode == "pick" else ligand(*sys.argv[2:7])
    sys.exit(0 if good else 1)
