// The causes a stop names in the data's amplitudes (FOBS): the amplitudes in
// use that are intensities (a fit on them stops), and a read that gave none
// (the step that needs them stops), each with what to read instead.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "crystal/crystal.hpp"
#include "reflections/column_check.hpp"
#include "reflections/reflections.hpp"

namespace {

// Reflections of a resolution shell share one mean intensity, and within a
// shell <F^2> / <F>^2 is a constant of the statistics: 4/pi = 1.27 for
// acentric amplitudes and pi/2 = 1.57 for centric ones, 2 and 3 for
// intensities. The median over the shells lies on one side of this bound or
// the other whatever the data's fall-off with resolution.
constexpr double kIntensitySpread = 1.7;
constexpr int kShells = 20;
constexpr int kLeastPerShell = 20;

// The median over shells of equal count of <F^2> / <F>^2 of the positive
// amplitudes; 0 when the data are too few to tell.
double shell_spread(const tqrefdata& rd, const tqcell& cell) {
  std::vector<std::pair<double, double>> s2f;  // (1/d^2, F)
  for (int i = 0; i < rd.nrefl; ++i) {
    const double f = rd.FOBS[i];
    if (!(f > 0.0) || !std::isfinite(f)) continue;
    const double x[3] = {double(rd.h[i]), double(rd.k[i]), double(rd.l[i])};
    double s2 = 0.0;
    for (int c = 0; c < 3; ++c) {
      double u = 0.0;
      for (int r = 0; r < 3; ++r) u += cell.orth2frac[r * 4 + c] * x[r];
      s2 += u * u;
    }
    s2f.emplace_back(s2, f);
  }
  const std::size_t n = s2f.size();
  if (n < static_cast<std::size_t>(kShells * kLeastPerShell)) return 0.0;
  std::sort(s2f.begin(), s2f.end());
  std::vector<double> ratio;
  for (int s = 0; s < kShells; ++s) {
    const std::size_t b = n * s / kShells, e = n * (s + 1) / kShells;
    double sum = 0.0, sum2 = 0.0;
    for (std::size_t i = b; i < e; ++i) {
      sum += s2f[i].second;
      sum2 += s2f[i].second * s2f[i].second;
    }
    const double m = static_cast<double>(e - b);
    ratio.push_back(sum2 / m / ((sum / m) * (sum / m)));
  }
  std::nth_element(ratio.begin(), ratio.begin() + kShells / 2, ratio.end());
  return ratio[kShells / 2];
}

}  // namespace

std::string tq_refl_intensity_cause() {
  const tqrefdata* rd = tq_tolvek_exists() ? tq_get_tqrefdata() : nullptr;
  if (!rd || !rd->FOBS || !rd->h || rd->nrefl <= 0) return {};
  const std::string& label = rd->label[COID_FOBS];
  const std::string column = label.empty() || label == "FOBS" ? std::string("FOBS")
                                                              : label + " (read as FOBS)";
  const std::string advice =
      "Amplitudes are needed: give FOBS a column of amplitudes (type F), or turn the "
      "intensities into amplitudes first.\n";
  if (rd->format == TQ_FMT_MTZ && rd->mtzdata && !label.empty())
    if (const mtzcolumn* col = tq_mtz_column_of(rd->mtzdata, label);
        col && (col->type == 'J' || col->type == 'K'))
      return tq_format("The data are a likely cause: column %s of %s is of type %c, %s, and "
                       "intensities read as amplitudes match no model's structure factors. %s",
                       column.c_str(), rd->read_path.c_str(), col->type,
                       tq_mtz_type_name(col->type), advice.c_str());
  const tqcell* cell = tq_get_tqcell();
  if (!cell) return {};
  const double spread = shell_spread(*rd, *cell);
  if (!(spread > kIntensitySpread)) return {};
  const float largest = *std::max_element(rd->FOBS, rd->FOBS + rd->nrefl);
  return tq_format("The data are a likely cause: the values of column %s of %s (the largest "
                   "%g) are spread as intensities are, not amplitudes: within shells of "
                   "resolution <F^2>/<F>^2 is %.2f (amplitudes give 1.27 to 1.57, intensities "
                   "2 to 3). %s",
                   column.c_str(), rd->read_path.c_str(), static_cast<double>(largest), spread,
                   advice.c_str());
}

namespace {

// The MTZ file's sigma column of the column `label`: the column after it in
// its dataset when that is a sigma (type Q, L or M), else one labelled
// "SIG" + label; "" when there is none or the data are not MTZ.
std::string mtz_sigma_label(const tqrefdata& rd, const std::string& label) {
  if (rd.format != TQ_FMT_MTZ || !rd.mtzdata || label.empty()) return {};
  const mtzcolumn* col = tq_mtz_column_of(rd.mtzdata, label);
  if (!col) return {};
  for (const mtzcrystal* cr : rd.mtzdata->crystal)
    for (const mtzdataset* ds : cr->dataset)
      for (std::size_t c = 0; c + 1 < ds->column.size(); ++c)
        if (ds->column[c] == col) {
          const char t = ds->column[c + 1]->type;
          if (t == 'Q' || t == 'L' || t == 'M') return ds->column[c + 1]->label;
        }
  if (const mtzcolumn* sig = tq_mtz_column_of(rd.mtzdata, "SIG" + col->label)) return sig->label;
  return {};
}

// The file's columns as a read's items take them (MTZ labels, CNS items),
// and the read of them that gives FOBS: amplitudes with their sigmas
// ("FOBS=FP SIGF=SIGFP"), else intensities with theirs ("IOBS=I SIGI=SIGI");
// empty when the file holds neither.
struct file_columns {
  std::vector<std::string> labels;
  std::string gives_fobs;
};

file_columns columns_of(const tqrefdata& rd) {
  file_columns f;
  if (rd.format == TQ_FMT_MTZ && rd.mtzdata) {
    std::string intensities;
    for (const mtzcrystal* cr : rd.mtzdata->crystal)
      for (const mtzdataset* ds : cr->dataset)
        for (const mtzcolumn* col : ds->column) {
          f.labels.push_back(col->label);
          if (col->type != 'F' && col->type != 'J') continue;
          const std::string sigma = mtz_sigma_label(rd, col->label);
          if (sigma.empty()) continue;
          if (col->type == 'F' && f.gives_fobs.empty())
            f.gives_fobs = "FOBS=" + col->label + " SIGF=" + sigma;
          if (col->type == 'J' && intensities.empty())
            intensities = "IOBS=" + col->label + " SIGI=" + sigma;
        }
    if (f.gives_fobs.empty()) f.gives_fobs = intensities;
  } else if (rd.format == TQ_FMT_CNS && rd.cnsdata) {
    const cnsdata& c = *rd.cnsdata;
    for (int id = COID_FOBS; id <= TQ_NCOID; ++id)
      if (id == COID_TEST ? c.TEST != nullptr : c.value[id] != nullptr)
        f.labels.push_back(tq_coid_word(id));
    if (c.value[COID_FOBS] && c.value[COID_SIGF])
      f.gives_fobs = "FOBS SIGF";
    else if (c.value[COID_IOBS] && c.value[COID_SIGI])
      f.gives_fobs = "IOBS SIGI";
  }
  return f;
}

// What to read for FOBS, told from the file's own columns: the read of them
// that gives it, else that none does and where FOBS comes from.
std::string remedy_from(const file_columns& f, const char* kind) {
  std::string listed;
  for (const std::string& l : f.labels) listed += (listed.empty() ? "" : " ") + l;
  if (!f.gives_fobs.empty())
    return tq_format("The file's %s are %s: read %s.", kind, listed.c_str(),
                     f.gives_fobs.c_str());
  return tq_format("The file's %s are %s: none gives amplitudes with their sigmas, or "
                   "intensities with theirs, so this file gives no FOBS. Read FOBS and SIGF (or "
                   "intensities with their sigmas) from a file that holds them.",
                   kind, listed.c_str());
}

}  // namespace

namespace {

// An mmCIF read gives FOBS whatever its items ask whenever the file holds
// amplitudes or intensities with their sigmas, so a read that gave none
// read a file that holds neither: what the read takes for FOBS, the file's
// own items, and where FOBS comes from instead.
std::string mmcif_no_fobs_cause(const mmcifdata& o) {
  constexpr std::size_t kShown = 40, kNameShown = 60;  // items, and characters of each
  std::string listed;
  bool pairs = false;
  for (std::size_t i = 0; i < o.items.size() && i < kShown; ++i) {
    const std::string& name = o.items[i];
    listed += (listed.empty() ? "" : " ") + name.substr(0, kNameShown) +
              (name.size() > kNameShown ? "..." : "");
    for (const char* side : {"_refln.pdbx_F_plus", "_refln.pdbx_F_minus", "_refln.pdbx_I_plus",
                             "_refln.pdbx_I_minus"})
      pairs = pairs || (name.size() >= std::strlen(side) &&
                        tq_strn_differs_nocase(name, side, int(std::strlen(side))) == 0);
  }
  if (o.items.size() > kShown) listed += tq_format(" (and %zu more)", o.items.size() - kShown);
  return tq_format(
      "An mmCIF read makes FOBS and SIGF from "
      "_refln.F_meas_au and _refln.F_meas_sigma_au, or from the intensities "
      "_refln.intensity_meas and _refln.intensity_sigma (_refln.F_squared_meas and "
      "_refln.F_squared_sigma), and the file's items are %s: none of these is there, so this "
      "file gives no FOBS%s. Read FOBS and SIGF (or intensities with their sigmas) from a file "
      "that holds them%s.\n",
      listed.c_str(),
      pairs ? " (the sides of a Friedel pair, _refln.pdbx_F_plus or _refln.pdbx_I_plus and "
              "their mates, are read as such, not as FOBS)"
            : "",
      pairs ? ": an MTZ file of the pair reads them as FOBS with IP SIGIP IM SIGIM (or FP SIGFP "
              "FM SIGFM)"
            : "");
}

}  // namespace

std::string tq_refl_no_fobs_cause(const tqrefdata* rd) {
  if (!rd || rd->FOBS) return {};
  if (rd->format == TQ_FMT_MMCIF && rd->mmcifdata) return mmcif_no_fobs_cause(*rd->mmcifdata);
  const file_columns file = columns_of(*rd);
  const char* kind = rd->format == TQ_FMT_CNS ? "items" : "columns";
  const struct {
    int value, sigma;
    const float *v, *s;
    bool intensities;
  } items[] = {{COID_IOBS, COID_SIGI, rd->IOBS, rd->SIGI, true},
               {COID_IMEAN, COID_SIGIMEAN, rd->IMEAN, rd->SIGIMEAN, true},
               {COID_IP, COID_SIGIP, rd->IP, rd->SIGIP, true},
               {COID_IM, COID_SIGIM, rd->IM, rd->SIGIM, true},
               {COID_FP, COID_SIGFP, rd->FP, rd->SIGFP, false},
               {COID_FM, COID_SIGFM, rd->FM, rd->SIGFM, false}};
  for (const auto& it : items) {
    if (!it.v || it.s) continue;
    const std::string& label = rd->label[it.value];
    const std::string named =
        std::string(tq_coid_word(it.value)) + (label.empty() ? "" : "=" + label);
    // The sigma column of the file: an MTZ column beside it, or the CNS
    // file's own SIGI.
    std::string sigma = mtz_sigma_label(*rd, label);
    if (rd->format == TQ_FMT_CNS && it.value == COID_IOBS && rd->cnsdata &&
        rd->cnsdata->value[COID_SIGI])
      sigma = "SIGI";
    std::string text = tq_format(
        "The read names %s %s without their sigma (%s): %s only with their sigmas.",
        it.intensities ? "the intensities" : "the amplitudes", named.c_str(),
        tq_coid_word(it.sigma),
        it.intensities ? "intensities become amplitudes (FOBS and SIGF)"
                       : "a Friedel pair's amplitudes become FOBS and SIGF");
    if (sigma.empty()) return text + " " + remedy_from(file, kind) + "\n";
    text += tq_format(" Add %s=%s to the read's items", tq_coid_word(it.sigma), sigma.c_str());
    // A column of merged amplitudes read under a Friedel side's item is read
    // as FOBS itself.
    if (!it.intensities && !label.empty())
      text += tq_format(", or read merged amplitudes as FOBS=%s SIGF=%s", label.c_str(),
                        sigma.c_str());
    return text + ".\n";
  }
  // Nothing read gives FOBS (items the file does not hold were warned of).
  if (file.labels.empty()) return {};
  return "None of the columns read gives amplitudes. " + remedy_from(file, kind) + "\n";
}
