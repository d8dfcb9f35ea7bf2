// The atomic form-factor table: one row per atom type, a sum of up to five
// Gaussians. It is filled from the data files on first need.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
constexpr const char* kNoTable = "atomformfactorbase object has not been created yet.\n";
}

// An existing table is deleted first, so row pointers taken from it are no longer valid after this
// call.
void tq_new_atfrmfactbase() {
  if (tq_get_atfrmfactbase()) tq_delete_atfrmfactbase();
  tq_set_atfrmfactbase(tq_new_record<atfrmfactbase>("pnra_afb"));
}

// The arrays go before the record that holds their pointers. Clearing the registered pointer last
// makes a second call return at the null test.
void tq_delete_atfrmfactbase() {
  atfrmfactbase* fb = tq_get_atfrmfactbase();
  if (!fb) return;
  if (fb->type_name) xfree(fb->type_name);
  if (fb->coef_a) xfree(fb->coef_a);
  if (fb->coef_b) xfree(fb->coef_b);
  tq_delete_record(fb);
  tq_set_atfrmfactbase(nullptr);
}

void tq_set_atfrmfactbase_diffmethod(int method) {
  atfrmfactbase* fb = tq_get_atfrmfactbase();
  if (!fb) tq_fail("tq_set_atfrmfactbase_diffmethod():", "%s", kNoTable);
  fb->diffraction_method = method;
}

// Without the arrays only the three counts are printed. Otherwise each row shows its constant
// term, a[4], before the Gaussian coefficients.
void tq_print_atfrmfactbase() {
  atfrmfactbase* fb = tq_get_atfrmfactbase();
  if (!fb) return;
  std::printf("natomformfactors %d\n", fb->natomformfactors);
  std::printf("ng2atfrmfact %d \n", fb->ng2atfrmfact);
  std::printf("ng5atfrmfact %d \n", fb->ng5atfrmfact);
  if (!fb->type_name || !fb->coef_a || !fb->coef_b) return;
  for (int r = 0; r < fb->natomformfactors; ++r) {
    const double* a = fb->coef_a[r];
    const double* b = fb->coef_b[r];
    std::printf("%s\n", fb->type_name[r]);
    std::printf("%d  %d  %f \n", 0, 0, a[4]);
    // Rows with four Gaussians come first, two-Gaussian rows after them: with ng5atfrmfact at 3,
    // rows 0 to 2 print four pairs and row 3 onward prints two.
    if (r < fb->ng5atfrmfact) {
      std::printf("%f   %f   %f   %f\n", a[0], a[1], a[2], a[3]);
      std::printf("%f   %f   %f   %f\n", b[0], b[1], b[2], b[3]);
    } else {
      std::printf("%f   %f\n", a[0], a[1]);
      std::printf("%f   %f\n", b[0], b[1]);
    }
    std::printf("%f   %f   %f   %f\n", 0.0, 0.0, 0.0, 0.0);
  }
}
