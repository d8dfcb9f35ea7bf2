"""Job sequences of the overall scale fit: a fit that ends short names the
iteration limit measured to reach its optimum, and that advice, followed in
a new job, must be silent and reach the least-squares optimum.

The row: 3al1's cctbx |Fc| to 1.2 A (tests/data/scaling/scale_restart_3al1.mtz,
tools/gen_scale_restart_reference.py), the model as read (isotropic), then the
same model with every B raised by 25 (CG, anisotropic scale, NCYC 2). The
second fit starts from the defaults, as a fresh job on that model does, and
ends short: the job says what the fresh job says, the same limit included.
From that start the first limit tried (NCYC 4) still ends short, so an advice
measured from the fit's end, or not measured, fails the follow-up. The
follow-up is the job with the advised limit: silent, with the R of scipy's
optimum of k and the anisotropic scale on cctbx's Fc of the model
(tests/data/scaling/scale_restart.txt: 0.099295 / 0.096257).
"""
import re



def job(models, ncyc):
    parts = []
    for i, name in enumerate(models):
        parts.append('XMOD\nREAD PDB FILE "{data}/scaling/scale_restart_3al1_%s.pdb.gz"\nXEND'
                     % name)
        if i == 0:
            parts.append('XCRY\nSPGNAME P -1\nCELL 20.544 20.859 26.055 101.16 97.03 118.06\n'
                         'RESO 1.2 100\nREAD refl mtz file "{data}/scaling/scale_restart_3al1.mtz"'
                         ' coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND')
        parts.append("XMOL\nHYDR NO\nXEND\nXPAR\nPART 1 ALLATOM\nXEND")
        if i == 0:
            parts.append("XTAR\nTYPE LSF\nXEND\nXOVE\nPARA bscale aniso mini cg ncyc %d\nXEND"
                         % ncyc)
        parts.append("XFCC\nCALC\nSCAL\nXEND")
    return "\n".join(parts) + "\n"


def advised(output):
    """The job again with the limit its warning names (the asked one, which
    warns again, where it names none)."""
    named = re.findall(r"XOVE NCYC ([0-9]+) was measured to reach it", output)
    return job(["iso", "b25"], int(named[-1]) if named else 2)


ROWS = [
    dict(name="a CG fit that ends short after a B shift (3al1 1.2 A, NCYC 2), its advice followed",
         job=job(["iso", "b25"], 2),
         fresh=job(["b25"], 2),
         compare=("r", "warnings"),
         follow=advised,
         follow_r=(0.099295, 0.096257)),
]
