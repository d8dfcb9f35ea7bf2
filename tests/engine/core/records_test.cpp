// Every container slot of the engine: its setter stores and clears it, a
// missing container is reported with the exact message of the accessor, and
// the crystal, grid, FFT and map records start with their defaults.
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <type_traits>
#include <string>
#include <vector>

#include "core/record_start.hpp"
#include "crystal/crystal.hpp"
#include "crystal/fft.hpp"
#include "engine_test_util.hpp"
#include "maps/maps.hpp"

namespace {

// Reaches the engine's records through type-erased getter and setter closures, so that one loop
// can run the same checks over slots of many different types. The tests share the table from
// all_slots, whose rows look the record up again on every call and so follow whatever the engine
// holds at that moment. Checks that would end the process go through a child run or a helper that
// expects the stop, because the containers must still be in place for the next row. Further down,
// tables of expected values, printed text and a small local record cover defaults, printing, and
// putting a record back to its start.
struct SlotAccess {
  const char* name;       // the member's name, as in tq_get_<name>
  const char* container;  // the container whose slot it is
  std::function<void*()> get;
  std::function<void*(void*)> set;
};

// Turns one accessor name into a whole row: the name becomes a string, and the pair tq_get_ and
// tq_set_ is pasted from it. The setter closure casts the untyped pointer back to `type`, so
// `type` must be the record's real type. It is a separate argument because tqatformfacthash5 and
// tqatformfacthash2 are two slots holding the same type.
#define SLOT_T(name, type, container)                                          \
  SlotAccess {                                                                 \
#name, container, [] { return static_cast<void*>(tq_get_##name()); },        \
        [](void* p) { return static_cast<void*>(tq_set_##name(static_cast<type*>(p))); } \
  }
// Fits the slots whose record type carries the same name as the accessor; a slot named otherwise
// has to use SLOT_T.
#define SLOT(name, container) SLOT_T(name, name, container)

// The table is built on the first call and the same object is returned afterwards, so an index
// means the same slot in each call. The setter test relies on that when it compares a saved list
// by position. No record pointers are kept here, only closures and names.
const std::vector<SlotAccess>& all_slots() {
  static const std::vector<SlotAccess> slots = {
      SLOT(molsys, "xmolsys"),
      SLOT(tqatomb, "xmolsys"),
      SLOT(tqatomocc, "xmolsys"),
      SLOT(tqsyspart, "xmolsys"),
      SLOT(tqmodel, "xmolsys"),
      SLOT(tqxcry, "refsys"),
      SLOT(xmolformfact, "refsys"),
      SLOT(tqfft, "refsys"),
      SLOT(xgrid, "refsys"),
      SLOT(xdensity, "refsys"),
      SLOT(tqstructfact, "refsys"),
      SLOT(tqrfactor, "refsys"),
      SLOT(xtarget, "refsys"),
      SLOT(tqrefdata, "tqxcry"),
      SLOT(tqcell, "tqxcry"),
      SLOT(tqrecicell, "tqxcry"),
      SLOT(tqspg, "tqxcry"),
      SLOT(tqresol, "tqxcry"),
      SLOT(tqrefreject, "tqxcry"),
      SLOT(tqasu, "tqxcry"),
      SLOT_T(tqatformfacthash5, tqatformfacthash, "xmolformfact"),
      SLOT_T(tqatformfacthash2, tqatformfacthash, "xmolformfact"),
      SLOT(atfrmfactbase, "xmolformfact"),
      SLOT(ioafrmfact, "xmolformfact"),
      SLOT(molformfact, "xmolformfact"),
      SLOT(tqgrid, "xgrid"),
      SLOT(tqsubgrid, "xgrid"),
      SLOT(tqboundary, "xgrid"),
      SLOT(tqualist, "xdensity"),
      SLOT(tqradcut, "xdensity"),
      SLOT(tqexptab, "xdensity"),
      SLOT(tqelecden, "xdensity"),
      SLOT(tqmap, "xdensity"),
      SLOT(tqomitmap, "xdensity"),
      SLOT(tqsincostab, "xdensity"),
      SLOT(tqweight, "xtarget"),
      SLOT(tqcross, "xtarget"),
      SLOT(tqsolvent, "xtarget"),
      SLOT(tqscale, "xtarget"),
      SLOT(tqprobint, "xtarget"),
      SLOT(tqml, "xtarget"),
      SLOT(tqhesstab, "xtarget"),
      SLOT(tqtargetfunc, "xtarget"),
      SLOT(tqrealtarget, "xtarget"),
  };
  return slots;
}

using RecordSlots = EngineTest;

// Each slot is cleared and then refilled with the very record it held, so the engine is complete
// again before the next row. The setter is expected to return the stored pointer, which means null
// when the slot is cleared.
TEST_F(RecordSlots, EverySetterStoresAndClearsItsSlotAndNothingElse) {
  for (const SlotAccess& s : all_slots()) {
    void* record = s.get();
    // A null record would make the rest meaningless, since clearing the slot and storing the
    // record back would then look the same.
    ASSERT_NE(record, nullptr) << s.name << " exists from engine creation";
    // The snapshot is taken while the slot is still filled. It includes the slot under test, which
    // is back in place by the time the lists are compared.
    std::vector<void*> others;
    for (const SlotAccess& o : all_slots()) others.push_back(o.get());
    EXPECT_EQ(s.set(nullptr), nullptr) << s.name;
    EXPECT_EQ(s.get(), nullptr) << s.name;
    EXPECT_EQ(s.set(record), record) << s.name << " returns what it stored";
    EXPECT_EQ(s.get(), record) << s.name;
    // The other slots are read only after the record is back. Some rows are containers themselves:
    // with tqxcry cleared, asking for tqcell would stop the process with a missing-container
    // message instead of returning a pointer to compare.
    for (std::size_t i = 0; i < others.size(); ++i)
      EXPECT_EQ(all_slots()[i].get(), others[i]) << s.name << " touched " << all_slots()[i].name;
  }
}

// The root's own slots: their setters return the root, not the record.
TEST_F(RecordSlots, RootSettersStoreAndClearTheirSlots) {
  // The word "root" only fills the container field that the macro asks for; this loop never reads
  // it. These rows stay out of all_slots because the return value expected from their setters is a
  // different one.
  const SlotAccess root_slots[] = {
      SLOT(tqparser, "root"),  SLOT(xmolsys, "root"),     SLOT(refsys, "root"),
      SLOT(tqwater, "root"),   SLOT(tqminimizer, "root"), SLOT(tqminparm, "root"),
      SLOT(tqharvest, "root"), SLOT(tqverbsys, "root"),   SLOT(tqwilson, "root"),
  };
  // Read once before the loop, because the same pointer is the expected return value for both
  // calls on a slot, the one that stores null and the one that stores the record.
  void* root = tq_get_tolvek();
  for (const SlotAccess& s : root_slots) {
    void* record = s.get();
    ASSERT_NE(record, nullptr) << s.name;
    EXPECT_EQ(s.set(nullptr), root) << s.name;
    EXPECT_EQ(s.get(), nullptr) << s.name;
    EXPECT_EQ(s.set(record), root) << s.name;
    EXPECT_EQ(s.get(), record) << s.name;
  }
}

// Empties the slot that holds `container` (its owner's setter).
void remove_container(const std::string& container) {
  // A name without a branch falls through and leaves the engine as it was, so a new container
  // named in all_slots needs a branch here too; otherwise its missing-container rows would find
  // nothing missing. The setter is used, not the destroyer, so this empties the slot through the
  // same path the tests above check.
  if (container == "xmolsys")
    tq_set_xmolsys(nullptr);
  else if (container == "refsys")
    tq_set_refsys(nullptr);
  else if (container == "tqxcry")
    tq_set_tqxcry(nullptr);
  else if (container == "xmolformfact")
    tq_set_xmolformfact(nullptr);
  else if (container == "xgrid")
    tq_set_xgrid(nullptr);
  else if (container == "xdensity")
    tq_set_xdensity(nullptr);
  else if (container == "xtarget")
    tq_set_xtarget(nullptr);
}

// The container one level above, for the second row of each nested slot.
const char* owner_of(const std::string& container) {
  // These two hang directly from the root, so there is no container above them whose absence could
  // be reported in this form. Any other name is answered with refsys, which holds for the
  // remaining containers of the table.
  if (container == "xmolsys" || container == "refsys") return nullptr;
  return "refsys";
}

// Two rows are checked for each slot, and a third where the container is itself nested. For tqgrid
// in xgrid the getter row expects "tq_get_tqgrid():" and the setter row "tq_set_tqgrid():", both
// with " xgrid object has not been created yet". For tqcell the getter row expects
// "tq_get_tqxcry():" instead.
TEST_F(RecordSlots, MissingContainerMessagesNameTheAccessor) {
  for (const SlotAccess& s : all_slots()) {
    const std::string c = s.container;
    const std::string line = " " + c + " object has not been created yet\n";
    // The getters of the crystal container's members report through the
    // container's own getter; every other accessor names itself.
    const std::string getter =
        c == "tqxcry" ? "tq_get_tqxcry():" : "tq_get_" + std::string(s.name) + "():";
    const std::string setter = "tq_set_" + std::string(s.name) + "():";
    // The rows hold bare pointers into `getter`, `setter` and `line`, and their closures refer to
    // `c` and `s`, so these must outlive the checks. The setter row stores null on purpose: the
    // container has to be looked for even when there is nothing to store.
    const MissingCase rows[] = {
        {s.name, [&] { remove_container(c); }, [&] { s.get(); }, getter.c_str(), line.c_str()},
        {s.name, [&] { remove_container(c); }, [&] { s.set(nullptr); }, setter.c_str(),
         line.c_str()},
    };
    // A removal must not outlast its own check. If refsys stayed empty here, the next
    // remove_container for tqxcry or xgrid would itself stop on the missing owner.
    for (const MissingCase& r : rows) expect_missing_record_stop(r);
    // A missing grand-container is found first, on the way down.
    if (const char* owner = owner_of(c)) {
      // With the owner gone, the message names the getter of the slot's container, not the slot's
      // own. For tqgrid that is "tq_get_xgrid():" followed by " refsys object has not been created
      // yet".
      const std::string up = std::string(" ") + owner + " object has not been created yet\n";
      const std::string via = c == "tqxcry" ? getter : "tq_get_" + c + "():";
      expect_missing_record_stop(
          {s.name, [&] { remove_container(owner); }, [&] { s.get(); }, via.c_str(), up.c_str()});
    }
  }
}

// Once the root is gone, an accessor fails at the first container on its way down, so asking for
// tqmodel is reported by tq_get_xmolsys and setting tqasu by tq_get_refsys. The text has a form of
// its own, with no "():" after the accessor, and the process ends with code 1.
TEST_F(RecordSlots, AccessorsAfterTeardownStopAtTheRoot) {
  const ChildRun xmol = run_in_child([] {
    tq_shutdown_tolvek();
    tq_get_tqmodel();
  });
  EXPECT_EQ(xmol.exit_code, 1);
  EXPECT_EQ(xmol.out, "\ntq_get_xmolsys\ntolvek object does not exist yet!\n");
  const ChildRun ref = run_in_child([] {
    tq_shutdown_tolvek();
    tq_set_tqasu(nullptr);
  });
  EXPECT_EQ(ref.exit_code, 1);
  EXPECT_EQ(ref.out, "\ntq_get_refsys\ntolvek object does not exist yet!\n");
}

// The per-partition tables of the structure-factor, scaling, Hessian and
// target records are freed with the lengths they were made with, so their
// destroyers need no partition record and teardown never stops, even with
// the atom-system container gone first.
TEST_F(RecordSlots, TeardownWithoutAtomSystemNeitherStopsNorLeaks) {
  const ChildRun r = run_in_child([] {
    tq_delete_xmolsys();
    tq_shutdown_tolvek();
    // The count is printed because the parent sees only the child's output and exit code, not its
    // memory. Comparing the whole output with "0" also means that teardown itself may print
    // nothing.
    std::printf("%zu", static_cast<std::size_t>(tq_get_teardown_leftover_blocks()));
  });
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0");
}

// --- defaults of the crystal, grid, FFT and map records ------------------------

// Every double of a record that is a plain array of doubles.
template <class R>
bool all_doubles_zero(const R* r, std::size_t n) {
  // This lets the record's bytes be viewed as doubles, but it does not prove that the members are
  // doubles or that there are n of them. The caller has to pin the size first, as the test below
  // does. A NaN differs from 0.0 and so fails the check, while a negative zero passes.
  static_assert(std::is_trivially_copyable_v<R>);
  const double* d = reinterpret_cast<const double*>(r);
  for (std::size_t i = 0; i < n; ++i)
    if (d[i] != 0.0) return false;
  return true;
}

TEST_F(RecordSlots, CrystalGridFftAndMapDefaults) {
  // Ties the counts passed below to the real size of the records. A member added to either one
  // breaks the build here, instead of being left out of the zero check unnoticed.
  static_assert(sizeof(tqcell) == 287 * sizeof(double));
  static_assert(sizeof(tqrecicell) == 65 * sizeof(double));
  EXPECT_TRUE(all_doubles_zero(tq_get_tqcell(), 287));
  EXPECT_TRUE(all_doubles_zero(tq_get_tqrecicell(), 65));

  // Integers, flags and doubles are all brought to double so that one column can hold the expected
  // value; pointer members go through present and are expected to give 0. Where -99999 is
  // expected, zero would be a usable setting, as with a map limit. A changed default has to be
  // changed in its row as well.
  const DefaultCase cases[] = {
      {"tqspg", "list_init_size", [] { return double(tq_get_tqspg()->list_init_size); }, 20},
      {"tqspg", "list_step", [] { return double(tq_get_tqspg()->list_step); }, 20},
      {"tqspg", "n_user_symop_cent", [] { return double(tq_get_tqspg()->n_user_symop_cent); }, 0},
      {"tqspg", "n_user_symop_prim", [] { return double(tq_get_tqspg()->n_user_symop_prim); }, 0},
      {"tqspg", "spg_id", [] { return double(tq_get_tqspg()->spg_id); }, 0},
      {"tqspg", "crystal_system_id", [] { return double(tq_get_tqspg()->crystal_system_id); }, 0},
      {"tqspg", "patterson_id", [] { return double(tq_get_tqspg()->patterson_id); }, 0},
      {"tqspg", "laue_id", [] { return double(tq_get_tqspg()->laue_id); }, 0},
      {"tqspg", "n_symm_opers_prim", [] { return double(tq_get_tqspg()->n_symm_opers_prim); }, 0},
      {"tqspg", "n_symm_opers_cent", [] { return double(tq_get_tqspg()->n_symm_opers_cent); }, 0},
      {"tqspg", "n_symm_opers", [] { return double(tq_get_tqspg()->n_symm_opers); }, 0},
      {"tqspg", "symm_oper_matrix", [] { return present(tq_get_tqspg()->symm_oper_matrix); }, 0},
      {"tqspg", "symm_oper_matrix_inv",
       [] { return present(tq_get_tqspg()->symm_oper_matrix_inv); }, 0},
      {"tqspg", "symm_oper_utran", [] { return present(tq_get_tqspg()->symm_oper_utran); }, 0},
      {"tqspg", "ntnx", [] { return double(tq_get_tqspg()->ntnx); }, 0},
      {"tqspg", "tnz", [] { return present(tq_get_tqspg()->tnz); }, 0},
      {"tqspg", "n_asu_denom_x", [] { return double(tq_get_tqspg()->n_asu_denom_x); }, 0},
      {"tqspg", "asu_denom_x[1]", [] { return double(tq_get_tqspg()->asu_denom_x[1]); }, 1},
      {"tqspg", "asu_denom_z[0]", [] { return double(tq_get_tqspg()->asu_denom_z[0]); }, 1},
      {"tqspg", "centric_oper[11]", [] { return double(tq_get_tqspg()->centric_oper[11]); }, -1},
      {"tqspg", "epsilon_zone[12]", [] { return double(tq_get_tqspg()->epsilon_zone[12]); }, 0},
      {"tqresol", "high_res", [] { return tq_get_tqresol()->high_res; }, 0.0},
      {"tqresol", "low_res", [] { return tq_get_tqresol()->low_res; }, 0.0},
      {"tqrefreject", "F_cut", [] { return double(tq_get_tqrefreject()->F_cut); }, 0},
      {"tqrefreject", "Fsig", [] { return tq_get_tqrefreject()->Fsig; }, -99999.0},
      {"tqrefreject", "Frms", [] { return tq_get_tqrefreject()->Frms; }, -99999.0},
      {"tqrefreject", "I_cut", [] { return double(tq_get_tqrefreject()->I_cut); }, 0},
      {"tqrefreject", "Isig", [] { return tq_get_tqrefreject()->Isig; }, -99999.0},
      {"tqrefreject", "Irms", [] { return tq_get_tqrefreject()->Irms; }, -99999.0},
      {"tqrefreject", "Fo_min", [] { return tq_get_tqrefreject()->Fo_min; }, 1.0},
      {"tqasu", "asu_check_flag", [] { return double(tq_get_tqasu()->asu_check_flag); }, 0},
      {"tqasu", "asu_low_x", [] { return tq_get_tqasu()->asu_low_x; }, 0.0},
      {"tqasu", "asu_up_x", [] { return tq_get_tqasu()->asu_up_x; }, 1.0},
      {"tqasu", "asu_low_y", [] { return tq_get_tqasu()->asu_low_y; }, 0.0},
      {"tqasu", "asu_up_y", [] { return tq_get_tqasu()->asu_up_y; }, 1.0},
      {"tqasu", "asu_low_z", [] { return tq_get_tqasu()->asu_low_z; }, 0.0},
      {"tqasu", "asu_up_z", [] { return tq_get_tqasu()->asu_up_z; }, 1.0},
      {"tqasu", "nxlow", [] { return double(tq_get_tqasu()->nxlow); }, 0},
      {"tqasu", "nxup", [] { return double(tq_get_tqasu()->nxup); }, 0},
      {"tqasu", "nyup", [] { return double(tq_get_tqasu()->nyup); }, 0},
      {"tqasu", "nzup", [] { return double(tq_get_tqasu()->nzup); }, 0},
      {"tqasu", "asu_grid_mark", [] { return present(tq_get_tqasu()->asu_grid_mark); }, 0},
      {"tqasu", "n_special_points", [] { return double(tq_get_tqasu()->n_special_points); }, 0},
      {"tqasu", "special_points", [] { return present(tq_get_tqasu()->special_points); }, 0},
      {"tqgrid", "input_nx", [] { return double(tq_get_tqgrid()->input_nx); }, -99999},
      {"tqgrid", "input_ny", [] { return double(tq_get_tqgrid()->input_ny); }, -99999},
      {"tqgrid", "input_nz", [] { return double(tq_get_tqgrid()->input_nz); }, -99999},
      {"tqgrid", "input_sx", [] { return tq_get_tqgrid()->input_sx; }, -99999.0},
      {"tqgrid", "input_sy", [] { return tq_get_tqgrid()->input_sy; }, -99999.0},
      {"tqgrid", "input_sz", [] { return tq_get_tqgrid()->input_sz; }, -99999.0},
      {"tqgrid", "nx", [] { return double(tq_get_tqgrid()->nx); }, 0},
      {"tqgrid", "sz", [] { return tq_get_tqgrid()->sz; }, 0.0},
      {"tqgrid", "coarse_flag", [] { return double(tq_get_tqgrid()->coarse_flag); }, 0},
      {"tqgrid", "use_coarse", [] { return double(tq_get_tqgrid()->use_coarse); }, 0},
      {"tqgrid", "coarse_ratio_max", [] { return tq_get_tqgrid()->coarse_ratio_max; }, 0.614125},
      {"tqgrid", "coarse_factor", [] { return tq_get_tqgrid()->coarse_factor; }, 0.75},
      {"tqgrid", "nz_coarse", [] { return double(tq_get_tqgrid()->nz_coarse); }, 0},
      {"tqgrid", "sx_coarse", [] { return tq_get_tqgrid()->sx_coarse; }, 0.0},
      {"tqgrid", "ny_fine", [] { return double(tq_get_tqgrid()->ny_fine); }, 0},
      {"tqgrid", "sy_fine", [] { return tq_get_tqgrid()->sy_fine; }, 0.0},
      {"tqgrid", "rgx", [] { return present(tq_get_tqgrid()->rgx); }, 0},
      {"tqgrid", "rgz2", [] { return present(tq_get_tqgrid()->rgz2); }, 0},
      {"tqgrid", "rt", [] { return present(tq_get_tqgrid()->rt); }, 0},
      {"tqgrid", "sincosmem", [] { return double(tq_get_tqgrid()->sincosmem); }, 1},
      {"tqgrid", "sin_table", [] { return present(tq_get_tqgrid()->sin_table); }, 0},
      {"tqgrid", "cos_table", [] { return present(tq_get_tqgrid()->cos_table); }, 0},
      {"tqsubgrid", "memory", [] { return tq_get_tqsubgrid()->memory; }, -99999.0},
      {"tqsubgrid", "whole_grid", [] { return double(tq_get_tqsubgrid()->whole_grid); }, 1},
      {"tqsubgrid", "whole_grid_saved", [] { return double(tq_get_tqsubgrid()->whole_grid_saved); },
       1},
      {"tqsubgrid", "nsubx", [] { return double(tq_get_tqsubgrid()->nsubx); }, 0},
      {"tqsubgrid", "nsubz", [] { return double(tq_get_tqsubgrid()->nsubz); }, 0},
      {"tqsubgrid", "ngx", [] { return double(tq_get_tqsubgrid()->ngx); }, 0},
      {"tqsubgrid", "ngz", [] { return double(tq_get_tqsubgrid()->ngz); }, 0},
      {"tqfft", "plan_cache.nbucket", [] { return double(tq_get_tqfft()->plan_cache->nbucket); },
       20},
      {"tqfft", "plan_cache.nentry", [] { return double(tq_get_tqfft()->plan_cache->nentry); }, 0},
      {"tqmap", "u", [] { return tq_get_tqmap()->u; }, 2.0},
      {"tqmap", "v", [] { return tq_get_tqmap()->v; }, 1.0},
      {"tqmap", "map_type", [] { return double(tq_get_tqmap()->map_type); }, 2},
      {"tqmap", "need_scale", [] { return double(tq_get_tqmap()->need_scale); }, 0},
      {"tqmap", "kick_method", [] { return double(tq_get_tqmap()->kick_method); }, 1},
      {"tqmap", "seed", [] { return double(tq_get_tqmap()->seed); }, 137},
      {"tqmap", "length", [] { return tq_get_tqmap()->length; }, 0.3},
      {"tqmap", "naverage", [] { return double(tq_get_tqmap()->naverage); }, 5},
      {"tqmap", "extent", [] { return double(tq_get_tqmap()->extent); }, 2},
      {"tqmap", "xlimit[0]", [] { return tq_get_tqmap()->xlimit[0]; }, -99999.0},
      {"tqmap", "ylimit[1]", [] { return tq_get_tqmap()->ylimit[1]; }, -99999.0},
      {"tqmap", "zlimit[1]", [] { return tq_get_tqmap()->zlimit[1]; }, -99999.0},
      {"tqmap", "natom", [] { return double(tq_get_tqmap()->natom); }, 0},
      {"tqmap", "atom_list", [] { return present(tq_get_tqmap()->atom_list); }, 0},
      {"tqmap", "atom_list_mode", [] { return double(tq_get_tqmap()->atom_list_mode); }, 1},
      {"tqmap", "cushion", [] { return tq_get_tqmap()->cushion; }, 3.0},
      {"tqmap", "formatted", [] { return double(tq_get_tqmap()->formatted); }, 0},
      {"tqmap", "file_format", [] { return double(tq_get_tqmap()->file_format); }, 0},
      {"tqmap", "average", [] { return tq_get_tqmap()->average; }, 0.0},
      {"tqmap", "sigma", [] { return tq_get_tqmap()->sigma; }, 0.0},
      {"tqmap", "nxbound[0]", [] { return double(tq_get_tqmap()->nxbound[0]); }, -99999},
      {"tqmap", "nybound[1]", [] { return double(tq_get_tqmap()->nybound[1]); }, -99999},
      {"tqmap", "nzbound[0]", [] { return double(tq_get_tqmap()->nzbound[0]); }, -99999},
      {"tqmap", "FA", [] { return present(tq_get_tqmap()->FA); }, 0},
      {"tqmap", "FB", [] { return present(tq_get_tqmap()->FB); }, 0},
      {"tqmap", "FOM", [] { return present(tq_get_tqmap()->FOM); }, 0},
      {"tqmap", "amplitude_source", [] { return double(tq_get_tqmap()->amplitude_source); }, 2},
      {"tqmap", "phase_source", [] { return double(tq_get_tqmap()->phase_source); }, 2},
      {"tqmap", "second_refdata", [] { return present(tq_get_tqmap()->second_refdata); }, 0},
      {"tqmap", "excluded_atoms", [] { return present(tq_get_tqmap()->excluded_atoms); }, 0},
      {"tqmap", "map", [] { return present(tq_get_tqmap()->map); }, 0},
  };
  expect_defaults(std::begin(cases), std::end(cases));

  // The boundary box: twelve unset fractions, inner box then outer box.
  static_assert(sizeof(tqboundary) == 12 * sizeof(double));
  // The record is walked as a flat array, which the size check just above makes possible: twelve
  // doubles and nothing else.
  const double* box = reinterpret_cast<const double*>(tq_get_tqboundary());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(box[i], -99999.0) << "tqboundary[" << i << "]";
  // The table above samples one element of each of these arrays; the two loops cover them from end
  // to end. Their lengths differ, twelve entries against thirteen.
  for (int z = 0; z < 12; ++z) EXPECT_EQ(tq_get_tqspg()->centric_oper[z], -1) << z;
  for (int z = 0; z < 13; ++z) EXPECT_EQ(tq_get_tqspg()->epsilon_zone[z], 0) << z;
  // Twenty matches the nbucket expected above. Together with nentry at 0, the null buckets show
  // that no plan has been cached yet. The buckets are read through load().
  for (int b = 0; b < 20; ++b) {
    EXPECT_EQ(tq_get_tqfft()->plan_cache->bucket[b].load(), nullptr) << b;
  }
  const tqspg* spg = tq_get_tqspg();
  for (const std::string* s :
       {&spg->user_spg_name, &spg->short_spg_name, &spg->full_spg_name, &spg->schoenflies_name,
        &spg->short_pg_name, &spg->crystal_system_name, &spg->patterson_name, &spg->laue_name,
        &spg->xyzasu_des, &spg->hklasu_des})
    EXPECT_TRUE(s->empty());
}

// The creators and destroyers of the crystal, grid and map records.
TEST_F(RecordSlots, CrystalGridAndMapDestroyersClearAndCreatorsRefill) {
  // Each getter's result is cast to an untyped pointer so that records of different types fit one
  // table of creator, destroyer and getter.
  const SlotLifeCase cases[] = {
      {"tqcell", tq_new_tqcell, tq_delete_tqcell, [] { return (const void*)tq_get_tqcell(); }},
      {"tqrecicell", tq_new_tqrecicell, tq_delete_tqrecicell,
       [] { return (const void*)tq_get_tqrecicell(); }},
      {"tqspg", tq_new_tqspg, tq_delete_tqspg, [] { return (const void*)tq_get_tqspg(); }},
      {"tqresol", tq_new_tqresol, tq_delete_tqresol, [] { return (const void*)tq_get_tqresol(); }},
      {"tqrefreject", tq_new_tqrefreject, tq_delete_tqrefreject,
       [] { return (const void*)tq_get_tqrefreject(); }},
      {"tqasu", tq_new_tqasu, tq_delete_tqasu, [] { return (const void*)tq_get_tqasu(); }},
      {"tqgrid", tq_new_tqgrid, tq_delete_tqgrid, [] { return (const void*)tq_get_tqgrid(); }},
      {"tqsubgrid", tq_new_tqsubgrid, tq_delete_tqsubgrid,
       [] { return (const void*)tq_get_tqsubgrid(); }},
      {"tqboundary", tq_new_tqboundary, tq_delete_tqboundary,
       [] { return (const void*)tq_get_tqboundary(); }},
      {"tqfft", tq_new_tqfft, tq_delete_tqfft, [] { return (const void*)tq_get_tqfft(); }},
      {"tqmap", tq_new_tqmap, tq_delete_tqmap, [] { return (const void*)tq_get_tqmap(); }},
  };
  for (const auto& c : cases) expect_slot_life(c);
}

}  // namespace

namespace {

// The map record's print, line for line, for its defaults and for settings
// that switch every optional line on or off.
TEST_F(RecordSlots, MapPrintFollowsItsFormat) {
  // Shared pieces of the expected text for limits and bounds that nobody has set; the later prints
  // write these lines out in full because some of their values change.
  const std::string unset_limits =
      "xlimit[0]: -99999.000000 xlimit[1]: -99999.000000 \n"
      "ylimit[0]: -99999.000000 ylimit[1]: -99999.000000 \n"
      "zlimit[0]: -99999.000000 zlimit[1]: -99999.000000 \n";
  const std::string unset_bounds =
      "nxbound[0]=-99999 nxbound[1]=-99999 \nnybound[0]=-99999 nybound[1]=-99999 \n"
      "nzbound[0]=-99999 nzbound[1]=-99999 \n";
  // The defaults choose the words: map_type 2 prints as unweighted and extent 2 as unit. With
  // file_format at 0 there is no line about the file's format at all.
  EXPECT_EQ(captured([] { tq_print_tqmap(); }),
            "u: 2.000000 v: 1.000000 \ncushion: 3.000000 \nmap type: unweighted \n"
            "need_scale = 0 \nextent: unit \n" +
                unset_limits + "unformated map file will be written out \n" + unset_bounds +
                "average=0.000000 sigma=0.000000 \n");

  // The second print flips the choices: map_type 1 gives sigmaa, extent 3 gives box, and
  // file_format 1 adds the CNS line. Only the x limits and x bounds are set, so a print that mixed
  // up the axes would show in the y and z lines.
  tqmap* m = tq_get_tqmap();
  m->map_type = 1;
  m->need_scale = 1;
  m->extent = 3;
  m->xlimit[0] = -1.5;
  m->xlimit[1] = 2.25;
  m->formatted = 1;
  m->file_format = 1;
  m->nxbound[0] = -3;
  m->nxbound[1] = 40;
  m->average = 0.5;
  m->sigma = 1.0;
  EXPECT_EQ(captured([] { tq_print_tqmap(); }),
            "u: 2.000000 v: 1.000000 \ncushion: 3.000000 \nmap type: sigmaa \n"
            "need_scale = 1 \nextent: box \n"
            "xlimit[0]: -1.500000 xlimit[1]: 2.250000 \n"
            "ylimit[0]: -99999.000000 ylimit[1]: -99999.000000 \n"
            "zlimit[0]: -99999.000000 zlimit[1]: -99999.000000 \n"
            "formated map file will be written out \nCNS map file will be generated \n"
            "nxbound[0]=-3 nxbound[1]=40 \nnybound[0]=-99999 nybound[1]=-99999 \n"
            "nzbound[0]=-99999 nzbound[1]=-99999 \naverage=0.500000 sigma=1.000000 \n");

  // Atom-list extent: ten entries to a line; other types and formats print
  // no line of their own.
  m->map_type = 7;
  // Members not set again keep their values from the second print, which is why need_scale, the x
  // bounds, average and sigma reappear in the third text. The limits are still set too, but with
  // extent 5 the atom list is printed in their place.
  m->extent = 5;
  m->formatted = 0;
  m->file_format = 4;
  // Eleven entries are one more than fits a line, so the wrap is seen: the values 0 to 27 fill the
  // first line, and 3 * 10 = 30 stands alone on the second. `natom` must agree with the length of
  // the list.
  m->natom = 11;
  m->atom_list = static_cast<int*>(xmalloc(11 * sizeof(int), "t_al"));
  for (int i = 0; i < 11; ++i) m->atom_list[i] = 3 * i;
  const std::string out = captured([] { tq_print_tqmap(); });
  EXPECT_EQ(out,
            "u: 2.000000 v: 1.000000 \ncushion: 3.000000 \nneed_scale = 1 \nextent: atom \n"
            "natom covered in map: 11 \n0 3 6 9 12 15 18 21 24 27 \n30 \n"
            "unformated map file will be written out \n"
            "nxbound[0]=-3 nxbound[1]=40 \nnybound[0]=-99999 nybound[1]=-99999 \n"
            "nzbound[0]=-99999 nzbound[1]=-99999 \naverage=0.500000 sigma=1.000000 \n");

  // `m` points to a destroyed record from here on and must not be used again. Without a record the
  // print gives nothing at all, whereas the reset stops. Its message has no leading blank but does
  // have one before the newline, unlike the container messages above.
  tq_delete_tqmap();
  EXPECT_EQ(captured([] { tq_print_tqmap(); }), "");
  expect_missing_record_stop({"map reset", [] {}, [] { tq_set_map_default(); },
                              "tq_set_map_default():", "tqmap object has not been created yet \n"});
}

}  // namespace

// A record's start: every plain member and the named arrays' contents come
// back; a block the record took or gave up meanwhile, and the counts named as
// following the blocks, stay as they are now; an array whose block changed
// size cannot take its start back.
struct StartRecord {
  // A plain member, so it goes back. The test sets it to 30 while `values` still has 3 entries, so
  // the length of the copy cannot come from the member's present value.
  int n;
  double k;
  double u[3];
  double* values;  // n entries: named, its contents come back
  int* rows;       // a block remade meanwhile: it stays
  int* later;      // null at the start, made meanwhile: it stays
  int* gone;       // freed meanwhile: it stays null
  int nrows;       // the count `rows` was made with: follows the block
};

TEST_F(RecordSlots, RecordStartPutsBackMembersAndArraysButNotBlocks) {
  // The braces zero the record, which leaves `later` null at the start, as the test needs.
  StartRecord r{};
  r.n = 3;
  r.k = 1.5;
  r.u[0] = 2.0;
  r.values = tq_alloc_array<double>(3, "start_values");
  for (int i = 0; i < 3; ++i) r.values[i] = i + 0.25;
  r.rows = tq_alloc_array<int>(2, "start_rows");
  r.nrows = 2;
  r.gone = tq_alloc_array<int>(1, "start_gone");
  // Taken before the start is made, so that the start's own copy shows up in the later count.
  const std::uint64_t blocks = tq_get_xmalloc_block_count();
  {
    // The first list names the arrays whose contents are to come back, the second the members that
    // are to keep their present value. Anything pointed to but not named, such as `rows`, is left
    // alone. The start holds a copy of the three values from this point on.
    const tq_record_start<StartRecord> start(
        &r, {tq_record_start<StartRecord>::at(r, r.values)},
        {tq_record_start<StartRecord>::at(r, r.nrows)});
    r.k = -7.0;
    r.u[0] = 9.0;
    r.n = 30;
    for (int i = 0; i < 3; ++i) r.values[i] = -1.0;
    // Kept to show that put fills the block already there and does not swap in another one.
    double* const values = r.values;
    // The block and its count are changed together. If put brought `nrows` back to 2 while `rows`
    // kept its new block of 5, the two would no longer agree.
    tq_free_array(r.rows);
    r.rows = tq_alloc_array<int>(5, "start_rows");
    r.nrows = 5;
    r.later = tq_alloc_array<int>(4, "start_later");
    tq_free_array(r.gone);
    start.put();
    EXPECT_EQ(r.n, 3);
    EXPECT_EQ(r.k, 1.5);
    EXPECT_EQ(r.u[0], 2.0);
    ASSERT_EQ(r.values, values);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.values[i], i + 0.25);
    EXPECT_EQ(r.nrows, 5);
    ASSERT_NE(r.later, nullptr);
    EXPECT_EQ(r.gone, nullptr);
    // Since the first count, `rows` was freed and made again, which changes nothing; `gone` took
    // one away, `later` added one, and the start's copy of `values` added one. That leaves one
    // more than before.
    EXPECT_EQ(tq_get_xmalloc_block_count(), blocks + 1);  // `later` and the copy, not `gone`
    // rows and later are the blocks made meanwhile: freeing them is sound.
    tq_free_array(r.rows);
    tq_free_array(r.later);
    // An array of another size cannot take its start back.
    tq_free_array(r.values);
    // Four doubles are 32 bytes where the start holds three, or 24, which are the numbers in the
    // expected message. The put runs in a child because it ends the process, and it is the second
    // put from the same start.
    r.values = tq_alloc_array<double>(4, "start_values");
    const ChildRun stop = run_in_child([&] { start.put(); });
    EXPECT_NE(stop.exit_code, 0);
    EXPECT_NE(stop.out.find("An array of the record has 32 bytes where its start has 24."),
              std::string::npos)
        << stop.out;
  }
  // Freed after the inner block, once the start that was made from this record has gone out of
  // scope.
  tq_free_array(r.values);
}
