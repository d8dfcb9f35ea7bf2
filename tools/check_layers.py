#!/usr/bin/python3
"""Checks the engine's layering from its #include lines and its declarations.

The engine folders sit in layers (LAYERS, lowest first); a folder may reach
only folders of lower layers. Fails (status 1, one line per fault) when
  - a file includes a header of a folder of a higher layer (so no two
    folders include each other), or a folder missing from LAYERS does,
  - a .cpp file declares a tq_ function (the declaration belongs in the
    header of the folder that defines it), or another function that only
    folders of higher layers define (a call up the layers), or
  - a header declares a function that a folder of a higher layer defines
    (the call goes up: move the function down to the layer that owns its
    data, or let the higher layer register it as a hook), or
  - the layer diagram of docs/ARCHITECTURE.md (beside the engine folder)
    lists the layers in another order than LAYERS.

A function counts as defined where its body is. The slot accessors that the
assembly layer generates from engine/assembly/slot_table.hpp
(tq_get_<slot>/tq_set_<slot>) count as defined by the folder that defines
the slot's record type: a header may declare the accessors of its own
records and of records below it.

The reading is no C++ parser: it cuts each file into statements (comments,
string literals and preprocessor lines left out) and takes a statement of the
form "return-type name(...)" that ends in ';' as a declaration, or in '{' at
namespace level as a definition, which is how the engine's code is written.

Usage: check_layers.py [ENGINE_DIR]   (default: engine/ beside tools/)
       check_layers.py --self-test    (the checker on a small faulty tree)
"""
import pathlib
import re
import sys

import tree_check

# The layers, lowest first (the diagram in docs/ARCHITECTURE.md).
LAYERS = ["core", "crystal", "model", "reflections", "scaling", "maps", "target", "water",
          "assembly"]
RANK = {folder: rank for rank, folder in enumerate(LAYERS)}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"')
SOURCES = (".cpp", ".hpp", ".h")
# A statement that declares (ends in ';') or defines (ends in '{') a free
# function: a return type, the name, the parameter list.
DECLARATION = re.compile(
    r"^(?:(?:static|inline|extern(?:\s*\"\")?|constexpr|const|volatile|unsigned|signed|long"
    r"|short|\[\[\w+\]\]|__attribute__\(\(.*?\)\))\s*)*"
    r"[A-Za-z_][\w:]*(?:<[^;{}()=]*>)?(?:::\w+)*(?:\s+const)?[\s*&]+"
    r"(?P<name>[A-Za-z_]\w*)\s*\(")
# Template heads and all-capitals macro calls (a generated block written
# without a ';') before the return type.
LEAD = re.compile(r"^(?:\s*(?:template\s*<[^;{}]*?>|[A-Z][A-Z0-9_]*\([^;{}]*?\)))+\s*")
NOT_A_TYPE = {"return", "else", "case", "throw", "delete", "new", "goto", "typedef",
              "using", "default", "struct", "class", "enum", "union", "namespace", "template"}
SLOT_ROW = re.compile(r"^\s*X\((\w+),\s*(\w+),\s*(\w+),")
ROOT_ROW = re.compile(r",\s*k\w+\)[\s\\]*$")
STRUCT = re.compile(r"^(?:struct|class)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{")


def sources(engine):
    for path in sorted(engine.rglob("*")):
        if path.suffix in SOURCES and path.is_file():
            yield path, path.relative_to(engine).parts[0]


def strip_comments(text):
    """The text with comments and string/char literals blanked (lines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statements(text):
    """(first line, statement text, last char) for each statement of a file:
    runs of text ended by ';', '{' or '}', preprocessor lines left out."""
    lines = strip_comments(text).split("\n")
    start, buf = None, []
    directive = False  # inside a preprocessor line and its continuations
    init = 0  # depth of brace lists inside the statement
    for n, line in enumerate(lines, 1):
        if directive or line.lstrip().startswith("#"):
            directive = line.rstrip().endswith("\\")
            continue
        for c in line:
            # A brace list after '=', '(' or ',' (an initialiser, a default
            # argument) stays inside its statement.
            if c == "{" and (init or "".join(buf).rstrip()[-1:] in ("=", "(", ",")):
                init += 1
            elif c == "}" and init:
                init -= 1
            elif c in ";{}":
                body = "".join(buf).strip()
                if body or c != ";":
                    yield start or n, body, c
                start, buf = None, []
            else:
                if start is None and not c.isspace():
                    start = n
                buf.append(c)
        buf.append(" ")


def function_name(body):
    """The function a declaration or definition statement names, else None."""
    body = LEAD.sub("", body)
    m = DECLARATION.match(body)
    if not m or body.split()[0].rstrip(":") in NOT_A_TYPE or "=" in body[: m.start("name")]:
        return None
    return m.group("name")


def folder_includes(engine):
    """{folder: {included folder: first 'file:line' that includes it}}."""
    edges = {}
    for path, folder in sources(engine):
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) == folder or not (engine / m.group(1)).is_dir():
                continue
            where = f"{path.relative_to(engine.parent)}:{n}"
            edges.setdefault(folder, {}).setdefault(m.group(1), where)
    return edges


def declarations(engine):
    """Function declarations, definitions and record types of the tree:
    ([(folder, file:line, name, in a header)], {name: folders defining it},
    {record type: folder defining it})."""
    decls, defs, records = [], {}, {}
    for path, folder in sources(engine):
        text = path.read_text(errors="replace")
        rel = path.relative_to(engine.parent)
        depth = 0  # braces open that are not namespaces or extern "C"
        stack = []
        for n, body, end in statements(text):
            if end == "}":
                if stack:
                    depth -= stack.pop()
                continue
            if end == "{":
                opens_scope = re.match(r'(?:namespace\b|extern\s*""$)', body) is not None
                m = STRUCT.match(body + "{")
                if m and depth == 0:
                    records.setdefault(m.group(1), folder)
                name = None if depth or m or opens_scope else function_name(body)
                if name:
                    defs.setdefault(name, set()).add(folder)
                stack.append(0 if opens_scope else 1)
                depth += stack[-1]
                continue
            name = function_name(body)
            if name and (depth == 0 or name.startswith("tq_")):
                decls.append((folder, f"{rel}:{n}", name, path.suffix != ".cpp"))
    table = engine / "assembly" / "slot_table.hpp"
    if table.is_file():
        for line in table.read_text().splitlines():
            m = SLOT_ROW.match(line)
            if not m:
                continue
            # container rows: X(container, type, slot, line); root rows: X(type, slot, field, k...)
            a, b, c = m.groups()
            rtype, slot = (a, b) if ROOT_ROW.search(line) else (b, c)
            owner = records.get(rtype)
            if owner is None:  # a slot of a record type defined nowhere
                continue
            for name in (f"tq_get_{slot}", f"tq_set_{slot}"):
                defs[name] = {owner}
    return decls, defs, records


def diagram_fault(engine):
    """A fault line when the ARCHITECTURE.md diagram's order is not LAYERS."""
    doc = engine.parent / "docs" / "ARCHITECTURE.md"
    if not doc.is_file():
        return []
    text = doc.read_text()
    m = re.search(r"^## Layers\n+```\n(.*?)^```", text, re.S | re.M)
    rows = [line.split()[0] for line in m.group(1).splitlines() if line.strip()] if m else []
    if rows[::-1] == LAYERS:
        return []
    return [f"docs/ARCHITECTURE.md: the layer diagram lists {' < '.join(rows[::-1])}, "
            f"the checker {' < '.join(LAYERS)}"]


def faults(engine):
    edges = folder_includes(engine)
    out = diagram_fault(engine)
    for a in sorted(edges):
        for b, where in sorted(edges[a].items()):
            if a not in RANK or b not in RANK:
                out.append(f"{where}: {a}/ includes {b}/, a folder missing from LAYERS")
            elif RANK[b] >= RANK[a]:
                out.append(f"{where}: {a}/ includes {b}/ (a folder includes only lower layers)")
    decls, defs, _ = declarations(engine)
    for folder, where, name, in_header in decls:
        if not in_header:
            if name.startswith("tq_"):
                out.append(f"{where}: {name} declared in a .cpp file "
                           "(declare it in the header of the folder that defines it)")
                continue
            # Any other name declared in a .cpp file calls up the layers when
            # only a higher folder defines it (a helper of the same name at
            # or below is the one called).
            owners = [f for f in defs.get(name, ()) if f in RANK]
            if folder in RANK and owners and min(RANK[f] for f in owners) > RANK[folder]:
                out.append(f"{where}: {name} declared in a .cpp file of {folder}/ but defined "
                           f"in {'/, '.join(sorted(owners))}/ (a call up the layers: move it "
                           "down or register it as a hook)")
            continue
        for higher in sorted(defs.get(name, ())):
            if folder in RANK and higher in RANK and RANK[higher] > RANK[folder]:
                out.append(f"{where}: {name} declared in {folder}/ but defined in {higher}/ "
                           "(a call up the layers: move it down or register it as a hook)")
    return out


SELF_TEST_TREE = {
    # core includes a folder above it
    "core/a.cpp": '#include "core/core.hpp"\n#include "crystal/crystal.hpp"\n',
    # crystal includes a higher folder (a cycle with target/)
    "crystal/b.cpp": '#include "core/core.hpp"\n#include "target/target.hpp"\n',
    "target/c.hpp": '#include "crystal/crystal.hpp"\n',
    "model/d.cpp": '#include "crystal/crystal.hpp"\n',
    # maps/ may include scaling/, not the other way round
    "maps/e.cpp": '#include "scaling/scaling.hpp"\n',
    "scaling/g.cpp": '#include "maps/maps.hpp"\n',
    # a folder the layers do not list
    "extra/h.cpp": '#include "core/core.hpp"\n',
    # tq_ functions declared in a .cpp file, at file and at block scope (the
    # helper, the commented one, calls and variables are fine)
    "water/f.cpp": ('#include "water/water.hpp"\n'
                    "namespace {\nint helper(int n);\n}\n"
                    "// int tq_in_comment();\n"
                    "int tq_update_all();\n"
                    "void tq_pick() {\n  double v = tq_calc(1);\n  tq_calc(v);\n"
                    "  tq_scratch<int> flags(4, \"t\");\n  if (v) tq_calc(2);\n"
                    "  return tq_calc(3);\n"
                    "  void tq_inner(int n);\n}\n"),
    # declared in model/ (below), defined in reflections/ (above), across
    # lines, in a namespace, with a default brace argument, with a const
    # return type, as extern "C", or generated from a slot of a target record
    "model/model.hpp": ("struct molsys {\n  int natom;\n  int count() const;\n};\n"
                        "int tq_count_atoms(const molsys* m);\n"
                        "int tq_refl_count(int set,\n                  int which);\n"
                        "tqtargetfunc* tq_get_tqtargetfunc();\n"
                        "molsys* tq_get_molsys();\n"
                        "void tq_each_refl(const std::function<void(int)>& f = {});\n"
                        "const char* tq_refl_label(int i);\n"
                        'extern "C" void tq_host_refl(int* n);\n'),
    "model/molsys.cpp": ('#include "model/model.hpp"\n'
                         "int tq_count_atoms(const molsys* m) { return m->natom; }\n"),
    "reflections/view.cpp": ('#include "model/model.hpp"\n'
                             "namespace tq {\n"
                             "int tq_refl_count(int set,\n                  int which) {\n"
                             "  return set + which;\n}\n}  // namespace tq\n"
                             "void tq_each_refl(const std::function<void(int)>& f) {\n"
                             "  if (f) f(0);\n}\n"
                             'const char* tq_refl_label(int i) {\n  return i ? "a" : "{";\n}\n'
                             'extern "C" void tq_host_refl(int* n) {\n  *n = 0;\n}\n'),
    "target/target.hpp": "struct tqtargetfunc {\n  int n;\n};\n",
    # a helper declared in a .cpp file of crystal/ that only reflections/
    # defines (one that crystal/ defines too is its own)
    "crystal/k.cpp": ("namespace {\nint local_rows(int n);\nint local_rows(int n) { return n; }\n"
                      "}  // namespace\nint refl_rows(int n);\n"),
    "reflections/rows.cpp": ("int local_rows(int n) { return n + 1; }\n"
                             "int refl_rows(int n) { return local_rows(n); }\n"),
    # the diagram with maps/ and scaling/ swapped
    "../docs/ARCHITECTURE.md": ("# Architecture\n\n## Layers\n\n```\n"
                                + "\n".join(f"{f}   text" for f in reversed(
                                    LAYERS[:4] + ["maps", "scaling"] + LAYERS[6:]))
                                + "\n```\n"),
    "assembly/slot_table.hpp": ("#define TQ_XTARGET_SLOTS(X) \\\n"
                                '  X(xtarget, tqtargetfunc, tqtargetfunc, "g():") \\\n'
                                '  X(xmolsys, molsys, molsys, "g():")\n'),
}
SELF_TEST_EXPECTED = [
    "docs/ARCHITECTURE.md: the layer diagram lists core < crystal < model < reflections < maps",
    "engine/core/a.cpp:2: core/ includes crystal/",
    "engine/crystal/b.cpp:2: crystal/ includes target/",
    "engine/extra/h.cpp:1: extra/ includes core/, a folder missing from LAYERS",
    "engine/scaling/g.cpp:1: scaling/ includes maps/",
    "engine/crystal/k.cpp:5: refl_rows declared in a .cpp file of crystal/ but defined in "
    "reflections/",
    "engine/model/model.hpp:6: tq_refl_count declared in model/ but defined in reflections/",
    "engine/model/model.hpp:8: tq_get_tqtargetfunc declared in model/ but defined in target/",
    "engine/model/model.hpp:10: tq_each_refl declared in model/ but defined in reflections/",
    "engine/model/model.hpp:11: tq_refl_label declared in model/ but defined in reflections/",
    "engine/model/model.hpp:12: tq_host_refl declared in model/ but defined in reflections/",
    "engine/water/f.cpp:6: tq_update_all declared in a .cpp file",
    "engine/water/f.cpp:13: tq_inner declared in a .cpp file",
]


def self_test():
    """The checker on a throw-away tree holding each fault once."""
    return tree_check.self_test(faults, SELF_TEST_TREE, SELF_TEST_EXPECTED, under="engine")


def main():
    here = pathlib.Path(__file__).resolve().parent
    return tree_check.main(faults, here.parent / "engine", "engine layering: OK", self_test)


if __name__ == "__main__":
    sys.exit(main())
