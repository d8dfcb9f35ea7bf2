"""One job that fits the overall scale and the bulk solvent, run through
tolvek_script, with what it prints of R, free R and the solvent volume: the
mask tests (mask_limits_check.py, solvent_grid_check.py) read the same job on
other data, limits and grids.
"""
import os
import re
import subprocess

# The atom system, a partition of all atoms and one of bulk solvent, the
# anisotropic overall scale by Newton, then the structure factors with the
# scale and solvent fit.
SOLVENT_FIT = """XMOL
HYDR NO
XEND
XPAR
PART 1 ALLATOM
PART 2 BULK
XEND
XOVE
PARA bscale aniso mini newton
XEND
XFCC
CALC
SCAL
XEND
"""


def run_solvent_job(tolvek_script, work, name, text):
    """Runs `text` (a script ending in SOLVENT_FIT) on two threads; gives
    ((R, free R, the set of solvent volumes printed), None), or (None, why)."""
    path = os.path.join(work, re.sub(r"\W+", "_", name) + ".tvk")
    with open(path, "w") as f:
        f.write(text)
    r = subprocess.run([tolvek_script, path], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, TOLVEK_THREADS="2"))
    if r.returncode != 0:
        return None, f"{name}: exit {r.returncode}\n{r.stdout[-2000:]}{r.stderr[-2000:]}"
    rf = re.findall(r"^RFactor:\s+([0-9.]+)\s*$", r.stdout, re.M)
    free = re.findall(r"^RFree:\s+([0-9.]+)\s*$", r.stdout, re.M)
    vol = re.findall(r"^solvent volume percentage:\s+([0-9.]+)%", r.stdout, re.M)
    if not rf or not free or not vol:
        return None, f"{name}: no R, free R or solvent volume printed\n{r.stdout[-2000:]}"
    return (float(rf[-1]), float(free[-1]), set(vol)), None
