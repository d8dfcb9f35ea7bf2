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

// printf into a std::string.
std::string tq_refl_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
