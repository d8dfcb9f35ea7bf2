#!/usr/bin/python3
"""Times the scaling fit (anisotropic scale with bulk solvent) plus R on 1cbs
and on 6c83, beside mmtbx.f_model's update_all_scales on the same data.

1cbs: FP/SIGFP/FREE of 1cbs_map.mtz with tests/engine/scaling/scale_1cbs.tvk
(CG then Newton) and the same script with the CG minimiser alone.
6c83: synthetic data made here (not committed): gemmi's FC to 2.0 A
(`gemmi sfcalc`), Fo = 1.3 exp(-12 s^2/4) |FC| with 5% of the reflections
free, the same script on the 6c83 model table.

For each, the script cut after XFCC CALC is timed too: CPU seconds (user +
system; on a shared machine steadier than wall time), medians of REPEAT
runs; the difference is the two fits with R (XRFA CALC and XFCC SCAL). The
engine's R, free R, k_sol and B_sol of the last fit are printed beside.
mmtbx: f_model.manager(...).update_all_scales() on the same reflections, one
run, CPU time of this process (it includes its mask optimisation), with its R, free R,
k_sol and B_sol. Target: the 1cbs fit under 2 s.

Usage: bench_scale_1cbs.py [BUILD_DIR] [REPEAT] [--no-mmtbx]
"""
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import gemmi
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools"))
from mmtbx_input import fobs_and_flags, xray_structure  # noqa: E402

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = args[0] if args else os.path.join(root, "build")
repeat = int(args[1]) if len(args) > 1 else 3
with_mmtbx = "--no-mmtbx" not in sys.argv
prog = os.path.join(build, "tests/engine/tolvek_script")
env = dict(os.environ, VEYLA_DATA=os.path.join(root, "data"))
script_1cbs = open(os.path.join(root, "tests/engine/scaling/scale_1cbs.tvk")).read()


def best(text, table):
    """Median CPU time (user + system) of REPEAT runs and the output of the last."""
    with tempfile.NamedTemporaryFile("w", suffix=".tvk", delete=False) as f:
        f.write(text)
    times = []
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        r = subprocess.run([prog, "--model", table, f.name], cwd=root, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        if r.returncode != 0:
            sys.exit("tolvek_script failed on " + f.name)
    os.unlink(f.name)
    return statistics.median(times), r.stdout.decode("latin-1")


def figures(out):
    """R, free R, k_sol and B_sol of the last fit (XFCC SCAL) in the output."""
    r = re.findall(r"RFactor:\s+([0-9.]+)\s*RFree:\s+([0-9.]+)", out)
    s = re.findall(r"solvent parameters: ks=\s*(-?[0-9.]+) Bs=\s*(-?[0-9.]+)", out)
    if not r or not s:
        return "(no R or solvent figures in the output)"
    return "R %s, free R %s, k_sol %s, B_sol %s" % (r[-1][0], r[-1][1], s[-1][0], s[-1][1])


def engine(name, text, table):
    t_calc = best(text[:text.index("XRFA\n")], table)[0]
    for label, t in (("CG then Newton", text), ("CG", text.replace("mini newton", "mini cg"))):
        t_full, out = best(t, table)
        print("%s (%s): structure factors %.3f s; with two scaling fits and R %.3f s; "
              "fits + R %.3f s; %s" % (name, label, t_calc, t_full, t_full - t_calc, figures(out)))


def mmtbx_time(model, mtz_path, fobs_label, free_label, dmin, dmax):
    """Seconds of update_all_scales (one run), R, free R, k_sol and B_sol."""
    import mmtbx.f_model
    _, xrs = xray_structure(model)
    fobs, flags = fobs_and_flags(mtz_path, fobs_label, free_label, d_min=dmin, d_max=dmax)
    t0 = time.process_time()
    fm = mmtbx.f_model.manager(f_obs=fobs, r_free_flags=flags, xray_structure=xrs)
    fm.update_all_scales()
    t = time.process_time() - t0
    ks, bs = fm.k_sol_b_sol_from_k_mask()
    return t, fm.r_work(), fm.r_free(), ks, bs


def synthetic_6c83(tmp):
    model = os.path.join(root, "tests/data/pdb/6c83.pdb.gz")
    fc_mtz = os.path.join(tmp, "6c83_fc.mtz")
    subprocess.run(["gemmi", "sfcalc", "--dmin=2.0", "--to-mtz=" + fc_mtz, model], check=True,
                   stdout=subprocess.DEVNULL)
    mtz = gemmi.read_mtz_file(fc_mtz)
    data = np.array(mtz, copy=False)
    fc = mtz.column_with_label("FC").array
    d = mtz.make_d_array()
    keep = d <= 8.0
    rng = np.random.default_rng(83)
    fo = 1.3 * np.exp(-12.0 * (1.0 / d ** 2) / 4.0) * fc
    out = gemmi.Mtz(with_base=True)
    out.cell = mtz.cell
    out.spacegroup = mtz.spacegroup
    out.add_dataset("synthetic")
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("FREE", "I")):
        out.add_column(label, kind)
    free = np.where(rng.random(len(fo)) < 0.05, 0, 1)
    rows = np.column_stack([data[:, 0:3], fo, np.ones_like(fo), free])[keep]
    out.set_data(rows.astype(np.float32))
    path = os.path.join(tmp, "6c83_synth.mtz")
    out.write_to_file(path)
    c = mtz.cell
    text = script_1cbs.replace("CELL 45.65 47.56 77.61 90 90 90",
                               "CELL %.3f %.3f %.3f 90 90 90" % (c.a, c.b, c.c))
    text = text.replace("RESO 1.8 8.0", "RESO 2.0 8.0").replace(
        "tests/data/mtz/1cbs_map.mtz", path)
    return model, path, text


engine("1cbs", script_1cbs, os.path.join(root, "tests/data/model/1cbs.table"))
if with_mmtbx:
    t, rw, rf, ks, bs = mmtbx_time(os.path.join(root, "tests/data/pdb/1cbs.cif.gz"),
                                   os.path.join(root, "tests/data/mtz/1cbs_map.mtz"), "FP",
                                   "FREE", 1.8, 8.0)
    print("1cbs: mmtbx update_all_scales %.2f s (R %.4f, free R %.4f, k_sol %.3f, B_sol %.1f)"
          % (t, rw, rf, ks, bs))
with tempfile.TemporaryDirectory() as tmp:
    model, mtz_path, text = synthetic_6c83(tmp)
    engine("6c83 synthetic", text, os.path.join(root, "tests/data/model/6c83.table"))
    if with_mmtbx:
        t, rw, rf, ks, bs = mmtbx_time(model, mtz_path, "FP", "FREE", 2.0, 8.0)
        print("6c83 synthetic: mmtbx update_all_scales %.2f s (R %.4f, free R %.4f, k_sol %.3f, "
              "B_sol %.1f)" % (t, rw, rf, ks, bs))
