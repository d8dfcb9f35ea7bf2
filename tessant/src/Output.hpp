// Output files written under a temporary name and renamed into place only when
// complete, so a failed or interrupted write never leaves a partial file under
// the name a user (or the next program) reads. Every open temporary is
// remembered; the fatal exits remove them, and so does a run stopped by a
// signal whose default ends it and that users send (TERM, INT, HUP, QUIT,
// ALRM, USR1, USR2, XCPU; PIPE the program ignores), which then ends by that
// signal.
// What the path names is kept: a symbolic link is followed to the file it
// names, which is the one replaced (from a temporary in that file's own
// folder); the link stays a link. A FIFO, a device or a descriptor of this
// run (/dev/stdout, /dev/fd/N) is no file to rename over: it is opened at once
// (a FIFO waits there for its reader), the writer writes into an unnamed
// temporary file in $TMPDIR (or /tmp), and the whole file goes into the
// stream, in order, when it is closed; after a failure, nothing does. A
// copy into a descriptor open on a regular file (3>>all.pdb) that a failure
// or a stop signal cuts short puts that file back to the size it had before.
// The files of one write block are one result: inside OutputBeginGroup /
// OutputCommitGroup a closed file keeps its temporary name until the group is
// committed, so a block that stops midway leaves none of its files, not the
// ones it finished before the failure; a stop signal waits for the block's
// renames, so it finds all of the block's files old or all new. A stream
// cannot be taken back: it gets its file when the file is closed.
#pragma once

#include <cstdio>
#include <string>

// Records a file the run read (the script, a loaded structure): an output
// that names it, by any path (a link, "./"), stops the run in OutputOpen
// before anything is written, as it would replace the input.
void OutputNoteInput(std::FILE* f, const std::string& path);
// Forgets the inputs of an earlier run in this process.
void OutputForgetInputs();
// Opens path for writing; null when the file cannot be made or the path names
// what no file can be written to (a folder, a socket, a descriptor that is not
// open, links without end), with the reason in OutputFailure().
std::FILE* OutputOpen(const std::string& path);
// Closes an output from OutputOpen and gives it its name (inside a group: at
// the commit), or copies it into its stream; false (and nothing left behind)
// when a write, the close, the copy or the rename failed, with the reason in
// OutputFailure().
bool OutputClose(std::FILE* f);
// Why the last OutputOpen, OutputClose or OutputCommitGroup failed: the step,
// the file it failed on and the system's reason ("Broken pipe" for a reader
// that went away); empty when the folder-based causes of FileError say it
// better (a temporary that could not be made beside the file).
const std::string& OutputFailure();
// Stops the run through FatalError(label): "could not finish writing NAME"
// and OutputFailure().
[[noreturn]] void OutputCloseFailed(const char* label, const std::string& name);
// Closes an output from OutputOpen and removes what was written; a stream
// gets nothing.
void OutputAbandon(std::FILE* f);
// Removes every output still open, and those of an uncommitted group; the
// fatal exits call it.
void OutputAbandonAll();
// Starts holding back the renames of closed outputs.
void OutputBeginGroup();
// Gives every file closed since OutputBeginGroup its name. False when a
// rename failed; the files not yet renamed are then removed.
bool OutputCommitGroup();
