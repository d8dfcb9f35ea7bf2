// The atom system from the input model: the XMOD and XMOL sections, the
// flattening of tqmodel's pieces into origmolsys, the choice of the atoms that
// take part, the index maps, coordinates and chemical information, and the
// left-out atom lists of the grid code.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/files_read.hpp"
#include "crystal/cell_compare.hpp"
#include "crystal/crystal.hpp"
#include "model/model.hpp"

namespace {

// Atom name of the atom system: the element symbol, with "+n" or "-n" for a
// charged atom. False when the text would not fit the 6-character field.
// The element's symbol with the charge after it ("Fe+3", "O-1"), written
// without printf: every atom's name is built twice when a model is set up.
bool build_atom_name(int atomic_number, int charge, char out[6]) {
  const char* symbol = tq_element_symbols[atomic_number];
  char name[48];
  std::size_t len = std::strlen(symbol);
  if (len > 8) len = 8;
  std::memcpy(name, symbol, len);
  if (charge != 0) {
    name[len++] = charge > 0 ? '+' : '-';
    char digits[24];
    int nd = 0;
    long long c = charge < 0 ? -static_cast<long long>(charge) : charge;
    do {
      digits[nd++] = static_cast<char>('0' + c % 10);
      c /= 10;
    } while (c > 0);
    while (nd > 0) name[len++] = digits[--nd];
  }
  // As snprintf into six bytes: a longer name is cut and refused.
  const std::size_t kept = len < 5 ? len : 5;
  std::memcpy(out, name, kept);
  out[kept] = '\0';
  return len < 6;
}

bool u_positive_definite(const double* u) {
  // Leading principal minors of [[u11 u12 u13] [u12 u22 u23] [u13 u23 u33]].
  const double m1 = u[0];
  const double m2 = u[0] * u[1] - u[3] * u[3];
  const double m3 = tq_calc_U_determinant(u);
  return m1 > 0.0 && m2 > 0.0 && m3 > 0.0;
}

// The atoms that cannot be used, gathered over the whole model before the
// stop: a model with several (the ANISOU records of a bad refinement, say) is
// mended in one go when the stop tells how many there are and names the first
// few.
class atom_faults {
 public:
  void add(std::string atom, const std::string& fault) {
    if (count_++ < kNamed) named_.push_back(std::move(atom) + ": " + fault);
  }
  bool any() const { return count_ > 0; }
  // The stop's text: one atom's after `one` ("Model file x.pdb, "); several
  // ones' after `many`, counted, with the first few a line each.
  std::string text(const std::string& one, const std::string& many, const char* atoms) const {
    if (count_ == 1) return one + named_[0] + "\n";
    std::string t = many + tq_format("%d %s cannot be used (the first %d):\n", count_, atoms,
                                     static_cast<int>(named_.size()));
    for (const std::string& n : named_) t += "  " + n + "\n";
    return t;
  }

 private:
  static constexpr int kNamed = 5;
  int count_ = 0;
  std::vector<std::string> named_;
};

// Every atom of every piece must be usable before the atom system is replaced.
// The message names the model atom (flattened index, piece and atom within
// the piece, all from 0).
void check_model(const tqmodel* m) {
  atom_faults faults;
  int j = 0;
  for (int p = 0; p < m->npiece; ++p) {
    const molsys_origmolsys* pc = m->pieces[p];
    if (!pc) continue;
    for (int i = 0; i < pc->natom; ++i, ++j) {
      tq_model_atom_values a{pc->atomic_number[i], pc->formal_charge[i], pc->x[i], pc->y[i],
                             pc->z[i], pc->occupancy[i], pc->vdw_radius[i], nullptr, nullptr};
      // A slot outside the piece's lists is reported by the flattening.
      const int s = pc->b_slot[i];
      if (s >= 0 && s < pc->niso && pc->b_list) a.b = pc->b_list + s;
      if (s < 0 && ~s < pc->naniso && pc->u_list) a.u = pc->u_list + 6 * (~s);
      const std::string fault = tq_model_atom_fault(a);
      if (!fault.empty()) faults.add(tq_format("model atom %d (piece %d atom %d)", j, p, i), fault);
    }
  }
  if (faults.any())
    tq_fail("tq_create_molsys():", "%s", faults.text("", "", "model atoms").c_str());
}

}  // namespace

std::string tq_model_atom_fault(const tq_model_atom_values& a) {
  const int z = a.atomic_number;
  if (z < 0 || z > 103) return tq_format("atomic number %d is outside 0..103", z);
  char name[6];
  if (!build_atom_name(z, a.charge, name))
    return tq_format("charge %d of %s does not fit an atom name", a.charge,
                     tq_element_symbols[z]);
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.z))
    return "coordinate is not a finite number";
  // Far beyond any model (the PDB format's own field stops at 9999.999 A);
  // map boxes and grid indices around the atoms stay modest numbers.
  for (const double v : {a.x, a.y, a.z})
    if (std::fabs(v) > tq::kMaxModelCoordinate)
      return tq_format("coordinate %g is outside -%g..%g A", v, tq::kMaxModelCoordinate,
                       tq::kMaxModelCoordinate);
  if (!std::isfinite(a.occ)) return "occupancy is not a finite number";
  if (!(std::isfinite(a.vdw) && a.vdw > 0.0))
    return tq_format("vdW radius %g is not a positive number", a.vdw);
  if (a.b && !std::isfinite(*a.b)) return "B is not a finite number";
  if (a.u) {
    const double* u = a.u;
    for (int k = 0; k < 6; ++k)
      if (!std::isfinite(u[k])) return "U is not a finite number";
    if (!u_positive_definite(u))
      return tq_format("U (%g %g %g %g %g %g) is not positive definite", u[0], u[1], u[2], u[3],
                       u[4], u[5]);
  }
  return {};
}

std::string tq_no_atoms_hint() {
  int nmodel = 0;
  if (tq_get_tqmodel()) tq_get_xmodel_natom(&nmodel);
  if (nmodel == 0) return "Read a model first: XMOD READ PDB FILE model.pdb, then XMOL.\n";
  const molsys* ms = tq_get_molsys();
  const int nflat = ms && ms->origmolsys ? ms->origmolsys->natom : 0;
  if (nflat == 0) return "The input model has no atom system yet: run XMOL after XMOD READ.\n";
  return tq_format(
      "None of the %d model atoms takes part: XMOL leaves out atoms of no known element, and "
      "hydrogens unless HYDR YES.\n",
      nflat);
}

void tq_fail_no_atoms(const char* who) {
  tq_fail(who, "no atoms has been defined for reflection system. \n%s", tq_no_atoms_hint().c_str());
}

// --- XMOD -------------------------------------------------------------------

namespace {

// The model file's cell and space group go into tqmodel for the check
// against XCRY's; a file without a cell gets its note here, once.
void keep_model_crystal(const char* file, const tq_model_file_crystal& c) {
  tqmodel* m = tq_need(tq_get_tqmodel(), "tq_read_xmodel():",
                       "xmodel object has not been created yet.\n");
  m->crystal_file = file;
  m->crystal_has_cell = c.has_cell;
  for (int i = 0; i < 6; ++i) m->crystal_cell[i] = c.cell[i];
  m->crystal_space_group = c.space_group;
  m->crystal_space_group_number = c.space_group_number;
  m->crystal_space_group_operators = c.space_group_operators;
  if (c.cell_unusable)
    tq_note("model file %s gives a crystal cell that is no cell (CRYST1 or _cell: %g %g %g %g "
            "%g %g, an edge or angle of 0 or below, or a value that is no number); its cell "
            "and space group are not checked against XCRY's",
            file, c.given_cell[0], c.given_cell[1], c.given_cell[2], c.given_cell[3],
            c.given_cell[4], c.given_cell[5]);
  else if (!c.has_cell)
    tq_note("model file %s gives no crystal cell (no CRYST1 record or _cell items); its cell "
            "and space group are not checked against XCRY's",
            file);
  else if (c.space_group_number == 0)
    tq_note("model file %s names no space group known by its name (\"%s\"); its space group "
            "is not checked against XCRY's",
            file, c.space_group.c_str());
}

// Alternate conformations of one atom whose occupancies add up to more than
// this are taken as an edit left half done (both at 1.00, say). Occupancies
// are written with two decimals, so three or four conformers rounded each by
// up to 0.005 can add up to 1.02 in a sound file (three at 0.34); the limit
// sits half a step above, clear of the single-precision error of that sum.
constexpr double kAltlocOccupancySumMax = 1.025;

// What in a model file read whole cannot be what the user meant: each is said
// once on standard error, naming the file, and the model is used as read.
void warn_model_oddities(const char* file, const std::vector<tq_model_file_chain>& chains,
                         const tq_model_file_crystal& crystal) {
  if (crystal.models > 1)
    tq_warn("model file %s holds %d models; only the first is read", file, crystal.models);
  bool any_occupied = false;
  int unknown = 0;
  const std::string* first_unknown = nullptr;
  int over = 0;
  const std::string* first_over = nullptr;
  double first_sum = 0.0;
  for (const tq_model_file_chain& c : chains) {
    std::vector<double> sum;
    std::vector<int> first_atom;
    for (int i = 0; i < c.natom(); ++i) {
      any_occupied = any_occupied || c.occ[i] != 0.0;
      if (c.atomic_number[i] == 0 && unknown++ == 0) first_unknown = &c.label[i];
      const int site = c.altloc_site[i];
      if (site < 0) continue;
      if (site >= static_cast<int>(sum.size())) {
        sum.resize(static_cast<std::size_t>(site) + 1, 0.0);
        first_atom.resize(static_cast<std::size_t>(site) + 1, -1);
      }
      if (first_atom[site] < 0) first_atom[site] = i;
      sum[site] += c.occ[i];
    }
    for (std::size_t s = 0; s < sum.size(); ++s) {
      if (!(sum[s] > kAltlocOccupancySumMax)) continue;
      if (over++ == 0) {
        first_over = &c.label[static_cast<std::size_t>(first_atom[s])];
        first_sum = sum[s];
      }
    }
  }
  if (!any_occupied)
    tq_warn("every atom of model file %s has occupancy 0; the model then adds nothing to the "
            "structure factors",
            file);
  if (over > 0)
    tq_warn("model file %s has %d atom%s whose alternate conformations' occupancies add up to "
            "more than 1 (the first: %s, %.2f in all); the occupancies are used as given",
            file, over, over == 1 ? "" : "s", first_over->c_str(), first_sum);
  if (unknown > 0) {
    std::string texts;
    for (const std::string& t : crystal.unknown_elements)
      texts += (texts.empty() ? "\"" : ", \"") + t + "\"";
    if (texts.empty()) texts = "none given";
    tq_warn("model file %s has %d atom%s of no element the engine knows (element %s; the "
            "first: %s); they take no part in the atom system",
            file, unknown, unknown == 1 ? "" : "s", texts.c_str(), first_unknown->c_str());
  }
}

}  // namespace

void tq_check_model_crystal_against_xcry() {
  const tqmodel* m = tq_get_tqmodel();
  const tqcell* cell = tq_get_tqcell();
  const tqspg* spg = tq_get_tqspg();
  if (!m || m->crystal_file.empty() || !m->crystal_has_cell || !cell || !(cell->cell[0] > 0.0))
    return;
  tq_warn_xcry_cell(cell->cell, m->crystal_cell, "model file " + m->crystal_file);
  if (spg) {
    tq_space_group_view found;
    found.number = m->crystal_space_group_number;
    found.name = m->crystal_space_group;
    found.operators = m->crystal_space_group_operators;
    tq_warn_xcry_space_group(*spg, found, "model file " + m->crystal_file);
  }
}

int tq_read_xmodel(const char* format, const char* file) {
  const char* who = "tq_read_xmodel():";
  if (tq_strn_differs_nocase(format, "VEL", 3) == 0)
    tq_fail(who,
            "Cannot read model file %s: the Velisko structure format (READ VEL) is not "
            "supported; READ PDB reads PDB and mmCIF files\n",
            file);
  // The whole file is read and every atom checked before the first piece is
  // added, so a refused file leaves nothing behind.
  std::vector<tq_model_file_chain> chains;
  std::string error;
  tq_model_file_crystal crystal;
  if (!tq_read_model_file(file, chains, error, &crystal))
    tq_fail(who, "Cannot read model file %s: %s\n", file, error.c_str());
  tq_note_file_read(file, -1);
  int natom = 0, naniso = 0;
  atom_faults faults;
  for (const tq_model_file_chain& c : chains) {
    for (int i = 0; i < c.natom(); ++i) {
      const tq_model_atom_values a{c.atomic_number[i], c.charge[i], c.x[i], c.y[i], c.z[i],
                                   c.occ[i], c.vdw[i], c.aniso[i] ? nullptr : &c.b[i],
                                   c.aniso[i] ? &c.u6[6 * i] : nullptr};
      const std::string fault = tq_model_atom_fault(a);
      if (!fault.empty()) faults.add(c.label[i], fault);
      naniso += c.aniso[i];
    }
    natom += c.natom();
  }
  if (faults.any())
    tq_fail(who, "%s",
            faults.text(std::string("Model file ") + file + ", ",
                        std::string("Model file ") + file + ": ", "atoms").c_str());
  for (const tq_model_file_chain& c : chains)
    tq_add_xmodel_piece(c.natom(), c.x.data(), c.y.data(), c.z.data(), c.b.data(), c.occ.data(),
                        c.charge.data(), c.atomic_number.data(), c.water.data(), c.ion.data(),
                        c.vdw.data(), c.aniso.data(), c.u6.data());
  const int nchain = static_cast<int>(chains.size());
  std::printf(" model file %s: %d atoms (%d anisotropic) in %d chain%s\n", file, natom, naniso,
              nchain, nchain == 1 ? "" : "s");
  warn_model_oddities(file, chains, crystal);
  tq_warn_model_values(file, chains);
  keep_model_crystal(file, crystal);
  tq_check_model_crystal_against_xcry();
  return 0;
}

int tq_xmod_ctrl() {
  const char* who = "tq_xmod_ctrl():";
  std::printf(" \n");
  std::printf("begin xmodel processing:\n");
  tq_scratch<char> fname(1024, "mod_str");
  tq_scratch<char> fword(1024, "mod_str2");
  tq_clear_tqmodel();
  std::string cmd, word, file;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "READ") {
      if (!tq_get_next_tolvek_word(word)) tq_fail(who, "Failed to get read keyword [vel | pdb] \n");
      if (tq_strn_differs_nocase(word, "VEL", 3) && tq_strn_differs_nocase(word, "PDB", 3))
        tq_fail(who,
                "Unknow model format \"%s\" \nTolvek supports: velisko and pdb structure format\n",
                word.c_str());
      if (tq_get_tolvek_key_string_value("FILE", file) != 0)
        tq_fail(who, "Failed to get model file \n");
      tq_read_xmodel(word.c_str(), file.c_str());
    } else if (cmd == "XEND" || (cmd.empty() && tq_get_tolvek_cmd_first_line() == 0)) {
      // A section that runs out of script ends as if XEND had been read.
      std::printf("end xmodel processing.\n");
      return 0;
    } else {
      tq_pass_over_unknown_command({"READ", "XEND"});
    }
  }
}

// --- adding one piece ----------------------------------------------------------

int tq_add_xmodel_piece(int natom, const double* x, const double* y, const double* z,
                        const double* b, const double* occ, const int* formal_charge,
                        const int* atomic_number, const int* water_flag, const int* ion_flag,
                        const double* vdw_radius, const int* aniso, const double* u6) {
  const char* who = "tq_add_xmodel_piece():";
  tqmodel* m = tq_need(tq_get_tqmodel(), who, "xmodel object has not been created yet.\n");
  if (natom <= 0) tq_fail(who, "a model piece needs at least one atom: %d\n", natom);
  if (aniso && !u6) tq_fail(who, "anisotropic atoms given without their U tensors\n");
  molsys_origmolsys* pc = tq_new_record<molsys_origmolsys>("pap_piece");
  pc->natom = natom;
  pc->x = tq_alloc_array<double>(natom, "pap_x");
  pc->y = tq_alloc_array<double>(natom, "pap_y");
  pc->z = tq_alloc_array<double>(natom, "pap_z");
  pc->formal_charge = tq_alloc_array<int>(natom, "pap_fq");
  pc->atomic_number = tq_alloc_array<int>(natom, "pap_an");
  pc->water_flag = tq_alloc_array<int>(natom, "pap_wf");
  pc->b_slot = tq_alloc_array<int>(natom, "pap_bs");
  pc->occupancy = tq_alloc_array<double>(natom, "pap_oc");
  pc->ion_flag = tq_alloc_array<int>(natom, "pap_ion");
  pc->vdw_radius = tq_alloc_array<double>(natom, "pap_vdw");
  int naniso = 0;
  if (aniso)
    for (int i = 0; i < natom; ++i) naniso += aniso[i] ? 1 : 0;
  pc->niso = natom - naniso;
  pc->naniso = naniso;
  pc->b_list = pc->niso > 0 ? tq_alloc_array<double>(pc->niso, "pap_b") : nullptr;
  pc->u_list = naniso > 0 ? tq_alloc_array<double>(6 * naniso, "pap_u") : nullptr;
  int k = 0, a = 0;
  for (int i = 0; i < natom; ++i) {
    pc->x[i] = x[i];
    pc->y[i] = y[i];
    pc->z[i] = z[i];
    pc->formal_charge[i] = formal_charge[i];
    pc->atomic_number[i] = atomic_number[i];
    pc->water_flag[i] = water_flag[i];
    pc->occupancy[i] = occ[i];
    pc->ion_flag[i] = ion_flag[i];
    pc->vdw_radius[i] = vdw_radius[i];
    if (aniso && aniso[i]) {
      for (int t = 0; t < 6; ++t) pc->u_list[6 * a + t] = u6[6 * i + t];
      pc->b_slot[i] = ~a++;
    } else {
      pc->b_list[k] = b[i];
      pc->b_slot[i] = k++;
    }
  }
  // Grow the piece table by one entry.
  const int n = m->npiece;
  auto** table = static_cast<molsys_origmolsys**>(
      xmalloc(sizeof(molsys_origmolsys*) * static_cast<std::size_t>(n + 1), "pap_pieces"));
  for (int i = 0; i < n; ++i) table[i] = m->pieces[i];
  table[n] = pc;
  if (m->pieces) xfree(m->pieces);
  m->pieces = table;
  m->npiece = n + 1;
  m->ntable = n + 1;
  return m->npiece;
}

// --- XMOL ---------------------------------------------------------------------

int tq_xmol_ctrl() {
  const char* who = "tq_xmol_ctrl():";
  int hydrogen = 0;
  int iso_line = 0, anis_line = 0;  // the script lines of ISO and ANIS
  tq_scratch<char> str(1024, "psc_str");
  std::string cmd, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "HYDR") {
      tq_get_tolvek_cmd_value("HYDR", rest, 1);
      const int yn = tq_yes_no_value(rest);
      if (yn >= 0) hydrogen = yn;
    } else if (cmd.compare(0, 3, "ISO") == 0 || cmd == "ANIS") {
      // ISO and ANIS declare the model's kind once; they set nothing, so the
      // one setting rule (the later line wins) does not apply: a second is
      // refused, naming both lines and the cure.
      const bool is_iso = cmd != "ANIS";
      int line = 0;
      tq_get_tolvek_cmd_line_index(&line);
      if (iso_line || anis_line) {
        const char* again =
            is_iso ? (anis_line ? " Cannot define iso command since aniso command has been defined.\n"
                                : " Cannot define iso command again. \n")
                   : (iso_line ? " Cannot define aniso command since iso command has been defined.\n"
                               : " Cannot define aniso command again. \n");
        tq_fail(who, "%sXMOL line %d: %s was given on line %d; give ISO or ANIS once in an XMOL "
                "(neither changes the atom system)\n",
                again, line + 1, iso_line ? "ISO" : "ANIS", iso_line ? iso_line : anis_line);
      }
      (is_iso ? iso_line : anis_line) = line + 1;
      tq_get_rest_of_tolvek_cmdline(rest);
    } else if (cmd.compare(0, 3, "XEN") == 0) {
      tq_create_molsys(hydrogen);
      return 0;
    } else {
      tq_fail(who, " *** Unknow xmol task: %s *** \n", cmd.c_str());
    }
  }
}

void tq_create_xmodel(int natom, double* x, double* y, double* z, int* atomic_number,
                      int* formal_charge, int* water_flag, int* b_slot, int niso, int naniso,
                      double* b_list, double* u_list, double* occupancy, int* ion_flag,
                      double* vdw_radius) {
  const char* who = "tq_create_xmodel():";
  tqmodel* m = tq_need(tq_get_tqmodel(), who, "xmodel object has not been created yet.\n");
  int j = 0, k = 0, a = 0;
  for (int p = 0; p < m->npiece; ++p) {
    const molsys_origmolsys* pc = m->pieces[p];
    if (!pc) continue;
    // The piece's slot codes must stay inside its own lists and the totals.
    int pk = 0, pa = 0;
    for (int i = 0; i < pc->natom; ++i) {
      const int s = pc->b_slot[i];
      if (s >= 0) {
        if (s >= pc->niso || !pc->b_list || k + pk >= niso)
          tq_fail(who, "Number of isotropic atoms is not consistent %d %d .\n", k + pk + 1, niso);
        ++pk;
      } else {
        if (~s >= pc->naniso || !pc->u_list || a + pa >= naniso)
          tq_fail(who, "Number of anisotropic atoms is not consistent.\n");
        ++pa;
      }
    }
    if (j + pc->natom > natom)
      tq_fail(who, "Number of atoms is not consistent %d %d\n", j + pc->natom, natom);
    for (int i = 0; i < pc->natom; ++i, ++j) {
      x[j] = pc->x[i];
      y[j] = pc->y[i];
      z[j] = pc->z[i];
      formal_charge[j] = pc->formal_charge[i];
      atomic_number[j] = pc->atomic_number[i];
      water_flag[j] = pc->water_flag[i];
      occupancy[j] = pc->occupancy[i];
      ion_flag[j] = pc->ion_flag[i];
      vdw_radius[j] = pc->vdw_radius[i];
      const int s = pc->b_slot[i];
      if (s >= 0) {
        b_list[k] = pc->b_list[s];
        b_slot[j] = k++;
      } else {
        for (int t = 0; t < 6; ++t) u_list[6 * a + t] = pc->u_list[6 * (~s) + t];
        b_slot[j] = ~a++;
      }
    }
  }
  if (j != natom) tq_fail(who, "Number of atoms is not consistent %d %d\n", j, natom);
  if (k != niso) tq_fail(who, "Number of isotropic atoms is not consistent %d %d .\n", k, niso);
  if (a != naniso) tq_fail(who, "Number of anisotropic atoms is not consistent.\n");
}

namespace {

// What the engine chose from the atoms of the last system - form-factor
// rows, its own B0, the density radii - and the measurement of the
// structure factors made with them belong to that system: a new one gets
// its own, chosen again before its first structure factors.
void forget_choices_of_last_system() {
  molformfact* mf = tq_get_molformfact();
  if (mf && (mf->ngauss || mf->aff_row)) {
    tq_delete_molformfact();
    tq_new_molformfact();
  }
  if (tqatomb* ab = tq_get_tqatomb()) ab->b0_made.forget();
  if (tqradcut* rc = tq_get_tqradcut()) rc->update_flag = 1;
  if (tqstructfact* sf = tq_get_tqstructfact()) {
    sf->fc_checked.forget();
    sf->recompute_fixed = 1;
  }
}

}  // namespace

void tq_create_molsys(int hydrogen) {
  const char* who = "tq_create_molsys():";
  tqmodel* m = tq_get_tqmodel();
  const bool has_model = m && m->npiece > 0 && m->pieces;
  if (has_model) check_model(m);

  const molsys* before = tq_get_molsys();
  const std::uint64_t readings = before ? before->readings : 0;
  tq_delete_molsys();
  tq_new_molsys();
  molsys* ms = tq_get_molsys();
  int nmodel = 0, niso = 0, naniso = 0;
  if (has_model) {
    tq_get_xmodel_natom(&nmodel);
    tq_get_xmodel_nb(&niso, &naniso);
  }
  molsys_origmolsys* om = ms->origmolsys;
  om->natom = nmodel;
  om->niso = niso;
  om->naniso = naniso;
  om->x = tq_alloc_array<double>(nmodel, "pcm_ox");
  om->y = tq_alloc_array<double>(nmodel, "pcm_oy");
  om->z = tq_alloc_array<double>(nmodel, "pcm_oz");
  om->fixed_xyz = tq_alloc_array<int>(nmodel, "pcm_ofg");
  om->fixed_b = tq_alloc_array<int>(nmodel, "pcm_oft");
  om->fixed_occ = tq_alloc_array<int>(nmodel, "pcm_ofo");
  om->atomic_number = tq_alloc_array<int>(nmodel, "pcm_oa");
  om->formal_charge = tq_alloc_array<int>(nmodel, "pcm_of");
  om->water_flag = tq_alloc_array<int>(nmodel, "pcm_iH");
  om->b_slot = tq_alloc_array<int>(nmodel, "pcm_oi");
  om->b_list = niso >= 1 ? tq_alloc_array<double>(niso, "pcm_ob") : nullptr;
  om->u_list = naniso >= 1 ? tq_alloc_array<double>(6 * naniso, "pcm_ou") : nullptr;
  om->occupancy = tq_alloc_array<double>(nmodel, "pcm_oo");
  om->ion_flag = tq_alloc_array<int>(nmodel, "pcm_ion");
  om->vdw_radius = tq_alloc_array<double>(nmodel, "pcm_vdw");
  if (has_model)
    tq_create_xmodel(nmodel, om->x, om->y, om->z, om->atomic_number, om->formal_charge,
                     om->water_flag, om->b_slot, niso, naniso, om->b_list, om->u_list,
                     om->occupancy, om->ion_flag, om->vdw_radius);
  for (int j = 0; j < nmodel; ++j) om->fixed_xyz[j] = om->fixed_b[j] = om->fixed_occ[j] = 1;

  tq_count_xmodel_atoms(&ms->natom, &ms->natom_nonwater, hydrogen, om);
  const int natom = ms->natom;
  if (natom == 0)
    tq_fail(who, " There is no atom defined in the reflection system. \n%s",
            tq_no_atoms_hint().c_str());

  ms->omapper = tq_alloc_array<int>(natom, "pcm_omap");
  ms->imapper = tq_alloc_array<int>(nmodel, "pcm_imap");
  for (int i = 0; i < natom; ++i) ms->omapper[i] = -1;
  for (int j = 0; j < nmodel; ++j) ms->imapper[j] = -1;
  const int lowest = hydrogen ? 1 : 2;
  int i = 0;
  for (int j = 0; j < nmodel; ++j) {
    if (om->atomic_number[j] < lowest) continue;
    ms->omapper[i] = j;
    ms->imapper[j] = i;
    ++i;
  }
  if (i != natom) tq_fail(who, "Number of atoms is not consistent, %d %d\n", i, natom);

  molsys_coord* c = ms->coord;
  molsys_atominfo* ai = ms->atominfo;
  c->x = tq_alloc_array<double>(natom, "pcm_x");
  c->y = tq_alloc_array<double>(natom, "pcm_y");
  c->z = tq_alloc_array<double>(natom, "pcm_z");
  ai->formal_charge = tq_alloc_array<int>(natom, "pcm_fq");
  ai->atomic_number = tq_alloc_array<int>(natom, "pcm_an");
  ai->atom_name = tq_alloc_array<char[6]>(natom, "pcm_xs");
  ai->ion_flag = tq_alloc_array<int>(natom, "pcm_ion");
  ai->vdw_radius = tq_alloc_array<double>(natom, "pcm_vdw");
  ai->hydrophobic = tq_alloc_array<int16_t>(natom, "pcm_iha");
  ai->hbond = tq_alloc_array<int16_t>(natom, "pcm_ihb");
  ms->frzat->frozen = tq_alloc_array<int>(natom, "pcm_fr");
  for (int a = 0; a < natom; ++a) {
    const int mi = ms->omapper[a];
    c->x[a] = om->x[mi];
    c->y[a] = om->y[mi];
    c->z[a] = om->z[mi];
    ai->formal_charge[a] = om->formal_charge[mi];
    ai->atomic_number[a] = om->atomic_number[mi];
    ai->ion_flag[a] = om->ion_flag[mi];
    ai->vdw_radius[a] = om->vdw_radius[mi];
    ms->frzat->frozen[a] = om->fixed_xyz[mi];
    build_atom_name(ai->atomic_number[a], ai->formal_charge[a], ai->atom_name[a]);
    const int zn = ai->atomic_number[a];
    const bool polar = zn == 7 || zn == 8;
    ai->hbond[a] = polar ? 1 : 0;
    ai->hydrophobic[a] = polar ? 0 : 1;
  }
  tq_note_model_reading(ms, readings);
  tq_create_atombfact();
  tq_create_atomocc();
  forget_choices_of_last_system();
}

// --- left-out atoms -----------------------------------------------------------

int tq_set_grid_exclude_atoms(int n, int* flags) {
  molsys* ms =
      tq_need(tq_get_molsys(), "tq_set_grid_exclude_atoms():", "molsys does not exist yet. \n");
  for (int j = 0; j < n; ++j) flags[j] = 1;
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  const int decided = n < nmodel ? n : nmodel;
  for (int j = 0; j < decided; ++j) flags[j] = ms->imapper && ms->imapper[j] >= 0 ? 0 : 1;
  return decided;
}

void tq_create_molsys_excl_atom_list(int count, const int* model_atoms) {
  const char* who = "tq_create_molsys_excl_atom_list():";
  molsys* ms = tq_need(tq_get_molsys(), who, "molsys object has not been created yet \n");
  tq_need(ms->atominfo, who, "molsys object has not been created yet.\n");
  tq_delete_molsys_excl_atom_list();
  const int natom = ms->natom;
  ms->atominfo->excluded = tq_alloc_array<int>(natom, "pcmeal_ael");
  for (int i = 0; i < natom; ++i) ms->atominfo->excluded[i] = 0;
  const int nmodel = ms->origmolsys ? ms->origmolsys->natom : 0;
  for (int k = 0; k < count; ++k) {
    const int j = model_atoms[k];
    if (j < 0 || j >= nmodel || !ms->imapper) continue;
    const int i = ms->imapper[j];
    if (i >= 0 && i < natom) ms->atominfo->excluded[i] = 1;
  }
}
