// The per-point route of the [z][y][x] density kernels. The live kernels
// (tq_calc_eden_atom_iso, tq_calc_eden_atom_aniso and their sub-grid forms)
// paint whole rows of an image at a time, four points in vector registers
// where the processor has AVX2; these test each point on its own as the
// x-major kernels do, and must give the same map bit for bit. Offset and
// stride as the sub-grid kernels take them (stride 0: the whole grid).
// Internal to engine/model and its tests.
#pragma once

void tq_calc_eden_atom_iso_per_point(int atom, int offset, int stride, double x, double y, double z,
                                     double*** grid);
void tq_calc_eden_atom_aniso_per_point(int atom, int offset, int stride, double x, double y,
                                       double z, const double* det, const double* inv,
                                       double*** grid);
