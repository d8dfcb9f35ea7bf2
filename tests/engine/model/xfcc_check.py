#!/usr/bin/python3
"""XFCC end to end: scripts run through `tolvek_script --model TABLE SCRIPT`,
the written MTZ read back with gemmi and compared with the exact sums of
tools/gen_fc_reference.py (tests/data/model/fc_*.txt).

  fc    CALC and WRIT REFL ... FC PHIC for one model and form-factor choice;
        R(|F|) and the |F|-weighted mean phase difference against one
        reference column, on an absolute scale (no fitted k), per shell
  pair  two CALC runs that must agree (whole grid against a small FFT budget)
  repl  REPL FC WITH FC FROM 1cbs_map.mtz: WRIT gives the file's FC, and the
        weights of reflections the other file lacks come back after XEND
  bad   a table of bad scripts: each stops with its message, status 1, and
        leaves no output file

Exit status 0 on success, 1 on a failed check, 77 (skip) without gemmi.
"""
import argparse
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from testwork import fresh_work  # noqa: E402

try:
    import gemmi
except ImportError:
    print("gemmi is not available")
    sys.exit(77)

COLUMNS = {"gx": 0, "cx": 1, "c2": 2, "gn": 3}


def read_ref(data, model):
    cell = spg = None
    dmin = 0.0
    rows = {}
    with open(os.path.join(data, "model", f"fc_{model}.txt")) as f:
        for line in f:
            if line.startswith("# cell "):
                head, rest = line[7:].split(" spg ")
                spg, d = rest.split(" dmin ")
                cell, dmin = head, float(d)
            if line.startswith("#") or not line.strip():
                continue
            w = line.split()
            v = [float(t) for t in w[3:]]
            rows[tuple(int(t) for t in w[:3])] = [complex(v[2 * i], v[2 * i + 1])
                                                   for i in range(4)]
    return cell, spg.strip(), dmin, rows


def write_hkl(rows, path, sort=True):
    with open(path, "w") as f:
        for h, k, l in (sorted(rows) if sort else rows):
            f.write("HKL%4d%4d%4d%8.1f%8.1f%8.1f%8.4f\n" % (h, k, l, 100.0, 1.0, 0.0, 1.0))


def crystal_section(args, model, cell, spg, dmin, rows):
    if model == "1cbs":
        read = (f'read refl mtz file "{args.data}/mtz/1cbs_map.mtz" '
                "coid FOBS=FP SIGF=SIGFP TEST=FREE")
    else:
        path = os.path.join(args.work, f"xfcc_{model}.hkl")
        write_hkl(rows, path)
        read = f'read refl hkl file "{path}" coid FOBS SIGF'
    return f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO {dmin - 0.001:.3f} 100\n{read}\nXEND\n"


def model_sections(xfor, ecut, memory, grid=True):
    xfor_lines = "\n".join(xfor.split(";")) + "\n" if xfor else ""
    text = ("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"
            f"XFOR\n{xfor_lines}XEND\nXCUT\nPARA ECUT {ecut}\nXEND\n")
    # The grid is sized from the reflections: without them XGRI stops first.
    return text + f"XGRI\nXEND\nXFFT\nMEMORY {memory}\nXEND\n" if grid else text


def run(args, model, script, name):
    path = os.path.join(args.work, name + ".tvk")
    with open(path, "w") as f:
        f.write(script)
    table = os.path.join(args.data, "model", f"{model}.table")
    return subprocess.run([args.tolvek_script, "--model", table, path], capture_output=True,
                          text=True)


def run_table_script(tolvek_script, work, table, script):
    """Runs `script` (text) on the model table through tolvek_script in
    `work`; a failed run prints the end of its output and ends the check."""
    path = os.path.join(work, "job.tvk")
    with open(path, "w") as f:
        f.write(script)
    res = subprocess.run([tolvek_script, "--model", table, path], capture_output=True,
                         text=True)
    if res.returncode != 0:
        print(res.stdout[-3000:] + res.stderr[-2000:])
        print(f"FAIL: tolvek_script exited with {res.returncode}")
        sys.exit(1)
    return res


def read_fc(path):
    mtz = gemmi.read_mtz_file(path)
    hkl = mtz.make_miller_array()
    f = mtz.column_with_label("FC").array
    p = mtz.column_with_label("PHIC").array
    return {tuple(int(v) for v in h): a * complex(math.cos(math.radians(b)),
                                                 math.sin(math.radians(b)))
            for h, a, b in zip(hkl.tolist(), f, p)}


def calc_fc(args, model, xfor, ecut, memory, tag):
    cell, spg, dmin, rows = read_ref(args.data, model)
    out = os.path.join(args.work, f"xfcc_{tag}.mtz")
    if os.path.exists(out):
        os.remove(out)
    script = (crystal_section(args, model, cell, spg, dmin, rows) +
              model_sections(xfor, ecut, memory) +
              f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n')
    res = run(args, model, script, f"xfcc_{tag}")
    if res.returncode != 0:
        print(res.stdout[-3000:])
        print(f"FAIL: tolvek_script exited with {res.returncode}")
        sys.exit(1)
    return cell, rows, read_fc(out)


def shells(cell, keys, n=10):
    uc = gemmi.UnitCell(*[float(v) for v in cell.split()])
    d = sorted(keys, key=lambda h: -uc.calculate_d(list(h)))
    size = max(1, len(d) // n)
    return [(uc.calculate_d(list(part[0])), uc.calculate_d(list(part[-1])), part)
            for part in (d[i:i + size] for i in range(0, len(d), size))]


def stats(mine, ref, keys):
    num = den = wphase = 0.0
    for h in keys:
        a, b = mine[h], ref[h]
        num += abs(abs(a) - abs(b))
        den += abs(b)
        if abs(b) > 0 and abs(a) > 0:
            dphi = abs(math.degrees(math.atan2((a / b).imag, (a / b).real)))
            wphase += abs(b) * dphi
    return num / den, wphase / den


def cmd_fc(args):
    cell, rows, mine = calc_fc(args, args.model, args.xfor, args.ecut, args.memory,
                               f"{args.model}_{args.column}_{args.ecut}")
    col = COLUMNS[args.column]
    ref = {h: v[col] for h, v in rows.items()}
    keys = [h for h in ref if h in mine]
    if len(keys) < len(ref):
        print(f"FAIL: {len(ref) - len(keys)} reference reflections missing from the output")
        return 1
    print(f"{args.model} against {args.column}, xfor '{args.xfor}', ecut {args.ecut}: "
          f"{len(keys)} reflections")
    print("   d range        R(|F|)   <|dphi|>_F")
    for dhi, dlo, part in shells(cell, keys):
        r, p = stats(mine, ref, part)
        print(f"  {dhi:6.2f}-{dlo:5.2f}  {100 * r:7.3f}%  {p:8.4f} deg")
    r, p = stats(mine, ref, keys)
    print(f"  overall       {100 * r:7.3f}%  {p:8.4f} deg  (limits {100 * args.r_max}%, "
          f"{args.phase_max} deg)")
    ok = r <= args.r_max and p <= args.phase_max
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def cmd_pair(args):
    _, _, whole = calc_fc(args, args.model, args.xfor, args.ecut, 400, f"{args.model}_whole")
    _, _, sub = calc_fc(args, args.model, args.xfor, args.ecut, args.memory,
                        f"{args.model}_sub")
    # The MTZ holds single-precision amplitudes and phases.
    num = sum(abs(whole[h] - sub[h]) for h in whole)
    den = sum(abs(v) for v in whole.values())
    print(f"{args.model}: whole grid against FFT memory {args.memory}: "
          f"sum|dF|/sum|F| = {num / den:.3e}")
    ok = set(whole) == set(sub) and num / den <= 1e-6
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def cmd_repl(args):
    mtz_path = os.path.join(args.data, "mtz", "1cbs_map.mtz")
    _, spg, _, _ = read_ref(args.data, "1cbs")
    cell = "45.65 47.56 77.61 90 90 90"
    # The current data: the file's reflections plus some it lacks (an HKL file
    # of every reflection to 1.8 A), so REPL gives those weight 0.
    uc = gemmi.UnitCell(45.65, 47.56, 77.61, 90, 90, 90)
    src = gemmi.read_mtz_file(mtz_path)
    allh = gemmi.make_miller_array(uc, gemmi.SpaceGroup(spg), 1.8, 8.1, unique=True).tolist()
    allh += src.make_miller_array().tolist()
    hkl_path = os.path.join(args.work, "xfcc_repl_all.hkl")
    write_hkl({tuple(h): None for h in allh}, hkl_path)
    out = os.path.join(args.work, "xfcc_repl.mtz")
    for p in (out,):
        if os.path.exists(p):
            os.remove(p)
    script = (f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO 1.79 8.2\n"
              f'read refl hkl file "{hkl_path}" coid FOBS SIGF\nXEND\n' +
              model_sections("", "0.005", 400) +
              f'XFCC\nCALC\nREPL FC WITH FC PHIC WITH PHIC FROM mtz file "{mtz_path}" '
              "coid FC=FC PHIC=PHIC\n"
              f'WRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
              "XRFA\nPRINT bins\nXEND\n")
    res = run(args, "1cbs", script, "xfcc_repl")
    if res.returncode != 0:
        print(res.stdout[-3000:])
        print(f"FAIL: tolvek_script exited with {res.returncode}")
        return 1
    mine = read_fc(out)
    fc = {tuple(int(v) for v in h): (a, p) for h, a, p in zip(
        src.make_miller_array().tolist(), src.column_with_label("FC").array,
        src.column_with_label("PHIC").array)}
    worst = 0.0
    for h, (a, p) in fc.items():
        if h not in mine:
            print(f"FAIL: {h} of the file is missing from the output")
            return 1
        v = mine[h]
        ref = a * complex(math.cos(math.radians(p)), math.sin(math.radians(p)))
        worst = max(worst, abs(v - ref) / max(abs(ref), 1.0))
    extra = len(mine) - len(fc)
    print(f"REPL: {len(fc)} replaced reflections, largest relative difference {worst:.2e}; "
          f"{extra} reflections the file lacks")
    ok = worst < 1e-5 and extra > 0
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


def cmd_bad(args):
    mtz = os.path.join(args.data, "mtz", "1cbs_map.mtz")
    out = os.path.join(args.work, "xfcc_bad.mtz")
    head = ("XCRY\nSPGN P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nRESO 1.8 8.0\n"
            f'read refl mtz file "{mtz}" coid FOBS=FP SIGF=SIGFP\nXEND\n')
    model = model_sections("", "0.005", 400)
    bare = model_sections("", "0.005", 400, grid=False)
    calc = "XFCC\nCALC\nXEND\n"
    cases = [
        ("REPL without WITH", head + model + calc +
         f'XFCC\nREPL FC FC FROM mtz file "{mtz}" coid FC=FC\nXEND\n',
         "tq_xfc_replace_ctrl():\nWrong \"replace FC\" keyword: FC\n"),
        ("REPL without FROM", head + model + calc + "XFCC\nREPL FC WITH FC\nXEND\n",
         "tq_xfc_replace_ctrl():\nFailed to get replace keyword [amplitude | phase]. \n"),
        ("REPL other word", head + model + calc + "XFCC\nREPL FOBS WITH FC\nXEND\n",
         "tq_xfc_replace_ctrl():\nWrong syntax for \"replace\" command.\n"),
        ("REPL unknown column id", head + model + calc +
         f'XFCC\nREPL FC WITH NOSUCH FROM mtz file "{mtz}" coid FC=FC\nXEND\n',
         "tq_get_string_coid():\nUnknown string column label id \"NOSUCH\""),
        ("REPL file lacks the column", head + model + calc +
         f'XFCC\nREPL FC WITH FC FROM mtz file "{mtz}" coid FC=NOSUCH\nXEND\n',
         "tq_xfc_replace_ctrl():\nneed to replace Fc, but the replaced one has not been set up "
         "yet.\n"),
        ("REPL column not read", head + model + calc +
         f'XFCC\nREPL PHIC WITH PHIC FROM mtz file "{mtz}" coid FC=FC\nXEND\n',
         "tq_xfc_replace_ctrl():\nneed to replace PhiC, but the replaced one has not been set "
         "up yet.\n"),
        ("REPL before CALC", head + model +
         f'XFCC\nREPL FC WITH FC FROM mtz file "{mtz}" coid FC=FC\nXEND\n',
         "tq_xfc_replace_ctrl():\nstructure factor has not been calculated yet.\n"),
        ("REPL without reflections", bare + "XFCC\nREPL FC WITH FC FROM x\nXEND\n",
         "tq_xfc_ctrl():\nrefdata object has not been created yet. \n"),
        ("CALC without reflections", bare + calc,
         "tq_xfc_calc_ctrl():\nno reflection data has been defined. \n"),
        ("CALC without atoms", head + "XPAR\nPART 1 ALLATOM\nXEND\n" + calc,
         "tq_xfc_calc_ctrl():\nno atoms has been defined for reflection system. \n"),
        ("CALC without partitions", head + "XMOL\nHYDR NO\nXEND\n" + calc,
         "tq_xfc_calc_ctrl():\nno partition has been defined for reflection system. \n"),
        ("WRIT alone", head + model + "XFCC\nWRIT\nXEND\n",
         "tq_xfc_ctrl():\nFailed to write keyword.\n"),
        ("WRIT not REFL", head + model + f'XFCC\nWRIT MAP mtz file "{out}"\nXEND\n',
         "tq_xfc_ctrl():\nUnknown write keyword.\n"),
        ("unknown command", head + model + "XFCC\nFROB\nXEND\n",
         "tq_xfc_ctrl():\n*** Unknow xfc task: \"FROB\" ****\n"),
        ("over-long column word", head + model + calc +
         "XFCC\nREPL FC WITH " + "F" * 5000 + f' FROM mtz file "{mtz}" coid FC=FC\nXEND\n',
         "FFFF"),
    ]
    failed = 0
    for name, script, expect in cases:
        if os.path.exists(out):
            os.remove(out)
        res = run(args, "1cbs", script, "xfcc_bad")
        ok = res.returncode == 1 and expect in res.stdout and not os.path.exists(out)
        leftovers = [f for f in os.listdir(args.work) if f.startswith("xfcc_bad.mtz")]
        ok = ok and not leftovers and "AddressSanitizer" not in res.stderr
        print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not ok:
            failed += 1
            print(f"  status {res.returncode}; expected {expect!r}")
            print("  " + res.stdout[-600:].replace("\n", "\n  "))
            print("  " + res.stderr[-600:].replace("\n", "\n  "))
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["fc", "pair", "repl", "bad"])
    ap.add_argument("--tolvek-script", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--model", default="1cbs")
    ap.add_argument("--column", default="gx", choices=sorted(COLUMNS))
    ap.add_argument("--xfor", default="", help="XFOR lines separated by ';'")
    ap.add_argument("--ecut", default="0.005")
    ap.add_argument("--memory", default="400")
    ap.add_argument("--r-max", type=float, default=0.005)
    ap.add_argument("--phase-max", type=float, default=0.5)
    args = ap.parse_args()
    args.work = fresh_work(args.work, "xfcc_" + args.mode)
    return {"fc": cmd_fc, "pair": cmd_pair, "repl": cmd_repl, "bad": cmd_bad}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
