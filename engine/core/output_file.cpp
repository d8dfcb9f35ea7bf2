// Output files are written under a temporary name in the destination folder
// and renamed into place only when complete, so a failed or interrupted write
// never leaves a partial file under the name a user (or another program)
// reads. Every open temporary is remembered; the fatal stop removes them.
// What the path names is kept: a symbolic link is followed to the file it
// names, which is the one replaced (from a temporary in that file's own
// folder). A FIFO, a pipe or a device cannot be renamed over, and most
// writers seek back to finish a header, which a pipe cannot do: such an
// output is written whole into an unnamed temporary file and copied into the
// stream, in order, when it is complete, so that its reader gets the whole
// file or, after a failure, nothing. A name in the run's own folder of
// descriptors (/dev/fd/N, /proc/self/fd/N, /dev/stdout which leads there) is
// the descriptor itself, as the shell that opened it means it: the file is
// copied into that descriptor the same way, in its mode (appending, say),
// into the file it is open on (one removed since included), never renamed
// over the name that file had.
//
// The bytes go through a stream of this file's own over the descriptor
// (fopencookie), which keeps the system's reason for the first failed write
// or seek: by the time a writer sees a short write and stops, errno has long
// been overwritten. A stop raised while an output has failed, or just after
// one could not be made, names that output and the reason
// (tq_take_output_failure, read by the error path).
//
// A temporary beside a file is noted where a stop signal finds it
// (tq_remove_temporaries_at_signals), so that a run ended by SIGTERM, SIGINT
// or SIGHUP leaves none. Inputs are opened in core/input_file.cpp; the rule
// for the run's descriptors and the copy of a stream, which both follow, is
// in core/file_paths.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/file_paths.hpp"
#include "core/files_read.hpp"
#include "core/temporaries.hpp"

namespace {

// The descriptor behind an output's stream and the first failure on it.
struct sink {
  int fd = -1;
  int error = 0;
};

ssize_t sink_write(void* cookie, const char* buf, std::size_t size) {
  auto* s = static_cast<sink*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(s->fd, buf + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (s->error == 0) s->error = n < 0 ? errno : EIO;
    break;
  }
  // Fewer bytes than asked marks the stream's error, which the close sees.
  return static_cast<ssize_t>(done);
}

ssize_t sink_read(void* cookie, char* buf, std::size_t size) {
  auto* s = static_cast<sink*>(cookie);
  for (;;) {
    const ssize_t n = ::read(s->fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int sink_seek(void* cookie, off64_t* pos, int whence) {
  auto* s = static_cast<sink*>(cookie);
  const off_t at = ::lseek(s->fd, static_cast<off_t>(*pos), whence);
  if (at < 0) {
    if (s->error == 0) s->error = errno;
    return -1;
  }
  *pos = at;
  return 0;
}

int sink_close(void* cookie) {
  auto* s = static_cast<sink*>(cookie);
  // A file system that reports a failed write only here (NFS) is heard.
  const int r = ::close(s->fd);
  if (r != 0 && s->error == 0) s->error = errno;
  s->fd = -1;
  return r;
}

struct open_output {
  std::FILE* fp = nullptr;
  sink out;
  std::string shown_path;  // as the writer named it
  std::string final_path;  // what it names: the file replaced, or the stream
  std::string temp_path;   // the named temporary beside a file; empty for a stream
  int temp_slot = -1;      // where a stop signal finds temp_path (tq::note_temporary)
  int stream_fd = -1;      // a FIFO, pipe or device: takes the whole file at the close
  std::string spool_folder;  // where a stream's unnamed temporary file is
  bool said = false;         // its failure already named by a stop
};

// What a failed write of `o`'s own stream reached: the named temporary beside
// a file (the file's name says it), or the unnamed one in TMPDIR that holds a
// stream's file, which must not be blamed on the stream.
std::string written_file(const open_output& o) {
  if (o.stream_fd < 0) return o.shown_path;
  return "the temporary file in " + o.spool_folder + " that holds " + o.shown_path +
         " until it is complete";
}

// The temporary renamed into place or removed: no stop signal removes it now.
void let_go_of_temporary(open_output& o) {
  tq::forget_temporary(o.temp_slot);
  o.temp_slot = -1;
  o.temp_path.clear();
}

// The one cleanup of an output that will not be finished: its stream closed,
// its temporary removed, a stream closed with nothing written.
void discard(open_output& o) {
  if (o.fp) std::fclose(o.fp);
  o.fp = nullptr;
  if (o.stream_fd >= 0) ::close(o.stream_fd);
  o.stream_fd = -1;
  if (!o.temp_path.empty()) std::remove(o.temp_path.c_str());
  let_go_of_temporary(o);
}

std::vector<std::unique_ptr<open_output>>& open_outputs() {
  static std::vector<std::unique_ptr<open_output>> list;
  return list;
}

// The failure of an output that is no longer open (or was never made), for
// the stop its writer raises next. Cleared when the next output is opened.
std::string& pending_failure() {
  static std::string text;
  return text;
}

// What an output path names once its symbolic links are followed: the file
// that is replaced (it need not exist yet), a stream (FIFO, pipe, device)
// that receives the file whole, or a descriptor of the run that does. False,
// with the reason and its remedy, for a path the engine must not write: a
// socket, a chain of links that does not end, the pipe or file that carries
// the log or the warnings, a descriptor that is not open or not open for
// writing.
struct output_target {
  std::string path;     // the file, the stream, or the file a descriptor is open on
  bool stream = false;  // copied whole into a stream or a descriptor at the close
  int descriptor = -1;  // the run's descriptor the path names
};

const char* const kNameAFile = "Name a regular file to write.";

bool same_file_as_fd(const struct stat& st, int fd) {
  struct stat s {};
  return ::fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino;
}

// The log and the warnings cannot share their file or pipe with an output
// (a pipe would carry both mixed, a file would be replaced under the log).
bool carries_the_log(const struct stat& st, std::string& why) {
  if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode)) return false;
  const char* carries = same_file_as_fd(st, STDOUT_FILENO)   ? "standard output, where "
                                                              "the log of this run goes"
                        : same_file_as_fd(st, STDERR_FILENO) ? "standard error, where "
                                                              "the warnings of this run go"
                                                            : nullptr;
  if (!carries) return false;
  why = std::string("it is ") + carries +
        ", and the two cannot share it (the file may go down a descriptor of its own: "
        "/dev/fd/3 with 3>&1 >log.txt). " + kNameAFile;
  return true;
}

// An output into the run's descriptor `fd`: it must be open, open for
// writing, and carry neither the log nor the warnings. `t.path` gets the name
// of what it is open on (the file, "pipe:[n]"), for the --waters format.
bool take_descriptor(int fd, output_target& t, std::string& why) {
  const std::string n = std::to_string(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    why = "descriptor " + n + " is not open in this run. Open it for the run (" + n +
          ">FILE, or " + n + ">>FILE to add to FILE) or name a regular file to write.";
    return false;
  }
  if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
    why = "descriptor " + n + " is open for reading only, and no file can be written to it. Open "
          "it for writing (" + n + ">FILE, or " + n + ">>FILE to add to FILE) or name a regular "
          "file to write.";
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && carries_the_log(st, why)) return false;
  const std::string link = "/proc/self/fd/" + n;
  struct stat lst {};
  t.path = link;
  if (std::string to; ::lstat(link.c_str(), &lst) == 0 && tq::read_link(link, lst, to)) {
    // A file removed since it was opened is named "NAME (deleted)".
    if (S_ISREG(st.st_mode) && st.st_nlink == 0 && to.ends_with(" (deleted)"))
      to.resize(to.size() - 10);
    t.path = to;
  }
  t.stream = true;
  t.descriptor = fd;
  return true;
}

bool resolve_output(const std::string& path, output_target& t, std::string& why) {
  // The descriptor itself, whatever file it is open on now: the file the
  // shell opened (for appending, say; removed since, or read-only), not the
  // name that file has or had.
  if (const int fd = tq::descriptor_on_the_way(path); fd >= 0) return take_descriptor(fd, t, why);
  // Other links of /proc (another process's descriptors) are followed by the
  // system: their text is no path, so a stream is opened by the name given.
  struct stat whole {};
  const bool exists = ::stat(path.c_str(), &whole) == 0;
  if (exists && carries_the_log(whole, why)) return false;
  if (exists && !S_ISREG(whole.st_mode) && !S_ISDIR(whole.st_mode)) {
    if (S_ISSOCK(whole.st_mode)) {
      why = path + " is a socket, which no file can be written to. " + kNameAFile;
      return false;
    }
    t.path = path;
    t.stream = true;
    return true;
  }
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Nothing there yet (a link to a file still to be made included):
      // the file is made at that path.
      t.path = p;
      return true;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!tq::next_hop(p, st)) {
        why = "cannot read the symbolic link " + p + ". " + kNameAFile;
        return false;
      }
      continue;
    }
    t.path = p;
    return true;
  }
  why = std::string("its symbolic links do not end in a file (more than 40 links, or a loop). ") +
        kNameAFile;
  return false;
}

std::FILE* stream_over(open_output& o, bool binary) {
  static const cookie_io_functions_t io = {sink_read, sink_write, sink_seek, sink_close};
  return ::fopencookie(&o.out, binary ? "wb+" : "w+", io);
}

// Records why `o` could not be made and forgets it (errno kept for callers).
std::FILE* open_failed(const std::string& text) {
  const int e = errno;
  pending_failure() = text;
  errno = e;
  return nullptr;
}

// Copies the whole spool into the stream. SIGPIPE (a reader that went away)
// is held back for the copy, so the write fails with EPIPE and is reported.
// `spool_failed` tells a failed read of the spool from a failed write of the
// stream. A regular file behind a descriptor of the run (3>>acc.cns) that the
// copy does not fill whole, for a failure or a stop signal, is put back to
// the size it had before (the bytes of this output taken off, its old ones
// left whole); `put_back` then says so, or that it could not be.
bool copy_into_stream(open_output& o, int& err, bool& spool_failed, std::string& put_back) {
  // What the run printed comes first: standard output may go where the
  // stream or descriptor does (a terminal, /dev/stdout).
  std::fflush(stdout);
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  struct stat st {};
  const bool regular = ::fstat(o.stream_fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size_before = regular ? st.st_size : 0;
  const off_t start = regular ? ::lseek(o.stream_fd, 0, SEEK_CUR) : 0;
  if (regular) tq::note_descriptor_copy(o.stream_fd, size_before);
  bool ok = ::lseek(o.out.fd, 0, SEEK_SET) == 0;
  spool_failed = !ok;
  if (ok) {
    const tq::copy_end end = tq::copy_all(o.out.fd, o.stream_fd,
                                          std::numeric_limits<std::uint64_t>::max(), "copying");
    ok = end == tq::copy_end::whole;
    spool_failed = end == tq::copy_end::read_failed;
  }
  if (!ok) err = errno;
  if (regular && !ok) {
    const std::string bytes = std::to_string(static_cast<long long>(size_before)) + " bytes";
    const bool appends = (::fcntl(o.stream_fd, F_GETFL) & O_APPEND) != 0;
    if (::ftruncate(o.stream_fd, size_before) == 0 &&
        (appends || start < 0 || ::lseek(o.stream_fd, start, SEEK_SET) == start))
      put_back = o.final_path + " was put back to the " + bytes + " it held before";
    else
      put_back = o.final_path + " could not be put back to the " + bytes + " it held before (" +
                 std::strerror(errno) + "): its end holds part of this output";
  }
  tq::forget_descriptor_copy();
  if (!ok && err == EPIPE) {
    // The SIGPIPE of the failed write, taken off so it is not delivered
    // later; one sent to the run meanwhile ends it as it would have.
    const struct timespec now = {0, 0};
    (void)::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

}  // namespace

std::string tq_take_output_failure() {
  std::string text = std::move(pending_failure());
  pending_failure().clear();
  for (auto& o : open_outputs()) {
    if (o->out.error == 0 || o->said) continue;
    o->said = true;
    if (!text.empty()) text += '\n';
    text += "cannot write " + written_file(*o) + ": " +
            tq_system_reason(o->out.error, o->stream_fd >= 0 ? o->spool_folder + "/x"
                                                              : o->final_path);
  }
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// The one check of an output path, made before anything is written: what it
// names once its links are followed, or why no output may be written there
// (a folder, a file this run read, a socket, links without end, the log's own
// pipe), as the stop or the host says it.
bool check_output(const std::string& path, output_target& target, std::string& why) {
  // A folder would take the whole file under a temporary name and refuse it
  // only at the rename, in words that do not say why.
  if (tq_is_folder(path)) {
    why = "Cannot write \"" + path +
          "\": it is a folder, not a file; give the path of a file to write (a name in that "
          "folder, say)";
    return false;
  }
  // The rename would replace a file the engine read (a link or "./" to it
  // included).
  const std::string read_as = tq_file_read_as(path);
  if (!read_as.empty()) {
    why = "The output file " + path + " is the file " + read_as +
          " that this run read: writing it would replace the data read. Name another output "
          "file.";
    return false;
  }
  std::string refusal;
  if (!resolve_output(path, target, refusal)) {
    why = "Cannot write \"" + path + "\": " + refusal;
    return false;
  }
  return true;
}

}  // namespace

std::string tq_output_path_refusal(const std::string& path) {
  output_target target;
  std::string why;
  if (!check_output(path, target, why)) return why;
  // A descriptor was found open for writing.
  if (target.descriptor >= 0) return "";
  if (target.stream) {
    // Not opened to try it: a FIFO's reader would get an empty stream.
    if (::access(target.path.c_str(), W_OK) == 0) return "";
    return "Cannot write " + path + ": " + tq_system_reason(errno, target.path);
  }
  // The very step the write takes first: a new file beside the target.
  const std::string folder = tq::folder_of(target.path);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "Cannot write " + path + ": there is no folder " + folder;
  std::string trial = target.path + ".partXXXXXX";
  int slot = -1;
  const int fd = tq::make_noted_temporary(trial, slot);
  if (fd < 0)
    return "Cannot write " + path + ": the folder " + folder + " takes no new file (" +
           tq_system_reason(errno, target.path) + ")";
  tq::stop_here_when_asked("temporary");
  ::close(fd);
  ::unlink(trial.c_str());
  tq::forget_temporary(slot);
  return "";
}

bool tq_output_is_stream(const std::string& path, std::string* names) {
  output_target target;
  std::string why;
  const bool ok = resolve_output(path, target, why);
  if (names) *names = ok ? target.path : path;
  return ok && target.stream;
}

std::FILE* tq_open_output(const std::string& path, bool binary) {
  pending_failure().clear();
  tq::let_file_size_limit_fail_writes();
  output_target target;
  std::string refusal;
  if (!check_output(path, target, refusal)) {
    errno = EINVAL;
    return open_failed(refusal);
  }
  auto o = std::make_unique<open_output>();
  o->shown_path = path;
  // A descriptor's failures are named by the name the writer gave, which
  // the system's reason speaks of, not by the name of what it is open on.
  o->final_path = target.descriptor >= 0 ? path : target.path;
  if (target.stream) {
    // Opened now, so that a FIFO's reader is met (the open waits for it) and
    // gets an end of file, not a wait without end, if the run stops. A
    // descriptor of the run is taken as it is, in the mode it was opened in.
    o->stream_fd = target.descriptor >= 0
                       ? ::fcntl(target.descriptor, F_DUPFD_CLOEXEC, 0)
                       : ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (o->stream_fd < 0)
      return open_failed("cannot open " + path +
                         " for writing: " + tq_system_reason(errno, o->final_path));
    o->out.fd = tq::spool_file(o->spool_folder);
    if (o->out.fd < 0) {
      const int e = errno;
      const std::string why = "cannot make " + written_file(*o) + ": " +
                              tq_system_reason(e, o->spool_folder + "/x");
      discard(*o);
      errno = e;
      return open_failed(why);
    }
  } else {
    // The temporary sits beside the file it replaces (the link's target), so
    // that the rename stays within one file system and is atomic.
    o->temp_path = target.path + ".partXXXXXX";
    o->out.fd = tq::make_noted_temporary(o->temp_path, o->temp_slot);
    if (o->out.fd < 0) {
      o->temp_path.clear();
      return open_failed("cannot create " + path + ": " + tq_system_reason(errno, target.path));
    }
    tq::stop_here_when_asked("temporary");
  }
  o->fp = stream_over(*o, binary);
  if (!o->fp) {
    const int e = errno;
    ::close(o->out.fd);
    discard(*o);
    errno = e;
    return open_failed("cannot write " + path + ": " + tq_system_reason(e, target.path));
  }
  open_outputs().push_back(std::move(o));
  return open_outputs().back()->fp;
}

namespace {

// Takes the entry of `fp` off the list of open outputs; null when `fp` is
// none of them.
std::unique_ptr<open_output> take_output(std::FILE* fp) {
  auto& list = open_outputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->fp != fp) continue;
    std::unique_ptr<open_output> o = std::move(list[i]);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return o;
  }
  return nullptr;
}

// Closes an open output and renames it into place (a stream takes the whole
// file). With `error` (the whole-file writer) the data also go to disk
// before the rename; without it a failed permission change is let pass, as
// the file is complete. A failure is kept for the stop that follows
// (tq_take_output_failure) and, with `error`, given there.
bool finish_output(std::FILE* fp, std::string* error) {
  std::unique_ptr<open_output> o = take_output(fp);
  if (!o) {
    if (error) *error = "no output file open at that handle";
    return false;
  }
  const std::string spool_reason_path = o->spool_folder + "/x";
  std::string failure;
  auto failed = [&](const std::string& step, int err, const std::string& reason_path) {
    if (failure.empty()) failure = step + ": " + tq_system_reason(err, reason_path);
    return false;
  };
  const bool stream = o->stream_fd >= 0;
  bool ok = std::fflush(fp) == 0 && std::ferror(fp) == 0 && o->out.error == 0;
  if (!ok)
    failed("cannot write " + written_file(*o), o->out.error ? o->out.error : EIO,
           stream ? spool_reason_path : o->final_path);
  if (stream) {
    int err = 0;
    bool spool_failed = false;
    std::string put_back;
    if (ok && !copy_into_stream(*o, err, spool_failed, put_back)) {
      ok = spool_failed ? failed("cannot read " + written_file(*o), err, spool_reason_path)
                        : failed("cannot write " + o->shown_path, err, o->final_path);
      if (!put_back.empty()) failure += "; " + put_back;
    }
    std::fclose(fp);
    o->fp = nullptr;
    const int fd = o->stream_fd;
    o->stream_fd = -1;
    if (::close(fd) != 0 && ok) ok = failed("cannot write " + o->shown_path, errno, o->final_path);
  } else {
    // mkstemp creates the file 0600; give the result the usual permissions.
    if (ok) {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(o->out.fd, 0666 & ~mask) != 0 && error)
        ok = failed("cannot set the permissions of " + o->temp_path, errno, o->final_path);
    }
    if (ok && error && ::fsync(o->out.fd) != 0)
      ok = failed("cannot write " + o->shown_path, errno, o->final_path);
    if (std::fclose(fp) != 0 && ok)
      ok = failed("cannot write " + o->shown_path, o->out.error ? o->out.error : EIO,
                  o->final_path);
    o->fp = nullptr;
    if (ok && std::rename(o->temp_path.c_str(), o->final_path.c_str()) != 0)
      ok = failed("cannot rename " + o->temp_path + " to " + o->final_path, errno,
                  o->final_path);
    if (ok) let_go_of_temporary(*o);
  }
  discard(*o);
  if (!ok) {
    if (error) {
      *error = failure;
    } else {
      pending_failure() = failure;
    }
  }
  return ok;
}

}  // namespace

bool tq_close_output(std::FILE* fp) {
  return finish_output(fp, nullptr);
}

bool tq_write_output_file(const std::string& path, std::string_view text, std::string& error) {
  std::FILE* fp = tq_open_output(path, true);
  if (!fp) {
    // Told here, in `error`: no stop follows to tell it.
    error = pending_failure();
    pending_failure().clear();
    return false;
  }
  // A short write sets the stream's error flag, which the close reports.
  std::fwrite(text.data(), 1, text.size(), fp);
  return finish_output(fp, &error);
}

void tq_abandon_all_outputs() {
  for (auto& o : open_outputs()) discard(*o);
  open_outputs().clear();
}
