// The files a script reads (the script itself, Load-PDB, Load-P2B). A
// regular file is read as it is. A stream (a FIFO, a pipe, a device,
// /dev/fd/N) has no end a reader can count on: it is copied first into an
// unnamed temporary file in $TMPDIR (or /tmp), up to a bound, and read from
// there, so that an endless stream stops the run with its cause and cure
// rather than filling the memory. The bound: 512 MB (no structure tessant
// reads comes near it), no more than half the space free in that folder, or
// TESSANT_STREAM_MB (whole megabytes) outright.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Opens `path` for reading as above, noted as an input of the run
// (OutputNoteInput). Ends the run through FileError when it cannot be
// opened, and through FatalError(label) when a stream cannot be held whole.
std::FILE* InputOpen(const char* label, const std::string& path);

// The most one stream (or one line of a script read from standard input) may
// give, and what set it: "TESSANT_STREAM_MB=N", or the program's own bound.
std::uint64_t InputStreamBound(std::string* why);

// The cause and cure when a stream gave more than `bound` bytes.
std::string InputPastBound(const std::string& what, std::uint64_t bound, const std::string& why);
