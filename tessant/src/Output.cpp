#include "Output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "Util.hpp"

namespace {

// The descriptor under an output's stream and the first failure on it: by the
// time a writer sees a short write and stops, errno has long been overwritten.
struct Sink {
  int fd = -1;
  int error = 0;
};

ssize_t SinkWrite(void* cookie, const char* buf, std::size_t size) {
  auto* s = static_cast<Sink*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (s->error == 0) s->error = n < 0 ? errno : EIO;
      break;
    }
  }
  return static_cast<ssize_t>(done);
}

// The descriptor outlives the stream: a stream's copy reads it after the
// writer is done, and the close of a file is checked on its own.
int SinkClose(void*) {
  return 0;
}

struct OpenOutput {
  std::FILE* file = nullptr;
  Sink sink;
  std::string shown;       // as the script named it
  std::string final_path;  // the file replaced: the path, or its links' target
  std::string temp_path;   // beside final_path; empty for a stream
  int stream_fd = -1;      // FIFO, device or descriptor: takes the file at the close
  std::string spool;       // the folder of a stream's unnamed temporary file
};

std::vector<std::unique_ptr<OpenOutput>>& OpenOutputs() {
  static std::vector<std::unique_ptr<OpenOutput>> list;
  return list;
}

std::string& Failure() {
  static std::string text;
  return text;
}

bool Fail(const std::string& text) {
  if (Failure().empty()) Failure() = text;
  return false;
}

// Outputs closed whole inside a group, waiting for their rename.
struct OutputGroup {
  bool open = false;
  std::vector<std::unique_ptr<OpenOutput>> closed;
};

OutputGroup& Group() {
  static OutputGroup group;
  return group;
}

// The names of the temporaries that exist, kept where a signal handler can
// reach them without allocating: a run stopped by a stop signal removes them
// (unlink of names made in advance) and then ends by the signal itself, so
// its parent sees the signal. The list is changed only with those signals
// blocked, and a temporary is made, renamed and removed within such a
// change, so the handler sees every temporary on disk and no other.
struct Temporaries {
  char** names = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

Temporaries g_temporaries;

// A copy into a descriptor of the run open on a regular file (3>>all.pdb):
// the descriptor (-1: none) and the size the file had before, to which a
// stop signal puts it back. The size is stored first.
std::atomic<int> g_copy_fd{-1};
std::atomic<long long> g_copy_size_before{0};

// The signals whose default ends the process and that a user, the user's
// shell or a limit sends: TERM, INT (Ctrl-C), HUP, QUIT (Ctrl-\), ALRM,
// USR1, USR2, XCPU (ulimit -t). PIPE is ignored by the program (main.cpp): a
// write to a reader that went away fails and is named. A fault (SEGV, BUS,
// ILL, FPE, ABRT) is a flaw of the program, whose state a handler must not
// trust.
constexpr int kStopSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT,
                                SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

extern "C" void RemoveTemporariesAndStop(int sig) {
  for (std::size_t i = 0; i < g_temporaries.count; ++i) ::unlink(g_temporaries.names[i]);
  const long long size = g_copy_size_before.load();
  const int fd = g_copy_fd.exchange(-1);
  if (fd >= 0) (void)::ftruncate(fd, static_cast<off_t>(size));
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
}

// A test hook: with TESSANT_TEST_STOP_AT=`instant` the process stops itself
// (SIGSTOP) there, so that a test signals it at that moment and not at a
// time it guesses ("between-renames": a write block's first file renamed).
void StopHereWhenAsked(const char* instant) {
  const char* e = std::getenv("TESSANT_TEST_STOP_AT");
  if (e && std::strcmp(e, instant) == 0) ::raise(SIGSTOP);
}

// Holds the stop signals back while the temporaries change.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : kStopSignals) sigaddset(&stops, sig);
    ::sigprocmask(SIG_BLOCK, &stops, &before_);
  }
  ~StopSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// Called with the stop signals held. False when no memory is left for it.
bool NoteTemporary(const std::string& path) {
  Temporaries& t = g_temporaries;
  if (t.count == t.capacity) {
    const std::size_t cap = t.capacity ? 2 * t.capacity : 16;
    auto* grown = static_cast<char**>(std::realloc(t.names, cap * sizeof(char*)));
    if (!grown) return false;
    t.names = grown;
    t.capacity = cap;
  }
  char* copy = ::strdup(path.c_str());
  if (!copy) return false;
  t.names[t.count++] = copy;
  return true;
}

// Called with the stop signals held, once the temporary is gone or renamed.
void ForgetTemporary(const std::string& path) {
  Temporaries& t = g_temporaries;
  for (std::size_t i = 0; i < t.count; ++i) {
    if (path != t.names[i]) continue;
    std::free(t.names[i]);
    t.names[i] = t.names[--t.count];
    return;
  }
}

// Once, at the first output: the fatal exits remove the outputs, and the stop
// signals the temporaries. A signal the run was started to ignore (nohup's
// SIGHUP, SIGINT of a background job) stays ignored, and one a caller of
// these functions handles keeps its handler.
void PrepareStops() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  SetExitCleanup(OutputAbandonAll);
  for (int sig : kStopSignals) {
    struct sigaction now;
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction act = {};
    act.sa_handler = RemoveTemporariesAndStop;
    sigemptyset(&act.sa_mask);
    for (int other : kStopSignals) sigaddset(&act.sa_mask, other);
    ::sigaction(sig, &act, nullptr);
  }
}

// An output's temporary removed, its name forgotten with it.
void RemoveTemporary(std::string& temp) {
  StopSignalsHeld held;
  std::remove(temp.c_str());
  ForgetTemporary(temp);
  temp.clear();
}

// An output's temporary given its final name; false (errno set) when the
// rename failed, and the temporary is then kept.
bool RenameTemporary(std::string& temp, const std::string& final_path) {
  StopSignalsHeld held;
  if (std::rename(temp.c_str(), final_path.c_str()) != 0) return false;
  ForgetTemporary(temp);
  temp.clear();
  return true;
}

// The one cleanup of an output that will not get its name: its stream closed,
// its temporary removed, a FIFO's reader let go with nothing.
void Discard(OpenOutput& o) {
  if (o.file) std::fclose(o.file);
  o.file = nullptr;
  if (o.sink.fd >= 0) ::close(o.sink.fd);
  o.sink.fd = -1;
  if (o.stream_fd >= 0) ::close(o.stream_fd);
  o.stream_fd = -1;
  if (!o.temp_path.empty()) RemoveTemporary(o.temp_path);
}

void RemoveGroupTemporaries() {
  for (auto& o : Group().closed) Discard(*o);
  Group().closed.clear();
}

// Takes the entry of f out of the list; null when f is not an open output.
std::unique_ptr<OpenOutput> TakeEntry(std::FILE* f) {
  auto& list = OpenOutputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->file != f) continue;
    std::unique_ptr<OpenOutput> o = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return o;
  }
  return nullptr;
}

struct InputFile {
  std::string path;       // as the script named it
  std::string canonical;  // for an output that does not exist
  dev_t dev;
  ino_t ino;
};

std::vector<InputFile>& Inputs() {
  static std::vector<InputFile> list;
  return list;
}

std::string CanonicalOf(const std::string& path) {
  std::error_code ec;
  std::string c = std::filesystem::weakly_canonical(path, ec).string();
  return ec ? path : c;
}

// The input that `path` names ("" for none): the same device and inode when
// the file exists, else the same canonical path.
std::string InputNamedBy(const std::string& path, const struct stat* st) {
  for (const InputFile& in : Inputs()) {
    if (st ? (in.dev == st->st_dev && in.ino == st->st_ino) : in.canonical == CanonicalOf(path))
      return in.path;
  }
  return "";
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The descriptor that `path` names when it stands in this process's folder of
// descriptors (/dev/fd/N, /proc/self/fd/N, the link /dev/stdout leads to);
// -1 otherwise. Such a name is a link whose text ("pipe:[1234]", or the path
// of a file that may have been replaced since) is no path to write: the
// descriptor itself is what the user means.
int DescriptorNamedBy(const std::string& path) {
  char real[PATH_MAX];
  if (!::realpath(FolderOf(path).c_str(), real)) return -1;
  const std::string folder = real;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  const bool fd_folder =
      folder.compare(0, own.size(), own) == 0 && folder.size() >= 3 &&
      folder.compare(folder.size() - 3, 3, "/fd") == 0;
  if (!fd_folder) return -1;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::atoi(name.c_str());
}

// The text of the link `p` (lstat gave `st`). The size lstat gives is not
// the text's length for every link (those of /proc give 64, or 0, whatever
// they name): the buffer grows until the text fits.
bool ReadLink(const std::string& p, const struct stat& st, std::string& to) {
  std::size_t size = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256;
  for (; size <= (std::size_t(1) << 20); size *= 2) {
    to.assign(size, '\0');
    const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
    if (n <= 0) return false;
    if (static_cast<std::size_t>(n) < to.size()) {
      to.resize(static_cast<std::size_t>(n));
      return true;
    }
  }
  return false;
}

// The run's messages go to standard error: a file or a pipe that carries them
// would get them mixed into the output (or, a file, be replaced under them).
bool CarriesTheMessages(const struct stat& st) {
  struct stat err;
  return (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && ::fstat(STDERR_FILENO, &err) == 0 &&
         err.st_dev == st.st_dev && err.st_ino == st.st_ino;
}

bool RefuseTheMessages() {
  return Fail(
      "it is standard error, where the messages of this run go, and the two cannot share it "
      "(the file may go down a descriptor of its own: /dev/fd/3 with 3>out.pdb)");
}

// What an output path names once its links are followed: the regular file
// replaced (it need not exist yet), or a stream opened for writing
// (*stream_fd). False, with the reason in Failure(), for a path no file can be
// written to.
bool ResolveOutput(const std::string& path, std::string* file, int* stream_fd) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    const int fd = DescriptorNamedBy(p);
    if (fd >= 0) {
      std::fflush(nullptr);  // what the run wrote there before comes first
      *stream_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      struct stat st;
      if (*stream_fd >= 0 && ::fstat(*stream_fd, &st) == 0 && CarriesTheMessages(st)) {
        ::close(*stream_fd);
        *stream_fd = -1;
        return RefuseTheMessages();
      }
      if (*stream_fd >= 0) return true;
      return Fail(errno == EBADF ? "descriptor " + std::to_string(fd) +
                                       " is not open in this run"
                                 : std::strerror(errno));
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      // Nothing there yet (a link to a file still to be made included): the
      // file is made at that path.
      *file = p;
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string to;
      if (!ReadLink(p, st, to)) return Fail("cannot read the symbolic link " + p);
      // A relative link is relative to the folder that holds it.
      const std::size_t slash = p.find_last_of('/');
      p = to.front() == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
      continue;
    }
    if (CarriesTheMessages(st)) return RefuseTheMessages();
    if (S_ISREG(st.st_mode)) {
      *file = p;
      return true;
    }
    if (S_ISDIR(st.st_mode)) return Fail("it is a folder, not a file");
    if (S_ISSOCK(st.st_mode)) return Fail(p + " is a socket, which no file can be written to");
    // A FIFO or a device: opened now, so that a FIFO's reader is met (the open
    // waits for it) and gets an end of file if the run stops.
    *stream_fd = ::open(p.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (*stream_fd >= 0) return true;
    return Fail(std::strerror(errno));
  }
  return Fail("its symbolic links do not end in a file (more than 40 links, or a loop)");
}

// The unnamed file that holds a stream's output until it is complete.
int SpoolFile(std::string* folder) {
  const char* env = std::getenv("TMPDIR");
  *folder = env && *env ? env : "/tmp";
  int fd = ::open(folder->c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = *folder + "/tessant-outputXXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

std::string SpoolName(const OpenOutput& o) {
  return "the temporary file in " + o.spool + " that holds " + o.shown + " until it is complete";
}

// Copies the whole spool into the stream, in order. SIGPIPE (a reader that
// went away) is held back for the copy, so the write fails with EPIPE, which
// is reported, and the process is not killed without a word.
// A regular file behind a descriptor of the run that the copy does not fill
// whole (a failure, a stop signal) is put back to the size it had before, its
// old bytes whole, and the failure says so.
bool CopyIntoStream(OpenOutput& o) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_BLOCK, &pipe_only, &before);
  struct stat st;
  const bool regular = ::fstat(o.stream_fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size_before = regular ? st.st_size : 0;
  const off_t start = regular ? ::lseek(o.stream_fd, 0, SEEK_CUR) : 0;
  if (regular) {
    g_copy_size_before.store(static_cast<long long>(size_before));
    g_copy_fd.store(o.stream_fd);
  }
  bool ok = true;
  bool broken_pipe = false;
  if (::lseek(o.sink.fd, 0, SEEK_SET) != 0) ok = Fail("cannot read " + SpoolName(o) + ": " +
                                                      std::strerror(errno));
  std::vector<char> buf(ok ? std::size_t(1) << 20 : 0);
  while (ok) {
    const ssize_t n = ::read(o.sink.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = Fail("cannot read " + SpoolName(o) + ": " + std::strerror(errno));
    if (n <= 0) break;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(o.stream_fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w > 0)
        done += w;
      else if (w < 0 && errno == EINTR)
        continue;
      else {
        broken_pipe = w < 0 && errno == EPIPE;
        ok = Fail(std::strerror(w < 0 ? errno : EIO));
      }
    }
  }
  if (regular && !ok) {
    const std::string bytes = std::to_string(static_cast<long long>(size_before)) + " bytes";
    const bool appends = (::fcntl(o.stream_fd, F_GETFL) & O_APPEND) != 0;
    if (::ftruncate(o.stream_fd, size_before) == 0 &&
        (appends || start < 0 || ::lseek(o.stream_fd, start, SEEK_SET) == start))
      Failure() += "; " + o.shown + " was put back to the " + bytes + " it held before";
    else
      Failure() += "; " + o.shown + " could not be put back to the " + bytes +
                   " it held before (" + std::strerror(errno) + "): its end holds part of this "
                   "output";
  }
  g_copy_fd.store(-1);
  if (broken_pipe) {
    // The SIGPIPE of the failed write, taken off so it is not delivered
    // later; one sent to the run meanwhile ends it as it would have.
    const struct timespec now = {0, 0};
    (void)::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

}  // namespace

void OutputNoteInput(std::FILE* f, const std::string& path) {
  struct stat st;
  if (!f || ::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Inputs().push_back({path, CanonicalOf(path), st.st_dev, st.st_ino});
}

void OutputForgetInputs() {
  Inputs().clear();
}

const std::string& OutputFailure() {
  return Failure();
}

void OutputCloseFailed(const char* label, const std::string& name) {
  std::string msg = "could not finish writing " + name;
  if (!Failure().empty()) msg += ": " + Failure();
  FatalError(label, msg.c_str());
}

std::FILE* OutputOpen(const std::string& path) {
  Failure().clear();
  PrepareStops();
  struct stat st;
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  const std::string input = path.empty() ? "" : InputNamedBy(path, exists ? &st : nullptr);
  if (!input.empty()) {
    const std::string msg = "output file " + path + " is the input file " + input +
                            " read earlier: writing it would replace that input; name another "
                            "output file (nothing written)";
    FatalError("Write", msg.c_str());
  }
  auto o = std::make_unique<OpenOutput>();
  o->shown = path;
  if (path.empty() || !ResolveOutput(path, &o->final_path, &o->stream_fd)) return nullptr;
  if (o->stream_fd >= 0) {
    o->sink.fd = SpoolFile(&o->spool);
    if (o->sink.fd < 0) {
      Fail("cannot make " + SpoolName(*o) + ": " + std::strerror(errno));
      Discard(*o);
      return nullptr;
    }
  } else {
    // Beside the file it replaces (a link's target), so that the rename
    // stays within one file system.
    o->temp_path = o->final_path + ".partXXXXXX";
    StopSignalsHeld held;
    o->sink.fd = ::mkostemp(o->temp_path.data(), O_CLOEXEC);
    if (o->sink.fd < 0) {
      o->temp_path.clear();
      return nullptr;  // FileError says why from the folder
    }
    if (!NoteTemporary(o->temp_path)) {
      Fail("no memory is left to keep the name of its temporary file");
      Discard(*o);
      return nullptr;
    }
  }
  static const cookie_io_functions_t io = {nullptr, SinkWrite, nullptr, SinkClose};
  o->file = ::fopencookie(&o->sink, "w", io);
  if (!o->file) {
    Fail(std::strerror(errno));
    Discard(*o);
    return nullptr;
  }
  OpenOutputs().push_back(std::move(o));
  return OpenOutputs().back()->file;
}

bool OutputClose(std::FILE* f) {
  Failure().clear();
  std::unique_ptr<OpenOutput> o = TakeEntry(f);
  if (!o) return Fail("no output is open at that stream");
  bool ok = std::fflush(f) == 0 && std::ferror(f) == 0 && o->sink.error == 0;
  std::fclose(f);
  o->file = nullptr;
  const int err = o->sink.error ? o->sink.error : EIO;
  if (o->stream_fd >= 0) {
    // A failure here is the temporary file's (a full TMPDIR), not the stream's.
    if (!ok) Fail("cannot write " + SpoolName(*o) + ": " + std::strerror(err));
    ok = ok && CopyIntoStream(*o);
    const int stream = o->stream_fd;
    o->stream_fd = -1;
    if (::close(stream) != 0 && ok) ok = Fail(std::strerror(errno));
    Discard(*o);
    return ok;
  }
  if (!ok) Fail(std::strerror(err));
  if (ok) {
    // mkstemp makes the file readable by its owner only; give the result the
    // permissions a plain fopen would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(o->sink.fd, 0666 & ~mask);
    // A file system that reports a failed write only at the close is heard.
    const int fd = o->sink.fd;
    o->sink.fd = -1;
    if (::close(fd) != 0) ok = Fail(std::strerror(errno));
  }
  if (ok && Group().open) {
    Group().closed.push_back(std::move(o));
    return true;
  }
  if (ok && !RenameTemporary(o->temp_path, o->final_path))
    ok = Fail("cannot rename " + o->temp_path + " to " + o->final_path + ": " +
              std::strerror(errno));
  Discard(*o);
  return ok;
}

void OutputAbandon(std::FILE* f) {
  std::unique_ptr<OpenOutput> o = TakeEntry(f);
  if (o) Discard(*o);
}

void OutputAbandonAll() {
  for (auto& o : OpenOutputs()) Discard(*o);
  OpenOutputs().clear();
  RemoveGroupTemporaries();
  Group().open = false;
}

void OutputBeginGroup() {
  RemoveGroupTemporaries();
  Group().open = true;
}

bool OutputCommitGroup() {
  Failure().clear();
  OutputGroup& g = Group();
  g.open = false;
  bool ok = true;
  // A stop signal waits for the whole block: its files are all renamed, or
  // (a signal before the first) none is.
  StopSignalsHeld held;
  for (auto& o : g.closed) {
    if (&o == &g.closed.front() + 1) StopHereWhenAsked("between-renames");
    if (ok && RenameTemporary(o->temp_path, o->final_path)) continue;
    if (ok)
      ok = Fail("cannot rename " + o->temp_path + " to " + o->final_path + ": " +
                std::strerror(errno));
  }
  RemoveGroupTemporaries();
  return ok;
}
