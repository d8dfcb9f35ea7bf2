// Helpers shared by the reflection sources; not part of the public interface.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/core.hpp"
#include "reflections/reflections.hpp"

// Prints the engine's error form ("\n<name>\n" then the message) and stops
// the run. The message is a printf format for fixed texts only: anything that
// comes from a file or a script is passed as an argument.
[[noreturn]] void tq_refl_fatal(const char* name, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Flushes the messages already printed and stops the run.
[[noreturn]] inline void tq_refl_stop() {
    std::fflush(stdout);
    tq_fatal_error();
}

// Byte order of 4-byte words: code 4 little-endian (host), code 1 big-endian.
inline void tq_swap_words(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        unsigned char t = p[0]; p[0] = p[3]; p[3] = t;
        t = p[1]; p[1] = p[2]; p[2] = t;
    }
}

// Length of an open file in bytes (-1 when it cannot be told); the stream is
// left at its start.
long long tq_refl_file_size(FILE* fp);

// The record's array of a column id, by element type; null for ids of the
// other types.
float** tq_coid_float_slot(tqrefdata* rd, int id);
int** tq_coid_int_slot(tqrefdata* rd, int id);

// The resolution and rejection rules shared by every record builder: the
// cut-offs from the rejection record (each on when above 0, and switched off
// when its Fo/sigma or Io/sigma source is missing), the Fo minimum, the
// resolution limits and the orthogonal-to-fractional matrix.
struct tq_reject_rules {
    double fsig = 0, frms = 0, isig = 0, irms = 0, fo_min = 1.0;
    bool fsig_on = false, frms_on = false, isig_on = false, irms_on = false;
    double high = 0, low = 0;
    double m[9] = {};
    double rmsF = 0, rmsI = 0;
    const float *fo = nullptr, *sigf = nullptr, *io = nullptr, *sigi = nullptr;

    // Harvest entries of the cut-offs (report switch set).
    void report() const;
    // rms of Fo and Io over the listed reflections (all when `list` is null).
    void set_rms(int n, const int* list);
    // Rules 7a, 7c-7g for reflection i of the file with indices h, k, l.
    bool keep(int i, int h, int k, int l) const;
};
tq_reject_rules tq_make_reject_rules(const tqrefreject* reject, const tqresol* res, const tqcell* cell,
                                     const float* fo, const float* sigf, const float* io, const float* sigi);
// Rule 10: harvest and the three count lines.
void tq_report_build_counts(int nfile, int nkept);

// printf into a std::string.
std::string tq_refl_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
