// The reflection-data record: creator, destroyer, the format-object slots,
// column identifiers, the build dispatch and the completion at the end of the
// XCRY section with its derived per-reflection values.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "crystal/crystal.hpp"
#include "model/model.hpp"
#include "reflections/column_check.hpp"
#include "reflections/refl_internal.hpp"

namespace {

// Indexed by column identifier. Entry 0 is null because identifiers start at 1, so H is word 1 and
// FOBS word 4. The order must follow the COID_ constants: tq_coid_word and tq_get_string_coid use
// the position itself as the identifier, so a column added in one place must be added at the same
// position in the other.
const char* const kCoidWords[TQ_NCOID + 1] = {
    nullptr,     "H",         "K",          "L",          "FOBS",     "SIGF",    "IOBS",
    "SIGI",      "PHIB",      "FC",         "PHIC",       "FPART",    "PHIP",    "DP",
    "SIGDP",     "FP",        "FM",         "SIGFP",      "SIGFM",    "IP",      "IM",
    "SIGIP",     "SIGIM",     "PHIM",       "HLA",        "HLB",      "HLC",     "HLD",
    "FOM",       "TEST",      "WT",         "IMEAN",      "SIGIMEAN", "MAP_FOM", "MAP_PHASE",
    "MAP_SCALE", "MAP_COEFF", "MAP_COEFFA", "MAP_COEFFP", "IC",       "BATCH"};

// The message goes through "%s", so a percent sign in it is printed and not taken as a conversion.
tqrefdata* current_or_fail(const char* name, const char* msg) {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) tq_fail(name, "%s", msg);
  return rd;
}

// The data whose derived arrays wait to be made again, and which ones
// (tq_defer_refdata_derived); freeing that record forgets it.
tqrefdata* g_deferred = nullptr;
// Sum of the kHeld bits below; several deferrals in a row add their bits here until
// tq_ensure_refdata_derived takes them.
int g_deferred_held = 0;

}  // namespace

// An identifier outside 1 to TQ_NCOID gives null, so a caller with an unchecked identifier has to
// test the result before printing it.
const char* tq_coid_word(int id) {
  return id >= 1 && id <= TQ_NCOID ? kCoidWords[id] : nullptr;
}

// Gives the address of the record's pointer, not the array, so the caller can release or replace
// the array through it. Null means that the identifier has no single float array: the int columns
// are in tq_coid_int_slot, TEST is an array of shorts, and MAP_COEFF stands for the pair
// MAP_COEFFA and MAP_COEFFP. A slot that is not null may still hold a null array.
float** tq_coid_float_slot(tqrefdata* rd, int id) {
  switch (id) {
    case COID_FOBS:
      return &rd->FOBS;
    case COID_SIGF:
      return &rd->SIGF;
    case COID_IOBS:
      return &rd->IOBS;
    case COID_SIGI:
      return &rd->SIGI;
    case COID_PHIB:
      return &rd->PHIB;
    case COID_FC:
      return &rd->FC;
    case COID_PHIC:
      return &rd->PHIC;
    case COID_FPART:
      return &rd->FPART;
    case COID_PHIP:
      return &rd->PHIP;
    case COID_DP:
      return &rd->DP;
    case COID_SIGDP:
      return &rd->SIGDP;
    case COID_FP:
      return &rd->FP;
    case COID_FM:
      return &rd->FM;
    case COID_SIGFP:
      return &rd->SIGFP;
    case COID_SIGFM:
      return &rd->SIGFM;
    case COID_IP:
      return &rd->IP;
    case COID_IM:
      return &rd->IM;
    case COID_SIGIP:
      return &rd->SIGIP;
    case COID_SIGIM:
      return &rd->SIGIM;
    case COID_PHIM:
      return &rd->PHIM;
    case COID_HLA:
      return &rd->HLA;
    case COID_HLB:
      return &rd->HLB;
    case COID_HLC:
      return &rd->HLC;
    case COID_HLD:
      return &rd->HLD;
    case COID_FOM:
      return &rd->FOM;
    case COID_WT:
      return &rd->WT;
    case COID_IMEAN:
      return &rd->IMEAN;
    case COID_SIGIMEAN:
      return &rd->SIGIMEAN;
    case COID_MAP_FOM:
      return &rd->MAP_FOM;
    case COID_MAP_PHASE:
      return &rd->MAP_PHASE;
    case COID_MAP_SCALE:
      return &rd->MAP_SCALE;
    case COID_MAP_COEFFA:
      return &rd->MAP_COEFFA;
    case COID_MAP_COEFFP:
      return &rd->MAP_COEFFP;
    default:
      return nullptr;
  }
}

// The int counterpart of tq_coid_float_slot. No identifier appears in both switches, so callers
// may try the two in either order.
int** tq_coid_int_slot(tqrefdata* rd, int id) {
  switch (id) {
    case COID_H:
      return &rd->h;
    case COID_K:
      return &rd->k;
    case COID_L:
      return &rd->l;
    case COID_IC:
      return &rd->IC;
    case COID_BATCH:
      return &rd->BATCH;
    default:
      return nullptr;
  }
}

// The record is returned without becoming the current one; tq_new_tqrefdata does that. The three
// index columns are marked as wanted from the start.
tqrefdata* tq_alloc_tqrefdata() {
  tqrefdata* rd = tq_new_record<tqrefdata>("pnrp_rd");
  rd->wanted[COID_H] = rd->wanted[COID_K] = rd->wanted[COID_L] = 1;
  return rd;
}

void tq_new_tqrefdata() {
  // The model layer below reads the reflections through these.
  tq_set_refl_sources(&tq_refdata_view, &tq_calc_ref2gind);
  tq_set_tqrefdata(tq_alloc_tqrefdata());
}

// Empties the record of its per-reflection arrays but leaves the format, the labels, the names and
// the format objects, so that tq_build_tqrefdata can fill it again from the same file data.
void tq_release_tqrefdata_arrays(tqrefdata* rd) {
  if (!rd) return;
  tq_refl_release(rd->h);
  tq_refl_release(rd->k);
  tq_refl_release(rd->l);
  // Starts at FOBS because h, k and l were released just above. TEST and MAP_COEFF have no slot in
  // either lookup and fall through; TEST is released by name after the loop, and the two arrays
  // behind MAP_COEFF have identifiers of their own.
  for (int id = COID_FOBS; id <= TQ_NCOID; ++id) {
    if (float** f = tq_coid_float_slot(rd, id))
      tq_refl_release(*f);
    else if (int** i = tq_coid_int_slot(rd, id))
      tq_refl_release(*i);
  }
  tq_refl_release(rd->TEST);
  tq_refl_release(rd->reject_info);
  rd->nreject_info = 0;
  tq_refl_release(rd->split_mate);
  tq_refl_release(rd->centric);
  tq_refl_release(rd->epsilon);
  tq_refl_release(rd->s);
  tq_refl_release(rd->smod);
  rd->nrefl = 0;
  rd->hmax = rd->kmax = rd->lmax = 0;
  // With no reflections the range is left wide open, so any real |s| lies between smin and smax.
  // These are the opposite signs to the starting values of the search in tq_set_refdata_s.
  rd->smax = 1e10;
  rd->smin = -1e10;
}

// Frees the record with the format objects it holds. It does not touch the current-record pointer;
// tq_delete_tqrefdata clears that for the current record.
void tq_free_tqrefdata(tqrefdata* rd) {
  if (!rd) return;
  // A pending deferral must go with its record, or tq_ensure_refdata_derived would later try to
  // make arrays for data that no longer exist.
  if (rd == g_deferred) {
    g_deferred = nullptr;
    g_deferred_held = 0;
  }
  // The format objects in field order: MTZ, HKL, CNS, d*TREK, scalepack, mmCIF.
  tq_free_mtzdata(rd->mtzdata);
  rd->mtzdata = nullptr;
  tq_free_hkldata(rd->hkldata);
  rd->hkldata = nullptr;
  tq_free_cnsdata(rd->cnsdata);
  rd->cnsdata = nullptr;
  tq_free_dtrekdata(rd->dtrekdata);
  rd->dtrekdata = nullptr;
  tq_free_scalepackdata(rd->scalepackdata);
  rd->scalepackdata = nullptr;
  tq_free_mmcifdata(rd->mmcifdata);
  rd->mmcifdata = nullptr;
  tq_release_tqrefdata_arrays(rd);
  tq_delete_record(rd);
}

// Does nothing when there is no current record, so it can be called twice. The pointer is cleared
// after the release so that later getters find null and not freed memory.
void tq_delete_tqrefdata() {
  tqrefdata* rd = tq_get_tqrefdata();
  if (!rd) return;
  tq_free_tqrefdata(rd);
  tq_set_tqrefdata(nullptr);
}

// Makes one getter and one setter for a format object. The stringized name puts the accessor
// called into the failure message. The setter only stores the pointer: an object already in the
// slot is not released, while the one stored last is freed by tq_free_tqrefdata.
#define TQ_FORMAT_SLOT(getter, setter, field, type)                                            \
  type* getter() {                                                                             \
    return current_or_fail(#getter "():", "refdata object has not been created yet\n")->field; \
  }                                                                                            \
  void setter(type* obj) {                                                                     \
    current_or_fail(#setter "():", "refdata object has not been created yet\n")->field = obj;  \
  }
TQ_FORMAT_SLOT(tq_get_refdata_mtz, tq_set_refdata_mtz, mtzdata, mtzdata)
TQ_FORMAT_SLOT(tq_get_refdata_hkl, tq_set_refdata_hkl, hkldata, hkldata)
TQ_FORMAT_SLOT(tq_get_refdata_cns, tq_set_refdata_cns, cnsdata, cnsdata)
TQ_FORMAT_SLOT(tq_get_refdata_dtrek, tq_set_refdata_dtrek, dtrekdata, dtrekdata)
TQ_FORMAT_SLOT(tq_get_refdata_scalepack, tq_set_refdata_scalepack, scalepackdata, scalepackdata)
TQ_FORMAT_SLOT(tq_get_refdata_mmcif, tq_set_refdata_mmcif, mmcifdata, mmcifdata)
#undef TQ_FORMAT_SLOT

void tq_set_refdata_crystalname(const char* text) {
  // A null text is stored as an empty name, since a std::string cannot be assigned from a null
  // pointer.
  current_or_fail(" tq_set_refdata_crystalname():",
                  " The reflection data object has not been created yet \n")
      ->crystal_name = text ? text : "";
}
void tq_set_refdata_projectname(const char* text) {
  current_or_fail(" tq_set_refdata_projectname():",
                  " The reflection data object has not been created yet \n")
      ->project_name = text ? text : "";
}
void tq_set_refdata_datasetname(const char* text) {
  current_or_fail("tq_set_refdata_datasetname():",
                  " The reflection data object has not been created yet \n")
      ->dataset_name = text ? text : "";
}

// Picks the builder by the record's format. Each known format releases the old arrays first; an
// unknown format builds nothing and leaves the arrays as they were.
void tq_build_tqrefdata(tqrefdata* rd, tqrefreject* reject, int report) {
  static const char* name = "tq_build_tqrefdata():";
  if (!rd) tq_fail(name, "refdata object has not been created yet \n");
  if (!reject) tq_fail(name, "tqrefreject has not been created yet\n");
  switch (rd->format) {
    case TQ_FMT_MTZ:
      // A second build starts from nothing, so every array has the new length.
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_mtz(rd, reject, report);
      break;
    case TQ_FMT_HKL:
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_hkl(rd, reject, report);
      break;
    case TQ_FMT_SCALEPACK:
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_scalepack(rd, reject, report);
      break;
    case TQ_FMT_MMCIF:
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_mmcif(rd, reject, report);
      break;
    case TQ_FMT_DTREK:
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_dtrek(rd, reject, report);
      break;
    case TQ_FMT_CNS:
      tq_release_tqrefdata_arrays(rd);
      tq_build_tqrefdata_cns(rd, reject, report);
      break;
    default:
      break;
  }
  // Both checks come after the switch and so see the finished columns, whichever builder made
  // them.
  tq_check_phase_units(*rd);
  tq_check_built_data(*rd, *reject);
}

// Multiplies the indices by the 3 by 3 matrix and returns one over the length of the result. With
// 0.1 on the diagonal and zeros elsewhere, (2, 0, 0) gives u = 0.2, a sum of 0.04 and d = 5. The
// indices (0, 0, 0) give a sum of 0, hence an infinite d in IEEE arithmetic.
double tq_calc_d_spacing(int h, int k, int l, const double m[9]) {
  const double x[3] = {static_cast<double>(h), static_cast<double>(k), static_cast<double>(l)};
  double sum = 0.0;
  for (int c = 0; c < 3; ++c) {
    double u = 0.0;
    // The sum runs over the rows for a fixed column, so the indices act as a row vector on a
    // matrix stored row by row. Swapping r and c changes the result for any matrix that is not
    // symmetric.
    for (int r = 0; r < 3; ++r) u += m[r * 3 + c] * x[r];
    sum += u * u;
  }
  return 1.0 / std::sqrt(sum);
}

// Needs h, k and l of the current record. The flags are made afresh at the present nrefl on every
// call.
void tq_set_centric() {
  tqrefdata* rd = current_or_fail("tq_set_centric():",
                                  " The reflection data object has not been created yet \n");
  // Released before the test for empty data, so that no array of an earlier length outlives a
  // record that now has no reflections.
  tq_refl_release(rd->centric);
  if (rd->nrefl <= 0) return;
  rd->centric = static_cast<short*>(xmalloc(sizeof(short) * rd->nrefl, "psrc_c"));
  tq_calc_centric_refs(rd->nrefl, rd->h, rd->k, rd->l, rd->centric);
}

// Works as tq_set_centric does, with one int for each reflection.
void tq_set_epsilon() {
  tqrefdata* rd = current_or_fail("tq_set_epsilon():",
                                  " The reflection data object has not been created yet \n");
  tq_refl_release(rd->epsilon);
  if (rd->nrefl <= 0) return;
  rd->epsilon = static_cast<int*>(xmalloc(sizeof(int) * rd->nrefl, "psre_e"));
  tq_calc_epsilon_refs(rd->nrefl, rd->h, rd->k, rd->l, rd->epsilon);
}

namespace {

// Per-reflection passes of the set-up run on the threads in blocks of this
// many reflections; a block's extremes are joined after the pass (a maximum
// does not depend on the order it is taken in).
constexpr long kSetupBlock = 16384;

// Callers size their per-block results with this count. It must use the same block size as
// for_setup_blocks, or the block number b would run past those vectors.
long setup_blocks(int n) {
  return tq_piece_count(n, kSetupBlock);
}

// fn(b, i0, i1) for the reflections i0 .. i1 - 1 of each block b of n.
template <class F>
void for_setup_blocks(int n, const F& fn) {
  // The blocks may run at the same time, so fn should write only to elements i0 to i1 - 1 and to
  // the result slot of its own b. The bounds fit an int because n is one.
  tq_for_pieces(n, kSetupBlock, [&](long b, long i0, long i1) {
    fn(b, static_cast<int>(i0), static_cast<int>(i1));
  });
}

}  // namespace

// Takes the largest absolute value of each index, so h values of -12 and 7 give hmax = 12. Each
// block finds its own maxima and the loop at the end joins them.
void tq_set_hklmax() {
  tqrefdata* rd = current_or_fail("tq_set_hklmax():",
                                  " The reflection data object has not been created yet \n");
  // Set before the test for empty data, so a record without reflections has maxima of 0.
  rd->hmax = rd->kmax = rd->lmax = 0;
  if (rd->nrefl <= 0) return;
  std::vector<std::array<int, 3>> most(static_cast<std::size_t>(setup_blocks(rd->nrefl)));
  for_setup_blocks(rd->nrefl, [&](long b, int i0, int i1) {
    std::array<int, 3> m{0, 0, 0};
    for (int i = i0; i < i1; ++i) {
      m[0] = std::max(m[0], std::abs(rd->h[i]));
      m[1] = std::max(m[1], std::abs(rd->k[i]));
      m[2] = std::max(m[2], std::abs(rd->l[i]));
    }
    // The only shared write of a block, into a slot no other block uses; that is why the pass
    // needs no lock.
    most[static_cast<std::size_t>(b)] = m;
  });
  for (const std::array<int, 3>& m : most) {
    rd->hmax = std::max(rd->hmax, m[0]);
    rd->kmax = std::max(rd->kmax, m[1]);
    rd->lmax = std::max(rd->lmax, m[2]);
  }
}

// |s| = 1/d from the six coefficients in the order hh, kk, ll, hk, hl, kl. The cross terms are not
// doubled here, so c[3] to c[5] must already hold the factor 2. With c[0] = 0.01, (2, 0, 0) gives
// the root of 0.04, which is 0.2, or d = 5. The indices come in as doubles, so their products
// cannot overflow an int.
static double smod_of(const double* c, double h, double k, double l) {
  return std::sqrt(h * h * c[0] + k * k * c[1] + l * l * c[2] + h * k * c[3] + h * l * c[4] +
                   k * l * c[5]);
}

// Makes s and smod from the indices and the reciprocal cell, and so has to run again when either
// changes. The vector s holds the indices scaled by rcell[0] to rcell[2] alone; the cross terms
// between axes enter only smod, so smod should not be worked out from s.
void tq_set_refdata_s() {
  static const char* name = "tq_set_refdata_s():";
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, " refdata object has not been created yet\n");
  tqrecicell* rc =
      tq_need(tq_get_tqrecicell(), name, " tqrecicell object has not been created yet \n");
  tq_refl_release(rd->s);
  tq_refl_release(rd->smod);
  // Reversed starting values, so that the first |s| replaces both. Without reflections they are
  // stored as they are, smax below smin, which callers can meet only for empty data.
  double smax = -1e10, smin = 1e10;
  if (rd->nrefl > 0) {
    rd->s = static_cast<double(*)[3]>(xmalloc(sizeof(double[3]) * rd->nrefl, "psrrs_s"));
    rd->smod = static_cast<double*>(xmalloc(sizeof(double) * rd->nrefl, "psrrs_sm"));
    // Each block's extremes, joined in block order after the pass.
    std::vector<std::array<double, 2>> span(static_cast<std::size_t>(setup_blocks(rd->nrefl)));
    for_setup_blocks(rd->nrefl, [&](long b, int i0, int i1) {
      double hi = -1e10, lo = 1e10;
      for (int i = i0; i < i1; ++i) {
        rd->s[i][0] = rc->rcell[0] * rd->h[i];
        rd->s[i][1] = rc->rcell[1] * rd->k[i];
        rd->s[i][2] = rc->rcell[2] * rd->l[i];
        const double v = smod_of(rc->dspacing_coef, rd->h[i], rd->k[i], rd->l[i]);
        rd->smod[i] = v;
        hi = std::max(hi, v);
        lo = std::min(lo, v);
      }
      span[static_cast<std::size_t>(b)] = {hi, lo};
    });
    for (const std::array<double, 2>& x : span) {
      smax = std::max(smax, x[0]);
      smin = std::min(smin, x[1]);
    }
  }
  rd->smax = smax;
  rd->smin = smin;
}

namespace {
// Separate bits, so that one int can name any mix: 5 means centric and s, but not epsilon.
enum : int { kHeldCentric = 1, kHeldEpsilon = 2, kHeldS = 4 };
}

// Frees the arrays that can be made again from the indices and the cell, and returns which ones
// existed. Pass the result to tq_restore_refdata_derived to get the same ones back. smin, smax and
// the index maxima stay valid in between.
int tq_release_refdata_derived() {
  tqrefdata* rd = current_or_fail("tq_release_refdata_derived():",
                                  " The reflection data object has not been created yet \n");
  int held = 0;
  if (rd->centric) held |= kHeldCentric;
  if (rd->epsilon) held |= kHeldEpsilon;
  // s and smod are made by one call and count as one item, so they are released only when both are
  // there.
  if (rd->s && rd->smod) held |= kHeldS;
  tq_refl_release(rd->centric);
  tq_refl_release(rd->epsilon);
  if (held & kHeldS) {
    tq_refl_release(rd->s);
    tq_refl_release(rd->smod);
  }
  return held;
}

// Makes the arrays again for the current record and from its present indices and cell, not from a
// saved copy. A value of 0 does nothing.
void tq_restore_refdata_derived(int held) {
  if (held & kHeldCentric) tq_set_centric();
  if (held & kHeldEpsilon) tq_set_epsilon();
  if (held & kHeldS) tq_set_refdata_s();
}

// Frees the derived arrays now and leaves their making to the next tq_ensure_refdata_derived. If
// that never comes, the work is never done.
void tq_defer_refdata_derived() {
  const int held = tq_release_refdata_derived();
  // A second call with nothing made in between finds no arrays and returns here, leaving the bits
  // of the first call in place.
  if (!held) return;
  g_deferred = tq_get_tqrefdata();
  // Added to the earlier bits, not stored over them. If all three were deferred (7) and only s was
  // made since, this call finds 4, and 7 | 4 still asks for all three.
  g_deferred_held |= held;
}

// Has to run before deferred arrays are read. It returns at once when nothing waits, so it can be
// called freely.
void tq_ensure_refdata_derived() {
  if (!g_deferred) return;
  const int held = g_deferred_held;
  g_deferred = nullptr;
  g_deferred_held = 0;
  tq_restore_refdata_derived(held);
}

// Completes the data: the build comes first because every later step reads nrefl and the indices,
// and tq_set_refdata_s must come before the resolution limits, which use smin and smax.
void tq_assign_tqrefdata_ptrs() {
  static const char* name = " tq_assign_tqrefdata_ptrs():";
  tqrefdata* rd =
      tq_need(tq_get_tqrefdata(), name, "reflection data object has not been created yet \n");
  tqresol* res = tq_need(tq_get_tqresol(), name, "tqresol has not been created yet.\n");
  tqrefreject* rej = tq_need(tq_get_tqrefreject(), name, "tqrefreject has not been created yet\n");

  tq_build_tqrefdata(rd, rej, 1);
  // Empty data stop here, since smin and smax would hold no real range to set the limits from.
  if (rd->nrefl == 0) return;
  // Data without a weight column get a weight of 1 for every reflection; weights that the build
  // supplied are kept.
  if (!rd->WT) {
    float* wt = rd->WT = static_cast<float*>(xmalloc(sizeof(float) * rd->nrefl, "prpc_rw"));
    for_setup_blocks(rd->nrefl, [&](long, int i0, int i1) { std::fill(wt + i0, wt + i1, 1.0f); });
  }
  tq_set_centric();
  tq_set_epsilon();
  tq_set_hklmax();
  tq_set_refdata_s();
  // The limits are only ever drawn in to what the data reach. With smax = 0.5 the data end at 2.0
  // A, so a high_res of 1.5 becomes 2.0 while 2.5 stays. Likewise smin = 0.02 brings a low_res of
  // 999 down to 50. High resolution is the smaller d, hence the opposite comparisons.
  if (res->high_res < 1.0 / rd->smax) res->high_res = 1.0 / rd->smax;
  if (res->low_res > 1.0 / rd->smin) res->low_res = 1.0 / rd->smin;
  tq_set_hv_high_res(res->high_res);
  tq_set_hv_low_res(res->low_res);
  std::printf("High resolution : %8.3f\n", res->high_res);
  std::printf("Low resolution  : %8.3f\n", res->low_res);
}

// Keeps one flag for each record of the file, 1 if it was kept and 0 if not; kept lists positions
// in the file. With nfile = 5 and kept = {0, 3} the flags are 1, 0, 0, 1, 0. Positions outside the
// file are passed over.
void tq_set_refl_reject_info(int nfile, int nkept, const int* kept, tqrefdata* rd) {
  if (!rd) tq_fail("tq_set_refl_reject_info():", "refdata object has not been created yet. \n");
  tq_refl_release(rd->reject_info);
  rd->nreject_info = 0;
  if (nfile <= 0) return;
  rd->reject_info = static_cast<short*>(xmalloc(sizeof(short) * nfile, "psrri_rr"));
  rd->nreject_info = nfile;
  std::memset(rd->reject_info, 0, sizeof(short) * nfile);
  for (int i = 0; i < nkept; ++i)
    if (kept[i] >= 0 && kept[i] < nfile) rd->reject_info[kept[i]] = 1;
}

// Counts the reflections of the file itself, before any rejection, between two values of 1/d.
// tq_set_rfactor_bins divides the highest bin's count by it: 90 reflections used out of 100 in the
// file give a completeness of 0.9. The format object must therefore still hold its indices when
// the bins are set.
void tq_get_original_nrefl_bin(double lower, double upper, int* count) {
  static const char* name = "tq_get_original_nrefl_bin():";
  *count = 0;
  tqrefdata* rd = tq_need(tq_get_tqrefdata(), name, "refdata has not been created yet \n");
  tqrecicell* rc =
      tq_need(tq_get_tqrecicell(), name, " tqrecicell object has not been created yet \n");
  // The reflections of a text-format record whose 1/d lies in [lower, upper].
  auto count_shell = [&](const auto* h, const auto* k, const auto* l, int n) {
    for (int i = 0; i < n; ++i) {
      const double s = smod_of(rc->dspacing_coef, h[i], k[i], l[i]);
      // Both ends count, because the bin edges are the |s| of the first and last reflection in the
      // bin. smod_of made those edges too, so the same indices give the same value here.
      if (s >= lower && s <= upper) ++*count;
    }
  };
  switch (rd->format) {
    case TQ_FMT_MTZ: {
      const mtzdata* obj =
          tq_need(rd->mtzdata, name, "mtz reflection data object has been created yet. \n");
      const float* hkl[3] = {};
      for (int a = 0; a < 3; ++a) {
        // MTZ indices are found by their column labels. COID_H + a relies on the identifiers of H,
        // K and L being consecutive.
        const mtzcolumn* col = tq_mtz_column_of(obj, rd->label[COID_H + a]);
        if (!col) tq_fail(name, "%s", tq_mtz_no_index_text(COID_H + a));
        hkl[a] = col->values;
        // Missing values are an error only if the file has reflections; an empty file passes and
        // counts 0.
        if (!hkl[a] && obj->nref > 0) tq_fail(name, " The values of the mtz file have been released. \n");
      }
      const double* cf = rc->dspacing_coef;
      // Comparing squares saves a root for each reflection. It keeps the order only because 1/d is
      // never negative. The terms below must stay in the coefficient order of smod_of.
      const double lo2 = lower * lower, up2 = upper * upper;
      for (int i = 0; i < obj->nref; ++i) {
        const double h = hkl[0][i], k = hkl[1][i], l = hkl[2][i];
        const double s2 = h * h * cf[0] + k * k * cf[1] + l * l * cf[2] + h * k * cf[3] +
                          h * l * cf[4] + k * l * cf[5];
        if (s2 >= lo2 && s2 <= up2) ++*count;
      }
      break;
    }
    case TQ_FMT_HKL: {
      const hkldata* obj =
          tq_need(rd->hkldata, name, "HKL reflection data object has been created yet. \n");
      count_shell(obj->h, obj->k, obj->l, obj->nrefl);
      break;
    }
    case TQ_FMT_CNS: {
      const cnsdata* obj =
          tq_need(rd->cnsdata, name, "CNS reflection data object has been created yet. \n");
      count_shell(obj->h, obj->k, obj->l, obj->nrefl);
      break;
    }
    case TQ_FMT_DTREK: {
      const dtrekdata* obj =
          tq_need(rd->dtrekdata, name, " d*trek reflection data object has been created yet. \n");
      // The first three int columns are read as h, k and l, so fewer than three cannot be counted.
      if (obj->nint < 3)
        tq_fail(name, " d*trek reflection data does not have H, K and L columns. \n");
      count_shell(obj->int_columns[0], obj->int_columns[1], obj->int_columns[2], obj->nrefl);
      break;
    }
    case TQ_FMT_SCALEPACK: {
      const scalepackdata* obj = tq_need(
          rd->scalepackdata, name, " ScalePack reflection data object has been created yet. \n");
      // A record's Friedel mate is a reflection of the file too, at its d.
      count_shell(obj->h, obj->k, obj->l, obj->nrefl);
      // has_mate may be null, in which case there are no mates to add. The mate has all three
      // indices negated, which leaves |s| unchanged, so the record's own indices serve: a record
      // with a mate inside the range counts as 2.
      for (int i = 0; obj->has_mate && i < obj->nrefl; ++i)
        if (obj->has_mate[i]) count_shell(obj->h + i, obj->k + i, obj->l + i, 1);
      break;
    }
    case TQ_FMT_MMCIF: {
      const mmcifdata* obj =
          tq_need(rd->mmcifdata, name, "mmcif reflection data object has been created yet. \n");
      count_shell(obj->h, obj->k, obj->l, obj->nrefl);
      break;
    }
    default:
      tq_fail(name, "Unknown reflection data format\n");
  }
}

// Looks the word up without regard to case and returns its position in kCoidWords. The search
// starts at 1 to pass over the null entry. A null or unknown word sets the identifier to 0 and
// then fails.
void tq_get_string_coid(const char* word, int* id) {
  for (int i = 1; i <= TQ_NCOID; ++i)
    if (word && !tq_str_differs_nocase(word, kCoidWords[i])) {
      *id = i;
      return;
    }
  *id = 0;
  tq_fail("tq_get_string_coid():", "Unknown string column label id \"%s\" \n", word ? word : "");
}

// Sets only the output that fits the column's type and leaves the others untouched, so the caller
// should clear them first. fa2 is used for MAP_COEFF alone, which has two arrays. The last branch
// reads through the float slot without a test: a new identifier needs a case in one of the slot
// functions or a branch here.
void tq_get_coid_array(tqrefdata* rd, int id, float** fa, int** ia, short** sa, float** fa2) {
  if (id < 1 || id > TQ_NCOID) tq_fail(nullptr, "Invalid coid number: %d \nWrong array pointed\n", id);
  if (int** i = tq_coid_int_slot(rd, id))
    *ia = *i;
  else if (id == COID_TEST)
    *sa = rd->TEST;
  else if (id == COID_MAP_COEFF) {
    *fa = rd->MAP_COEFFA;
    *fa2 = rd->MAP_COEFFP;
  } else
    *fa = *tq_coid_float_slot(rd, id);
}
