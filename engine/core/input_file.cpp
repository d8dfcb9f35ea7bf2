// Readers open their files here (tq_open_input). A regular file is opened by
// its name. A stream (a FIFO, a pipe, a device, /dev/fd/N) gives its bytes
// once, so it is read whole into an unnamed temporary file, from which every
// open of its path within one read (tq_input_read) reads. A stream is opened
// once: when its copy cannot be made whole (no temporary file, a full disk,
// a file-size limit, a stream that gives more than the bound, a failed read),
// the open gives null with the cause, and every later open of that path in
// the same read gives the same, so the read stops before any byte is read
// and no reader takes the rest of the stream as the whole file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "core/file_paths.hpp"

namespace {

// A stream read for a read of the engine, held until the read is over: its
// copy, or why no whole copy could be made.
struct held_input {
  std::string path;     // as the reader names it
  int fd = -1;          // the unnamed temporary file that holds what it gave
  std::string failure;  // when fd < 0: the cause, said by every open of the path
  int error = 0;        // and its errno
};

std::vector<held_input>& held_inputs() {
  static std::vector<held_input> list;
  return list;
}

// Reads open now (tq_input_read): only they hold what a stream gave.
int& reads_open() {
  static int n = 0;
  return n;
}

// The streams the job's reads took whole, by their identity: a pipe gives
// its bytes once, so a later read of one gets nothing, which its reader
// would blame on the file. Kept for the engine that read them.
struct taken_stream {
  dev_t dev;
  ino_t ino;
  std::uint64_t generation;
};

std::vector<taken_stream>& taken_streams() {
  static std::vector<taken_stream> list;
  return list;
}

bool taken_before(const struct stat& st) {
  for (const taken_stream& t : taken_streams())
    if (t.dev == st.st_dev && t.ino == st.st_ino && t.generation == tq_engine_generation())
      return true;
  return false;
}

// Why the last tq_open_input of `path` gave null when the stream opened but
// could not be held, for tq_open_failure.
struct input_failure {
  std::string path, text;
};

input_failure& last_input_failure() {
  static input_failure f;
  return f;
}

// A new stream over the held copy `fd`, from its first byte. Its readers
// take turns (a check of the first bytes, then the reader), so they may
// share the offset.
std::FILE* reopen_held(int fd) {
  const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return nullptr;
  std::FILE* fp = ::lseek(d, 0, SEEK_SET) == 0 ? ::fdopen(d, "r") : nullptr;
  if (!fp) {
    const int e = errno;
    ::close(d);
    errno = e;
  }
  return fp;
}

// The bound on what one stream may put in the temporary folder: 4 GiB, and
// no more than half the space free there when the copy starts, so that an
// endless stream (or one far larger than any reflection file) stops with a
// word rather than filling the folder other programs use. TOLVEK_STREAM_MB
// (whole megabytes) sets it outright.
struct stream_bound {
  std::uint64_t bytes;
  std::string why;     // what set it, for the stop
  std::string remedy;  // what lets the stream through
  bool set_by_user = false;  // TOLVEK_STREAM_MB: not held to the space free in the folder
};

constexpr std::uint64_t kStreamBoundMb = 4096;
const char* const kLargerBound =
    "Read the data from a file, or set TOLVEK_STREAM_MB to a larger bound in megabytes.";

stream_bound bound_of_stream(int held, const std::string& folder) {
  if (std::uint64_t set = 0;
      tq_megabytes_setting("TOLVEK_STREAM_MB", (std::uint64_t(1) << 40) - 1,
                           "a stream read is held up to the bound it has without it", &set))
    return {set, std::string("TOLVEK_STREAM_MB=") + std::getenv("TOLVEK_STREAM_MB"), kLargerBound,
            true};
  stream_bound b{kStreamBoundMb << 20, "the bound of a stream read", kLargerBound};
  struct statvfs fs {};
  if (::fstatvfs(held, &fs) == 0) {
    const std::uint64_t half = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 2;
    if (half < b.bytes)
      b = {half, "half the space free there",
           "Read the data from a file, or name a folder with more free space in TMPDIR."};
  }
  return b;
}

// A bound as the stop says it: whole megabytes (rounded down, which the
// stream still passed), bytes below one.
std::string size_text(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t(1) << 20)) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

// The copy of the stream open at `fd` (named `path`) into an unnamed
// temporary file: its descriptor, or -1 with the cause in `failure` (errno
// kept).
int hold_stream(int fd, const std::string& path, std::string& failure) {
  // A write past a file-size limit fails with its reason rather than
  // killing the process.
  tq::let_file_size_limit_fail_writes();
  std::string folder;
  const int held = tq::spool_file(folder);
  const std::string spool = "the temporary file in " + folder + " that holds " + path;
  if (held < 0) {
    const int e = errno;
    failure = "Cannot make " + spool + ": " + tq_system_reason(e, folder + "/x");
    errno = e;
    return -1;
  }
  const stream_bound bound = bound_of_stream(held, folder);
  const tq::copy_end end = tq::copy_all(fd, held, bound.bytes);
  if (end == tq::copy_end::whole) return held;
  const int e = end == tq::copy_end::over_bound ? EFBIG : errno;
  switch (end) {
    case tq::copy_end::read_failed:
      failure = "Cannot read " + path + ": " + tq_system_reason(e, path);
      break;
    case tq::copy_end::write_failed:
      failure = "Cannot write " + spool + ": " + tq_system_reason(e, folder + "/x");
      // A full folder is no fault of the stream: the copy needs a folder
      // with room for it (a bound the user raised let it past the room here).
      if (e == ENOSPC || e == EDQUOT)
        failure += std::string(bound.set_by_user ? " (" + bound.why +
                                                       " let the stream past the space free there)"
                                                 : "") +
                   ". Read the data from a file, or name a folder with more free space in TMPDIR.";
      break;
    default:
      failure = "Cannot read " + path + " whole: the stream gave more than " +
                size_text(bound.bytes) + ", the most a stream read is held in " + folder +
                " (" + bound.why + "). " + bound.remedy;
      break;
  }
  ::close(held);
  errno = e;
  return -1;
}

}  // namespace

std::FILE* tq_open_input(const std::string& path) {
  last_input_failure() = {};
  for (const held_input& h : held_inputs()) {
    if (h.path != path) continue;
    if (h.fd >= 0) return reopen_held(h.fd);
    // The stream's copy failed: it is not opened again (its writer may be
    // gone, or the rest of its bytes would pass for the whole file).
    last_input_failure() = {path, h.failure};
    errno = h.error;
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                                S_ISBLK(st.st_mode))) {
    std::FILE* fp = ::fdopen(fd, "r");
    if (!fp) ::close(fd);
    return fp;
  }
  // A FIFO, a pipe, a character device or a socket gives its bytes once:
  // they are kept whole, so that every open of the path in this read (a look
  // at the first bytes, the reader's own) reads them all.
  std::string failure;
  int held = hold_stream(fd, path, failure);
  int e = errno;
  ::close(fd);
  if (struct stat copy {}; held >= 0 && ::fstat(held, &copy) == 0) {
    if (copy.st_size > 0) {
      taken_streams().push_back({st.st_dev, st.st_ino, tq_engine_generation()});
    } else if (taken_before(st)) {
      ::close(held);
      held = -1;
      e = ENODATA;
      failure = "Cannot read " + path + ": it is a stream that an earlier READ of this job "
                "already took whole, and a stream gives its bytes once. Read the data from a "
                "file, or give this READ a stream of its own (a second descriptor: /dev/fd/4 "
                "with 4<(...)).";
    }
  }
  if (held < 0) {
    last_input_failure() = {path, failure};
    if (reads_open() > 0) held_inputs().push_back({path, -1, failure, e});
    errno = e;
    return nullptr;
  }
  if (reads_open() == 0) {
    // Read once, by this caller alone.
    ::lseek(held, 0, SEEK_SET);
    std::FILE* fp = ::fdopen(held, "r");
    if (!fp) ::close(held);
    return fp;
  }
  held_inputs().push_back({path, held, "", 0});
  return reopen_held(held);
}

tq_input_read::tq_input_read() {
  ++reads_open();
}

tq_input_read::~tq_input_read() {
  if (--reads_open() > 0) return;
  for (const held_input& h : held_inputs())
    if (h.fd >= 0) ::close(h.fd);
  held_inputs().clear();
}

std::string tq_open_failure(const std::string& path) {
  if (last_input_failure().path == path && !last_input_failure().text.empty())
    return last_input_failure().text;
  return "Cannot open " + path + ": " + tq_system_reason(errno, path);
}
