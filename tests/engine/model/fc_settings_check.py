#!/usr/bin/python3
"""The model's structure factors at the settings a script may ask, against
exact sums (tests/data/model/fcs_<model>_<d>.txt, cctbx direct sums with the
five-Gaussian form factors written by tools/gen_fc_shells_reference.py and,
for the random P 1 model, tools/gen_fc_random_reference.py; for the model's
own data, fc_<model>.txt of tools/gen_fc_reference.py).

Each row of the table asks for a grid (XGRI FRAC, SPACING), a B0 (XFFT), a
radius cut-off (XCUT PARA ECUT) or form-factor rows (XFOR ATMF), alone or
together, runs XFCC CALC through `tolvek_script --model` (or, for a row with
"models", reads those forms of the model one after the other in one job,
each with XMOD, XMOL and XPAR, and writes each one's structure factors; for
a row with "host_b", reads the model with every B at "start", makes its
structure factors, then sets every B to the form "host_b" through the host
API, as a refinement host does, and writes the structure factors made
again; for a row with "waters", reads the model at "start" with 1cbs's own
data, picks waters with XWAT ADD at B "waters" and writes the structure
factors of the model with them, against tools/gen_fc_state_reference.py's
sums over the model and the waters the job placed) and compares |Fc|
on an absolute scale in ten shells of equal count (shells whose mean |F| is
below 1e-3 of the overall root mean square are not counted: the relative
error of a vanishing |F| is noise). Each row must be

  - within 1% in every shell, or
  - said on standard error with an estimate within a factor of 2 of the
    error found here and a setting that, followed, gives every shell within
    1% and says nothing, or
  - stopped with that setting named (the structure factors were not made);

and every written |Fc| is a finite number.

Usage: fc_settings_check.py GROUP --tolvek-script PATH --data DIR
  GROUP: one of the groups of CASES, or "all".
Exit status 0 on success, 1 on a failed check, 77 (skip) without gemmi.
"""
import argparse
import math
import os
import random
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
try:
    import gemmi  # noqa: F401
    import fc_shells_check as fs
    import xfcc_check as xc
except ImportError as e:
    print(f"gemmi is not available: {e}")
    sys.exit(77)

SHELL_R_MAX = 0.01
HONEST = 2.0

# group: (model, d, [settings, ...]); a setting maps a section to its lines.
FIVE = "ATMF H 5 C 5 N 5 O 5 S 5 P 5"
TWO = "ATMF H 2 C 2 N 2 O 2 S 2 P 2"
CASES = {
    "1cbs_1_8": ("1cbs", "1.8", [
        {"XGRI": "FRAC 0.25"},
        {"XGRI": "FRAC 0.46"},
        {"XGRI": "FRAC 0.47"},
        {"XGRI": "FRAC 0.48"},
        {"XGRI": "FRAC 0.5"},
        {"XGRI": "FRAC 0.6"},
        {"XGRI": "SPACING sx=0.85 sy=0.85 sz=0.85"},
        {"XFFT": "B0 0"},
        {"XFFT": "B0 100"},
        {"XFFT": "B0 300"},
        {"XCUT": "PARA ECUT 1e-5"},
        {"XCUT": "PARA ECUT 0.01"},
        {"XCUT": "PARA ECUT 0.2"},
        {"XFOR": FIVE},
        {"XGRI": "FRAC 0.47", "XFFT": "B0 20"},
        {"XGRI": "FRAC 0.46", "XCUT": "PARA ECUT 0.005"},
        {"XGRI": "FRAC 0.45", "XFOR": FIVE},
        {"XFFT": "B0 400", "XCUT": "PARA ECUT 0.05", "XGRI": "FRAC 0.4"},
    ]),
    "1yjp_3": ("1yjp", "3", [
        {"XGRI": "FRAC 0.43"},
        {"XGRI": "FRAC 0.5"},
        {"XFFT": "B0 0", "XFOR": FIVE},
        {"XFFT": "B0 400"},
        {"XCUT": "PARA ECUT 0.05"},
        {"XGRI": "FRAC 0.45", "XFFT": "B0 5", "XFOR": FIVE},
    ]),
    "3al1_0_75": ("3al1", "0.75", [
        {"XGRI": "FRAC 0.43"},
        {"XGRI": "FRAC 0.45"},
        {"XFFT": "B0 10"},
        {"XFFT": "B0 20"},
        {"XFFT": "B0 100"},
        {"XCUT": "PARA ECUT 0.01"},
        {"XFOR": TWO},
        {"XFOR": TWO, "XGRI": "FRAC 0.4"},
    ]),
    # A second model read in the same job gets its own B0, rows and radii,
    # and is measured again where settings were asked.
    "1yjp_1_5": ("1yjp", "1.5", [
        {"models": ["p60", "b5"]},
        {"models": ["b5", "p60"]},
        {"models": ["p60", "b5"], "XGRI": "FRAC 0.40"},
        {"models": ["b5", "p60"], "XGRI": "FRAC 0.40"},
        {"start": "b25", "host_b": "b5"},
    ]),
    # Folding from a deblurred density gathers in the reflections nearest
    # the grid's limit along an axis.
    "1yjp_1": ("1yjp", "1", [
        {"XFFT": "B0 60", "shuffled": True},
        {"XFFT": "B0 100"},
    ]),
    # The model's own data, in the file's order: a shell near the 1% line;
    # and the model read after a smaller one (66 atoms, then 1,213).
    "1cbs_mtz": ("1cbs", "mtz", [
        {"XGRI": "FRAC 0.47", "XFOR": FIVE},
        {"XFFT": "B0 0", "XFOR": FIVE},
        {"before": "pdb/1yjp.pdb", "XFOR": FIVE},
    ]),
    # Sub-Angstrom data on a model of B 10-30 in an oblique cell, where the
    # capped B0's pre-factor multiplies a residual of its own.
    "random_p1_0_7": ("random_p1", "0.7", [
        {"XGRI": "FRAC 0.48"},
        {"XGRI": "FRAC 0.55"},
        {"XGRI": "FRAC 0.48", "XFFT": "B0 10"},
        {"XGRI": "SPACING sx=0.7 sy=0.7 sz=0.7", "XFFT": "B0 20"},
    ]),
    # An index beyond what an int squares (46,341 and up): the exact sum
    # must hold it (its exact structure factor vanishes: the form factors at
    # 1/d = 2e4), so the folded |Fc| the grid gives it is measured and the
    # run stops. No grid of the FFT reaches such data: no cure is named.
    "1cbs_2": ("1cbs", "2", [
        {"XGRI": "NGRID nx=64 ny=64 nz=64", "extra": [(1000000, 0, 0)],
         "stops": "at the reflection 1000000 0 0 (the largest exact |Fc| measured is"},
    ]),
    # A shell at 9.05e-4 of the root mean square (B + 60 at 1.5 A), which
    # does not count, where the sample's root mean square would count it.
    "1cbs_1_5": ("1cbs", "1.5", [
        {"models": ["p60"], "XFFT": "B0 100"},
        {"models": ["p60"], "XGRI": "FRAC 0.55"},
    ]),
    # An asked B0 that is not the cause kept failing on every grid tried
    # with it: its own cure, then the engine's own settings.
    "1yjp_2": ("1yjp", "2", [
        {"models": ["p60"], "XGRI": "FRAC 0.48", "XFFT": "B0 100"},
    ]),
    # Deblurring far beyond the cap: a shell 75% off, and single reflections
    # off by more than the largest exact |F| (refused, not written).
    "3al1_1_8": ("3al1", "1.8", [
        {"XFFT": "B0 300"},
    ]),
    # B moved in place through the host API (uniform B, then the refined
    # ones; 25, then 5), and waters added: the structure factors are those a
    # fresh job on the final state makes.
    "1cbs_host_b": ("1cbs", "1.8", [
        {"start": "b25", "host_b": "own"},
        {"start": "b25", "host_b": "b5"},
        {"start": "b60", "host_b": "own", "XGRI": "FRAC 0.40"},
        {"start": "b60", "host_b": "b5", "XGRI": "FRAC 0.40"},
    ]),
    "1cbs_waters": ("1cbs", "waters", [
        {"start": "b60", "waters": "2"},
        {"start": "b60", "waters": "2", "XGRI": "FRAC 0.40"},
        {"start": "b25", "waters": "5"},
    ]),
    "1cbs_4": ("1cbs", "4", [
        {"XGRI": "FRAC 0.5", "XFFT": "B0 0"},
        {"XFFT": "B0 300"},
        {"XCUT": "PARA ECUT 0.2"},
    ]),
}

ESTIMATE = re.compile(r"off from an exact sum by about ([0-9.]+)% of \|Fc\|"
                      r"|ATMF \S+ 2 asks .*? off by about ([0-9.]+)% of")
ADVICE = re.compile(r"the structure factors are sound ((?:with|without) [^;\n]*?)\.?$", re.M)
ATMF_ADVICE = re.compile(r"ATMF (\S+) 5 \(or no ATMF for \S+\) gives the five-Gaussian")


def sections(settings):
    text = ""
    for section in ("XFOR", "XCUT", "XGRI", "XFFT"):
        lines = settings.get(section, "")
        text += f"{section}\n" + (lines + "\n" if lines else "") + "XEND\n"
    return text


ATOMS = "XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND\n"


def waters_job(settings, crystal, model, out=None):
    """The job of a "waters" row: the model (file `model`) scaled to the data,
    the waters of its difference map added at B settings["waters"], and
    the structure factors of the model with them written to `out`."""
    text = (crystal + f'XMOD\nREAD PDB FILE "{model}"\nXEND\n' + ATOMS + sections(settings) +
            "XTAR\nTYPE MLF\nXEND\nXOVE\nPARA bscale aniso mini newton\nXEND\n"
            "XFCC\nCALC\nSCAL\nXEND\n"
            f"XWAT\nPARA THRE 3.0 MAPTYPE sigmaa BFAC {settings['waters']}\nADD\nXEND\n")
    if out:
        text += f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
    return text


def script(settings, crystal, outs, models, host_b=None):
    """The job: with `models` (model files, one for each of `outs`) each is
    read in turn (XMOD, XMOL, XPAR) and its structure factors written; the
    settings are given once, after the first. With `host_b` (a file of B
    values) the structure factors are made once before the host sets every
    B from it."""
    if settings.get("waters"):
        return waters_job(settings, crystal, models[0], outs[0])
    atoms = ATOMS
    text = crystal
    if settings.get("before"):
        # Another model's structure factors first, on the same data.
        text += (f'XMOD\nREAD PDB FILE "{settings["before"]}"\nXEND\n' + atoms +
                 "XFCC\nCALC\nXEND\n")
    for i, out in enumerate(outs):
        if models:
            text += f'XMOD\nREAD PDB FILE "{models[i]}"\nXEND\n'
        text += atoms + (sections(settings) if i == 0 else "")
        if host_b:
            text += f'XFCC\nCALC\nXEND\nHOST\nBFAC FILE "{host_b}"\nXEND\n'
        text += f'XFCC\nCALC\nWRIT REFL mtz file "{out}" coid FC PHIC\nXEND\n'
    return text


def b_of(form, b):
    """An atom's B in a form: its own, B + 60, or every B the same (bNN)."""
    return b if form == "own" else b + 60.0 if form == "p60" else float(form[1:])


def write_b_values(table, form, path):
    """The B of the table's atoms (without hydrogens) in the form, one a
    line in the engine's atom order, for the host to set."""
    with open(table) as f, open(path, "w") as g:
        for line in f:
            w = line.split()
            if line.startswith("#") or line.startswith("PIECE") or not w or int(w[6]) < 2:
                continue
            g.write(f"{b_of(form, float(w[3]))!r}\n")


def write_model(table, form, path):
    """The table's atoms (without hydrogens) as a PDB file, every B set as
    the reference's form has it."""
    st = gemmi.Structure()
    chain = gemmi.Chain("A")
    with open(table) as f:
        for line in f:
            if line.startswith("# cell "):
                w = line.split()
                st.cell = gemmi.UnitCell(*[float(v) for v in w[2:8]])
                st.spacegroup_hm = " ".join(w[8:])
            if line.startswith("#") or line.startswith("PIECE") or not line.strip():
                continue
            w = line.split()
            if int(w[6]) < 2:
                continue
            res = gemmi.Residue()
            res.name = "UNK"
            res.seqid = gemmi.SeqId(len(chain) + 1, " ")
            at = gemmi.Atom()
            at.element = gemmi.Element(int(w[6]))
            at.name = at.element.name
            at.pos = gemmi.Position(*[float(v) for v in w[:3]])
            b = float(w[3])
            at.b_iso = b_of(form, b)
            at.occ = float(w[4])
            at.charge = int(w[5])
            res.add_atom(at)
            chain.add_residue(res)
    model = gemmi.Model("1")
    model.add_chain(chain)
    st.add_model(model)
    st.setup_entities()
    st.write_pdb(path)


def write_cns(rows, path):
    with open(path, "w") as f:
        f.write(f" NREFlection={len(rows)}\n ANOMalous=FALSe\n"
                " DECLare NAME=FOBS DOMAin=RECIprocal TYPE=REAL END\n"
                " DECLare NAME=SIGMA DOMAin=RECIprocal TYPE=REAL END\n")
        for h, k, l in sorted(rows):
            f.write(f" INDE {h} {k} {l} FOBS=100 SIGMA=1\n")


def label(settings):
    return "; ".join(f"{k} {v}" for k, v in settings.items() if k.isupper()) or "defaults"


def read_waters_reference(data, settings):
    """tools/gen_fc_state_reference.py's sums for a "waters" row: the cell,
    the space group, {hkl: {form: F}} (the form is the row's start) and the
    waters the job placed [(x, y, z), ...]."""
    cell = spg = None
    rows, waters = {}, []
    name = waters_reference_name(settings)
    with open(os.path.join(data, "model", name)) as f:
        for line in f:
            if line.startswith("# cell "):
                head, rest = line[7:].split(" spg ")
                cell, spg = head, rest.split(" dmin ")[0].strip()
            elif line.startswith("# water "):
                waters.append(tuple(float(v) for v in line.split()[2:5]))
            if line.startswith("#") or not line.strip():
                continue
            w = line.split()
            rows[tuple(int(t) for t in w[:3])] = {
                settings["start"]: complex(float(w[3]), float(w[4]))}
    return cell, spg, rows, waters


def waters_reference_name(settings):
    grid = settings.get("XGRI", "").replace("FRAC ", "_frac")
    return f"fcw_1cbs_{settings['start']}_w{settings['waters']}{grid}.txt"


PLACED = re.compile(r"^\s*\d+\s+(-?\d+\.\d+)\s+(-?\d+\.\d+)\s+(-?\d+\.\d+)\s+-?\d+\.\d+\s*$")


def placed_waters(log):
    """The waters of the log's last pick-up list ("new placed waters:")."""
    if "new placed waters:" not in log:
        return []
    found = []
    for line in log.rsplit("new placed waters:", 1)[1].split("\n")[1:]:
        m = PLACED.match(line)
        if not m:
            break
        found.append(tuple(float(v) for v in m.groups()))
    return found


def forms_of(settings):
    """The forms the structure factors written are compared with: the
    table's own, the forms of "models" (own, p60, b5, b100: see
    fc_shells_check.py) read in turn, the form the host moved every B to, or
    a "waters" row's start with its waters."""
    if settings.get("host_b"):
        return [settings["host_b"]]
    if settings.get("waters"):
        return [settings["start"]]
    return settings.get("models", ["own"])


def follow(settings, advice):
    """The settings with the advice applied: "with XGRI FRAC f", "with ATMF
    T 5 ...", "without XFFT B0", "without XCUT PARA ECUT", "without XGRI
    ..."; None where the advice is not understood."""
    new = dict(settings)
    for item in advice.split(" and "):
        item = item.strip()
        if item.startswith("with XGRI "):
            new["XGRI"] = item[10:]
        elif item.startswith("with XFFT "):
            new["XFFT"] = item[10:]
        elif item.startswith("with ATMF "):
            new["XFOR"] = (new.get("XFOR", "") + "\n" + item[5:]).strip()
        elif item == "without XFFT B0":
            new.pop("XFFT", None)
        elif item == "without XCUT PARA ECUT":
            new.pop("XCUT", None)
        elif item == "without XGRI SPACING, NGRID or FRAC":
            new.pop("XGRI", None)
        else:
            return None
    return new


def run(args, work, model, d, settings, tag):
    """Runs a row; returns the worst shell over the models read (None when
    the run stopped), what was said and the exit status."""
    forms = forms_of(settings)
    placed = None
    if d == "waters":
        # 1cbs's own data, against the sums over the model and the waters
        # the job placed when the reference was made.
        cell, spg, rows, placed = read_waters_reference(args.data, settings)
        read = (f'read refl mtz file "{args.data}/mtz/{model}_map.mtz" '
                "coid FOBS=FP SIGF=SIGFP TEST=FREE")
    elif d == "mtz":
        # The model's own data (1cbs_map.mtz, 14,540 reflections in the
        # file's order) against tools/gen_fc_reference.py's cctbx sums.
        cell, spg, _, exact = xc.read_ref(args.data, model)
        rows = {h: {"own": v[1]} for h, v in exact.items()}
        read = (f'read refl mtz file "{args.data}/mtz/{model}_map.mtz" '
                "coid FOBS=FP SIGF=SIGFP TEST=FREE")
    else:
        cell, spg, rows = fs.read_reference(args.data, model, d)
        for h in settings.get("extra", []):
            rows[h] = dict.fromkeys(fs.FORMS, 0j)
        hkl = os.path.join(work, f"{model}_{d}.hkl")
        if settings.get("extra"):
            # An index the fixed columns of the HKL format do not hold.
            hkl = os.path.join(work, f"{model}_{d}_extra.cns")
            write_cns(rows, hkl)
            read = f'read refl cns file "{hkl}" coid FOBS SIGF'
        elif settings.get("shuffled"):
            # The same reflections in another order (fixed seed).
            order = sorted(rows)
            random.Random(83).shuffle(order)
            hkl = os.path.join(work, f"{model}_{d}_shuffled.hkl")
            xc.write_hkl(dict.fromkeys(order), hkl, sort=False)
        else:
            xc.write_hkl(rows, hkl)
        if not settings.get("extra"):
            read = f'read refl hkl file "{hkl}" coid FOBS SIGF'

    outs = [os.path.join(work, f"fc_{tag}_{i}.mtz") for i in range(len(forms))]
    for out in outs:
        if os.path.exists(out):
            os.remove(out)
    dmin = min(gemmi.UnitCell(*[float(v) for v in cell.split()]).calculate_d(list(h))
               for h in rows if h not in settings.get("extra", []))
    if settings.get("extra"):
        dmin = 0.0005  # RESO 0: every reflection kept
    if placed is not None:
        dmin = 1.8005  # the job's own limit, whatever reflections are compared
    crystal = f"XCRY\nSPGN {spg}\nCELL {cell}\nRESO {dmin - 0.0005:.4f} 100\n{read}\nXEND\n"
    table = os.path.join(args.data, "model", f"{model}.table")
    command = [args.tolvek_script]
    models = None
    if settings.get("before"):
        settings = dict(settings, before=os.path.join(args.data, settings["before"]))
    host_b = None
    read_forms = [settings["start"]] if settings.get("start") else forms
    if read_forms == ["own"] and not settings.get("before"):
        command += ["--model", table]
    else:
        models = [os.path.join(work, f"{model}_{form}.pdb") for form in read_forms]
        for form, path in zip(read_forms, models):
            write_model(table, form, path)
    if settings.get("host_b"):
        host_b = os.path.join(work, f"{model}_{settings['host_b']}.b")
        write_b_values(table, settings["host_b"], host_b)
    path = os.path.join(work, f"{tag}.tvk")
    with open(path, "w") as f:
        f.write(script(settings, crystal, outs, models, host_b))
    res = subprocess.run(command + [path], capture_output=True, text=True, timeout=600)
    if res.returncode != 0 or not all(os.path.exists(out) for out in outs):
        return None, res.stdout + res.stderr, res.returncode
    if placed is not None:
        mine = placed_waters(res.stdout)
        if len(mine) != len(placed) or any(math.dist(a, b) > 1e-3 for a, b in zip(mine, placed)):
            sys.exit(f"FAIL {tag}: the job placed {len(mine)} waters, not the {len(placed)} of "
                     f"{waters_reference_name(settings)}: make it again with "
                     "tools/gen_fc_state_reference.py")
    worst = 0.0
    for form, out in zip(forms, outs):
        mine, ref = xc.read_fc(out), {h: v[form] for h, v in rows.items()}
        worst = max(worst, worst_shell(cell, mine, ref))
        # A reflection off by more than the largest exact |F| is no
        # structure factor of the model, whatever its shell gives.
        largest = max(abs(f) for f in ref.values())
        if any(abs(abs(mine[h]) - abs(f)) > largest for h, f in ref.items() if h in mine):
            worst = float("nan")
    return worst, res.stderr, 0


def worst_shell(cell, mine, ref):
    keys = [h for h in ref if h in mine]
    if len(keys) < len(ref):
        return float("inf")
    if any(not math.isfinite(abs(mine[h])) for h in keys):
        return float("inf")
    rms = math.sqrt(sum(abs(ref[h]) ** 2 for h in keys) / len(keys))
    worst = 0.0
    for _, _, part in fs.shells(cell, keys):
        if sum(abs(ref[h]) for h in part) / len(part) >= fs.VANISHING * rms:
            worst = max(worst, xc.stats(mine, ref, part)[0])
    return worst


def advice_of(text):
    found = ADVICE.findall(text)
    atmf = ATMF_ADVICE.findall(text)
    items = found[-1:] if found else []
    if atmf:
        items.append("with ATMF " + " ".join(f"{t} 5" for t in atmf))
    return " and ".join(items)


def check_case(args, work, model, d, settings, n):
    tag = f"{model}_{d}_{n}"
    worst, said, rc = run(args, work, model, d, settings, tag)
    if settings.get("shuffled"):
        # The measurement must not depend on the order of the file.
        in_order = {k: v for k, v in settings.items() if k != "shuffled"}
        _, said_in_order, _ = run(args, work, model, d, in_order, tag + "_in_order")
        if said_in_order != said:
            print(f"FAIL {model} {d} A, {label(settings)}: the file's order changes what is "
                  f"said:\n  {said_in_order!r}\n  {said!r}")
            return False
    first = f"{settings['before']} then " if settings.get("before") else ""
    if settings.get("host_b"):
        first += f"{settings['start']} then through the host "
    elif settings.get("waters"):
        first += f"{settings['start']} with waters at B {settings['waters']}: "
    where = f"{model} 1.8 A, its own data" if d == "waters" else f"{model} {d} A"
    name = f"{where}, {first}{' then '.join(forms_of(settings))}, {label(settings)}"
    stopped = worst is None
    if settings.get("stops"):
        # No setting cures it: the run must stop, naming what it measured.
        ok = stopped and settings["stops"] in said
        print(("ok   " if ok else "FAIL ") + f"{name}: " +
              ("stopped" if stopped else f"worst shell {100 * worst:.2f}%, exit 0") +
              ("" if ok else f"  (expected a stop naming {settings['stops']!r}: {said[-600:]!r})"))
        return ok
    estimates = [float(a or b) / 100.0 for a, b in ESTIMATE.findall(said)]
    advice = advice_of(said)
    line = (f"{name}: " + ("stopped" if stopped else f"worst shell {100 * worst:.2f}%") +
            (f", said {'/'.join(f'{100 * e:.2f}%' for e in estimates)}" if estimates else "") +
            (f", advice '{advice}'" if advice else ""))
    if settings.get("host_b") and not stopped:
        # The model with the final B read whole: the same structure factors.
        fresh = {k: v for k, v in settings.items() if k not in ("start", "host_b")}
        fresh["models"] = [settings["host_b"]]
        worst_fresh, said_fresh, _ = run(args, work, model, d, fresh, tag + "_fresh")
        line += f", a fresh job {100 * worst_fresh:.2f}%" if worst_fresh is not None else ""
        if worst_fresh is None or abs(worst - worst_fresh) > 1e-4 or said_fresh != said:
            print(f"FAIL {line}  (not what a fresh job on the final B gives)")
            return False
    if not stopped and worst <= SHELL_R_MAX:
        honest = not estimates or max(estimates) <= HONEST * max(worst, SHELL_R_MAX)
        print(("ok   " if honest else "FAIL ") + line +
              ("" if honest else "  (said more than twice the error)"))
        return honest
    problems = []
    if not advice:
        problems.append("no advice")
    if not stopped:
        if math.isnan(worst):
            problems.append("a reflection written off by more than the largest exact |F|")
        elif not math.isfinite(worst):
            problems.append("non-finite or missing Fc written")
        elif not estimates:
            problems.append("nothing said")
        elif not worst / HONEST <= max(estimates) <= HONEST * worst:
            problems.append("estimate not within a factor of 2")
    elif not ADVICE.search(said):
        problems.append(f"stopped ({rc}) without naming a cure: {said[-400:]!r}")
    after = follow(settings, advice) if advice else None
    if advice and after is None:
        problems.append("advice not understood")
    if after is not None:
        worst2, said2, _ = run(args, work, model, d, after, tag + "_advised")
        worst2 = float("inf") if worst2 is None or math.isnan(worst2) else worst2
        line += f"; followed ({label(after)}): {100 * worst2:.2f}%"
        if not worst2 <= SHELL_R_MAX:
            problems.append("the advice does not give 1%")
        if ESTIMATE.search(said2 or ""):
            problems.append("the advised setting is warned about")
    print(("ok   " if not problems else "FAIL ") + line +
          ("" if not problems else "  (" + "; ".join(problems) + ")"))
    return not problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("group", choices=sorted(CASES) + ["all"])
    p.add_argument("--tolvek-script", required=True)
    p.add_argument("--data", required=True)
    args = p.parse_args()
    groups = sorted(CASES) if args.group == "all" else [args.group]
    ok = True
    with tempfile.TemporaryDirectory(prefix="fc_settings_") as work:
        for g in groups:
            model, d, rows = CASES[g]
            for n, settings in enumerate(rows):
                ok = check_case(args, work, model, d, settings, n) and ok
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
