#!/usr/bin/python3
"""Timing of water picking and composite omit maps (tolvek_script).

  bench_water.py TOLVEK_SCRIPT [--runs N] [--no-reference] [--omit-only]

Every case runs N times (default 3); the median wall time is reported, and
for the omit maps the least wall time and the least CPU time (user + system)
of the N runs: on a shared machine the fastest run is the least disturbed,
and the figures below are differences of such times.

Omit maps, on 1cbs (all atoms in one partition, as the composite test has it,
and again with a bulk-solvent partition): XOMI COMP 0 (one box), COMP 20
(k = 2, 8 maps), COMP 10 (k = 3, 27 maps) and COMP 20 with KICK NAVERAGE 3
(24 maps), each in a fresh run ("cold": the set-up sections, then XOMI) and
after one model map ("warm": XMAP GENERATE first, which pays what any first
map pays once: form-factor and grid tables, the overall scale fit).

  T, one omit-map generation:   warm(COMP 0) - warm(no XOMI), i.e. the time
                                a one-box composite adds after the warm-up
  composite of m maps:          warm(case) - warm(no XOMI)
  overhead beyond m T:          composite / (m T) - 1
  first-map set-up:             cold(case) - setup - composite
  per-box slope:                (composite(27 boxes) - composite(8)) / 19,
                                the cost of one more box inside a composite;
                                the overhead is also given against m slopes

Then XWAT ADD on 1cbs without its waters (1cbs_map.mtz) and on 6c83 with
simulated data: 6c83 has no waters, so 200 synthetic ones (2.8 A from a
random N or O, B 25) join the model for `gemmi sfcalc` to 2.0 A with bulk
solvent and 2 % noise (as tools/gen_water_fixtures.py makes 5dpv's) and the
pick-up (NPEAK 150 on 1cbs, 250 on 6c83) starts from the model without them;
beside the reference pick (reference_pick.py: mmtbx.f_model Fo - Fmodel,
numpy strict maxima at 3 sigma, the same distance rules); each with the
recovery of the deposited waters (nearest image, within 0.5 and 1.0 A).
--omit-only leaves the pick-ups out.
Run from the source tree with VEYLA_DATA pointing at data/.
"""
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SETUP = """XCRY
SPGN P 21 21 21
CELL 45.65 47.56 77.61 90 90 90
RESO 1.8 100
READ refl mtz file "%s/mtz/1cbs_map.mtz" coid FOBS=FP SIGF=SIGFP TEST=FREE
XEND
XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
XEND
XTAR
TYPE LSF
XEND
XOVE
PARA bscale iso mini newton
XEND
""" % DATA

XMAP_ONE = ("XMAP\nMAPDEF generated with amplitude calc phase calc\n"
            "PARAM type unweighted u 2 v 1\nEXTENT unit\nGENERATE\nXEND\n")

CASES = {
    "setup": ("model/1cbs.table", ""),
    "one map": ("model/1cbs.table", XMAP_ONE),
    "two maps": ("model/1cbs.table", XMAP_ONE.replace("GENERATE\n", "GENERATE\nGENERATE\n")),
    "XWAT ADD": ("water/1cbs_nowat.table", "XWAT\nPARA NPEAK 150 THRE 3.0\nADD\nXEND\n"),
}

# The composites: name, XOMI lines, maps made.
OMIT_CASES = [
    ("COMP 0", "COMP 0\n", 1),
    ("COMP 20", "COMP 20\n", 8),
    ("COMP 10", "COMP 10\n", 27),
    ("COMP 20 kicked x3", "COMP 20\nKICK NAVERAGE 3\n", 24),
]
SOLVENT_SETUP = SETUP.replace("PART 1 ALLATOM\n", "PART 1 ALLATOM\nPART 2 BULK\n")


def timed(tolvek, table, body, runs, setup=SETUP, keep_output=False, cpu=False):
    """Median wall time of `runs` runs (with cpu: the least wall and CPU times)."""
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as f:
        f.write(setup + body + "XTER\nXEND\n")
        path = f.name
    wall, used = [], []
    text = ""
    for _ in range(runs):
        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.perf_counter()
        p = subprocess.run([tolvek, "--model", os.path.join(DATA, table), path],
                           capture_output=True, text=True)
        wall.append(time.perf_counter() - t0)
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        used.append(r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime)
        if p.returncode != 0:
            sys.exit("run failed: %s\n%s" % (body, p.stdout[-2000:]))
        text = p.stdout
    os.unlink(path)
    t = (min(wall), min(used)) if cpu else statistics.median(wall)
    return (t, text) if keep_output else t


def omit_figures(tolvek, runs, setup, title):
    """The composite cases cold and warm (see the module notes), wall and CPU."""
    base = timed(tolvek, "model/1cbs.table", "", runs, setup, cpu=True)
    warm = timed(tolvek, "model/1cbs.table", XMAP_ONE, runs, setup, cpu=True)
    cold_t, warm_t = {}, {}
    for name, lines, _ in OMIT_CASES:
        body = "XOMI\n" + lines + "GENE\nXEND\n"
        cold_t[name] = timed(tolvek, "model/1cbs.table", body, runs, setup, cpu=True)
        warm_t[name] = timed(tolvek, "model/1cbs.table", XMAP_ONE + body, runs, setup, cpu=True)
    print("\nomit maps, %s (least of the runs, wall / CPU, s): set-up %.3f / %.3f, set-up and "
          "one model map "
          "%.3f / %.3f" % (title, base[0], base[1], warm[0], warm[1]))
    for w, kind in ((0, "wall"), (1, "CPU")):
        t = warm_t["COMP 0"][w] - warm[w]
        comp = {name: warm_t[name][w] - warm[w] for name, _, _ in OMIT_CASES}
        slope = (comp["COMP 10"] - comp["COMP 20"]) / 19.0
        print("  %-4s T (one omit-map generation) %.3f s; per-box slope 8 -> 27 boxes %.3f s"
              % (kind, t, slope))
        for name, _, maps in OMIT_CASES:
            first = cold_t[name][w] - base[w] - comp[name]
            print("  %-4s %-18s %2d maps: composite %6.3f s, overhead beyond %2d T %+6.1f %% "
                  "(%2d slopes %+6.1f %%), cold run %6.3f s (first-map set-up %.3f s)"
                  % (kind, name, maps, comp[name], maps, 100.0 * (comp[name] / (maps * t) - 1.0),
                     maps, 100.0 * (comp[name] / (maps * slope) - 1.0), cold_t[name][w] - base[w],
                     first))


def placed_waters(out):
    """The placed waters of the pick-up list "%4d %15.8f %15.8f %15.8f %10.4f"."""
    if "new placed waters:" not in out:
        return []
    text = out.split("new placed waters:", 1)[1].split("end water placement.", 1)[0]
    vals = re.findall(r"-?\d+(?:\.\d+)?", text)
    return [tuple(float(v) for v in vals[i + 1:i + 4]) for i in range(0, len(vals) - 4, 5)]


def synthetic_waters(st, count, seed=83):
    """Water sites beside polar atoms of a model that has none: 2.8 A from a
    random N or O, no nearer than 2.6 A to any atom image, 3.0 A apart."""
    import gemmi
    import numpy as np
    rng = np.random.default_rng(seed)
    cell = st.cell
    ns = gemmi.NeighborSearch(st[0], cell, 5).populate()
    polar = [a.pos for ch in st[0] for r in ch for a in r if a.element.name in ("N", "O")]
    sites = []
    while len(sites) < count:
        base = polar[rng.integers(len(polar))]
        v = rng.standard_normal(3)
        v *= 2.8 / np.linalg.norm(v)
        p = gemmi.Position(base.x + v[0], base.y + v[1], base.z + v[2])
        if any(cell.find_nearest_image(p, mk.pos(), gemmi.Asu.Any).dist() < 2.6
               for mk in ns.find_atoms(p, "\0", radius=2.7)):
            continue
        if any(cell.find_nearest_image(p, w, gemmi.Asu.Any).dist() < 3.0 for w in sites):
            continue
        sites.append(p)
    return sites


def simulated_6c83(tmp):
    """6c83 (which has no waters) as a model table, and Fobs simulated from it
    with 200 synthetic waters added; returns the waters as the deposited set."""
    import gemmi
    import numpy as np
    src = os.path.join(DATA, "pdb", "6c83.pdb.gz")
    st = gemmi.read_structure(src)
    st.remove_hydrogens()
    st.remove_waters()
    nowat = os.path.join(tmp, "6c83_nowat.pdb")
    st.write_pdb(nowat)
    waters = synthetic_waters(st, 200)
    chain = gemmi.Chain("W")
    for i, p in enumerate(waters):
        r = gemmi.Residue()
        r.name = "HOH"
        r.het_flag = "H"
        r.seqid = gemmi.SeqId(i + 1, " ")
        a = gemmi.Atom()
        a.name = "O"
        a.element = gemmi.Element("O")
        a.pos = p
        a.occ = 1.0
        a.b_iso = 25.0
        r.add_atom(a)
        chain.add_residue(r)
    st[0].add_chain(chain)
    full = os.path.join(tmp, "6c83_full.pdb")
    st.write_pdb(full)
    table = os.path.join(tmp, "6c83_nowat.table")
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "gen_model_table.py"), nowat,
                    table], check=True, stdout=subprocess.DEVNULL)
    fc = os.path.join(tmp, "fc.mtz")
    subprocess.run(["gemmi", "sfcalc", "--dmin=2.0", "--ksolv=0.35", "--bsolv=46",
                    "--to-mtz=" + fc, full], check=True, capture_output=True)
    mtz = gemmi.read_mtz_file(fc)
    data = np.array(mtz, copy=False)
    f = data[:, mtz.column_labels().index("FC")]
    rng = np.random.default_rng(83)
    fo = np.abs(f * (1.0 + 0.02 * rng.standard_normal(len(f))))
    keep = fo > 0
    out = gemmi.Mtz(with_base=True)
    out.spacegroup = mtz.spacegroup
    out.set_cell_for_all(mtz.cell)
    out.add_dataset("sim")
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("FREE", "I")):
        out.add_column(label, kind)
    free = (np.arange(len(f)) % 20 == 0).astype(np.float32)
    out.set_data(np.column_stack([data[keep, :3], fo[keep], 0.02 * fo[keep] + 1e-3,
                                  free[keep]]).astype(np.float32))
    mtz_path = os.path.join(tmp, "6c83_sim.mtz")
    out.write_to_file(mtz_path)
    c = mtz.cell
    setup = SETUP.replace("CELL 45.65 47.56 77.61 90 90 90",
                          "CELL %.3f %.3f %.3f %.2f %.2f %.2f"
                          % (c.a, c.b, c.c, c.alpha, c.beta, c.gamma))
    setup = setup.replace("RESO 1.8 100", "RESO 2.0 100").replace(
        "%s/mtz/1cbs_map.mtz" % DATA, mtz_path)
    return table, mtz_path, nowat, full, setup


def recovery(cell, deposited, placed):
    import gemmi
    near = [min((cell.find_nearest_image(d, gemmi.Position(*w), gemmi.Asu.Any).dist()
                 for w in placed), default=99.0) for d in deposited]
    n = max(len(deposited), 1)
    return (100.0 * sum(1 for x in near if x <= 0.5) / n,
            100.0 * sum(1 for x in near if x <= 1.0) / n)


def deposited_waters(path):
    import gemmi
    st = gemmi.read_structure(path)
    return st.cell, [a.pos for ch in st[0] for r in ch if r.is_water() for a in r]


def pick_beside_reference(tolvek, runs, with_reference):
    import reference_pick
    with tempfile.TemporaryDirectory() as tmp:
        cases = [("1cbs", os.path.join(DATA, "water", "1cbs_nowat.table"),
                  os.path.join(DATA, "mtz", "1cbs_map.mtz"), os.path.join(DATA, "pdb", "1cbs.cif.gz"),
                  os.path.join(DATA, "pdb", "1cbs.cif.gz"), SETUP, 1.8, 150)]
        t6 = simulated_6c83(tmp)
        cases.append(("6c83 simulated", t6[0], t6[1], t6[2], t6[3], t6[4], 2.0, 250))
        for name, table, mtz_path, model, deposited, setup, dmin, npeak in cases:
            body = "XWAT\nPARA NPEAK %d THRE 3.0\nADD\nXEND\n" % npeak
            t_set = timed(tolvek, table, "", runs, setup)
            t_add, out = timed(tolvek, table, body, runs, setup, keep_output=True)
            cell, dep = deposited_waters(deposited)
            eng = placed_waters(out)
            r05, r10 = recovery(cell, dep, eng)
            print("%-15s XWAT ADD %.3f s (set-up %.3f s, ADD alone %.3f s): %d waters, "
                  "%d deposited, recovered %.0f %% within 0.5 A, %.0f %% within 1.0 A"
                  % (name, t_add, t_set, t_add - t_set, len(eng), len(dep), r05, r10))
            if not with_reference:
                continue
            times = []
            for _ in range(runs):
                t0 = time.perf_counter()
                ref = reference_pick.pick(model, mtz_path, dmin, npeak)
                times.append(time.perf_counter() - t0)
            r05, r10 = recovery(cell, dep, ref)
            print("%-15s reference pick %.3f s (mmtbx scaling, Fo - Fmodel map, numpy peaks): "
                  "%d waters, recovered %.0f %% within 0.5 A, %.0f %% within 1.0 A"
                  % (name, statistics.median(times), len(ref), r05, r10))


def main():
    tolvek = sys.argv[1]
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    omit_only = "--omit-only" in sys.argv
    t = {name: timed(tolvek, table, body, runs) for name, (table, body) in CASES.items()
         if not (omit_only and name == "XWAT ADD")}
    for name, v in t.items():
        print("%-20s %8.3f s" % (name, v))
    first = t["one map"] - t["setup"]
    again = t["two maps"] - t["one map"]
    print("XMAP: first map generation (with the scale fit) %.3f s, a further one %.3f s"
          % (first, again))
    omit_figures(tolvek, runs, SETUP, "all atoms, no bulk solvent")
    omit_figures(tolvek, runs, SOLVENT_SETUP, "all atoms and bulk solvent")
    if not omit_only:
        pick_beside_reference(tolvek, runs, "--no-reference" not in sys.argv)


if __name__ == "__main__":
    main()
