#!/usr/bin/env bash
# Loading, matching and connectivity of two ~5,400-atom structures in tessant,
# next to openbabel reading (and perceiving bonds in) the same two files.
#
# usage: bench/tessant/bench_load_match.sh BUILD_DIR
# The structures are the two LDH chains of tests/data/pdb/1i10_{A,H}.pdb.gz
# put together as one two-chain model (A then H, and H then A), so both files
# hold the same residues in different conformations.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - "$root" <<'PY'
import gzip, sys
root = sys.argv[1]
def chain(name, new_id):
    with gzip.open("%s/tests/data/pdb/1i10_%s.pdb.gz" % (root, name), "rt") as f:
        return [l[:21] + new_id + l[22:] for l in f if l.startswith("ATOM")]
a, h = chain("A", "A"), chain("H", "A")
a2, h2 = chain("A", "B"), chain("H", "B")
open("one.pdb", "w").writelines(a + h2)
open("two.pdb", "w").writelines(h + a2)
PY
printf 'load pdb filename one.pdb end pdb filename two.pdb end end\nreference end\nstop\n' > run.tsn
echo "atoms: $(grep -c ^ATOM one.pdb) and $(grep -c ^ATOM two.pdb)"
"$build/tessant/tessant" run.tsn 2>&1 | grep -E "remain|shared between" || true
hyperfine -N --warmup 2 --runs 15 \
  -n "tessant load+match+connect" "$build/tessant/tessant run.tsn" \
  -n "obabel read both (bond perception)" "obabel -ipdb one.pdb two.pdb -onul"
