#!/usr/bin/python3
"""Fixtures of the water-picking and omit-map tests, made with numpy and gemmi
only (independent of the engine).

  peak_map.txt    a synthetic map (Gaussian blobs and noise on a 20 x 24 x 30
                  grid of a 10 x 12 x 15 A orthorhombic cell) and its strict
                  local maxima above 3 rms with the per-axis parabolic refinement
  clash_1cbs.txt  500 random points in the 1cbs cell with gemmi's verdict: 1 when
                  some symmetry image of an atom lies within 2.2 A (N, O) or
                  2.6 A (other elements), limits included
  1cbs_nowat.table  tests/data/model/1cbs.table without its 100 waters
  5dpv_noske.table  5dpv (tests/data/pdb/5dpv.pdb.gz) without its ligand SKE, as
                    tools/gen_model_table.py writes it
  5dpv_sim.mtz      FP SIGFP FREE of the whole 5dpv model (SKE included) from
                    `gemmi sfcalc` to 2.8 A with bulk solvent (k 0.35, B 46),
                    2 % Gaussian noise on F, SIGF 2 % of F, every 20th a free one
  1cbs_fake5.table  tests/data/model/1cbs.table with five carbons (B 20) added in
                    the solvent, at least 4 A from every atom image
Run: /usr/bin/python3 tools/gen_water_fixtures.py  (writes tests/data/water/)
"""
import os
import sys

import gemmi
import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "data", "water")
FIX = os.path.join(ROOT, "tests", "data")


def peak_map():
    rng = np.random.default_rng(20261214)
    n = np.array([16, 18, 24])
    cell = np.array([8.0, 9.0, 12.0])
    g = np.stack(np.meshgrid(*[np.arange(k) / k for k in n], indexing="ij"), -1)  # x,y,z
    rho = 0.05 * rng.standard_normal(tuple(n))
    for _ in range(40):
        c = rng.random(3)
        d = g - c
        d -= np.round(d)
        r2 = ((d * cell) ** 2).sum(-1)
        rho += rng.uniform(0.5, 3.0) * np.exp(-r2 / (2 * rng.uniform(0.35, 0.6) ** 2))
    rho = rho.transpose(2, 1, 0).copy()  # [z][y][x]
    rms = np.sqrt((rho ** 2).mean())
    thr = 3.0 * rms
    peaks = []
    nz, ny, nx = rho.shape
    c = rho[1:-1, 1:-1, 1:-1]
    is_max = np.ones_like(c, dtype=bool)
    for dz in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if dx == dy == dz == 0:
                    continue
                nb = rho[1 + dz:nz - 1 + dz, 1 + dy:ny - 1 + dy, 1 + dx:nx - 1 + dx]
                is_max &= nb < c
    for kz, jy, ix in np.argwhere(is_max):
        k, j, i = kz + 1, jy + 1, ix + 1
        C = rho[k, j, i]
        h = C
        frac = []
        for axis, (L, R), idx, nn in (
            (0, (rho[k, j, i - 1], rho[k, j, i + 1]), i, nx),
            (1, (rho[k, j - 1, i], rho[k, j + 1, i]), j, ny),
            (2, (rho[k - 1, j, i], rho[k + 1, j, i]), k, nz),
        ):
            # vertex of the parabola through (-1, L), (0, C), (1, R)
            a = 0.5 * (L + R) - C
            b = 0.5 * (R - L)
            t = -b / (2 * a)
            h *= (C + b * t + a * t * t) / C
            frac.append((idx + t) / nn)
        if h >= thr:
            peaks.append((i, j, k, *(np.array(frac) * cell), h))
    with open(os.path.join(OUT, "peak_map.txt"), "w") as f:
        f.write("# synthetic map and its parabolic peaks, tools/gen_water_fixtures.py\n")
        f.write("cell %g %g %g\ngrid %d %d %d\n" % (*cell, nx, ny, nz))
        f.write("threshold_rms 3\n")
        f.write("values\n")
        for v in rho.ravel():
            f.write("%.9e\n" % v)
        f.write("peaks %d\n" % len(peaks))
        for p in peaks:
            f.write("%d %d %d %.6f %.6f %.6f %.8e\n" % p)
    print("peak_map: %d peaks" % len(peaks))


def clash_points():
    st = gemmi.read_structure(os.path.join(FIX, "pdb", "1cbs.cif.gz"))
    st.setup_entities()
    model = st[0]
    cell = st.cell
    ns = gemmi.NeighborSearch(model, cell, 6).populate()
    rng = np.random.default_rng(500)
    pts = rng.random((500, 3))
    lines = []
    nclash = 0
    for fr in pts:
        pos = cell.orthogonalize(gemmi.Fractional(*fr))
        flag = 0
        for m in ns.find_atoms(pos, "\0", radius=2.9):
            cra = m.to_cra(model)
            cut = 2.2 if cra.atom.element.atomic_number in (7, 8) else 2.6
            im = cell.find_nearest_image(pos, cra.atom.pos, gemmi.Asu.Any)
            if im.dist() <= cut:
                flag = 1
                break
        nclash += flag
        lines.append("%.6f %.6f %.6f %d\n" % (pos.x, pos.y, pos.z, flag))
    with open(os.path.join(OUT, "clash_1cbs.txt"), "w") as f:
        f.write("# x y z clash (gemmi NeighborSearch, 1cbs all atoms), tools/gen_water_fixtures.py\n")
        f.writelines(lines)
    print("clash: %d of 500 points clash" % nclash)


def no_waters():
    src = os.path.join(FIX, "model", "1cbs.table")
    with open(src) as f, open(os.path.join(OUT, "1cbs_nowat.table"), "w") as out:
        out.write("# 1cbs without its 100 waters: tests/data/model/1cbs.table less the water"
                  " lines (tools/gen_water_fixtures.py)\n")
        for line in f:
            fields = line.split()
            if not line.startswith("#") and len(fields) >= 10 and fields[7] == "1":
                continue
            out.write(line)


def ligand_data():
    import subprocess
    import tempfile
    src = os.path.join(FIX, "pdb", "5dpv.pdb.gz")
    with tempfile.TemporaryDirectory() as tmp:
        st = gemmi.read_structure(src)
        for ch in st[0]:
            for i in reversed(range(len(ch))):
                if ch[i].name == "SKE":
                    del ch[i]
        noske = os.path.join(tmp, "5dpv_noske.pdb")
        st.write_pdb(noske)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "gen_model_table.py"), noske,
                        os.path.join(OUT, "5dpv_noske.table")], check=True)
        fc = os.path.join(tmp, "fc.mtz")
        subprocess.run(["gemmi", "sfcalc", "--dmin=2.8", "--ksolv=0.35", "--bsolv=46",
                        "--to-mtz=" + fc, src], check=True, capture_output=True)
        mtz = gemmi.read_mtz_file(fc)
        data = np.array(mtz, copy=False)
        labels = mtz.column_labels()
        hkl = data[:, :3]
        f = data[:, labels.index("FC")]
        rng = np.random.default_rng(5)
        fo = np.abs(f * (1.0 + 0.02 * rng.standard_normal(len(f))))
        keep = fo > 0
        out = gemmi.Mtz(with_base=True)
        out.spacegroup = mtz.spacegroup
        out.set_cell_for_all(mtz.cell)
        out.add_dataset("sim")
        out.add_column("FP", "F")
        out.add_column("SIGFP", "Q")
        out.add_column("FREE", "I")
        free = (np.arange(len(f)) % 20 == 0).astype(np.float32)
        out.set_data(np.column_stack([hkl[keep], fo[keep], 0.02 * fo[keep] + 1e-3,
                                      free[keep]]).astype(np.float32))
        out.write_to_file(os.path.join(OUT, "5dpv_sim.mtz"))
        print("5dpv: %d reflections" % keep.sum())


def fake_carbons():
    st = gemmi.read_structure(os.path.join(FIX, "pdb", "1cbs.cif.gz"))
    st.setup_entities()
    cell = st.cell
    ns = gemmi.NeighborSearch(st[0], cell, 6).populate()
    fr = np.array([cell.fractionalize(cra.atom.pos).tolist() for cra in st[0].all()])
    lo, hi = fr.min(0) + 0.05, fr.max(0) - 0.05
    rng = np.random.default_rng(55)
    fakes = []
    while len(fakes) < 5:
        f = lo + (hi - lo) * rng.random(3)
        pos = cell.orthogonalize(gemmi.Fractional(*f))
        if ns.find_atoms(pos, "\0", radius=4.0):
            continue
        if any(cell.find_nearest_image(pos, q, gemmi.Asu.Any).dist() < 6.0 for q in fakes):
            continue
        fakes.append(pos)
    src = os.path.join(FIX, "model", "1cbs.table")
    with open(os.path.join(OUT, "1cbs_fake5.table"), "w") as out:
        out.write("# 1cbs.table with five fake carbons in the solvent (last piece),"
                  " tools/gen_water_fixtures.py\n")
        out.writelines(open(src))
        out.write("PIECE F\n")
        for p in fakes:
            out.write("%.3f %.3f %.3f 20 1 0 6 0 0 1.7\n" % (p.x, p.y, p.z))


if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    which = sys.argv[1:] or ["peaks", "clash", "nowat", "ligand", "fake"]
    if "fake" in which:
        fake_carbons()
    if "nowat" in which:
        no_waters()
    if "ligand" in which:
        ligand_data()
    if "peaks" in which:
        peak_map()
    if "clash" in which:
        clash_points()
