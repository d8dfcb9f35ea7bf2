#!/usr/bin/python3
"""For the model file reader's tests: for each model file given, writes into
OUT_DIR python3-gemmi's model table of it (tools/gen_model_table.py, NAME.table
with NAME the file's name) and, for a gzipped file, its uncompressed copy (the
name without .gz). Exit 77 when gemmi is missing.

Usage: model_forms.py OUT_DIR MODEL_FILE...
"""
import gzip
import os
import shutil
import sys

try:
    import gemmi
except ImportError:
    sys.exit(77)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools"))
import gen_model_table  # noqa: E402


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for path in sys.argv[2:]:
        name = os.path.basename(path)
        st = gemmi.read_structure(path)
        st.setup_entities()
        gen_model_table.write_table(st, os.path.join(out, name + ".table"), 1)
        if name.endswith(".gz"):
            with gzip.open(path, "rb") as src, open(os.path.join(out, name[:-3]), "wb") as dst:
                shutil.copyfileobj(src, dst)


if __name__ == "__main__":
    main()
