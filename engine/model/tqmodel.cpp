// The input model: pieces of flat atom lists, filled by the model readers.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
constexpr const char* kNoModel = "xmodel object has not been created yet.\n";

// Pieces that may be read: never more than the table holds.
int readable_pieces(const tqmodel* m) {
  if (!m->pieces) return 0;
  return m->ntable > 0 && m->ntable < m->npiece ? m->ntable : m->npiece;
}
}  // namespace

void tq_new_tqmodel() {
  if (tq_get_tqmodel()) tq_delete_tqmodel();
  tq_set_tqmodel(tq_new_record<tqmodel>("pnp_model"));
}

void tq_clear_tqmodel() {
  tqmodel* m = tq_get_tqmodel();
  if (!m) return;
  if (m->pieces) {
    // npiece serves for a piece table made without its length.
    const int ntable = m->ntable > 0 ? m->ntable : m->npiece;
    for (int i = 0; i < ntable; ++i) tq_free_atom_list(m->pieces[i]);
    xfree(m->pieces);
    m->pieces = nullptr;
  }
  m->ntable = 0;
  m->npiece = 0;
  m->crystal_file.clear();
  m->crystal_has_cell = false;
}

void tq_delete_tqmodel() {
  tqmodel* m = tq_get_tqmodel();
  if (!m) return;
  tq_clear_tqmodel();
  tq_delete_record(m);
  tq_set_tqmodel(nullptr);
}

void tq_get_xmodel_natom(int* natom) {
  tqmodel* m = tq_get_tqmodel();
  if (!m) tq_fail("tq_get_xmodel_natom():", "%s", kNoModel);
  int total = 0;
  for (int i = 0, n = readable_pieces(m); i < n; ++i)
    if (m->pieces[i]) total += m->pieces[i]->natom;
  *natom = total;
}

void tq_get_xmodel_nb(int* niso, int* naniso) {
  tqmodel* m = tq_get_tqmodel();
  if (!m) tq_fail("tq_get_xmodel_nb():", "%s", kNoModel);
  int ni = 0, na = 0;
  for (int i = 0, n = readable_pieces(m); i < n; ++i) {
    if (!m->pieces[i]) continue;
    ni += m->pieces[i]->niso;
    na += m->pieces[i]->naniso;
  }
  *niso = ni;
  *naniso = na;
}
