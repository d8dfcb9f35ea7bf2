// MTZ column types against the items asked for, and phases that look like
// radians.
#include "reflections/column_check.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/constants.hpp"
#include "core/core.hpp"
#include "reflections/cell_check.hpp"
#include "reflections/reflections.hpp"

namespace {

// Radians written with a few decimals may round a little past 2 pi
// (6.2832); 0.01 covers any rounding of a text format and still keeps a
// degree column's values from 6.3 up out.
constexpr double kRadianBound = tq::kTwoPi + 0.01;

// Values beyond this are no phase at all (the HKL format writes 1000 for a
// reflection without one), so they are not counted either way.
constexpr double kNoPhaseAbove = 360.1;

}  // namespace

// Each phrase carries its own article because tq_mtz_column_type_warning puts it straight after
// "is of type X, ". The result is a string literal, so callers neither free nor copy it.
const char* tq_mtz_type_name(char type) {
  switch (type) {
    case 'H': return "a Miller index";
    case 'J': return "an intensity";
    case 'F': return "an amplitude";
    case 'D': return "an anomalous difference";
    case 'Q': return "a standard deviation";
    case 'G': return "an F(+) or F(-) amplitude";
    case 'L': return "the standard deviation of an F(+) or F(-)";
    case 'K': return "an I(+) or I(-) intensity";
    case 'M': return "the standard deviation of an I(+) or I(-)";
    case 'E': return "a normalised amplitude";
    case 'P': return "a phase";
    case 'W': return "a weight";
    case 'A': return "a phase probability coefficient";
    case 'B': return "a batch number";
    case 'Y': return "an M/ISYM value";
    case 'I': return "an integer";
    case 'R': return "a real number";
    default: return "an unknown type";
  }
}

// Each character of `types` is one accepted type, since the warning function searches the string
// with strchr: "FG" accepts F or G. An item may accept more than its nominal type, as the figure
// of merit does with R.
tq_mtz_expected_type tq_mtz_expected_type_of(int id) {
  switch (id) {
    case COID_H:
    case COID_K:
    case COID_L:
      return {"H", "a Miller index (H)"};
    case COID_FOBS:
    case COID_FC:
    case COID_FPART:
    case COID_FP:
    case COID_FM:
    case COID_MAP_COEFFA:
      return {"FG", "an amplitude (F or G)"};
    case COID_SIGF:
    case COID_SIGFP:
    case COID_SIGFM:
      return {"QL", "a standard deviation (Q or L)"};
    case COID_IOBS:
    case COID_IMEAN:
    case COID_IP:
    case COID_IM:
      return {"JK", "an intensity (J or K)"};
    case COID_SIGI:
    case COID_SIGIMEAN:
    case COID_SIGIP:
    case COID_SIGIM:
      return {"QM", "a standard deviation (Q or M)"};
    case COID_DP:
      return {"D", "an anomalous difference (D)"};
    case COID_SIGDP:
      return {"QL", "a standard deviation (Q or L)"};
    case COID_PHIB:
    case COID_PHIC:
    case COID_PHIP:
    case COID_PHIM:
    case COID_MAP_PHASE:
    case COID_MAP_COEFFP:
      return {"P", "a phase (P)"};
    case COID_HLA:
    case COID_HLB:
    case COID_HLC:
    case COID_HLD:
      return {"A", "a phase probability coefficient (A)"};
    case COID_FOM:
      // The engine's own MTZ writer puts the figure of merit out as R (a
      // real number): a file it wrote reads back without a word.
      return {"WR", "a weight (W or R)"};
    case COID_MAP_FOM:
    case COID_WT:
      return {"W", "a weight (W)"};
    case COID_TEST:
      return {"I", "an integer (I)"};
    case COID_BATCH:
      return {"B", "a batch number (B)"};
    // Both pointers stay null here. tq_mtz_column_type_warning returns on null `types` before it
    // appends `expect`, so the null text is never joined to a string.
    default:
      return {};
  }
}

std::string tq_mtz_column_type_warning(const std::string& what, const std::string& label,
                                       const std::string& file, char type, const char* types,
                                       const char* expect) {
  // strchr also matches the terminating null, so without the test for 0 a column with no type
  // would pass as fitting every item. With it, such a column is reported as type "?", an unknown
  // type.
  if (!types || (type != 0 && std::strchr(types, type))) return "";
  // Bytes outside printable ASCII become "?" to keep control characters out of the message. Where
  // char is signed, bytes from 0x80 up are negative and fail the first comparison; where it is
  // unsigned they fail the second.
  const std::string t = type >= 0x20 && type < 0x7F ? std::string(1, type) : std::string("?");
  return what + " column " + label + " of " + file + " is of type " + t + ", " +
         tq_mtz_type_name(type) + ", not " + expect;
}

std::string tq_mtz_ambiguous_label_warning(const mtzdata& mtz, const std::string& what,
                                           const std::string& label, const std::string& file) {
  if (label.empty() || label.find('/') != std::string::npos) return "";
  std::vector<std::string> holders;  // "crystal/dataset" of each column so labelled
  std::string taken, other;
  // The column read is recognised by its address, because every holder has the same label and only
  // the pointer tells them apart.
  const mtzcolumn* read = tq_mtz_column_of(&mtz, label);
  for (const mtzcrystal* cr : mtz.crystal)
    for (const mtzdataset* ds : cr->dataset)
      for (const mtzcolumn* col : ds->column) {
        if (col->label != label) continue;
        // With FP in x/native and x/peak, and the first one read, `holders` has both, `taken` is
        // "x/native" and `other` becomes "peak/FP", the first alternative met, which the message
        // offers as its example.
        holders.push_back(cr->crystal_name + "/" + ds->name);
        if (col == read)
          taken = holders.back();
        else if (other.empty())
          other = ds->name + "/" + col->label;
      }
  if (holders.size() < 2) return "";
  std::string listed;
  for (const std::string& h : holders) listed += (listed.empty() ? "" : ", ") + h;
  return what + " label " + label + " of " + file + " names a column in " +
         std::to_string(holders.size()) + " datasets (" + listed + "); the column of " + taken +
         " is read; a label of the form dataset/label (" + other +
         ") or crystal/dataset/label picks another";
}

std::string tq_mtz_unmerged_reason(const std::string& file, const mtzdata& mtz) {
  // The file's own count: the datasets keep only the batches numbered as
  // their IDs.
  int batches = mtz.nbatch;
  std::string column;
  for (const mtzcrystal* cr : mtz.crystal)
    for (const mtzdataset* ds : cr->dataset) {
      // The first B or Y column found supplies the text; later ones are passed over because
      // `column` is no longer empty.
      for (const mtzcolumn* c : ds->column)
        if (column.empty() && (c->type == 'B' || c->type == 'Y'))
          column = c->label + " of type " + std::string(1, c->type);
    }
  // Either sign is enough on its own. Three batch headers and a B column labelled BATCH give "3
  // batch headers and column BATCH of type B"; with no headers the reason starts at "column".
  if (batches == 0 && column.empty()) return "";
  std::string why;
  if (batches > 0) why = std::to_string(batches) + (batches == 1 ? " batch header" : " batch headers");
  if (!column.empty()) why += (why.empty() ? "column " : " and column ") + column;
  return file + " holds unmerged data (" + why +
         "): refinement and maps need merged data, one value for each unique reflection, "
         "and each observation would be taken as a reflection of its own; merge the "
         "observations first";
}

void tq_check_xcry_mtz_column_types(const std::string& path, const tqrefdata& rd) {
  const mtzdata* mtz = rd.mtzdata;
  if (!mtz || !tq_xcry_file_checks()) return;
  // The bound is inclusive, so `wanted` and `label` must have an entry at index TQ_NCOID itself.
  for (int id = COID_H; id <= TQ_NCOID; ++id) {
    // The index columns are checked whatever `wanted` says. This relies on COID_H, COID_K and
    // COID_L coming before the ids of all other items.
    if (id > COID_L && !rd.wanted[id]) continue;
    const std::string& label = rd.label[id];
    const mtzcolumn* col = label.empty() ? nullptr : tq_mtz_column_of(mtz, label);
    if (!col) continue;
    const tq_mtz_expected_type want = tq_mtz_expected_type_of(id);
    const std::string w =
        tq_mtz_column_type_warning(tq_coid_word(id), label, path, col->type, want.types, want.expect);
    // The ending is added here because the shared function words only the mismatch. One column can
    // draw both this warning and the one about its label.
    if (!w.empty()) tq_warn("%s; its values are used as given", w.c_str());
    const std::string a = tq_mtz_ambiguous_label_warning(*mtz, tq_coid_word(id), label, path);
    if (!a.empty()) tq_warn("%s", a.c_str());
  }
}

void tq_check_phase_units(tqrefdata& rd) {
  if (rd.read_id == 0 || rd.phases_checked == rd.read_id) return;
  // The read is marked before the scan, so a read that gives no warning isn't scanned again
  // either. The phase arrays must therefore be filled before the first call for a read.
  rd.phases_checked = rd.read_id;
  const struct {
    int id;
    const float* values;
  } columns[] = {{COID_PHIB, rd.PHIB},           {COID_PHIC, rd.PHIC},
                 {COID_PHIP, rd.PHIP},           {COID_PHIM, rd.PHIM},
                 {COID_MAP_PHASE, rd.MAP_PHASE}, {COID_MAP_COEFFP, rd.MAP_COEFFP}};
  for (const auto& c : columns) {
    // A null pointer means the column isn't there to scan.
    if (!c.values) continue;
    int counted = 0;
    bool beyond = false, varies = false;
    double largest = 0.0, first = 0.0;
    // One value past the bound settles that the column isn't in radians, so the scan stops there;
    // a degree column usually ends after a few reflections.
    for (int i = 0; i < rd.nrefl && !beyond; ++i) {
      const double v = std::fabs(static_cast<double>(c.values[i]));
      // The test is negated because every comparison with NaN is false: `v > kNoPhaseAbove` would
      // let NaN through to be counted.
      if (!(v <= kNoPhaseAbove)) continue;  // NaN, infinite, or no phase
      // `first` keeps the sign while `v` is a magnitude, so a column holding only 1.5 and -1.5
      // still counts as varying.
      if (counted++ == 0) first = c.values[i];
      varies = varies || c.values[i] != first;
      beyond = v > kRadianBound;
      if (v > largest) largest = v;
    }
    // A column of one value (zeros put in place of phases not known) says
    // nothing of the unit.
    if (beyond || !varies || counted < kTqRadianCheckMinPhases) continue;
    // The file's label, with the item it was read as when that differs.
    const std::string& label = rd.label[c.id];
    // A column labelled PHI and read as PHIB is named "PHI (read as PHIB)"; an empty label, or one
    // equal to the item, leaves just the item.
    const std::string item = tq_coid_word(c.id);
    const std::string column =
        label.empty() || label == item ? item : label + " (read as " + item + ")";
    // A hundred differing phases between -3.14 and 3.14 reach this point; 99 of them, or a single
    // 45.0 among them, do not.
    tq_warn("the %d phases of column %s of %s all lie within +-2 pi (largest %.4f): they look "
            "like radians, but phases are read in degrees; they are used as degrees",
            counted, column.c_str(), rd.read_path.c_str(), largest);
  }
}
