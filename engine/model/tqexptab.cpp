// Exponential lookup table: entry i holds exp(-i*dx).
#include "model/model.hpp"

#include "core/core.hpp"

// Manages the record of the exponential table, which starts empty with no entries and zero
// spacing; filling it is left to other code. Creation replaces a current record, and printing
// walks n entries only when a table exists.
void tq_new_tqexptab() {
  if (tq_get_tqexptab()) tq_delete_tqexptab();
  tqexptab* et = tq_new_record<tqexptab>("pnpp_et");
  et->n = 0;
  et->dx = 0.0;
  et->table = nullptr;
  tq_set_tqexptab(et);
}

void tq_delete_tqexptab() {
  tqexptab* et = tq_get_tqexptab();
  if (!et) return;
  if (et->table) {
    xfree(et->table);
    et->table = nullptr;
  }
  tq_delete_record(et);
  tq_set_tqexptab(nullptr);
}

void tq_print_tqexptab() {
  tqexptab* et = tq_get_tqexptab();
  if (!et) return;
  std::printf("\n");
  std::printf("number of exponential data: %d \n", et->n);
  std::printf("The delta space is: %f \n", et->dx);
  if (et->table) {
    for (int i = 0; i < et->n; ++i) {
      // Five values to a line: 7 entries break after indices 4 and 6.
      const bool line_end = (i % 5 == 4) || (i == et->n - 1);
      std::printf(line_end ? "%f\n" : "%f ", et->table[i]);
    }
  }
  std::printf("\n");
}
