// Public services of the engine core: the root, the memory monitor behind
// xmalloc/xfree, array allocators, the fatal stop, the section-script parser
// accessors, string and key helpers, growable lists, the integer hash, the
// statistics harvest, verbosity, data-file lookup, and small numeric helpers.
//
// Conventions shared by every subsystem:
//  - engine errors print "\n%s\n" with the routine's name and a one-line
//    message on standard output, then call tq_fatal_error(), which does not
//    return;
//  - text outputs are std::string; numeric outputs are passed by address;
//  - unset settings hold -99999 / -99999.0.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// ---------------------------------------------------------------------------
// Engine root services. The root and its record tree belong to the assembly
// layer (engine/assembly/), which tells the core of every change to the root
// (core/engine_life.cpp) and generates the slot accessors below from its slot
// table; the core reaches its own records (monitor, parser, harvest,
// verbosity) only through those accessors.
// ---------------------------------------------------------------------------

struct tolvek_system;
struct tqmemmonitor;
struct tqparser;
struct tqtimerfactory;
struct tqharvest;
struct tqverbsys;

// 1 while an engine root exists.
int tq_tolvek_exists();
// Tears the engine down when it exists.
void tq_shutdown_tolvek();
// True while the teardown runs: a fatal error raised now must not tear down again.
bool tq_teardown_running();
// Called by the root's owner: whether a root exists and the routine that tears
// it down (tq_shutdown_tolvek calls it); the start and end of a teardown; a
// new root's generation (tq_engine_generation).
void tq_set_engine_root_state(bool exists, void (*teardown)());
void tq_set_teardown_running(bool running);
void tq_new_engine_generation();

// Root slot accessors of the core's records. With no root they print their
// name and stop the run.
tqmemmonitor* tq_get_tqmemmonitor();
tolvek_system* tq_set_tqmemmonitor(tqmemmonitor* p);
tqtimerfactory* tq_get_tqtimerfactory();
tolvek_system* tq_set_tqtimerfactory(tqtimerfactory* p);
tqparser* tq_get_tqparser();
tolvek_system* tq_set_tqparser(tqparser* p);
tqharvest* tq_get_tqharvest();
tolvek_system* tq_set_tqharvest(tqharvest* p);
tqverbsys* tq_get_tqverbsys();
tolvek_system* tq_set_tqverbsys(tqverbsys* p);

// ---------------------------------------------------------------------------
// Fatal stop
// ---------------------------------------------------------------------------

// Called after the caller printed its message: tears the engine down and ends
// the process with exit status 1. Safe to reach again from inside teardown.
// When a program has named itself (tq_set_program_name) and its standard
// output is not the same file as its standard error, the first stop also
// writes its message there, once, as "NAME: message" (a log redirected to a
// file would otherwise leave the terminal silent).
[[noreturn]] void tq_fatal_error();
[[noreturn]] void tq_fatal_shutdown();
// The same stop for routines that take every argument by address.
[[noreturn]] void tq_fatal_error_ref();
// The engine's error form in one call: a blank line, the reporting routine's
// name line, the printf-formatted message, then the fatal stop. A null `who`
// prints the message alone (for the few messages the log has always shown
// without a name line); the stop keeps the message either way.
[[noreturn]] __attribute__((format(printf, 2, 3))) void tq_fail(const char* who, const char* fmt,
                                                                ...);
[[noreturn]] void tq_vfail(const char* who, const char* fmt, va_list ap);
// The name a program gives itself at start ("tolvek"); null or empty leaves
// standard error alone at a stop, as an engine inside a host or a test needs.
void tq_set_program_name(const char* name);
// The message of the first stop raised through tq_fail (without its routine
// line); empty before any, and after a stop whose caller printed its own text.
const std::string& tq_get_stop_message();
// What the fatal stop writes to standard error (see tq_fatal_error), for a
// program's own stop outside the engine: "NAME: " and the message's lines
// trimmed, continuation lines indented. Nothing without a program name, or
// when standard error is the file standard output writes to.
void tq_tell_stop(const std::string& message);

// ---------------------------------------------------------------------------
// Warnings: the one path for what the engine and its programs say and go on
// ---------------------------------------------------------------------------

// Where warnings go: a function given each whole line (newline included).
// Unset (the default), they go to standard error after standard output is
// flushed. Returns the sink it replaces, so a test can put it back.
using tq_warning_sink = std::function<void(const std::string& line)>;
tq_warning_sink tq_set_warning_sink(tq_warning_sink sink);
// "Warning: " and the printf-formatted text (what was seen; what is done,
// the file's name when there is one), one line on the sink.
__attribute__((format(printf, 1, 2))) void tq_warn(const char* fmt, ...);
// The same, said once for `cause` in an engine's life (a new engine says it
// again): the key names what was seen and where ("fo-min:" + file + read id);
// an empty cause is always said.
__attribute__((format(printf, 2, 3))) void tq_warn_about(std::string_view cause,
                                                         const char* fmt, ...);
// "Note: " and the text: what the user may want to know, nothing wrong.
__attribute__((format(printf, 1, 2))) void tq_note(const char* fmt, ...);

// What a routine holds outside the engine's records for a while (a data set
// read for one section, a format object being written, a scratch array) is
// registered for that while: the fatal stop runs the release of every
// registration still open, newest first, before it tears the engine down, so
// that a failed run leaves no block for the teardown to sweep. A release
// registered under one engine is not run once that engine is gone.
// tq_hold_until_fatal returns the ticket that tq_let_go cancels (0 is no
// ticket); tq_fatal_hold does both for the scope it lives in.
std::uint64_t tq_hold_until_fatal(void (*release)(void*), void* what);
void tq_let_go(std::uint64_t ticket);
class tq_fatal_hold {
 public:
  tq_fatal_hold(void (*release)(void*), void* what)
      : ticket_(tq_hold_until_fatal(release, what)) {}
  ~tq_fatal_hold() { tq_let_go(ticket_); }
  tq_fatal_hold(const tq_fatal_hold&) = delete;
  tq_fatal_hold& operator=(const tq_fatal_hold&) = delete;

 private:
  std::uint64_t ticket_;
};
// Output files: tq_open_output writes to a temporary file beside `path`;
// tq_close_output flushes, closes and renames it to `path` (false, and the
// temporary removed, when anything failed). The fatal stop abandons every
// output still open, so no partial file stays.
// A FIFO, pipe or device is opened at once and gets the whole file, in
// order, at tq_close_output (the writer writes into an unnamed temporary
// file in $TMPDIR or /tmp); after a failure it is closed with nothing
// written. A name in the run's own folder of descriptors (/dev/fd/N,
// /proc/self/fd/N, /dev/stdout) is that descriptor, written the same way in
// the mode it was opened in (appending, say), into whatever it is open on (a
// file removed since included): nothing is renamed over the file's name.
// Every refusal and failure answers the same way: null (errno set), with the
// reason kept for the stop the writer raises next (tq_take_output_failure): a
// `path` that names a folder, a file this run read, a socket, links without
// end, the pipe standard output or standard error write to, or a descriptor
// that is not open, or open for reading only, is refused before anything is
// written.
std::FILE* tq_open_output(const std::string& path, bool binary);
bool tq_close_output(std::FILE* fp);
void tq_abandon_all_outputs();
// For a program: SIGTERM, SIGINT and SIGHUP remove the temporary files of the
// outputs being written (the originals stay as they were) and then end the
// process with the signal's status. A signal ignored or handled when this is
// called is left as it is.
void tq_remove_temporaries_at_signals();
// A whole file in one call: `text` written through tq_open_output's
// temporary, flushed to disk before the rename, so that `path` holds all of
// it or is left as it was, a crash of the machine included. False with the
// reason (the step, the file and the system's message) in `error`, and the
// temporary removed, when any step fails.
bool tq_write_output_file(const std::string& path, std::string_view text, std::string& error);
// The system's reason for error `err` on `path` (strerror), with what it
// means there when that is not plain: the missing folder of a path, the
// file-size limit.
std::string tq_system_reason(int err, const std::string& path);
// "Cannot open PATH: " and the reason of errno, for a reader whose open of
// `path` just failed (a stream's temporary file that could not be made or
// written is named as such).
std::string tq_open_failure(const std::string& path);
// A reader's open of its file (core/input_file.cpp): a regular file opened
// by its name; a stream (a FIFO, a pipe, a device, /dev/fd/N), which gives
// its bytes once, read whole into an unnamed temporary file in $TMPDIR or
// /tmp and read from there. Within a tq_input_read, every open of that path
// takes the one copy, so a look at a file's first bytes and the reader's own
// read see the same bytes. Null with errno set (and tq_open_failure's reason)
// when it cannot be read; a stream whose copy cannot be made whole (no
// temporary file, a full disk, a file-size limit, more than the bound of a
// stream: 4 GiB, at most half the space free in the temporary folder, or
// TOLVEK_STREAM_MB megabytes) is not opened again within the read: every
// later open of the path gives null with the same reason.
std::FILE* tq_open_input(const std::string& path);
// The span of one read that opens its file more than once (XCRY READ): the
// copies of the streams it read are let go at its end.
class tq_input_read {
 public:
  tq_input_read();
  ~tq_input_read();
  tq_input_read(const tq_input_read&) = delete;
  tq_input_read& operator=(const tq_input_read&) = delete;
};
// The failure of an output, said once: an output that could not be made
// (the last tq_open_output gave null), one closed with a failure, and the
// first failed write of each output still open, each "Cannot ...: reason"
// on a line; empty when there is none. The error path appends it to the
// message of the stop that follows, so every writer's stop names the cause.
// A stream's failure to write its temporary file names that file (in
// TMPDIR), not the stream.
std::string tq_take_output_failure();
// Why an output at `path` could not be written, for a host that checks its
// output before a run: tq_open_output's refusals, then the first step of the
// write tried (a new file made and removed beside the file the path names:
// "there is no folder F", "the folder F takes no new file (reason)"; for a
// stream, whether it may be written, without opening it). Empty when it can.
std::string tq_output_path_refusal(const std::string& path);
// True when `path`, its links followed, names a stream (a FIFO, a pipe, a
// device) or a descriptor of the run (/dev/stdout, /dev/fd/N), which take the
// file whole, rather than a file; `names` (when given) gets what it names:
// the stream, the file a descriptor is open on (by the name it was opened
// under, for one removed since), or the file its links lead to.
bool tq_output_is_stream(const std::string& path, std::string* names = nullptr);
// True when `path` names an existing folder (a link to one included): no
// file can be read from it or written in its place.
bool tq_is_folder(const std::string& path);

// Scratch units 10, 11, 12: per-run temporary files of fixed-length records of
// doubles, reached by record number (from 1). A count of 0 or less does
// nothing; reading a record not written in this run is fatal. Closed (and
// removed) by tq_close_scratch_units at teardown.
void tq_scratch_open_ref(const int* unit, const int* n);
void tq_scratch_write_ref(const int* unit, const int* n, const double* a, const int* i);
void tq_scratch_read_ref(const int* unit, const int* n, double* a, const int* i);
void tq_scratch10_open_ref(const int* n);
void tq_scratch10_write_ref(const int* i, const int* n, const double* a);
void tq_scratch10_read_ref(const int* i, const int* n, double* a);
void tq_scratch11_open_ref(const int* n);
void tq_scratch11_write_ref(const int* i, const int* n, const double* a);
void tq_scratch11_read_ref(const int* i, const int* n, double* a);
void tq_scratch12_open_ref(const int* n);
void tq_scratch12_write_ref(const int* i, const int* n, const double* a);
void tq_scratch12_read_ref(const int* i, const int* n, double* a);
void tq_scratch10_open(int n);
void tq_scratch10_write(int i, int n, const double* a);
void tq_scratch10_read(int i, int n, double* a);
void tq_scratch11_open(int n);
void tq_scratch11_write(int i, int n, const double* a);
void tq_scratch11_read(int i, int n, double* a);
void tq_scratch12_open(int n);
void tq_scratch12_write(int i, int n, const double* a);
void tq_scratch12_read(int i, int n, double* a);
void tq_close_scratch_units();
// Output and error units of the by-address routines (0 standard error, 6
// standard output); both 0 unless tq_set_io_units is called.
void tq_set_io_units();
void tq_reset_error_unit();
std::FILE* tq_error_unit_stream();
void tq_write_unit_message(const char* text, const int* length);
void tq_flush_output_unit();
// The "has not been created yet" check in one call: returns `record` when it
// exists, otherwise stops through tq_fail with `who` and the exact `message`.
template <class T>
T* tq_need(T* record, const char* who, const char* message) {
  if (!record) tq_fail(who, "%s", message);
  return record;
}

// ---------------------------------------------------------------------------
// Memory monitor
// ---------------------------------------------------------------------------

// A new block of `bytes`, not cleared, registered under `tag`. Size 0 prints a
// message and returns null; an exhausted heap is fatal.
void* xmalloc(std::size_t bytes, const char* tag);
// The same for a large block that is written whole soon after (a map grid):
// it starts on a 2 MB boundary and is marked for transparent huge pages where
// the system gives them on request, so that first touching it takes a few
// hundred page faults instead of many thousands. Freed with xfree.
void* xmalloc_huge(std::size_t bytes, const char* tag);
// A large block made once and written whole (the one-cell map), cleared: a
// mapping of its own in whole huge pages, faulted in at once on the worker
// threads and cleared by the system, so nothing writes it before its use.
void* xmalloc_huge_cleared(std::size_t bytes, const char* tag);
// For a program's main, before the engine starts: blocks up to 512 KB come from
// the heap, where later blocks reuse the memory earlier ones gave back (the C
// library would map each block over 128 KB afresh, and on a virtual machine
// every fresh page costs a fault in the guest and in the host).
void tq_use_program_heap();
// xmalloc's block, cleared (memory fresh from the system is not written again).
void* xmalloc_cleared(std::size_t bytes, const char* tag);
// Unregisters and frees a block from xmalloc. Null prints a message; a block
// that is not registered is fatal.
void xfree(void* block);
void* xrealloc(void* old_block, std::size_t old_bytes, std::size_t new_bytes, const char* tag);
// Files a registered block under another tag (a block that changes owner);
// an unregistered block is fatal, as for xfree.
void tq_retag_xmalloc_block(void* block, const char* tag);
// The byte size and tag of a block of the memory monitor; false when `p` is
// not one.
bool tq_xmalloc_block_of(const void* p, std::size_t* bytes, std::string* tag);
// Current and peak registered memory in MB of 10^6 bytes.
double tq_get_xmalloc_memory_size();
double tq_get_max_memory_size();
// Exact current and peak registered bytes (tests and reports).
std::uint64_t tq_get_xmalloc_current_bytes();
std::uint64_t tq_get_xmalloc_peak_bytes();
// Number of blocks now registered.
std::uint64_t tq_get_xmalloc_block_count();
// Bytes a large grid may still ask for: the machine's memory, or the budget
// TOLVEK_MEMORY_MB gives (a positive number of megabytes), less what the
// monitor holds. Grids are counted against it before they are allocated.
std::uint64_t tq_get_memory_available_bytes();
// A size the user sets in the environment variable `name`, in whole
// megabytes written in decimal digits, from 1 to `most_mb`: its bytes in
// `bytes`. False when `name` is unset or empty; any other text is said once
// for that text ("NAME=\"...\" is not a whole number of megabytes from 1 to
// MOST; " and `otherwise`, what is done instead) and gives false too.
bool tq_megabytes_setting(const char* name, std::uint64_t most_mb, const std::string& otherwise,
                          std::uint64_t* bytes);
// Blocks still registered (never freed by their owners) when the last engine
// teardown deleted the monitor; a clean teardown leaves 0.
std::uint64_t tq_get_teardown_leftover_blocks();
void tq_dump_xmalloc_blocks();
// Records the tag of every later xmalloc, and "-" and the tag of every xfree,
// into `sink` (tests of creation and teardown orders); null stops recording.
void tq_trace_xmalloc(std::vector<std::string>* sink);
int do_we_open_this_ptr(const void* p);
void tq_new_tqmemmonitor();
void tq_delete_tqmemmonitor();
char* strdump(const char* text);

// Engine records: value-initialised over an xmalloc block; the matching
// delete runs the destructor and xfrees. Null is accepted by the delete. A
// record of plain members (numbers, pointers, fixed arrays) is its cleared
// block, which the allocation makes: memory fresh from the system is not
// written, so the parts of a large record that a job never uses cost no
// memory.
template <class T>
T* tq_new_record(const char* tag) {
  if constexpr (std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>) {
    return static_cast<T*>(xmalloc_cleared(sizeof(T), tag));
  } else {
    void* p = xmalloc(sizeof(T), tag);
    return ::new (p) T();
  }
}
template <class T>
void tq_delete_record(T* p) {
  if (!p) return;
  p->~T();
  xfree(static_cast<void*>(p));
}

// Frees an xmalloc block held by a record member and clears the member; null
// is left alone.
template <class T>
void tq_free_array(T*& p) {
  if (p) {
    xfree(static_cast<void*>(p));
    p = nullptr;
  }
}

// Fatal when n elements of `size` bytes do not fit 64 bits; returns n * size.
std::size_t tq_checked_bytes(std::size_t n, std::size_t size, const char* who);

// An engine array of n entries under `tag` (size checked against overflow);
// n <= 0 goes to xmalloc as an empty request, which reports it and gives null.
template <class T>
T* tq_alloc_array(int n, const char* tag) {
  if (n <= 0) return static_cast<T*>(xmalloc(0, tag));
  return static_cast<T*>(
      xmalloc(tq_checked_bytes(static_cast<std::size_t>(n), sizeof(T), tag), tag));
}

// Counts engine creations: a block belongs to the engine of its generation.
std::uint64_t tq_engine_generation();

// RAII owner of a local scratch array from xmalloc. Zero length holds null and
// allocates nothing. The block is released when the owner goes out of scope,
// unless the engine it came from was torn down meanwhile (teardown freed it).
// While it holds a block the owner is registered with the fatal stop, which
// releases it (and so leaves nothing for the teardown to sweep) when a run
// fails with the owner still in scope.
template <class T>
class tq_scratch {
 public:
  tq_scratch() = default;
  tq_scratch(std::size_t n, const char* tag) { reset(n, tag); }
  ~tq_scratch() { release(); }
  tq_scratch(const tq_scratch&) = delete;
  tq_scratch& operator=(const tq_scratch&) = delete;
  tq_scratch(tq_scratch&& o) noexcept { take_over(o); }
  tq_scratch& operator=(tq_scratch&& o) noexcept {
    if (this != &o) {
      release();
      take_over(o);
    }
    return *this;
  }
  void reset(std::size_t n, const char* tag) {
    release();
    if (n == 0) return;
    p_ = static_cast<T*>(xmalloc(tq_checked_bytes(n, sizeof(T), "tq_scratch"), tag));
    n_ = n;
    gen_ = tq_engine_generation();
    ticket_ = tq_hold_until_fatal(&release_at_stop, this);
  }
  void release() {
    tq_let_go(ticket_);
    ticket_ = 0;
    if (p_ && tq_tolvek_exists() && gen_ == tq_engine_generation()) xfree(p_);
    p_ = nullptr;
    n_ = 0;
  }
  // Hands the block over to a new owner (a record that frees it with xfree).
  T* take() {
    tq_let_go(ticket_);
    ticket_ = 0;
    T* p = p_;
    p_ = nullptr;
    n_ = 0;
    return p;
  }
  T* get() const { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() const { return p_; }
  T* end() const { return p_ + n_; }

 private:
  static void release_at_stop(void* owner) { static_cast<tq_scratch*>(owner)->release(); }
  // The registration names the owner, so a moved block is registered anew.
  void take_over(tq_scratch& o) {
    tq_let_go(o.ticket_);
    o.ticket_ = 0;
    p_ = o.p_;
    n_ = o.n_;
    gen_ = o.gen_;
    o.p_ = nullptr;
    o.n_ = 0;
    if (p_) ticket_ = tq_hold_until_fatal(&release_at_stop, this);
  }

  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t gen_ = 0;
  std::uint64_t ticket_ = 0;  // registration with the fatal stop while a block is held
};

// ---------------------------------------------------------------------------
// Array allocators (one row-major data block; rows/planes point into it).
// Element counts are computed in 64 bits and an overflow is fatal; a zero
// rows/planes count gives null, which the frees accept.
// ---------------------------------------------------------------------------

typedef int tq_pair[2];        // two 4-byte values
typedef char tq_name5[5];      // 5-character text
typedef double tq_vec3[3];     // three doubles
typedef double tq_complex[2];  // real, imaginary

int** tq_new_2d_int_array(int rows, int cols, const char* tag);
double** tq_new_2d_double_array(int rows, int cols, const char* tag);
char** tq_new_2d_char_array(int rows, int cols, const char* tag);
short** tq_new_2d_short_array(int rows, int cols, const char* tag);
tq_pair** tq_new_2d_pair_array(int rows, int cols, const char* tag);
tq_name5** tq_new_2d_name5_array(int rows, int cols, const char* tag);
tq_vec3** tq_new_2d_vec3_array(int rows, int cols, const char* tag);
void tq_free_2d_int_array(int** a);
void tq_free_2d_double_array(double** a);
void tq_free_2d_char_array(char** a);
void tq_free_2d_short_array(short** a);
void tq_free_2d_pair_array(tq_pair** a);
void tq_free_2d_name5_array(tq_name5** a);
void tq_free_2d_vec3_array(tq_vec3** a);

int** tq_new_ragged_int_array(int rows, const int* lengths, const char* tag);
double** tq_new_ragged_double_array(int rows, const int* lengths, const char* tag);
char** tq_new_ragged_char_array(int rows, const int* lengths, const char* tag);
tq_pair** tq_new_ragged_pair_array(int rows, const int* lengths, const char* tag);
tq_name5** tq_new_ragged_name5_array(int rows, const int* lengths, const char* tag);
tq_vec3** tq_new_ragged_vec3_array(int rows, const int* lengths, const char* tag);

// A 3-D data block of 4 MB or more comes from xmalloc_huge (huge pages). The
// cleared double array comes from xmalloc_huge_cleared (4 MB or more) or
// xmalloc_cleared.
tq_complex*** tq_new_3d_complex_array(int planes, int rows, int cols, const char* tag);
tq_vec3*** tq_new_3d_vec3_array(int planes, int rows, int cols, const char* tag);
int*** tq_new_3d_int_array(int planes, int rows, int cols, const char* tag);
short*** tq_new_3d_short_array(int planes, int rows, int cols, const char* tag);
double*** tq_new_3d_double_array(int planes, int rows, int cols, const char* tag);
double*** tq_new_3d_double_array_cleared(int planes, int rows, int cols, const char* tag);
float*** tq_new_3d_float_array(int planes, int rows, int cols, const char* tag);
char*** tq_new_3d_char_array(int planes, int rows, int cols, const char* tag);
void**** tq_new_3d_ptr_array(int planes, int rows, int cols, const char* tag);
void tq_free_3d_complex_array(tq_complex*** a);
void tq_free_3d_vec3_array(tq_vec3*** a);
void tq_free_3d_int_array(int*** a);
void tq_free_3d_short_array(short*** a);
void tq_free_3d_double_array(double*** a);
void tq_free_3d_float_array(float*** a);
void tq_free_3d_char_array(char*** a);
void tq_free_3d_ptr_array(void**** a);

// ---------------------------------------------------------------------------
// Section scripts: the parser
// ---------------------------------------------------------------------------

// The section controller of the core: XVER (verbosity settings). The section
// runner and dispatcher are in the assembly layer.
int tq_xverbose_ctrl();

// Parser record life cycle.
void tq_new_tqparser();
void tq_delete_tqparser();
void tq_reset_tqparser();
// Loads script lines into an empty parser (each cut at its first newline and
// trimmed). `startlineindex` is the number of script lines before the first of
// these (0 for a section on its own): messages then give the line number in
// the whole script, and tq_get_tolvek_cmd_line_index its 0-based index there.
// Returns 0.
int tq_set_parser_from_text(const std::vector<std::string>& lines, int startlineindex);
// Cuts script text into lines, each ended by LF, CR or CR LF alike; a line
// end at the end of the text adds no empty line, and an empty text is one
// empty line.
void tq_split_script_lines(std::string_view text, std::vector<std::string>& lines);
// Loads a script from an open text file (LF, CR or CR LF line ends) and
// echoes it; 1 when it holds only blank lines, else 0.
int tq_set_parser_from_stream(std::FILE* fp);
int tq_fill_parser_cmd_line();
void tq_print_tqparser();

// Accessors on the current command. Key readers return 0 when a value was read
// and 1 when the key is absent; next-word and pair readers return 1 when they
// read something and 0 at the end of the command.
int tq_get_tolvek_cmd_word(std::string& word);       // first word, 4 chars, upper case
int tq_get_next_tolvek_cmd_word(std::string& word);  // next word, 4 chars, upper case
int tq_get_next_tolvek_word(std::string& word);      // next word, whole, upper case
int tq_does_tolvek_key_exist(std::string_view key);
int tq_get_tolvek_key_int_value(std::string_view key, int* value);
int tq_get_tolvek_key_char_value(std::string_view key, char* value);
int tq_get_tolvek_key_double_value(std::string_view key, double* value);
int tq_get_tolvek_key_float_value(std::string_view key, float* value);
int tq_get_tolvek_key_string_value(std::string_view key, std::string& value);
int tq_get_tolvek_pair_string_int(std::string& word, int* value);
int tq_get_tolvek_pair_string_double(std::string& word, double* value);
int tq_get_rest_of_tolvek_cmdline(std::string& rest);
int tq_get_tolvek_cmd_line_index(int* index);
int tq_get_tolvek_key_endof_string(std::string_view key, std::string& rest);
// 1-based first line of the current command (0 while it is empty).
int tq_get_tolvek_cmd_first_line();
// A setting given twice on one command keeps its first value, in every section
// and for every kind of setting; what the readers leave of the command is said
// when the next command is fetched (the repeat named as given twice, with the
// value used). On two commands the later is the setting made again, and wins.
// The readers of a command whose words are its value (FRAC 0.33, B0 5, HYDR
// yes, CELL a b c, SPGNAME P 21 21 21):
// - tq_get_tolvek_cmd_value: the words before the command's own word given
//   again (a word `cmd_key` begins, as the section matches the command), at
//   most `most_words` of them (0: every one); 0 when it took a word, 1 when
//   the command has none (`value` empty).
// - tq_get_tolvek_cmd_choice: the command's first word when one of `choices`
//   begins it (TYPE MLF, DIFF NEUTRON), taken: the choice's index; -1, with
//   nothing taken, when there is no such word.
// - tq_first_tolvek_key_of: of keys that name one setting (VDWP and VDWR), the
//   one given first on the command, for the caller to read; the others after
//   it are that setting given again. Empty when none is given.
int tq_get_tolvek_cmd_value(std::string_view cmd_key, std::string& value, int most_words);
int tq_get_tolvek_cmd_choice(std::string_view cmd_key,
                             const std::vector<std::string_view>& choices);
std::string_view tq_first_tolvek_key_of(const std::vector<std::string_view>& keys);

// Words a section does not know (core/unknown_words.cpp). A section that
// passes over a word the user wrote says so on the warning path, with the
// section, the word, the script line of the command and the known word
// nearest to it when one is close enough to be a slip of the keyboard.
// The known word nearest to `word` (letters compared without case) when one
// is that close, else empty.
std::string tq_nearest_known_word(std::string_view word,
                                  const std::vector<std::string_view>& known);
// An unknown command word of the current command: the warning, and the rest of
// the command is dropped with it. `known` lists the section's commands.
void tq_pass_over_unknown_command(const std::vector<std::string_view>& known);
// A key of a command as the command's reader took it.
struct tq_command_key {
  std::string key;    // the known key it gives; empty for none
  std::string word;   // as written
  std::string value;  // empty when none was given
};
// The keys a section reads from a command's whole text at once (XCRY REJECT,
// XCRO PARA and INPUT), by the parser's rules: a key is matched by its
// leading letters, and takes its value after "=" or a blank ("sigcut=3",
// "sigcut = 3", "sigcut 3"); `valued` keys take a value, `flags` none. A
// word that is neither a known key nor a value is said on the warning path
// (an unknown key with the known one nearest to it, an "=" with no key before
// it), and so is a valued key given no value. A key given again on the
// command keeps its first value: each later one is said and left out, so no
// section can take another. Numbers alone are values of the keys before them.
std::vector<tq_command_key> tq_read_command_keys(std::string_view text,
                                                 const std::vector<std::string_view>& valued,
                                                 const std::vector<std::string_view>& flags = {});
// The items of a list such as READ's coid ("FOBS=F_obs SIGF TEST = FreeR"):
// each item is its whole word, without case, with its value after "="; a word
// none of `known` is kept with no key, for the section to stop on. An item
// given again keeps its first value: each later one is said on the warning
// path and left out.
std::vector<tq_command_key> tq_read_command_items(std::string_view text,
                                                  const std::vector<std::string_view>& known);
// The key `key` of what tq_read_command_keys read; null when it was not given.
const tq_command_key* tq_command_key_of(const std::vector<tq_command_key>& keys,
                                        std::string_view key);
// True when a word of `text` gives `key` (its leading letters), as the
// readers above match keys: to choose the keys a command knows by one of them.
bool tq_command_names_key(std::string_view text, std::string_view key);
// A YES or NO value of the current command, or of its `key` (the first
// letters, without case, blanks around it ignored): 1 or 0. Any other value
// is said with the section, the line, the command and the key, and gives -1:
// the setting stays as it was.
int tq_yes_no_value(std::string_view value, std::string_view key = {});

// Longest word, value, line or joined command the parser accepts; longer input
// is a fatal error rather than a silent cut.
constexpr std::size_t TQ_MAX_SCRIPT_TEXT = 1 << 20;

// ---------------------------------------------------------------------------
// String and key helpers. A blank is the space character; printable is
// 0x20..0x7E and every byte above 0x7F (UTF-8 text passes unchanged); a word
// is a run of printable non-blank characters.
// ---------------------------------------------------------------------------

void tq_trim_leading_blanks(std::string& s);
void tq_trim_trailing_blanks(std::string& s);
void tq_trim_blanks(std::string& s);
// printf into a string.
std::string tq_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void tq_cut_at_newline(std::string& s);
void tq_remove_quotes(std::string& s);
void tq_blank_nonprintables(std::string& s);
void tq_commas_to_blanks(std::string& s);
void tq_to_lower_case(std::string& s);
void tq_to_upper_case(std::string& s);
// In-place forms on zero-terminated texts (null is left alone).
void tq_trim_leading_blanks(char* s);
void tq_trim_trailing_blanks(char* s);
void tq_trim_blanks(char* s);
void tq_cut_at_newline(char* s);
void tq_remove_quotes(char* s);
void tq_blank_nonprintables(char* s);
void tq_commas_to_blanks(char* s);
void tq_to_lower_case(char* s);
void tq_to_upper_case(char* s);
int tq_has_printable(std::string_view s);

const char* tq_skip_blanks(const char* p);
const char* tq_skip_word(const char* p);
const char* tq_skip_key_word(const char* p);
void tq_drop_first_word(std::string& text);
void tq_pop_first_word(std::string& text, std::string& word);
void tq_pop_first_key(std::string& text, std::string& word);
// 1 when `key` is a case-insensitive prefix of the text (from a word start).
int tq_word_matches_key(std::string_view text_at_word, std::string_view key);
int tq_remove_key_word(std::string& text, std::string_view key);
// At the key's word starting at `pos` of `text`: value (next word or quoted
// text; after "=" when one follows the key: "sx=0.5", "sx = 0.5") to `value`;
// key word, value and quotes removed from `text` (nothing when no value
// follows the key).
void tq_pop_key_value(std::string& text, std::size_t pos, std::string& value);
void tq_pop_key_endof_value(std::string& text, std::size_t pos, std::string& value);
void tq_get_key_value(std::string& text, std::string_view key, std::string& value);
void tq_get_key_endof_value(std::string& text, std::string_view key, std::string& value);
int tq_str_differs_nocase(std::string_view a, std::string_view b);
int tq_strn_differs_nocase(std::string_view a, std::string_view b, int n);
int tq_find_key_assignment(const char* text, std::string_view key, const char** pos);

// Record-line getters (KEY value, KEY=value, KEY = value); 1 when found.
int tq_scan_key_string(const char* line, std::string_view key, std::string& value);
int tq_scan_key_double(const char* line, std::string_view key, double* value);
int tq_scan_key_float(const char* line, std::string_view key, float* value);
int tq_scan_key_int(const char* line, std::string_view key, int* value);
int tq_scan_key_char(const char* line, std::string_view key, char* value);
int tq_scan_key_float_pair(const char* line, std::string_view key, float* v1, float* v2);

// ---------------------------------------------------------------------------
// Verbosity record
// ---------------------------------------------------------------------------

struct tqverbsys {
  std::int32_t verb_mtz;
  std::int32_t verb_hkl;
  std::int32_t verb_cns;
  std::int32_t verb_ml;
  std::int32_t verb_ls;
  std::int32_t verb_coarse_grid;
  std::int32_t verb_mem;
  std::int32_t verb_cpu;
  std::int32_t verb_binr;
  std::int32_t debug;
};

void tq_new_tqverbsys();
void tq_delete_tqverbsys();
tqverbsys* check_and_get_tqverbsys();
void tq_set_verb_mtz(int v);
int tq_get_verb_mtz();
void tq_set_verb_hkl(int v);
int tq_get_verb_hkl();
void tq_set_verbsys_debug(int v);
int tq_get_verbsys_debug();

// ---------------------------------------------------------------------------
// Statistics harvest: each value with a has-value flag.
// ---------------------------------------------------------------------------

struct tqharvest {
  // flags, 1 = the value was set
  int has_targettype, has_nrefl, has_high_res, has_low_res, has_data_reject_sigma,
      has_data_reject_rms, has_data_reject_amplitude, has_complete_ratio, has_r, has_rfree,
      has_rfree_percent, has_rfree_nrefl, has_rfree_error, has_nbin, has_high_res_hb,
      has_low_res_hb, has_complete_ratio_hb, has_nrefl_hb, has_nrefl_rfree_hb, has_rfree_percent_hb,
      has_r_hb, has_rfree_hb, has_rfree_error_hb, has_overall_aniso_B, has_overall_iso_B,
      has_k_solvent, has_b_solvent, has_k_babinet, has_b_babinet, has_sol_vol_ratio;
  // values
  int targettype;
  int nrefl;
  double high_res, low_res, data_reject_sigma, data_reject_rms, data_reject_amplitude,
      complete_ratio, r, rfree;
  double rfree_percent;  // a fraction in [0, 1]
  int rfree_nrefl;
  double rfree_error;
  int nbin;
  double high_res_hb, low_res_hb, complete_ratio_hb;
  int nrefl_hb, nrefl_rfree_hb;
  double rfree_percent_hb, r_hb, rfree_hb, rfree_error_hb;
  double overall_aniso_B[6];
  double overall_iso_B, k_solvent, b_solvent, k_babinet, b_babinet, sol_vol_ratio;
};

void tq_new_tqharvest();
void tq_delete_tqharvest();
void tq_set_hv_targettype(int v);
void tq_set_hv_nrefl(int v);
void tq_set_hv_high_res(double v);
void tq_set_hv_low_res(double v);
void tq_set_hv_data_reject_sigma(double v);
void tq_set_hv_data_reject_rms(double v);
void tq_set_hv_data_reject_amplitude(double v);
void tq_set_hv_complete_ratio(double v);
void tq_set_hv_r(double v);
void tq_set_hv_rfree(double v);
void tq_set_hv_rfree_percent(double v);
void tq_set_hv_rfree_nrefl(int v);
void tq_set_hv_rfree_error(double v);
void tq_set_hv_nbin(int v);
void tq_set_hv_high_res_hb(double v);
void tq_set_hv_low_res_hb(double v);
void tq_set_hv_complete_ratio_hb(double v);
void tq_set_hv_nrefl_hb(int v);
void tq_set_hv_nrefl_rfree_hb(int v);
void tq_set_hv_rfree_percent_hb(double v);
void tq_set_hv_r_hb(double v);
void tq_set_hv_rfree_hb(double v);
void tq_set_hv_rfree_error_hb(double v);
void tq_set_hv_overall_aniso_B(const double* u6);
void tq_set_hv_overall_iso_B(double v);
void tq_add_hv_overall_iso_B(double v);
void tq_set_hv_k_solvent(double v);
void tq_set_hv_b_solvent(double v);
void tq_set_hv_k_babinet(double v);
void tq_set_hv_b_babinet(double v);
void tq_set_hv_sol_vol_ratio(double v);
void tq_get_hv_rfactors(int* has_r, double* r, int* has_rfree, double* rfree);

// ---------------------------------------------------------------------------
// Growable lists (filled once, read back once) and the string-keyed int hash
// ---------------------------------------------------------------------------

template <class T>
struct tqbucket_of {
  int total;         // values inserted so far
  int step;          // growth step of the chunk table
  int chunk_length;  // values per chunk
  int capacity;      // entries of the chunk table
  int chunks;        // chunks in use
  int fill;          // values in the last chunk
  int read_chunk;
  int read_offset;
  T** chunk_table;
};
typedef tqbucket_of<int> tqintbucket;
typedef tqbucket_of<float> tqfloatbucket;
typedef tqbucket_of<double> tqdoublebucket;

tqintbucket* tq_create_int_bucket(int chunk_length, int step);
tqfloatbucket* tq_create_float_bucket(int chunk_length, int step);
tqdoublebucket* tq_create_double_bucket(int chunk_length, int step);
void tq_delete_int_bucket(tqintbucket* b);
void tq_delete_float_bucket(tqfloatbucket* b);
void tq_delete_double_bucket(tqdoublebucket* b);
void tq_insert_int_bucket(tqintbucket* b, int v);
void tq_insert_float_bucket(tqfloatbucket* b, float v);
void tq_insert_double_bucket(tqdoublebucket* b, double v);
void tq_rewind_int_bucket(tqintbucket* b);
void tq_rewind_float_bucket(tqfloatbucket* b);
void tq_rewind_double_bucket(tqdoublebucket* b);
int tq_get_next_int_bucket(tqintbucket* b, int* out);
int tq_get_next_float_bucket(tqfloatbucket* b, float* out);
int tq_get_next_double_bucket(tqdoublebucket* b, double* out);

struct tqinthash_node {
  char* key;
  int value;
  tqinthash_node* next;
};
struct tqinthash {
  int nrow;    // bucket count
  int nentry;  // entry count
  tqinthash_node** table;
};

tqinthash* tq_new_tqinthash(int nrow);
void tq_delete_tqinthash(tqinthash* h);
int tq_insert_tqinthash_kv(tqinthash* h, const char* key, int value);
int tq_get_tqinthash_value(const tqinthash* h, const char* key, int* out);
int tq_tqinthash_has_key(const tqinthash* h, const char* key);
int tq_remove_tqinthash_kv(tqinthash* h, const char* key);
int tq_get_tqinthash_node_value(const tqinthash_node* node);
void tq_print_tqinthash(const tqinthash* h);
int tq_inthash_bucket_of(const tqinthash* h, const char* key);

// ---------------------------------------------------------------------------
// Data files
// ---------------------------------------------------------------------------

// Path under which `name` can be read: the name itself, else
// $VEYLA_DATA/xray/<name>; fatal when neither is readable (the stop names the
// folder looked in, or says that VEYLA_DATA is not defined). Returns 0.
int tq_get_database_file(const char* name, std::string& path);

// ---------------------------------------------------------------------------
// Matrix, sorting and random-number helpers (row-major matrices)
// ---------------------------------------------------------------------------

void tq_cross_product(const double* a, const double* b, double* out);
void tq_mat4_multiply(double* out, const double* a, const double* b);
void tq_mat3_multiply(double* out, const double* a, const double* b);
int tq_mat3_inverse(const double* m, double* out);
int tq_mat4_inverse(const double* m, double* out);
double tq_mat3_determinant(const double* m, double* out);
double tq_calc_rms(int n, const double* v);
void tq_calc_U_tran_matrix_rurt(const double* r, double* out);
void tq_calc_U_tran_matrix_rtur(const double* r, double* out);
void tq_test_U_tran_matrix();

double tq_rand_uniform(int* seed);
int tq_rand_int_range(int* seed, int a, int b);
int tq_rand_int_range_ref(int* seed, int* a, int* b, int* out);
double tq_rand_double_range(int* seed, double a, double b);
void tq_rand_double_range_ref(int* seed, double* a, double* b, double* out);

void tq_sort_int(int n, int* values);
void tq_sort_double(int n, double* values);
void tq_sort_float(int n, float* values);
void tq_argsort(int n, const int* key, int* index);
void tq_argsort_double(int n, const double* key, int* index);
void tq_argsort_float(int n, const float* key, int* index);

// ---------------------------------------------------------------------------
// Worker threads
// ---------------------------------------------------------------------------

// The instruction sets of the kernels with vector roads (the transform's
// block passes, the density's rows, the scaling target's pair terms), each
// including those before it.
enum class tq_simd : int { scalar = 0, sse2 = 1, avx2 = 2, avx512 = 3 };
// The widest set the kernels take, asked once: the processor's best (scalar
// off x86-64), capped by TOLVEK_SIMD (scalar, sse2, avx2 or avx512; another
// value is warned about once and the processor's best is used). The first
// parallel pass asks it, so no worker thread is the first to.
tq_simd tq_simd_level();
// The TOLVEK_SIMD word of a level ("avx512").
const char* tq_simd_name(tq_simd level);

// Threads a parallel pass may use: TOLVEK_THREADS when it holds a count from 1
// to 256, else the cores this process may run on (a malformed value is
// reported on standard error once and the cores are used), and at most the
// cap of a tq_thread_cap in force. 1 is the single-threaded road.
int tq_get_thread_count();
// The cores this process may run on now: its CPU affinity set (taskset, a
// container's CPU set), else the machine's cores; from 1 to 256.
int tq_available_cores();
// Overrides the count for this process (tests and benchmarks); 0 goes back to
// the environment's value.
void tq_set_thread_count(int n);

// Runs fn(begin, end) over consecutive ranges covering [0, n), each at least
// `grain` long (but the last), on up to tq_get_thread_count() threads, the
// calling thread among them; returns when all are done. Results do not depend
// on the thread count as long as fn treats every index on its own (each
// thread owns whole rows or columns and no sum spans ranges). fn must not
// allocate through the memory monitor, stop the run (tq_fail) or call
// tq_parallel_for itself (a nested call runs serially on its caller's thread).
// An exception thrown by fn is rethrown here once every thread has stopped.
void tq_parallel_for(long n, long grain, const std::function<void(long, long)>& fn);
// The pieces of [0, n) of `len` items each (the last may be shorter), and
// fn(piece, begin, end) for each of them, side by side on the threads under
// tq_parallel_for's rules. The pieces do not depend on the thread count, so a
// result kept per piece and joined in piece order is the same on any.
inline long tq_piece_count(long n, long len) {
  return n > 0 ? (n + len - 1) / len : 0;
}
template <class F>
void tq_for_pieces(long n, long len, const F& fn) {
  tq_parallel_for(tq_piece_count(n, len), 1, [&](long p0, long p1) {
    for (long p = p0; p < p1; ++p) fn(p, p * len, p * len + len < n ? p * len + len : n);
  });
}
// The workers an ordered pass over n items runs on, each with work space of
// its own made before the pass: from 1 to tq_get_thread_count(), at most n
// (1 inside a pass, whose nested passes run on their caller).
int tq_ordered_workers(long n);
// An ordered sum over the items 0 .. n-1 on `nworker` threads (from
// tq_ordered_workers), the calling thread among them. The items are handed
// out in order, one at a time; a worker makes an item's terms with
// make(worker, item), in its own work space, then adds them with
// add(worker, item, group) for group 0 .. ngroup-1. The add calls of one
// group come one at a time and in item order (item i's once item i-1's has
// returned), so a sum kept per group takes its terms in item order whatever
// the thread count; groups of neighbouring items are added side by side,
// while the item's terms are still in its thread's cache. make and add
// follow tq_parallel_for's rules; an exception ends the pass and comes back
// here.
void tq_parallel_ordered(long n, int nworker, int ngroup,
                         const std::function<void(int, long)>& make,
                         const std::function<void(int, long, int)>& add);
// Caps the threads of the passes started in its scope (the tighter of nested
// caps holds; 0 or less caps nothing): a small job's passes are over before
// many threads could be started and woken, so they run on a few.
class tq_thread_cap {
 public:
  explicit tq_thread_cap(int n);
  ~tq_thread_cap();
  tq_thread_cap(const tq_thread_cap&) = delete;
  tq_thread_cap& operator=(const tq_thread_cap&) = delete;

 private:
  int previous_;
};
// The threads that `work` items warrant at `per_thread` items a thread: from
// 1 to tq_get_thread_count().
int tq_threads_for_work(double work, double per_thread);

// Test hook: the thread trace (what TOLVEK_THREAD_TRACE=1 says at exit), with
// the ranges each worker has run, by the worker's number (the calling thread
// is no worker). A test that compares results on several thread counts reads
// it to see that the workers did share the work.
struct tq_thread_trace {
  int created = 0;    // workers started
  long passes = 0;    // passes split over several threads
  long ranges = 0;    // ranges the workers ran
  std::vector<long> worker_ranges;
};
tq_thread_trace tq_get_thread_trace();
