#!/usr/bin/python3
"""The README's real job, checked from the outside.

  check_real_job.py TOLVEK TOLVEK_SCRIPT SOURCE_DIR WORK_DIR

Runs tolvek/examples/1cbs_job.tvk as the README does,
  tolvek --waters out/1cbs_waters.pdb tolvek/examples/1cbs_job.tvk
(the model read by XMOD READ from tests/data/pdb/1cbs.cif.gz), and the same
script with its XMOD section taken out and the model handed over as the
test-only model table (tolvek_script --model tests/data/model/1cbs.table).
The two routes must give the same engine model, so:
  - the same "RFactor:" and "RFree:" lines and the same placed waters;
  - bit-identical sigmaA 2mFo-DFc maps (byte comparison of the CCP4 files).
From the outside:
  - the waters file reads in gemmi with the crystal's cell and space group, one
    HOH residue of one O atom per water, as many waters as the run printed and
    each at the coordinates it printed (to the file's 0.001 A);
  - the map reads in gemmi and correlates with the independent refinement's
    2mFo-DFc map (FWT/PHWT of 1cbs_map.mtz, gemmi's FFT on the same grid)
    at 0.98 or better;
  - R is within 0.02 of the 0.181 mmtbx.f_model gives on the same data and
    model (tests/engine/scaling/check_scale_1cbs.py), free R above R;
  - the README and docs/engine-sections.md show the R and free R lines this
    run prints, the last of its solvent parameters lines and others of its
    lines, and the README the line that reports the waters file;
  - the free set is the file's (FREE, flag 0: the line after "RFree:" says
    so, as the page shows it) and standard error holds no warning.
Each run works in a fresh folder of WORK_DIR holding links to the
repository's tests/, tolvek/ and data/ and an empty out/, so the script's
relative paths read as they do from the repository root. Exit 77 without
python3-gemmi.
"""
import filecmp
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from testwork import fresh_work  # noqa: E402

try:
    import gemmi
    import numpy as np
except ImportError:
    print("python3-gemmi or numpy missing: skipped")
    sys.exit(77)

JOB = "tolvek/examples/1cbs_job.tvk"
MAP = "out/1cbs_2mfo-dfc.ccp4"
WATERS = "out/1cbs_waters.pdb"
TABLE = "tests/data/model/1cbs.table"
MODEL_FILE = "tests/data/pdb/1cbs.cif.gz"
MMTBX_R = 0.181
CELL = (45.65, 47.56, 77.61, 90.0, 90.0, 90.0)
# 1479 of the file's 14540 reflections carry FREE 0 (gemmi counts the same).
FREE_SET_LINE = ("Free set: read from the data, column FREE, flag 0; 1479 of 14540 reflections, "
                 "percentage = 10.17")


def fresh_dir(source, work, name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "out"))
    for sub in ("tests", "tolvek", "data"):
        os.symlink(os.path.join(source, sub), os.path.join(d, sub))
    return d


def run(args, cwd, env):
    r = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    out = r.stdout.decode("latin-1")
    err = r.stderr.decode("latin-1")
    if r.returncode != 0 or "Sanitizer" in out + err or "runtime error:" in out + err:
        print(out[-4000:], err[-3000:])
        sys.exit("%s failed with status %d" % (" ".join(args), r.returncode))
    return out, err


def r_lines(out):
    return [line.strip() for line in out.splitlines()
            if line.startswith("RFactor:") or line.startswith("RFree:")]


def placed_waters(out):
    """The list XWAT ADD prints: "%4d %15.8f %15.8f %15.8f %10.4f" per water,
    one after another after "new placed waters:"."""
    if "new placed waters:" not in out:
        return []
    text = out.split("new placed waters:", 1)[1].split("end water placement.", 1)[0]
    vals = re.findall(r"-?\d+(?:\.\d+)?", text)
    if len(vals) % 5:
        sys.exit("water list of %d numbers is not in fives" % len(vals))
    waters = []
    for i in range(0, len(vals), 5):
        n, x, y, z = int(vals[i]), float(vals[i + 1]), float(vals[i + 2]), float(vals[i + 3])
        if n != len(waters) + 1:
            sys.exit("water list out of order at number %d" % n)
        waters.append((x, y, z))
    return waters


def main():
    tolvek, tolvek_script, source, work = sys.argv[1:5]
    work = fresh_work(work, "real_job")
    env = dict(os.environ, VEYLA_DATA=os.path.join(source, "data"))
    bad = []

    script = open(os.path.join(source, JOB)).read()
    if not re.search(r'^READ PDB FILE "%s"$' % re.escape(MODEL_FILE), script, re.M):
        sys.exit("%s does not read %s through XMOD READ" % (JOB, MODEL_FILE))

    # The user's route: XMOD READ of the model file, waters written by tolvek.
    d_file = fresh_dir(source, work, "xmod_read")
    out_file, err_file = run([tolvek, "--waters", WATERS, JOB], d_file, env)

    # The test route: the same sections without XMOD, the model as a table.
    table_script = re.sub(r"^XMOD\s*\n.*?^XEND\s*\n", "", script, count=1, flags=re.M | re.S)
    if "XMOD" in table_script or table_script == script:
        sys.exit("could not take the XMOD section out of %s" % JOB)
    d_table = fresh_dir(source, work, "model_table")
    with open(os.path.join(d_table, "job_table.tvk"), "w") as f:
        f.write(table_script)
    out_table, _ = run([tolvek_script, "--model", TABLE, "job_table.tvk"], d_table, env)

    rs_file, rs_table = r_lines(out_file), r_lines(out_table)
    print("XMOD READ:   %s" % " | ".join(rs_file))
    print("model table: %s" % " | ".join(rs_table))
    if len(rs_file) != 2:
        bad.append("expected one RFactor and one RFree line, got %r" % rs_file)
    if rs_file != rs_table:
        bad.append("R lines differ between XMOD READ and the model table")

    map_file, map_table = os.path.join(d_file, MAP), os.path.join(d_table, MAP)
    same_map = filecmp.cmp(map_file, map_table, shallow=False)
    print("maps %s: %s" % ("bit-identical" if same_map else "DIFFER", MAP))
    if not same_map:
        bad.append("the two routes wrote different maps")

    waters = placed_waters(out_file)
    if waters != placed_waters(out_table):
        bad.append("the two routes placed different waters")
    if not waters:
        bad.append("no waters placed")

    # The waters file, read by gemmi.
    st = gemmi.read_structure(os.path.join(d_file, WATERS))
    cell = (st.cell.a, st.cell.b, st.cell.c, st.cell.alpha, st.cell.beta, st.cell.gamma)
    if any(abs(p - q) > 1e-3 for p, q in zip(cell, CELL)):
        bad.append("waters file cell %r, not %r" % (cell, CELL))
    sg = st.find_spacegroup()
    if not sg or sg.number != 19:
        bad.append("waters file space group %r, not P 21 21 21" % st.spacegroup_hm)
    residues = [res for ch in st[0] for res in ch]
    atoms = [(res, at) for res in residues for at in res]
    if len(residues) != len(waters) or len(atoms) != len(waters):
        bad.append("waters file holds %d residues and %d atoms, the run placed %d waters"
                   % (len(residues), len(atoms), len(waters)))
    worst = 0.0
    for (res, at), (x, y, z) in zip(atoms, waters):
        if res.name != "HOH" or at.name != "O" or at.element.name != "O":
            bad.append("water %s %s %s is not HOH/O" % (res.seqid, res.name, at.name))
            break
        worst = max(worst, abs(at.pos.x - x), abs(at.pos.y - y), abs(at.pos.z - z))
    print("waters file: gemmi reads %d HOH in %s, %s; largest coordinate difference "
          "from the printed list %.5f A" % (len(residues), st.spacegroup_hm,
                                          " ".join("%g" % v for v in cell), worst))
    if worst > 0.0005 + 1e-6:
        bad.append("waters file coordinates differ from the printed ones by %.5f A" % worst)

    # The map, read by gemmi, against the independent 2mFo-DFc map.
    ccp4 = gemmi.read_ccp4_map(map_file)
    ccp4.setup(float("nan"))
    ours = np.array(ccp4.grid, copy=False)
    nu, nv, nw = ccp4.grid.nu, ccp4.grid.nv, ccp4.grid.nw
    mtz = gemmi.read_mtz_file(os.path.join(source, "tests/data/mtz/1cbs_map.mtz"))
    ref = np.array(mtz.transform_f_phi_to_map("FWT", "PHWT", exact_size=[nu, nv, nw]),
                   copy=False)
    corr = float(np.corrcoef(ours.ravel(), ref.ravel())[0, 1])
    print("map: gemmi reads %dx%dx%d, correlation with FWT/PHWT %.4f (at least 0.98)"
          % (nu, nv, nw, corr))
    if not corr >= 0.98:
        bad.append("map correlation %.4f with FWT/PHWT below 0.98" % corr)

    vals = {line.split(":")[0]: float(line.split()[-1]) for line in rs_file}
    r, rfree = vals.get("RFactor", 1.0), vals.get("RFree", 0.0)
    print("R %.3f (mmtbx.f_model %.3f), free R %.3f" % (r, MMTBX_R, rfree))
    if abs(r - MMTBX_R) > 0.02 or not rfree > r:
        bad.append("R %.3f / free R %.3f out of range" % (r, rfree))

    # What the README and the reference page show is what the run prints.
    readme = open(os.path.join(source, "README.md")).read()
    page = open(os.path.join(source, "docs/engine-sections.md")).read()
    for name, text in (("README.md", readme), ("docs/engine-sections.md", page)):
        shown = [line.strip() for line in text.splitlines()
                 if line.strip().startswith(("RFactor:", "RFree:"))]
        if not shown or any(line not in rs_file for line in shown):
            bad.append("%s shows %r, the run prints %r" % (name, shown, rs_file))
    # The log lines they show are lines of this run, the solvent parameters
    # its last (the fit the R lines come from).
    printed = [line.strip() for line in out_file.splitlines()]
    solvent = [line for line in printed if line.startswith("solvent parameters:")]
    for name, text in (("README.md", readme), ("docs/engine-sections.md", page)):
        for line in (line.strip() for line in text.splitlines()):
            if line.startswith("solvent parameters:") and line != (solvent or [""])[-1]:
                bad.append("%s shows %r, the run's last is %r" % (name, line, solvent[-1:]))
            # The page shows other jobs' logs too; the README only this one.
            if (name == "README.md" and line.startswith(("solvent volume percentage:",
                                                         "model file ")) and line not in printed):
                bad.append("%s shows %r, which the run does not print" % (name, line))
    # tolvek reports the file it wrote: "tolvek: N waters written to FILE".
    written = [line.strip() for line in out_file.splitlines() if "waters written to" in line]
    if written != ["tolvek: %d waters written to %s" % (len(waters), WATERS)]:
        bad.append("tolvek reports %r for %d placed waters" % (written, len(waters)))
    shown = [line.strip() for line in readme.splitlines() if "waters written to" in line]
    if not shown or any(line not in written for line in shown):
        bad.append("README.md shows %r, the run prints %r" % (shown, written))

    # The free set read from the file, named after the free R; no warning.
    free = [line.strip() for line in out_file.splitlines() if line.startswith("Free set:")]
    print("free set: %s" % " | ".join(free))
    if free != [FREE_SET_LINE]:
        bad.append("free set lines %r, not [%r]" % (free, FREE_SET_LINE))
    if FREE_SET_LINE not in page:
        bad.append("docs/engine-sections.md does not show %r" % FREE_SET_LINE)
    if "Warning" in err_file:
        bad.append("standard error holds a warning:\n%s" % err_file)

    for b in bad:
        print("FAIL:", b)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
