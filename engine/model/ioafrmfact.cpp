// The user's form-factor settings from the XFOR section.
#include "model/model.hpp"

#include "core/core.hpp"

namespace {
constexpr const char* kNoRecord = "ioafrmfact object has not been created yet \n";

// The setters and the printer reach the record through here, so a call before tq_new_ioafrmfact
// stops under the caller's name.
ioafrmfact* record_or_stop(const char* name_line) {
  ioafrmfact* io = tq_get_ioafrmfact();
  if (!io) tq_fail(name_line, "%s", kNoRecord);
  return io;
}
}  // namespace

// An existing record is deleted first, together with its hash, so earlier settings are lost and
// pointers to the old record dangle.
void tq_new_ioafrmfact() {
  if (tq_get_ioafrmfact()) tq_delete_ioafrmfact();
  ioafrmfact* io = tq_new_record<ioafrmfact>("pnrs_sysff");
  io->B0 = -99999.0;
  io->diffraction_method = TQ_DIFFRACTION_ELECTRON;
  io->aff = nullptr;
  tq_set_ioafrmfact(io);
}

void tq_delete_ioafrmfact() {
  ioafrmfact* io = tq_get_ioafrmfact();
  if (!io) return;
  // The record owns this hash, which must go first, while the pointer to it can still be read.
  if (io->aff) {
    tq_delete_tqinthash(io->aff);
    io->aff = nullptr;
  }
  tq_delete_record(io);
  // Without this reset the null tests here would pass a deleted record.
  tq_set_ioafrmfact(nullptr);
}

void tq_set_ioafrmfact_b0(double b0) {
  record_or_stop("tq_set_ioafrmfact_b0():")->B0 = b0;
}

void tq_set_ioafrmfact_diffmethod(int method) {
  record_or_stop("tq_set_ioafrmfact_diffmethod():")->diffraction_method = method;
}

void tq_print_ioafrmfact() {
  ioafrmfact* io = record_or_stop("tq_print_ioafrmfact():");
  std::printf("B0: %f \n", io->B0);
  // Any other method value prints no line.
  if (io->diffraction_method == TQ_DIFFRACTION_ELECTRON)
    std::printf("Diffraction method: electron diffraction \n");
  else if (io->diffraction_method == TQ_DIFFRACTION_NEUTRON)
    std::printf("Diffraction method: neutron diffraction \n");
  std::printf("User input atom form factor \n");
  if (io->aff) tq_print_tqinthash(io->aff);
}
