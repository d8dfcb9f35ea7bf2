// Output files written under a temporary name in the destination folder and
// renamed into place only when complete, so a failed or interrupted write never
// leaves a partial file under the name a user (or the next program) reads.
// Every open temporary is remembered; the fatal exits remove them.
#pragma once

#include <cstdio>
#include <string>

// Opens path for writing; null when the file cannot be created. Paths that
// name an existing device or pipe (not a regular file) are written directly.
std::FILE* OutputOpen(const std::string& path);
// Closes an output from OutputOpen and gives it its name; false (and nothing
// left behind) when a write, the close or the rename failed.
bool OutputClose(std::FILE* f);
// Closes an output from OutputOpen and removes what was written.
void OutputAbandon(std::FILE* f);
// Removes every output still open; the fatal exits call it.
void OutputAbandonAll();
