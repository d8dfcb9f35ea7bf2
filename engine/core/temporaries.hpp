// The files a stop leaves nothing half-done in, and the signals that stop a
// run: the names of the outputs' temporary files, the regular file a
// descriptor copy is adding to (put back to the size it had before the copy),
// the stop signals held while a temporary is made and noted, and the
// handler that removes and puts back all of them before the signal ends the
// process (tq_remove_temporaries_at_signals). Private to the core.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace tq {

// The named temporary files that a stop signal removes: `path` is kept, made
// absolute, where a signal handler may read it; the slot it took, or -1 when
// it cannot be kept. forget_temporary takes it off once the file is renamed
// or removed.
int note_temporary(const std::string& path);
void forget_temporary(int slot);

// mkostemp of `name` (a template ending in XXXXXX, which gets the name made)
// with the stop signals held from the making to the noting, so that no signal
// comes between them: the descriptor, or -1 with errno; `slot` gets the
// note's slot (-1 when it could not be kept).
int make_noted_temporary(std::string& name, int& slot);

// A copy into the run's descriptor `fd`, open on a regular file that held
// `size_before` bytes when the copy started: a stop signal truncates it back
// to them. Forgotten once the copy ended (whole, or put back by its caller).
void note_descriptor_copy(int fd, off_t size_before);
void forget_descriptor_copy();

// The signals whose default ends the process and that a user (or the user's
// shell, pipe or limits) sends a run; see tq_remove_temporaries_at_signals.
void stop_signals(sigset_t* set);

// Holds the stop signals back in the calling thread for its scope: one that
// comes meanwhile is delivered when the scope ends.
class stop_signals_held {
 public:
  stop_signals_held();
  ~stop_signals_held();
  stop_signals_held(const stop_signals_held&) = delete;
  stop_signals_held& operator=(const stop_signals_held&) = delete;

 private:
  sigset_t before_;
};

// A test hook: with TOLVEK_TEST_STOP_AT=`instant` in the environment the
// process stops itself (SIGSTOP) there, so that a test signals it at that
// moment and not at a time it guesses. The instants: "making" (an output's
// temporary made, not yet noted), "temporary" (made and noted), "copying" (a
// copy into a descriptor after its first block).
void stop_here_when_asked(const char* instant);

}  // namespace tq
