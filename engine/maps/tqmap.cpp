// The map record: creation, deletion, reset to the section defaults, grid
// release and the settings print.
#include <cstdio>

#include "core/core.hpp"
#include "crystal/fft.hpp"
#include "maps/maps.hpp"
#include "maps/maps_internal.hpp"
#include "reflections/reflections.hpp"

namespace {

// Settings that every XMAP or XFOF section starts from. The coefficients,
// their figures of merit and the excluded-atom flags are not settings: they
// outlive a section.
void set_settings_to_defaults(tqmap* m) {
  m->u = 2.0;
  m->v = 1.0;
  m->map_type = TQ_MAP_TYPE_UNWEIGHTED;
  m->need_scale = 0;
  m->kick_method = TQ_MAP_PLAIN;
  m->seed = 137;
  m->length = 0.3;
  m->naverage = 5;
  m->extent = TQ_MAP_EXTENT_UNIT;
  for (int i = 0; i < 2; ++i) {
    m->xlimit[i] = -99999.0;
    m->ylimit[i] = -99999.0;
    m->zlimit[i] = -99999.0;
    m->nxbound[i] = -99999;
    m->nybound[i] = -99999;
    m->nzbound[i] = -99999;
  }
  m->natom = 0;
  m->atom_list_mode = 1;
  m->cushion = 3.0;
  m->formatted = 0;
  m->file_format = TQ_MAP_FILE_NONE;
  m->average = 0.0;
  m->sigma = 0.0;
  m->amplitude_source = TQ_COEF_FROM_MODEL;
  m->phase_source = TQ_COEF_FROM_MODEL;
}

// A map made in the FFT record's density work grid goes back there (when the
// record has not made another meanwhile), so that the next structure factors
// or map reuse memory already touched; at teardown it is simply freed.
void free_grid(tqmap* m, bool give_back = true) {
  if (m->map && m->map_in_work_grid && give_back)
    tq_keep_fft_work_grid(TQ_FFT_WORK_DENSITY, m->map, m->map_dim[0], m->map_dim[1], m->map_dim[2]);
  else if (m->map)
    tq_free_3d_double_array(m->map);
  m->map = nullptr;
  tqmap_free_stream(m->stream);
  m->stream = nullptr;
  m->map_in_work_grid = 0;
  m->map_dim[0] = m->map_dim[1] = m->map_dim[2] = 0;
}

// The density code (below the maps) reads the left-out atom flags from here.
int left_out_flags_of_map(const int** flags, int* count) {
  const tqmap* m = tq_get_tqmap();
  if (!m) return 0;
  *flags = m->excluded_atoms;
  *count = m->excluded_atoms ? m->nexcluded_atoms : 0;
  return 1;
}

}  // namespace

void tq_new_tqmap() {
  tqmap* m = tq_new_record<tqmap>("pnx_map");
  set_settings_to_defaults(m);
  tq_set_tqmap(m);
  // The reflection writers take the map coefficients from here on.
  tq_set_map_coeffs_source(tq_map_coeffs_for);
  tq_set_left_out_source(left_out_flags_of_map);
}

void tq_delete_tqmap() {
  tqmap* m = tq_get_tqmap();
  if (!m) return;
  if (m->second_refdata) tq_free_tqrefdata(m->second_refdata);
  if (m->atom_list) xfree(m->atom_list);
  if (m->FA) xfree(m->FA);
  if (m->FB) xfree(m->FB);
  if (m->FOM) xfree(m->FOM);
  if (m->excluded_atoms) xfree(m->excluded_atoms);
  free_grid(m, false);
  tq_delete_record(m);
  tq_set_tqmap(nullptr);
}

tqmap* tq_free_tqmap_grid() {
  tqmap* m = tq_get_tqmap();
  if (m) free_grid(m);
  return m;
}

tqmap* tq_set_map_default() {
  tqmap* m =
      tq_need(tq_get_tqmap(), "tq_set_map_default():", "tqmap object has not been created yet \n");
  set_settings_to_defaults(m);
  if (m->atom_list) xfree(m->atom_list);
  m->atom_list = nullptr;
  if (m->second_refdata) tq_free_tqrefdata(m->second_refdata);
  m->second_refdata = nullptr;
  free_grid(m);
  return m;
}

void tq_print_tqmap() {
  const tqmap* m = tq_get_tqmap();
  if (!m) return;
  std::printf("u: %f v: %f \n", m->u, m->v);
  std::printf("cushion: %f \n", m->cushion);
  static const char* const types[] = {"sigmaa", "unweighted", "combined", "experiment"};
  if (m->map_type >= 1 && m->map_type <= 4) std::printf("map type: %s \n", types[m->map_type - 1]);
  std::printf("need_scale = %d \n", m->need_scale);
  static const char* const extents[] = {"asym", "unit", "box", "frac", "atom"};
  if (m->extent >= 1 && m->extent <= 5) std::printf("extent: %s \n", extents[m->extent - 1]);
  if (m->extent >= 1 && m->extent <= 4) {
    std::printf("xlimit[0]: %f xlimit[1]: %f \n", m->xlimit[0], m->xlimit[1]);
    std::printf("ylimit[0]: %f ylimit[1]: %f \n", m->ylimit[0], m->ylimit[1]);
    std::printf("zlimit[0]: %f zlimit[1]: %f \n", m->zlimit[0], m->zlimit[1]);
  } else if (m->extent == TQ_MAP_EXTENT_ATOM) {
    std::printf("natom covered in map: %d \n", m->natom);
    if (m->natom > 0 && m->atom_list) {
      for (int i = 0; i < m->natom; ++i) {
        std::printf("%d ", m->atom_list[i]);
        if ((i + 1) % 10 == 0) std::printf("\n");
      }
      std::printf("\n");
    }
  }
  if (m->formatted)
    std::printf("formated map file will be written out \n");
  else
    std::printf("unformated map file will be written out \n");
  static const char* const formats[] = {"CNS", "CCP4", "Tolvek"};
  if (m->file_format >= TQ_MAP_FILE_CNS && m->file_format <= TQ_MAP_FILE_OWN)
    std::printf("%s map file will be generated \n", formats[m->file_format - TQ_MAP_FILE_CNS]);
  std::printf("nxbound[0]=%d nxbound[1]=%d \n", m->nxbound[0], m->nxbound[1]);
  std::printf("nybound[0]=%d nybound[1]=%d \n", m->nybound[0], m->nybound[1]);
  std::printf("nzbound[0]=%d nzbound[1]=%d \n", m->nzbound[0], m->nzbound[1]);
  std::printf("average=%f sigma=%f \n", m->average, m->sigma);
}
