// Output files written under a temporary name in the destination folder and
// renamed into place only when complete, so a failed or interrupted write never
// leaves a partial file under the name a user (or the next program) reads.
// Every open temporary is remembered; the fatal exits remove them.
// The files of one write block are one result: inside OutputBeginGroup /
// OutputCommitGroup a closed file keeps its temporary name until the group is
// committed, so a block that stops midway leaves none of its files, not the
// ones it finished before the failure.
#pragma once

#include <cstdio>
#include <string>

// Records a file the run read (the script, a loaded structure): an output
// that names it, by any path (a link, "./"), stops the run in OutputOpen
// before anything is written, as it would replace the input.
void OutputNoteInput(std::FILE* f, const std::string& path);
// Forgets the inputs of an earlier run in this process.
void OutputForgetInputs();
// Opens path for writing; null when the file cannot be created. Paths that
// name an existing device or pipe (not a regular file) are written directly.
std::FILE* OutputOpen(const std::string& path);
// Closes an output from OutputOpen and gives it its name (inside a group: at
// the commit); false (and nothing left behind) when a write, the close or the
// rename failed.
bool OutputClose(std::FILE* f);
// Closes an output from OutputOpen and removes what was written.
void OutputAbandon(std::FILE* f);
// Removes every output still open, and those of an uncommitted group; the
// fatal exits call it.
void OutputAbandonAll();
// Starts holding back the renames of closed outputs.
void OutputBeginGroup();
// Gives every file closed since OutputBeginGroup its name. False when a
// rename failed; the files not yet renamed are then removed.
bool OutputCommitGroup();
