#!/usr/bin/env bash
# Installs what the programs need, builds only them (and the Python module),
# and runs them on shipped samples. Outputs go to out/.
# tools/run_tests.sh installs the rest and builds every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install_deps.sh run
bash tools/build.sh build -DBUILD_TESTING=OFF
export VEYLA_DATA=$PWD/data
mkdir -p out

echo "== tolvekmap: 1cbs_map.mtz (FWT/PHWT) -> out/1cbs_2fofc.ccp4"
build/tolvekmap/tolvekmap "P 21 21 21" 45.65 47.56 77.61 90 90 90 1.8 8.0 \
  tests/data/mtz/1cbs_map.mtz FWT PHWT "" out/1cbs_2fofc.ccp4
echo "map written: out/1cbs_2fofc.ccp4"

echo "== tolvek: the 1cbs job (model and data in; R, free R, 2mFo-DFc map and waters out)"
build/tolvek/tolvek --waters out/1cbs_waters.pdb tolvek/examples/1cbs_job.tvk > out/1cbs_job.log \
  || { tail -n 20 out/1cbs_job.log; exit 1; }
grep -E '^(RFactor|RFree):|waters written to' out/1cbs_job.log
echo "map written: out/1cbs_2mfo-dfc.ccp4; log: out/1cbs_job.log"

echo "== varnosk: two poses of the 1HPX ligand"
PYTHONPATH=build/python /usr/bin/python3 -c '
from pyvarnosk.varnosk import PyVarnosk
r = PyVarnosk("tests/data/mol2/LIG_1HPX.mol2", "tests/data/mol2/generated/LIG_1HPX_pose2.mol2")
if r.error:  # rmsd is meaningful only when error is empty
    raise SystemExit("varnosk: " + r.error)
print("rmsd = %.4f A, possible mappings = %d, error = %r" % (r.rmsd, r.total_of_possible_mappings, r.error))
'

echo "== tessant: morph of a two-domain hinge motion -> out/hinge_morph.pdb"
# tessant reports its progress on standard error (about 90 lines): keep it in
# the log and show the results.
build/tessant/tessant tessant/examples/hinge_morph.tsn 2> out/hinge_morph.log \
  || { tail -n 20 out/hinge_morph.log; exit 1; }
grep -E 'consolidated domains|Fit: RMSD|^Rotations|^Domain +RMSD|^ +[0-9]+ +[0-9.]+ \(' out/hinge_morph.log
echo "morph written: out/hinge_morph.pdb (10 models); domains: out/hinge_domains.txt; log: out/hinge_morph.log"
