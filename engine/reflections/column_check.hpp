// What the columns read hold against what they are read as: MTZ column
// types against the item asked for, and phase columns whose values look like
// radians. The values are used as given; a mismatch is a warning on standard
// error, once for each read.
#pragma once

#include <string>

struct tqrefdata;
struct mtzdata;

// What an MTZ column type holds ("an intensity" for J), for the warnings.
const char* tq_mtz_type_name(char type);

// The MTZ column types that fit the values of item `id` (a column id) and
// how a warning names them ({"FG", "an amplitude (F or G)"} for FOBS); null
// types when any type fits (MAP_SCALE, IC, MAP_COEFF).
struct tq_mtz_expected_type {
  const char* types = nullptr;
  const char* expect = nullptr;
};
tq_mtz_expected_type tq_mtz_expected_type_of(int id);

// "" when `type` is one of `types`; else the warning without its
// "Warning: " and line end: "WHAT column LABEL of FILE is of type J, an
// intensity, not an amplitude (F or G)". tolvekmap words its column checks
// with it too.
std::string tq_mtz_column_type_warning(const std::string& what, const std::string& label,
                                       const std::string& file, char type, const char* types,
                                       const char* expect);

// "" unless a bare `label` (no "/") names columns of two or more datasets
// of `mtz`; then the warning without its "Warning: ": the item (`what`),
// the label, the file, every dataset holding it (crystal/dataset), the one
// whose column is read (tq_find_mtz_column's choice) and the form that
// picks another ("native/FP"). tolvekmap words its own with it too.
std::string tq_mtz_ambiguous_label_warning(const mtzdata& mtz, const std::string& what,
                                           const std::string& label, const std::string& file);

// XCRY READ of an MTZ file (`path`, read into rd.mtzdata): every column
// asked for that the file holds, against the types of its item; a column of
// another type, and a label found in several datasets, are warned about on
// standard error. Nothing is said when the
// host switched XCRY's file checks off (tq_xcry_file_checks_off).
void tq_check_xcry_mtz_column_types(const std::string& path, const tqrefdata& rd);

// Why the MTZ file cannot be read as reflection data ("" if it can): unmerged
// data (batch headers, or a column of type B or Y, BATCH or M/ISYM) hold each
// reflection as many observations in the indices they were measured in, not
// one value for each unique reflection: refined against or made into a map,
// they would count every observation as a reflection of its own. XCRY READ
// stops with this text, for tolvek and tolvekmap alike.
std::string tq_mtz_unmerged_reason(const std::string& file, const mtzdata& mtz);

// Phases in degrees run over 0..360 or -180..180, so among 100 of them
// almost surely some lie beyond 2 pi: a column of at least this many, none
// of them beyond, holds radians. Fewer phases (a few centric ones at 0 and
// 180 degrees cut to a handful by the resolution) say too little to warn.
inline constexpr int kTqRadianCheckMinPhases = 100;

// A phase column (PHIB, PHIC, PHIP, PHIM, MAP_PHASE, MAP_COEFFP) of the data
// just built whose values all lie within +-2 pi, counted over at least
// kTqRadianCheckMinPhases phases, is warned about on standard error naming
// the column and the file: phases are read in degrees, and radians read so
// give a map with nothing of the right one. They are still read as degrees.
// Said once for each read (rd.read_id), however often the data are built.
void tq_check_phase_units(tqrefdata& rd);
