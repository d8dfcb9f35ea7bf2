// The Python module pyvarnosk.varnosk: the PyVarnosk class over the pose RMSD
// core, written directly against Python's C API (multi-phase initialisation).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "pose_rmsd.hpp"

namespace {

constexpr const char* kQualifiedModule = "pyvarnosk.varnosk";
constexpr const char* kPickleRefusal =
    "Pickling of struct members such as self.data must be explicitly requested with "
    "@auto_pickle(True)";

// The module allows one module object in one interpreter per process: the
// class keeps no per-module state, so a second copy could not be told apart.
PyObject* g_module = nullptr;
int64_t g_interpreter_id = -1;
PyObject* g_first_name = nullptr;   // "first_mol_path", interned
PyObject* g_second_name = nullptr;  // "second_mol_path", interned

struct PyVarnoskObject {
  PyObject_HEAD varnosk::RmsdResult data;
};

PyVarnoskObject* as_varnosk(PyObject* self) {
  return reinterpret_cast<PyVarnoskObject*>(self);
}

PyObject* varnosk_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&as_varnosk(self)->data) varnosk::RmsdResult();
  return self;
}

void varnosk_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_varnosk(self)->data.~RmsdResult();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// --- argument parsing -------------------------------------------------------

int raise_argument_count(Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               "__init__", "exactly", static_cast<Py_ssize_t>(2), "s", given);
  return -1;
}

// Index of the parameter named by `key` (0 or 1), -1 for none, -2 on error.
int parameter_index(PyObject* key) {
  PyObject* names[2] = {g_first_name, g_second_name};
  for (int i = 0; i < 2; ++i)
    if (key == names[i]) return i;
  for (int i = 0; i < 2; ++i) {
    int eq = PyObject_RichCompareBool(key, names[i], Py_EQ);
    if (eq < 0) return -2;
    if (eq) return i;
  }
  return -1;
}

// Checks every keyword against the parameters not already given by position.
int check_keywords(PyObject* kwds, Py_ssize_t nargs, PyObject* values[2]) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwds, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "__init__");
      return -1;
    }
    int i = parameter_index(key);
    if (i == -2) return -1;
    if (i < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__",
                   key);
      return -1;
    }
    if (i < nargs) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                   "__init__", key);
      return -1;
    }
    values[i] = value;
  }
  return 0;
}

// Fills values[0..1] (borrowed) from the call; raises TypeError on a bad call.
int parse_arguments(PyObject* args, PyObject* kwds, PyObject* values[2]) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  values[0] = values[1] = nullptr;
  if (nargs > 2) return raise_argument_count(nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, i);
  if (!kwds || PyDict_GET_SIZE(kwds) == 0) {
    if (nargs != 2) return raise_argument_count(nargs);
  } else {
    Py_ssize_t unused = PyDict_GET_SIZE(kwds);
    PyObject* names[2] = {g_first_name, g_second_name};
    // A parameter missing both ways is a count error, counted as the number
    // of parameters found before it.
    for (Py_ssize_t i = nargs; i < 2; ++i) {
      values[i] = PyDict_GetItemWithError(kwds, names[i]);
      if (values[i]) {
        --unused;
      } else {
        if (PyErr_Occurred()) return -1;
        return raise_argument_count(i);
      }
    }
    if (unused > 0 && check_keywords(kwds, nargs, values) < 0) return -1;
  }
  return 0;
}

// A path object (os.PathLike: pathlib.Path and the like) as its file-system
// path, str or bytes: a new reference, or null with TypeError set. Only a
// plain str or a path object is a path here.
PyObject* path_argument(PyObject* value, const char* label) {
  if (PyUnicode_CheckExact(value)) return Py_NewRef(value);
  if (!PyUnicode_Check(value) && !PyBytes_Check(value) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__fspath__"))
    return PyOS_FSPath(value);
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", label, "str",
               Py_TYPE(value)->tp_name);
  return nullptr;
}

// Owns the two path arguments for the length of a call.
struct PathArguments {
  PyObject* path[2] = {nullptr, nullptr};
  ~PathArguments() {
    Py_XDECREF(path[0]);
    Py_XDECREF(path[1]);
  }
};

// --- construction -----------------------------------------------------------

// The path as messages of the result show it: UTF-8 text, whatever bytes a
// bytes path holds (those that do not decode are shown escaped).
bool display_name(PyObject* path, std::string& out) {
  PyObject* text = PyUnicode_Check(path)
                       ? Py_NewRef(path)
                       : PyUnicode_DecodeUTF8(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path),
                                              "backslashreplace");
  if (!text) return false;
  PyObject* utf8 = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  Py_DECREF(text);
  if (!utf8) return false;
  out.assign(PyBytes_AS_STRING(utf8), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8)));
  Py_DECREF(utf8);
  return true;
}

// Opens one pose file (a str path, or the bytes of a bytes path object).
// Callers catch FileNotFoundError, so that type is kept for every failure,
// but it carries the real errno, its message and the path.
std::FILE* open_pose(PyObject* path, std::string& name) {
  PyObject* bytes = PyUnicode_Check(path) ? PyUnicode_AsUTF8String(path) : Py_NewRef(path);
  if (!bytes) return nullptr;
  const char* text = PyBytes_AS_STRING(bytes);
  if (std::strlen(text) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))) {
    // The C library would open the shorter path before the null byte.
    Py_DECREF(bytes);
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  if (!display_name(path, name)) {
    Py_DECREF(bytes);
    return nullptr;
  }
  errno = 0;
  std::FILE* f = std::fopen(text, "r");
  const int err = errno ? errno : ENOENT;
  Py_DECREF(bytes);
  if (!f) {
    PyObject* exc =
        PyObject_CallFunction(PyExc_FileNotFoundError, "isO", err, std::strerror(err), path);
    if (exc) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
      Py_DECREF(exc);
    }
  }
  return f;
}

// Only the first molecule of each file is read: one pose a file, as the two
// arguments say. A file of several (a docking run's poses) is read all the
// same, but the caller is told, as a UserWarning that a warnings filter can
// make an error; -1 when it did.
int warn_more_molecules(const varnosk::RmsdResult& r, const std::string names[2]) {
  const int32_t counts[2] = {r.query_molecules, r.template_molecules};
  for (int i = 0; i < 2; ++i) {
    if (counts[i] < 2) continue;
    if (PyErr_WarnFormat(PyExc_UserWarning, 1,
                         "%s holds %d molecules; only the first is read and compared. Give "
                         "one pose a file to compare each pose.",
                         names[i].c_str(), static_cast<int>(counts[i])) < 0)
      return -1;
  }
  return 0;
}

int varnosk_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* values[2];
  if (parse_arguments(args, kwds, values) < 0) return -1;
  const char* labels[2] = {"first_mol_path", "second_mol_path"};
  PathArguments paths;
  for (int i = 0; i < 2; ++i)
    if (!(paths.path[i] = path_argument(values[i], labels[i]))) return -1;
  std::string names[2];
  std::FILE* query = open_pose(paths.path[0], names[0]);
  if (!query) return -1;
  std::FILE* templ = open_pose(paths.path[1], names[1]);
  if (!templ) {
    std::fclose(query);
    return -1;
  }
  // The core reports bad input in the result and closes both files itself.
  try {
    as_varnosk(self)->data = varnosk::compute_pose_rmsd(query, templ, names[0], names[1]);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return warn_more_molecules(as_varnosk(self)->data, names);
}

// --- properties and pickling ------------------------------------------------

PyObject* text_property(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
}

PyObject* get_rmsd(PyObject* self, void*) {
  return PyFloat_FromDouble(as_varnosk(self)->data.rmsd);
}
PyObject* get_total(PyObject* self, void*) {
  return PyFloat_FromDouble(as_varnosk(self)->data.total_of_possible_mappings);
}
PyObject* get_mapping(PyObject* self, void*) {
  return text_property(as_varnosk(self)->data.optimal_mapping);
}
PyObject* get_error(PyObject* self, void*) {
  return text_property(as_varnosk(self)->data.error);
}

PyGetSetDef varnosk_getset[] = {
    {"rmsd", get_rmsd, nullptr,
     "PyVarnosk.rmsd: float\nReturn root mean square deviation of atomic positions : float",
     nullptr},
    {"total_of_possible_mappings", get_total, nullptr,
     "PyVarnosk.total_of_possible_mappings: float", nullptr},
    {"optimal_mapping", get_mapping, nullptr,
     "PyVarnosk.optimal_mapping: str\nFind the deterministically optimal mapping between query "
     "and template\n        atoms, an exhaustive assignment search reminiscent of the VF2 "
     "algorithm\n        coupled with Dead-End Elimination (DEE) is implemented.",
     nullptr},
    {"error", get_error, nullptr,
     "PyVarnosk.error: str\nReturn empty str if no error was found: str", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The result is tied to two files on the disk at construction time; a copy
// rebuilt elsewhere would claim a computation that never ran there.
PyObject* refuse_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kPickleRefusal);
  return nullptr;
}
PyObject* refuse_setstate(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kPickleRefusal);
  return nullptr;
}

PyMethodDef varnosk_methods[] = {{"__reduce__", refuse_reduce, METH_NOARGS, nullptr},
                                 {"__setstate__", refuse_setstate, METH_O, nullptr},
                                 {nullptr, nullptr, 0, nullptr}};

const char kClassDoc[] =
    "PyVarnosk(str first_mol_path: str, str second_mol_path: str)\n"
    "\n"
    "Symmetry-corrected RMSD between two poses of one ligand, without superposition.\n"
    "Heavy atoms of the first pose are mapped one-to-one onto heavy atoms of the second\n"
    "with the same element and bonding so that the deviation is least.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "first_mol_path : str\n"
    "    os.path to the mol2 file (the query pose); a path object (os.PathLike,\n"
    "    e.g. pathlib.Path) is taken as well\n"
    "second_mol_path : str\n"
    "    os.path to the mol2 file (the template pose), str or os.PathLike\n"
    "\n"
    "Properties\n"
    "----------\n"
    "rmsd : float\n"
    "total_of_possible_mappings : float\n"
    "optimal_mapping : str\n"
    "error : str\n"
    "\n"
    "rmsd is meaningful only when error is empty: a file that cannot be used\n"
    "(bad MOL2 text, atoms that cannot be matched) sets error and leaves rmsd 0.0.\n"
    "Always check error first:\n"
    "\n"
    "    p = PyVarnosk(first, second)\n"
    "    if p.error:\n"
    "        raise ValueError(p.error)\n"
    "    print(p.rmsd)\n"
    "\n"
    "A file that is not MOL2 (no @<TRIPOS>MOLECULE or @<TRIPOS>ATOM record, such as\n"
    "a PDB or mmCIF file) or a directory is named in error. A path that cannot be\n"
    "opened raises FileNotFoundError.\n"
    "\n"
    "Each file holds one pose: of a file of several molecules only the first is\n"
    "read and compared, and a UserWarning names the file and its molecule count.\n"
    "\n"
    "optimal_mapping lists one line per heavy atom of the first file: its element\n"
    "and MOL2 id, the element and id of the atom of the second file it maps to.\n"
    "The mapping is always one-to-one; a line ending in '*' is one whose two ids\n"
    "differ (the files number that atom differently, or the symmetry correction\n"
    "swapped equivalent atoms), which is what the report's header calls a\n"
    "correspondence that is not one-to-one.\n";

PyType_Slot varnosk_slots[] = {{Py_tp_doc, const_cast<char*>(kClassDoc)},
                               {Py_tp_new, reinterpret_cast<void*>(varnosk_new)},
                               {Py_tp_init, reinterpret_cast<void*>(varnosk_init)},
                               {Py_tp_dealloc, reinterpret_cast<void*>(varnosk_dealloc)},
                               {Py_tp_getset, varnosk_getset},
                               {Py_tp_methods, varnosk_methods},
                               {0, nullptr}};

PyType_Spec varnosk_spec = {"pyvarnosk.varnosk.PyVarnosk", sizeof(PyVarnoskObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, varnosk_slots};

// --- module -----------------------------------------------------------------

int check_single_interpreter() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter_id == -1) {
    g_interpreter_id = id;
    return id == -1 ? -1 : 0;
  }
  if (id != g_interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
  }
  return 0;
}

int check_runtime_version() {
  const int major = static_cast<int>((Py_Version >> 24) & 0xff);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xff);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time Python version %d.%d of module '%.100s' %s runtime "
                          "version %d.%d",
                          PY_MAJOR_VERSION, PY_MINOR_VERSION, kQualifiedModule, "does not match",
                          major, minor);
}

PyObject* module_create(PyObject* module_spec, PyModuleDef*) {
  if (check_single_interpreter() < 0) return nullptr;
  if (g_module) return Py_NewRef(g_module);
  if (check_runtime_version() < 0) return nullptr;
  PyObject* name = PyObject_GetAttrString(module_spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int module_exec(PyObject* module) {
  if (g_module) {
    if (g_module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'varnosk' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  if (!g_first_name) g_first_name = PyUnicode_InternFromString("first_mol_path");
  if (!g_second_name) g_second_name = PyUnicode_InternFromString("second_mol_path");
  if (!g_first_name || !g_second_name) return -1;
  PyObject* type = PyType_FromModuleAndSpec(module, &varnosk_spec, nullptr);
  if (!type) return -1;
  if (PyModule_AddObjectRef(module, "PyVarnosk", type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  Py_DECREF(type);
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* key = PyUnicode_FromString(kQualifiedModule);
  if (!key) return -1;
  PyObject* present = PyDict_GetItemWithError(modules, key);
  int rc = 0;
  if (!present) rc = PyErr_Occurred() ? -1 : PyDict_SetItem(modules, key, module);
  Py_DECREF(key);
  if (rc < 0) return -1;
  g_module = Py_NewRef(module);
  return 0;
}

PyModuleDef_Slot module_slots[] = {{Py_mod_create, reinterpret_cast<void*>(module_create)},
                                   {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
                                   {0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "varnosk",
                          "Symmetry-corrected RMSD of two MOL2 poses of one ligand.\n\n"
                          "PyVarnosk(first, second).rmsd is meaningful only when its error\n"
                          "is empty: a bad file gives rmsd 0.0 and the reason in error.",
                          0,
                          nullptr,
                          module_slots,
                          nullptr,
                          nullptr,
                          nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_varnosk(void) {
  return PyModuleDef_Init(&module_def);
}
