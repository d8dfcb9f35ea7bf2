// Atom partitions: the XPAR section, the all-atom pick and the build of
// tqsyspart with its atom lists and the bulk-solvent partition.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.hpp"
#include "model/model.hpp"

namespace {

// Upper limit on the atom-holding partitions one section can define. It sizes the ids, counts and
// lists tables in tq_syspart_ctrl; the remainder and bulk-solvent partitions come on top of it in
// tq_make_tqsyspart.
constexpr int kMaxPart = 50;

char* copy_text(const char* s, const char* tag) {
  const std::size_t n = std::strlen(s) + 1;
  char* out = static_cast<char*>(xmalloc(n, tag));
  std::memcpy(out, s, n);
  return out;
}

// Frees every array of the partition record; the record stays.
void clear_partitions(tqsyspart* sp) {
  // ntable is the length of the pointer tables; when it is not set, npart stands in for it. Both
  // must be read before they are zeroed below. solvent_part is left alone, so a bulk request made
  // before the build survives the clearing.
  const int ntable = sp->ntable > 0 ? sp->ntable : sp->npart;
  if (sp->part_id) {
    for (int p = 0; p < ntable; ++p)
      if (sp->part_id[p]) xfree(sp->part_id[p]);
    xfree(sp->part_id);
  }
  if (sp->part_atoms) {
    for (int p = 0; p < ntable; ++p)
      if (sp->part_atoms[p]) xfree(sp->part_atoms[p]);
    xfree(sp->part_atoms);
  }
  if (sp->part_natom) xfree(sp->part_natom);
  if (sp->atom_part) xfree(sp->atom_part);
  sp->part_id = nullptr;
  sp->part_atoms = nullptr;
  sp->part_natom = nullptr;
  sp->atom_part = nullptr;
  sp->npart = 0;
  sp->ntable = 0;
  sp->natom = 0;
}

}  // namespace

// Puts every atom of the system into list, which needs room for ms->natom entries, and flags each
// in assigned. The flags are shared by all PART commands of a section, so a second ALLATOM stops
// at atom 0. With no atoms, count becomes 0 and the caller adds no partition.
void tq_pick_syspart_allatom(int* count, int* list, int16_t* assigned) {
  molsys* ms = tq_need(tq_get_molsys(),
                       " tq_pick_syspart_allatom():", " molsys object has not been created yet \n");
  int n = 0;
  for (int j = 0; j < ms->natom; ++j) {
    if (assigned[j])
      tq_fail(" tq_pick_syspart_allatom():", " atom %d has already joined in other partition. \n",
              j);
    list[n++] = j;
    assigned[j] = 1;
  }
  *count = n;
}

// Takes over the strings in ids and the arrays in lists: they are stored in the record, not
// copied, and clear_partitions frees them at the next build. They must therefore come from the
// allocator that xfree serves. Returns the index of the bulk-solvent partition, or 0 if none was
// asked for.
int tq_make_tqsyspart(int n, char** ids, int* counts, int** lists, const char* bulk_id) {
  const char* who = " tq_make_tqsyspart():";
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, " tqsyspart object has not been created yet \n");
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet \n");
  // A new build starts from nothing: the arrays of an earlier one go.
  clear_partitions(sp);
  const int natom = ms->natom;
  sp->atom_part = tq_alloc_array<int>(natom, "pmrp_wp");
  sp->natom = natom;
  // -1 marks an atom without a partition; the water step and the remainder step below both test
  // for it.
  for (int i = 0; i < natom; ++i) sp->atom_part[i] = -1;
  for (int p = 0; p < n; ++p)
    for (int k = 0; k < counts[p]; ++k) sp->atom_part[lists[p][k]] = p;

  // Waters added after water picking join partition 0, each once: a water
  // that a partition already holds stays where it is.
  if (n > 0 && natom > ms->natom_nonwater) {
    // This runs before the unassigned atoms are counted, otherwise these waters would end up in
    // the remainder partition. Example: with natom_nonwater 90, natom 100 and atoms 0 to 94 in
    // partition 0, extra is 5 and the new list holds 100 atoms.
    int extra = 0;
    for (int w = ms->natom_nonwater; w < natom; ++w) extra += sp->atom_part[w] < 0 ? 1 : 0;
    if (extra > 0) {
      int* list = tq_alloc_array<int>(counts[0] + extra, "pmp_aipn");
      for (int k = 0; k < counts[0]; ++k) list[k] = lists[0][k];
      int k = counts[0];
      for (int w = ms->natom_nonwater; w < natom; ++w) {
        if (sp->atom_part[w] >= 0) continue;
        list[k++] = w;
        sp->atom_part[w] = 0;
      }
      // The old list is freed only after its entries were copied, and the caller's own lists[0]
      // and counts[0] are updated, since the record is filled from them further down.
      if (lists[0]) xfree(lists[0]);
      lists[0] = list;
      counts[0] = k;
    }
  }

  int unassigned = 0;
  for (int i = 0; i < natom; ++i) unassigned += sp->atom_part[i] < 0 ? 1 : 0;
  // Order of indices: the n given partitions, then one for leftover atoms, then bulk solvent. With
  // n = 1 and leftovers, the leftovers get index 1, bulk gets 2 and npart is 3; without leftovers
  // bulk gets 1.
  int npart = n + (unassigned > 0 ? 1 : 0);
  int bulk = -1;
  // A positive solvent_part is the request for bulk solvent; from here on the field holds that
  // partition's index.
  if (sp->solvent_part > 0) {
    bulk = npart;
    ++npart;
    sp->solvent_part = bulk;
  }
  sp->npart = npart;
  sp->ntable = npart;
  sp->part_id = tq_alloc_array<char*>(npart, "pmrp_aip");
  sp->part_natom = tq_alloc_array<int>(npart, "pmrp_nip");
  sp->part_atoms = tq_alloc_array<int*>(npart, "pmrp_aip");
  for (int p = 0; p < n; ++p) {
    sp->part_id[p] = ids[p];
    sp->part_natom[p] = counts[p];
    sp->part_atoms[p] = lists[p];
  }
  if (unassigned > 0) {
    char* id = static_cast<char*>(xmalloc(10, "prmp_pid"));
    // The remainder partition is named after its own index, so with n = 2 its ID is "2".
    std::snprintf(id, 10, "%d", n);
    int* list = tq_alloc_array<int>(unassigned, "prmp_aip");
    int k = 0;
    for (int i = 0; i < natom; ++i) {
      if (sp->atom_part[i] >= 0) continue;
      list[k++] = i;
      sp->atom_part[i] = n;
    }
    sp->part_id[n] = id;
    sp->part_natom[n] = unassigned;
    sp->part_atoms[n] = list;
  }
  if (bulk >= 0) {
    // The ID is copied because the caller keeps its string. The partition owns no atoms, hence the
    // zero count and null list, which clear_partitions skips.
    sp->part_id[bulk] = copy_text(bulk_id ? bulk_id : "", "pmrp_pid");
    sp->part_natom[bulk] = 0;
    sp->part_atoms[bulk] = nullptr;
    return bulk;
  }
  return 0;
}

int tq_syspart_ctrl() {
  const char* who = " tq_syspart_ctrl():";
  molsys* ms = tq_need(tq_get_molsys(), who, " molsys object has not been created yet. \n");
  tqsyspart* sp = tq_need(tq_get_tqsyspart(), who, " tqsyspart object has not been created yet \n");
  const int natom = ms->natom;
  tq_scratch<char> str(1024, "psc_str");
  tq_scratch<char> key(1024, "psc_key");
  // A negative atom count is clamped to 0 before the cast, which would otherwise turn it into a
  // huge size.
  tq_scratch<int> work(static_cast<std::size_t>(natom > 0 ? natom : 0), "psc_al");
  tq_scratch<int16_t> assigned(static_cast<std::size_t>(natom > 0 ? natom : 0), "psc_af");
  for (int i = 0; i < natom; ++i) assigned[i] = 0;
  tq_scratch<char*> ids(kMaxPart, "psc_id");
  tq_scratch<int> counts(kMaxPart, "psc_nat");
  tq_scratch<int*> lists(kMaxPart, "psc_aip");
  for (int p = 0; p < kMaxPart; ++p) {
    ids[p] = nullptr;
    counts[p] = 0;
    lists[p] = nullptr;
  }
  // Each section builds the partitions anew: only its own BULK asks for the
  // bulk-solvent partition.
  sp->solvent_part = -9999;
  std::string bulk_id;
  bool has_bulk = false;
  int n = 0;
  std::string cmd, id, rest;
  for (;;) {
    tq_get_tolvek_cmd_word(cmd);
    if (cmd == "PART") {
      id.clear();
      if (!tq_get_next_tolvek_word(id)) {
        tq_warn("Failed to get part ID.");
      }
      tq_get_rest_of_tolvek_cmdline(rest);
      int picked = 0;
      if (!tq_strn_differs_nocase(rest, "ALLATOM", 7)) {
        tq_pick_syspart_allatom(&picked, work.get(), assigned.get());
      } else if (!tq_strn_differs_nocase(rest, "BULK", 4)) {
        tq_on_tqsyspart_solvent();
        bulk_id = id;
        has_bulk = true;
      } else {
        tq_warn("Unknow key \"%s\" in part command", rest.c_str());
      }
      // Only a command that picked atoms takes a slot. BULK and unknown keys leave picked at 0, so
      // they do not advance n; the bulk partition is appended by the build.
      if (picked > 0) {
        if (n >= kMaxPart) tq_fail(who, " Too many partitions: at most %d. \n", kMaxPart);
        ids[n] = copy_text(id.c_str(), "psc_idp");
        counts[n] = picked;
        // work is overwritten by the next pick, so each partition gets its own array of exactly
        // the picked size.
        lists[n] = tq_alloc_array<int>(picked, "psc_aipp");
        for (int k = 0; k < picked; ++k) lists[n][k] = work[k];
        ++n;
      }
    } else if (cmd.compare(0, 3, "XEN") == 0) {
      // Any word starting with XEN ends the section and triggers the build, even when n is 0; all
      // atoms then fall into the remainder partition.
      tq_make_tqsyspart(n, ids.get(), counts.get(), lists.get(),
                        has_bulk ? bulk_id.c_str() : nullptr);
      return 0;
    } else {
      tq_fail(who, " *** Unknow xpar task: %s *** \n", cmd.c_str());
    }
  }
}
