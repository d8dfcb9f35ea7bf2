#!/usr/bin/python3
"""Checks the engine's layering from the #include lines under engine/.

Fails (status 1, one line per fault) when
  - a file of engine/core includes a header of any other engine folder
    (the core is the ground layer and sees nothing above it), or
  - two engine folders include each other (a dependency cycle).

Usage: check_layers.py [ENGINE_DIR]   (default: engine/ beside tools/)
       check_layers.py --self-test    (the checker on a small faulty tree)
"""
import pathlib
import re
import sys

# Folder pairs allowed to include each other for now. Each entry says why and
# when it goes. Empty: every engine folder includes only folders below it.
# model/ reads the placed waters of the water-picking record (molsys.cpp,
# waters.cpp) while water/ builds on the model: one known exception.
KNOWN_CYCLES = {frozenset(("model", "water"))}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"')


def folder_includes(engine):
    """{folder: {included folder: first 'file:line' that includes it}}."""
    edges = {}
    for path in sorted(engine.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
            continue
        folder = path.relative_to(engine).parts[0]
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) == folder or not (engine / m.group(1)).is_dir():
                continue
            where = f"{path.relative_to(engine.parent)}:{n}"
            edges.setdefault(folder, {}).setdefault(m.group(1), where)
    return edges


def faults(engine):
    edges = folder_includes(engine)
    out = []
    for target, where in sorted(edges.get("core", {}).items()):
        out.append(f"{where}: core includes {target}/ (the core includes nothing above it)")
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a < b and a in edges.get(b, {}) and frozenset((a, b)) not in KNOWN_CYCLES:
                out.append(
                    f"cycle {a}/ <-> {b}/: {edges[a][b]} includes {b}/, "
                    f"{edges[b][a]} includes {a}/"
                )
    return out


def self_test():
    """The checker on a throw-away tree holding each fault once."""
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        engine = pathlib.Path(tmp) / "engine"
        files = {
            "core/a.cpp": '#include "core/core.hpp"\n#include "crystal/crystal.hpp"\n',
            "crystal/b.cpp": '#include "core/core.hpp"\n#include "target/target.hpp"\n',
            "target/c.hpp": '#include "crystal/crystal.hpp"\n',
            "model/d.cpp": '#include "crystal/crystal.hpp"\n',
            "maps/e.cpp": '#include "reflections/reflections.hpp"\n',
            "reflections/f.cpp": '  #  include "maps/maps.hpp"\n',
        }
        for name, text in files.items():
            (engine / name).parent.mkdir(parents=True, exist_ok=True)
            (engine / name).write_text(text)
        found = faults(engine)
    expected = [
        "engine/core/a.cpp:2: core includes crystal/",
        "cycle core/ <-> crystal/: engine/core/a.cpp:2",
        "cycle crystal/ <-> target/: engine/crystal/b.cpp:2",
        "cycle maps/ <-> reflections/: engine/maps/e.cpp:1",
    ]
    ok = len(found) == len(expected) and all(
        f.startswith(e) for f, e in zip(found, expected))
    print("\n".join(found))
    print("self-test:", "OK" if ok else "FAILED")
    return 0 if ok else 1


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    here = pathlib.Path(__file__).resolve().parent
    engine = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else here.parent / "engine"
    found = faults(engine.resolve())
    for f in found:
        print(f)
    if found:
        return 1
    print("engine layering: OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
