// One rule for a setting given twice, in every section and for every kind of
// setting (a key of a command, a command whose words are its value, a choice
// among words, a pair of a list, keys that name one setting): on one command
// the first value is used and the repeat is said; on two commands the later
// is the setting made again, and wins, silently. Each row gives a setting
// two values whose results differ, and the table runs it four ways: each
// value alone, both on one command, and both on two commands.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "engine_test_util.hpp"
#include "maps/maps.hpp"
#include "model/model.hpp"
#include "reflections/reflections.hpp"
#include "scaling/scaling.hpp"
#include "target/target.hpp"
#include "water/water.hpp"

namespace {

// Feeds short scripts to the engine and compares the settings they leave behind as text, numbers
// being written with nine significant digits. The table of rows supplies the words of each command
// and a closure that reads the setting back. From a row, outcome builds four scripts, runs them in
// one child process with a new engine for each, and sends the six results to the parent as one
// marked record on standard output. The first test checks that record for each row; the second
// runs a few scripts of its own directly and looks for the exact warning.
std::string num(double x) {
  char b[40];
  std::snprintf(b, sizeof b, "%.9g", x);
  return b;
}

// Built through its constructor so that a row may leave off the last two strings. The repeat's key
// comes before the trailing commands, so a row that needs only the latter passes an empty string
// first, as the XCRY rows do.
struct Row {
  std::string before;   // sections run first, each with its XEND
  std::string section;  // the section word
  std::string cmd;      // the command as written
  // These words come before the key under test, so they complete the command without being part of
  // what is repeated.
  std::string others;   // other words the command needs ("sy 1 sz 1")
  std::string key;      // the setting's key; empty: the command's words are its value
  // The two values must lead to different results, or the table could not tell which one was used.
  // When the key is empty, a value may be several words, such as "10 20 30".
  std::string first, later;
  // Called right after the sections have run, in the same process, because each run replaces the
  // engine and its records.
  std::function<std::string()> used;
  std::string again;  // the key written for the repeat when it is another of one setting
  std::string after;  // commands after it that the section needs
  Row(std::string b, std::string s, std::string c, std::string o, std::string k, std::string f,
      std::string l, std::function<std::string()> u, std::string a = "", std::string t = "")
      : before(std::move(b)), section(std::move(s)), cmd(std::move(c)), others(std::move(o)),
        key(std::move(k)), first(std::move(f)), later(std::move(l)), used(std::move(u)),
        again(std::move(a)), after(std::move(t)) {}
};

// The command as written with `value` (and the repeat, when given).
std::string command(const Row& r, const std::string& value, const std::string& repeat = "") {
  // For the sx row of SPACING, with a repeat, this gives "SPACING sy 1 sz 1 sx 0.5 sx 0.7". With
  // no key the command's own word opens the repeat, as in "SPGNAME P 1 SPGNAME P 2".
  std::string line = r.cmd;
  if (!r.others.empty()) line += " " + r.others;
  if (!r.key.empty()) line += " " + r.key;
  line += " " + value;
  if (!repeat.empty()) line += " " + repeat;
  return line;
}

// The other key wins when the row has one, then the row's key, then the command word. For the XBUL
// row with VDWP and VDWR the repeat is "VDWR 1.3". The same text is looked for in the warning, so
// it must be exactly what was written in the script.
std::string repeat_of(const Row& r) {
  const std::string& k = !r.again.empty() ? r.again : !r.key.empty() ? r.key : r.cmd;
  return k + " " + r.later;
}

// The setting used after the section runs with `lines` in a fresh engine;
// `said` gets what the run said on the warning path.
std::string run(const Row& r, const std::string& lines, std::string* said) {
  // A new engine for each run keeps a value from the previous run from passing for one that was
  // read now.
  tq_renew_tolvek();
  // This has to follow the renewal, since the level is kept in a record of the engine that was
  // just replaced.
  tq_set_verbsys_debug(0);
  *said = warned([&] { run_sections(r.before + r.section + "\n" + lines + "\n" + r.after + "XEND\n"); });
  // Read only after the sections are done. `said` covers the whole script, including the sections
  // in `before`, which is why the test searches it for pieces of text and does not compare it
  // whole.
  return r.used();
}

// The four runs of a row: each value alone, both on one command, both on two
// commands; with what the last two said. They run in a child, so that a row
// whose section stops is reported with its stop and the other rows still run.
struct Outcome {
  // The first two hold the setting after each value alone and serve as the expected results; `one`
  // and `two` hold it after the repeat on one command and on two.
  std::string first, later, one, two, said_one, said_two;
  std::string stop;  // what a child that did not end well printed
};

Outcome outcome(const Row& r) {
  const ChildRun c = run_in_child([&] {
    std::string said;
    // The elements of a braced list are evaluated from left to right, so each plain `said` copies
    // the warnings of the run just before it. Moving a run or a copy within the list would pair a
    // setting with the wrong text.
    const std::string v[6] = {
        run(r, command(r, r.first), &said),
        run(r, command(r, r.later), &said),
        run(r, command(r, r.first, repeat_of(r)), &said),
        said,
        run(r, command(r, r.first) + "\n" + command(r, r.later), &said),
        said,
    };
    // The record starts with one control byte, and each field ends with another. Ending the
    // fields, instead of separating them, keeps an empty one, which is what a silent run on two
    // commands leaves in the last place.
    std::string record = "\x1e";
    for (const std::string& f : v) record += f + "\x1f";
    std::fputs(record.c_str(), stdout);
  });
  Outcome o;
  // The search runs from the end because the sections may have printed to the same output before
  // the record was written.
  const std::size_t at = c.out.rfind('\x1e');
  if (c.exit_code != 0 || at == std::string::npos) {
    // Keeps the tail of the output, where a stop leaves its message: of 1000 characters the last
    // 400, and of 400 or fewer the whole text.
    o.stop = c.out.substr(c.out.size() > 400 ? c.out.size() - 400 : 0);
    return o;
  }
  std::vector<std::string> f;
  // Each step takes the text up to the next end mark and goes on just after it. Whatever follows
  // the last mark belongs to no field and is dropped.
  for (std::size_t i = at + 1, j; (j = c.out.find('\x1f', i)) != std::string::npos; i = j + 1)
    f.push_back(c.out.substr(i, j - i));
  // Guards the fixed indexes below against a record that was cut short.
  if (f.size() != 6) {
    o.stop = "no record";
    return o;
  }
  // The order is that of the list in the child, where the setting after a repeat comes before its
  // warnings: fields 2 and 3 belong to one command, 4 and 5 to two.
  o.first = f[0];
  o.later = f[1];
  o.one = f[2];
  o.said_one = f[3];
  o.two = f[4];
  o.said_two = f[5];
  return o;
}

using SettingTwice = EngineTest;

std::string fixture(const std::string& rel) {
  return std::string(TEST_DATA_DIR) + "/" + rel;
}

// The smallest crystal section that the grid rows start from. It ends with its own XEND, so that
// another section can follow it directly.
const std::string kCell = "XCRY\nSPGNAME P 1\nCELL 30 40 50\nRESO 2.0 40\nXEND\n";

// The path of the model file is a parameter because it is written into the scripts as they are put
// together, so the file's folder has to exist before the table does.
std::vector<Row> rows(const std::string& pdb) {
  // Used by the XCRO rows, which need reflections to be loaded. The cell and space group are given
  // first, in the same section as the file.
  const std::string data = "XCRY\nSPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\nREAD refl "
                           "mtz file " + fixture("mtz/1cbs_map.mtz") +
                           " coid FOBS=FP SIGF=SIGFP TEST=FREE\nXEND\n";
  const std::string grid = kCell + "XGRI\nXEND\n";
  // Builds on the grid text, and through it on the cell, so a row that uses it goes through
  // crystal, grid, model and atom sections before its own.
  const std::string model = grid + "XMOD\nREAD PDB FILE " + pdb + "\nXEND\nXMOL\nXEND\n";
  // These helpers ask the engine for the record each time they are called. A pointer taken here
  // would be left behind by the first renewal. The rows capture the helpers by value, since the
  // rows outlive this function.
  auto wat = [] { return tq_get_tqwater(); };
  auto omi = [] { return tq_get_tqomitmap(); };
  auto map = [] { return tq_get_tqmap(); };
  auto scale = [] { return tq_get_tqscale(); };
  auto ml = [] { return tq_get_tqml(); };
  auto ver = [] { return tq_get_tqverbsys(); };
  auto sol = [] { return tq_get_tqsolvent(); };
  auto tar = [] { return tq_get_tqtargetfunc(); };
  auto wil = [] { return tq_get_tqwilson(); };
  auto cro = [] { return tq_get_tqcross(); };
  auto g = [] { return tq_get_tqgrid(); };
  // XCRY rows carry a trailing SPGNAME or CELL so that the section is complete whichever command
  // is under test. In the ORTH row the diagonal 0.1, 0.05, 0.04 is one over the cell edges 10, 20
  // and 25. Keys that share one setting are tried in both orders, so neither name can depend on
  // coming first.
  std::vector<Row> r = {
      // XCRY: commands whose words are their value, and keys.
      {"", "XCRY", "SPGNAME", "", "", "P 1", "P 2", [] { return tq_get_tqspg()->user_spg_name; },
       "", "CELL 10 20 30\n"},
      {"", "XCRY", "CELL", "", "", "10 20 30", "11 21 31",
       [] { return num(tq_get_tqcell()->cell[1]); }, "", "SPGNAME P 1\n"},
      {"", "XCRY", "RESO", "", "", "2.0 40", "3.0 30",
       [] { return num(tq_get_tqresol()->high_res); }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "ORTH", "", "", "0.1 0 0 0 0 0.05 0 0 0 0 0.04 0",
       "0.2 0 0 0 0 0.05 0 0 0 0 0.04 0", [] { return num(tq_get_tqcell()->orth2frac[0]); }, "",
       "SPGNAME P 1\nCELL 10 20 25\n"},
      {"", "XCRY", "XNAME", "", "", "one", "two",
       [] { return tq_get_tqrefdata()->crystal_name; }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "PNAME", "", "", "one", "two",
       [] { return tq_get_tqrefdata()->project_name; }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "DNAME", "", "", "one", "two",
       [] { return tq_get_tqrefdata()->dataset_name; }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "REJECT", "amplitude", "sigcut", "0.5", "50",
       [] { return num(tq_get_tqrefreject()->Fsig); }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "REJECT", "amplitude", "rmscut", "2", "3",
       [] { return num(tq_get_tqrefreject()->Frms); }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      {"", "XCRY", "REJECT", "amplitude", "minimum", "2", "3",
       [] { return num(tq_get_tqrefreject()->Fo_min); }, "", "SPGNAME P 1\nCELL 10 20 30\n"},
      // One file under two names: the name kept is the one read.
      {"", "XCRY", "READ refl mtz", "", "file", fixture("mtz/1cbs_map.mtz"),
       fixture("mtz/../mtz/1cbs_map.mtz"),
       [] { return tq_get_tqrefdata()->read_path; }, "",
       "SPGNAME P 21 21 21\nCELL 45.65 47.56 77.61 90 90 90\n"},
      // XCRO
      {data, "XCRO", "PARA", "", "percent", "5", "20", [=] { return num(cro()->percent); }},
      {data, "XCRO", "PARA", "", "seed", "3", "4", [=] { return num(cro()->seed); }},
      {data, "XCRO", "PARA", "", "NBIN", "12", "14", [=] { return num(cro()->nbin); }},
      {data, "XCRO", "INPUT", "", "free_flag", "0", "1", [=] { return num(cro()->free_flag); }},
      // XVER
      {"", "XVER", "PARA", "", "verb_ml", "1", "2", [=] { return num(ver()->verb_ml); }},
      {"", "XVER", "PARA", "", "verb_ls", "1", "3", [=] { return num(ver()->verb_ls); }},
      {"", "XVER", "PARA", "", "verb_mtz", "1", "2", [=] { return num(ver()->verb_mtz); }},
      {"", "XVER", "PARA", "", "verb_hkl", "1", "2", [=] { return num(ver()->verb_hkl); }},
      {"", "XVER", "PARA", "", "verb_cns", "1", "2", [=] { return num(ver()->verb_cns); }},
      {"", "XVER", "PARA", "", "verb_mem", "1", "2", [=] { return num(ver()->verb_mem); }},
      {"", "XVER", "PARA", "", "verb_cpu", "1", "2", [=] { return num(ver()->verb_cpu); }},
      {"", "XVER", "PARA", "", "verb_binr", "1", "2", [=] { return num(ver()->verb_binr); }},
      // XGRI: the grid's request, and its switches.
      {kCell, "XGRI", "FRAC", "", "", "0.40", "0.25", [=] { return num(g()->ask_s[0]); }},
      {kCell, "XGRI", "SPACING", "sy 1 sz 1", "sx", "0.5", "0.7",
       [=] { return num(g()->ask_s[0]); }},
      {kCell, "XGRI", "SPACING", "sx 1 sz 1", "sy", "0.5", "0.7",
       [=] { return num(g()->ask_s[1]); }},
      {kCell, "XGRI", "SPACING", "sx 1 sy 1", "sz", "0.5", "0.7",
       [=] { return num(g()->ask_s[2]); }},
      {kCell, "XGRI", "NGRID", "ny 40 nz 50", "nx", "30", "36", [=] { return num(g()->ask_n[0]); }},
      {kCell, "XGRI", "NGRID", "nx 30 nz 50", "ny", "40", "48", [=] { return num(g()->ask_n[1]); }},
      {kCell, "XGRI", "NGRID", "nx 30 ny 40", "nz", "50", "60", [=] { return num(g()->ask_n[2]); }},
      {kCell, "XGRI", "COARSE", "", "", "yes", "no", [=] { return num(g()->coarse_flag); }},
      {kCell, "XGRI", "ASUCHECK", "", "", "yes", "no",
       [] { return num(tq_get_tqasu()->asu_check_flag); }},
      // XFFT
      {grid, "XFFT", "MEMORY", "", "", "400", "800",
       [] { return num(tq_get_tqsubgrid()->memory); }},
      {grid, "XFFT", "SINC", "", "", "no", "yes", [=] { return num(g()->sincosmem); }},
      {grid, "XFFT", "B0", "", "", "5", "50", [] { return num(tq_get_tqatomb()->B0); }},
      // XMOL
      {kCell + "XMOD\nREAD PDB FILE " + pdb + "\nXEND\n", "XMOL", "HYDR", "", "", "yes", "no",
       [] { return num(tq_get_molsys()->natom); }},
      // XFOR: a pair of ATMF's list, and a choice.
      {"", "XFOR", "ATMF", "", "C", "5", "2",
       [] {
         // Starting from 0 keeps a lookup that sets nothing apart from both values of the row, 5
         // and 2.
         int n = 0;
         tq_get_tqinthash_value(tq_get_ioafrmfact()->aff, "C", &n);
         return num(n);
       }},
      {"", "XFOR", "DIFF", "", "", "NEUTRON", "ELECTRON",
       [] { return num(tq_get_ioafrmfact()->diffraction_method); }},
      // XCUT
      {"", "XCUT", "PARA", "", "ECUT", "0.01", "0.02",
       [] { return num(tq_get_tqradcut()->rad_cutoff); }},
      // XBUL: two pairs of keys that name one setting each.
      {"", "XBUL", "PARA", "", "VDWP", "1.1", "1.3", [=] { return num(sol()->vdwr); }},
      {"", "XBUL", "PARA", "", "VDWP", "1.1", "1.3", [=] { return num(sol()->vdwr); }, "VDWR"},
      {"", "XBUL", "PARA", "", "VDWR", "1.1", "1.3", [=] { return num(sol()->vdwr); }, "VDWP"},
      {"", "XBUL", "PARA", "", "IONP", "0.5", "0.7", [=] { return num(sol()->ionr); }, "IONR"},
      {"", "XBUL", "PARA", "", "IONR", "0.5", "0.7", [=] { return num(sol()->ionr); }, "IONP"},
      {"", "XBUL", "PARA", "", "RSHR", "0.5", "0.7", [=] { return num(sol()->rshrink); }},
      {"", "XBUL", "PARA", "", "EDEN", "0.3", "0.4", [=] { return num(sol()->solvden); }},
      {"", "XBUL", "PARA", "", "TEMP", "30", "40", [=] { return num(sol()->solvtemp); }},
      // XOVE
      {"", "XOVE", "PARA", "", "NCYC", "10", "20", [=] { return num(scale()->ncyc); }},
      {"", "XOVE", "PARA", "", "NREPEAT", "3", "4", [=] { return num(scale()->nrepeat); }},
      {"", "XOVE", "PARA", "", "RESO", "3", "4", [=] { return num(scale()->reso); }},
      {"", "XOVE", "PARA", "", "CUTOFF", "0.1", "0.2", [=] { return num(scale()->cutoff); }},
      {"", "XOVE", "PARA", "", "BSCALE", "iso", "aniso", [=] { return num(scale()->method); }},
      {"", "XOVE", "PARA", "", "BABINET", "yes", "no", [=] { return num(scale()->babinet); }},
      {"", "XOVE", "PARA", "", "DATA", "full", "free", [=] { return num(scale()->dataset); }},
      {"", "XOVE", "PARA", "", "MINI", "newton", "cg", [=] { return num(scale()->minimizer); }},
      // XWIL
      {"", "XWIL", "NBIN", "", "", "20", "30", [=] { return num(wil()->nbin); }},
      {"", "XWIL", "RESO", "", "", "2 20", "3 30", [=] { return num(wil()->reso_high); }},
      {"", "XWIL", "SCAL", "", "", "2 20", "3 30", [=] { return num(wil()->scale_high); }},
      // XMLF
      {"", "XMLF", "PARA", "", "NCYC", "3", "4", [=] { return num(ml()->ncyc); }},
      {"", "XMLF", "PARA", "", "NBIN", "8", "12", [=] { return num(ml()->tqmlbin->nbin); }},
      {"", "XMLF", "PARA", "", "BABI", "yes", "no", [=] { return num(ml()->tqmlcon->babinet); }},
      {"", "XMLF", "PARA", "", "DATA", "full", "free", [=] { return num(ml()->dataset); }},
      {"", "XMLF", "PARA", "", "MINI", "newton", "cg", [=] { return num(ml()->minimizer); }},
      {"", "XMLF", "PARA", "", "METH", "fun", "bin", [=] { return num(ml()->method); }},
      // XTAR: choices, and two pairs of keys that name one weight each.
      {"", "XTAR", "TYPE", "", "", "LSF", "MLF", [=] { return num(tar()->target_type); }},
      {"", "XTAR", "DATA", "", "", "FULL", "FREE", [=] { return num(tar()->dataset); }},
      {"", "XTAR", "WEIGHT", "", "WENER", "0.5", "2", [=] { return num(tar()->ew); }},
      {"", "XTAR", "WEIGHT", "", "WENER", "0.5", "2", [=] { return num(tar()->ew); }, "WGEOM"},
      {"", "XTAR", "WEIGHT", "", "WGEOM", "0.5", "2", [=] { return num(tar()->ew); }, "WENER"},
      {"", "XTAR", "WEIGHT", "", "WREFL", "0.5", "2", [=] { return num(tar()->sw); }, "WXRAY"},
      {"", "XTAR", "WEIGHT", "", "WXRAY", "0.5", "2", [=] { return num(tar()->sw); }, "WREFL"},
      // XMAP
      {"", "XMAP", "MAPDEF", "generated with phase input", "amplitude", "calc", "input",
       [=] { return num(map()->amplitude_source); }},
      {"", "XMAP", "MAPDEF", "generated with amplitude input", "phase", "calc", "input",
       [=] { return num(map()->phase_source); }},
      {"", "XMAP", "PARA", "", "TYPE", "sigmaa", "unweighted", [=] { return num(map()->map_type); }},
      {"", "XMAP", "PARA", "", "SCALE", "yes", "no", [=] { return num(map()->need_scale); }},
      {"", "XMAP", "PARA", "", "CUSHION", "2", "3", [=] { return num(map()->cushion); }},
      {"", "XMAP", "PARA", "", "U", "2", "3", [=] { return num(map()->u); }},
      {"", "XMAP", "PARA", "", "V", "2", "3", [=] { return num(map()->v); }},
      {"", "XMAP", "KICK", "", "SEED", "5", "6", [=] { return num(map()->seed); }},
      {"", "XMAP", "KICK", "", "LENGTH", "0.5", "0.7", [=] { return num(map()->length); }},
      {"", "XMAP", "KICK", "", "NAVERAGE", "3", "4", [=] { return num(map()->naverage); }},
      {"", "XMAP", "EXTENT", "", "", "unit", "asym", [=] { return num(map()->extent); }},
      {"", "XMAP", "EXTENT box", "xmax 1 ymin 0 ymax 1 zmin 0 zmax 1", "xmin", "0", "0.5",
       [=] { return num(map()->xlimit[0]); }},
      // XFOF shares XMAP's readers of PARA and EXTENT.
      {"", "XFOF", "PARA", "", "TYPE", "sigmaa", "unweighted", [=] { return num(map()->map_type); }},
      {"", "XFOF", "EXTENT", "", "", "unit", "asym", [=] { return num(map()->extent); }},
      // XOMI
      {"", "XOMI", "PARA", "", "TYPE", "sigmaa", "unweighted", [=] { return num(omi()->map_type); }},
      {"", "XOMI", "PARA", "", "SCALE", "yes", "no", [=] { return num(omi()->need_scale); }},
      {"", "XOMI", "PARA", "", "OMITMETHOD", "box", "sphere",
       [=] { return num(omi()->omit_method); }},
      {"", "XOMI", "PARA", "", "RADIUS", "2", "3", [=] { return num(omi()->radius); }},
      {"", "XOMI", "PARA", "", "CUSHION", "2", "3", [=] { return num(omi()->cushion); }},
      {"", "XOMI", "PARA", "", "OMITCUSHION", "2", "3", [=] { return num(omi()->omit_cushion); }},
      {"", "XOMI", "PARA", "", "U", "2", "3", [=] { return num(omi()->u); }},
      {"", "XOMI", "PARA", "", "V", "2", "3", [=] { return num(omi()->v); }},
      {model, "XOMI", "COMP", "", "", "5", "50", [=] { return num(omi()->comp_count); }},
      {"", "XOMI", "KICK", "", "SEED", "5", "6", [=] { return num(omi()->kick_seed); }},
      {"", "XOMI", "KICK", "", "LENGTH", "0.5", "0.7", [=] { return num(omi()->kick_length); }},
      {"", "XOMI", "KICK", "", "NAVERAGE", "3", "4", [=] { return num(omi()->naverage); }},
      {"", "XOMI", "EXTENT", "", "", "unit", "asym", [=] { return num(omi()->extent); }},
  };
  // XWAT: every key of PARA.
  const struct {
    // The XWAT rows differ only in key, values and the member read, so they are listed in this
    // short form and turned into full rows below.
    const char* key;
    const char* first;
    const char* later;
    // Characters and choices come back as numbers. For CHID the comparison is between the codes of
    // W and X. The names O and OW begin with the same letter, so ANAM reads index 1, where they
    // differ.
    std::function<double(const tqwater*)> field;
  } water[] = {
      {"NPEAK", "10", "20", [](const tqwater* w) { return w->npeak_io; }},
      {"THRE", "2.5", "4", [](const tqwater* w) { return w->thresh_hold; }},
      {"BFAC", "20", "30", [](const tqwater* w) { return w->bfactor_for_water; }},
      {"CUSHION", "3", "4", [](const tqwater* w) { return w->cushion; }},
      {"MAPTYPE", "sigm", "unwe", [](const tqwater* w) { return w->map_type; }},
      {"CHID", "W", "X", [](const tqwater* w) { return w->chain_id[0]; }},
      {"RESN", "HOH", "WAT", [](const tqwater* w) { return w->res_name[0]; }},
      {"ANAM", "O", "OW", [](const tqwater* w) { return w->atom_name[1]; }},
      {"NEGA", "yes", "no", [](const tqwater* w) { return w->negative_ok; }},
      {"DIST", "no", "yes", [](const tqwater* w) { return w->using_dist; }},
      {"HBOND", "no", "yes", [](const tqwater* w) { return w->using_Hbond; }},
      {"LIGSCREEN", "yes", "no", [](const tqwater* w) { return w->ligscreen; }},
      {"ERADCUT", "2", "2.5", [](const tqwater* w) { return w->eradcut; }},
      {"BONDLOW", "1.5", "1.8", [](const tqwater* w) { return w->bondlow; }},
      {"BONDUP", "2.6", "2.8", [](const tqwater* w) { return w->bondup; }},
      {"MIDECUT", "1.5", "1.8", [](const tqwater* w) { return w->midecut; }},
      {"EDGECUT", "1.5", "1.8", [](const tqwater* w) { return w->edgecut; }},
      {"WATERRADIUS", "1.2", "1.4", [](const tqwater* w) { return w->waterradius; }},
      {"DMIN", "2.7", "2.8", [](const tqwater* w) { return w->dist_min; }},
      {"DMAX", "3.5", "3.8", [](const tqwater* w) { return w->dist_max; }},
      {"HMIN", "2.3", "2.4", [](const tqwater* w) { return w->h_min; }},
      {"HMAX", "3.5", "3.8", [](const tqwater* w) { return w->h_max; }},
      {"SPEC", "yes", "no", [](const tqwater* w) { return w->special_pos_ok; }},
      {"SDIST", "0.3", "0.4", [](const tqwater* w) { return w->special_pos_dist; }},
      {"BMIN", "2", "3", [](const tqwater* w) { return w->bfactor_min; }},
      {"BMAX", "80", "90", [](const tqwater* w) { return w->bfactor_max; }},
      {"U", "2", "3", [](const tqwater* w) { return w->u; }},
      {"V", "2", "3", [](const tqwater* w) { return w->v; }},
  };
  // The reader is copied into the closure because the list is local and is gone once the rows are
  // returned. The record itself is fetched when the closure runs.
  for (const auto& w : water)
    r.push_back({"", "XWAT", "PARA", "", w.key, w.first, w.later,
                 [f = w.field, wat] { return num(f(wat())); }});
  return r;
}

// A small model with one hydrogen, so that XMOL HYDR changes the atom count.
std::string write_model(const std::string& folder) {
  const std::string path = folder + "/h.pdb";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the path is used. The text is in fixed columns, where shifting a blank would change
  // what is read. The cell agrees with the one in kCell.
  std::ofstream(path) << "CRYST1   30.000   40.000   50.000  90.00  90.00  90.00 P 1           1\n"
                         "ATOM      1  C   GLY A   1       1.000   1.000   1.000  1.00 10.00           C\n"
                         "ATOM      2  H   GLY A   1       1.900   1.200   1.000  1.00 10.00           H\n"
                         "END\n";
  return path;
}

TEST_F(SettingTwice, EverySettingKeepsItsFirstValueOnOneCommandAndTheLaterOnTwo) {
  // mkdtemp writes the name it chose over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/setting_twiceXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string pdb = write_model(folder);
  for (const Row& r : rows(pdb)) {
    const std::string where = r.section + ": " + command(r, r.first, repeat_of(r));
    const Outcome o = outcome(r);
    // A row that stopped has no results to compare, so it is reported with the end of its output
    // and the loop goes on to the next one.
    if (!o.stop.empty()) {
      ADD_FAILURE() << where << ": the run stopped\n" << o.stop;
      continue;
    }
    // This checks the row itself: with equal results, the comparisons below would hold no matter
    // which value the engine had used.
    EXPECT_NE(o.first, o.later) << where << ": the two values must give different settings";
    // One command: the first value, and the repeat said once with it.
    EXPECT_EQ(o.one, o.first) << where;
    const std::string& said = o.said_one;
    // For VDWP 1.1 repeated as VDWR 1.3 the pieces are "did not read "VDWR 1.3" (" and "the first
    // value, 1.1, is used)". They are searched for one by one because the wording between them
    // changes when the two keys differ.
    const std::string repeat = "did not read \"" + repeat_of(r) + "\" (";
    // Ends before any punctuation, since the message goes on with a semicolon for the same key and
    // with ", first as" for another key of the setting.
    const std::string twice = " is given twice on the command";
    const std::string value = "the first value, " + r.first + ", is used); the text is ignored\n";
    EXPECT_NE(said.find(r.section + " line "), std::string::npos) << where << "\n" << said;
    EXPECT_NE(said.find(repeat), std::string::npos) << where << "\n" << said;
    EXPECT_NE(said.find(value), std::string::npos) << where << "\n" << said;
    EXPECT_NE(said.find(twice), std::string::npos) << where << "\n" << said;
    // The first and last places found are the same only when the text occurs once. They would also
    // agree if it were absent, which the check just before rules out.
    EXPECT_EQ(said.find(twice), said.rfind(twice)) << where << ": said once\n" << said;
    // Two commands: the later, and nothing said of it.
    EXPECT_EQ(o.two, o.later) << where;
    // Only the complaint about unread text is ruled out here, not other warnings that the sections
    // may give.
    EXPECT_EQ(o.said_two.find("did not read"), std::string::npos) << where << "\n" << o.said_two;
  }
  // The file goes first, because rmdir removes only an empty folder. Failed rows do not leave the
  // loop early, so this is reached after them too.
  unlink(pdb.c_str());
  rmdir(folder);
}

// A value with more words than the setting takes keeps the first and says the
// rest; a command given again with no value says it as given twice.
TEST_F(SettingTwice, WordsPastTheValueAreSaid) {
  const struct {
    std::string script;
    std::function<double()> used;
    // Compared exactly, so the FRAC cases expect double(0.40f), which is about 0.400000006 and not
    // equal to 0.40. The other cases give values that are held as written, such as 1.3.
    double value;
    const char* said;
  } cases[] = {
      {kCell + "XGRI\nFRAC 0.40 0.25\nXEND\n", [] { return tq_get_tqgrid()->ask_s[0]; }, double(0.40f),
       "XGRI line 2: FRAC did not read \"0.25\"; the text is ignored\n"},
      {kCell + "XGRI\nFRAC 0.40 junk\nXEND\n", [] { return tq_get_tqgrid()->ask_s[0]; }, double(0.40f),
       "XGRI line 2: FRAC did not read \"junk\"; the text is ignored\n"},
      {kCell + "XGRI\nXEND\nXFFT\nB0 5 B0 50\nXEND\n", [] { return tq_get_tqatomb()->B0; }, 5.0,
       "XFFT line 2: B0 did not read \"B0 50\" (B0 is given twice on the command; the first "
       "value, 5, is used); the text is ignored\n"},
      {"XTAR\nTYPE LSF MLF\nXEND\n", [] { return double(tq_get_tqtargetfunc()->target_type); },
       double(TQ_TARGET_LSF), "XTAR line 2: TYPE did not read \"MLF\"; the text is ignored\n"},
      {"XBUL\nPARA VDWR 1.3 VDWP 1.1\nXEND\n", [] { return tq_get_tqsolvent()->vdwr; }, 1.3,
       "XBUL line 2: PARA did not read \"VDWP 1.1\" (VDWP is given twice on the command, first "
       "as VDWR; the first value, 1.3, is used); the text is ignored\n"},
      {"XFOR\nATMF C 5 ATMF N 5 C 2\nXEND\n",
       [] {
         // N is looked up, not C, to show that the pair after the second ATMF word was still read,
         // while the repeated C that follows it is the text reported as ignored.
         int n = 0;
         tq_get_tqinthash_value(tq_get_ioafrmfact()->aff, "N", &n);
         return double(n);
       },
       5.0,
       "XFOR line 2: ATMF did not read \"C 2\" (C is given twice on the command; the first "
       "value, 5, is used); the text is ignored\n"},
  };
  for (const auto& c : cases) {
    // The cases run in this process one after another, so each needs a new engine to start from
    // defaults, and the warning level has to be set again on it.
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
    const std::string said = warned([&] { run_sections(c.script); });
    EXPECT_EQ(c.used(), c.value) << c.script;
    // A search is enough here because the script's earlier sections are captured in the same text.
    EXPECT_NE(said.find(c.said), std::string::npos) << c.script << "\n" << said;
  }
}

}  // namespace
