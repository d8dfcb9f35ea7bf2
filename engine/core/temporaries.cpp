// What a stop by a signal must undo, kept where its handler reads it, and the
// handler itself: the temporaries of the outputs, removed; a descriptor copy
// into a regular file, put back to the size the file had before it.
#include "core/temporaries.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/core.hpp"

namespace tq {

namespace {

// The names of the temporary files a stop signal removes, each kept in place
// where the handler reads it without allocating. A slot is free, being
// named, named, or taken by a signal (which then owns it until the process
// ends, so that it is never named anew under the handler).
enum : int { kFree, kNaming, kNamed, kTaken };

struct temporary_name {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");

// More outputs than this are never open at once; one more is left behind
// by a signal, not refused.
constexpr int kTemporaries = 64;
temporary_name g_temporaries[kTemporaries];

// The descriptor a copy is adding to (-1: none) and the size its file had
// before: the size is stored first, so the handler never pairs a descriptor
// with another copy's size. One copy runs at a time (an output's close).
std::atomic<int> g_copy_fd{-1};
std::atomic<long long> g_copy_size_before{0};
static_assert(std::atomic<long long>::is_always_lock_free, "a signal handler reads it");

// TERM, INT (Ctrl-C), HUP (the terminal gone), QUIT (Ctrl-\), PIPE (a
// reader gone, or sent), ALRM (timeout -s ALRM, an alarm), USR1 and USR2
// (sent by hand: their default ends the run), XCPU (ulimit -t). A fault
// (SEGV, BUS, ILL, FPE, ABRT) is a flaw of the program, not a stop: its
// handler would run on whatever state the fault broke, and the core it
// leaves must show that state. SIGXFSZ is ignored: a write past ulimit -f
// fails with its reason (let_file_size_limit_fail_writes).
constexpr int kStopSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGPIPE,
                                SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

// Removes every noted temporary and puts the descriptor copy back:
// async-signal-safe (unlink and ftruncate only).
void undo_half_done() {
  for (temporary_name& t : g_temporaries) {
    int expected = kNamed;
    if (t.state.compare_exchange_strong(expected, kTaken)) ::unlink(t.path);
  }
  const long long size = g_copy_size_before.load();
  const int fd = g_copy_fd.exchange(-1);
  if (fd >= 0) (void)::ftruncate(fd, static_cast<off_t>(size));
}

// The default action, taken again and raised, then ends the process with
// the signal's status as it would have (delivered once the handler returns,
// the signal being blocked in it).
extern "C" void stop_by_signal(int sig) {
  const int saved = errno;
  undo_half_done();
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(sig, &by_default, nullptr);
  ::raise(sig);
  errno = saved;
}

}  // namespace

int note_temporary(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) return -1;
    full = std::string(here) + "/" + path;
  }
  if (full.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporaries; ++i) {
    int expected = kFree;
    if (!g_temporaries[i].state.compare_exchange_strong(expected, kNaming)) continue;
    std::memcpy(g_temporaries[i].path, full.c_str(), full.size() + 1);
    g_temporaries[i].state.store(kNamed, std::memory_order_release);
    return i;
  }
  return -1;
}

void forget_temporary(int slot) {
  if (slot < 0 || slot >= kTemporaries) return;
  int expected = kNamed;
  g_temporaries[slot].state.compare_exchange_strong(expected, kFree);
}

int make_noted_temporary(std::string& name, int& slot) {
  stop_signals_held held;
  slot = -1;
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const int e = errno;
  stop_here_when_asked("making");
  slot = note_temporary(name);
  errno = e;
  return fd;
}

void note_descriptor_copy(int fd, off_t size_before) {
  g_copy_size_before.store(static_cast<long long>(size_before));
  g_copy_fd.store(fd);
}

void forget_descriptor_copy() {
  g_copy_fd.store(-1);
}

void stop_signals(sigset_t* set) {
  sigemptyset(set);
  for (const int sig : kStopSignals) sigaddset(set, sig);
}

stop_signals_held::stop_signals_held() {
  sigset_t stops;
  stop_signals(&stops);
  ::pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

stop_signals_held::~stop_signals_held() {
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void stop_here_when_asked(const char* instant) {
  const char* e = std::getenv("TOLVEK_TEST_STOP_AT");
  if (e && std::strcmp(e, instant) == 0) ::raise(SIGSTOP);
}

}  // namespace tq

void tq_remove_temporaries_at_signals() {
  struct sigaction on {};
  on.sa_handler = tq::stop_by_signal;
  tq::stop_signals(&on.sa_mask);
  for (const int sig : tq::kStopSignals) {
    // A signal ignored when the program started (nohup, a background job of
    // a shell) stays ignored, and a host's own handler stays.
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
        now.sa_handler != SIG_DFL)
      continue;
    ::sigaction(sig, &on, nullptr);
  }
}
