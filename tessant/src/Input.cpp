/*
 * Opens a run's inputs and turns those that cannot be read as plain files into ones that can.
 * InputOpen returns regular files, directories and block devices as opened; anything else is
 * copied block by block into a nameless temporary file, which is rewound and returned in place of
 * the original. The copy's limit comes from InputStreamBound, and is cut to half the folder's free
 * space when the user has set none. Failures end the run instead of returning null.
 */
#include "Input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Output.hpp"
#include "Util.hpp"

namespace {

constexpr std::uint64_t kBoundMb = 512;
// At 2^40 - 1 megabytes the shift by 20 to bytes still fits in 64 bits.
constexpr std::uint64_t kMostMb = (std::uint64_t(1) << 40) - 1;

// TESSANT_STREAM_MB as whole megabytes from 1 to kMostMb; 0 when unset, and
// said once when it is not such a number.
std::uint64_t SetBoundMb() {
  const char* e = std::getenv("TESSANT_STREAM_MB");
  if (!e || !*e) return 0;
  std::uint64_t mb = 0;
  bool whole = true;
  for (const char* c = e; *c && whole; ++c) {
    // mb is tested before it grows: at most 2^40 - 1 here, it cannot overflow when multiplied by
    // ten, and the range check after the loop catches a last digit that took it too far.
    whole = *c >= '0' && *c <= '9' && mb <= kMostMb;
    mb = mb * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (whole && mb >= 1 && mb <= kMostMb) return mb;
  // One InputOpen can read the setting twice, so the flag keeps the warning from repeating.
  static bool said = false;
  if (!said) {
    said = true;
    const std::string text = "TESSANT_STREAM_MB=\"" + std::string(e).substr(0, 40) +
                             "\" is not a whole number of megabytes from 1 to " +
                             std::to_string(kMostMb) + "; a stream is held up to " +
                             std::to_string(kBoundMb) + " MB";
    Warn("Input", text.c_str());
  }
  return 0;
}

// Megabytes are rounded down: 1572864 bytes reads "1 MB".
std::string SizeText(std::uint64_t bytes) {
  if (bytes >= (std::uint64_t(1) << 20)) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::uint64_t InputStreamBound(std::string* why) {
  if (const std::uint64_t mb = SetBoundMb()) {
    *why = "TESSANT_STREAM_MB=" + std::to_string(mb);
    return mb << 20;
  }
  *why = "the bound of a stream read";
  return kBoundMb << 20;
}

std::string InputPastBound(const std::string& what, std::uint64_t bound, const std::string& why) {
  return what + " gave more than " + SizeText(bound) + ", the most tessant holds of a stream (" +
         why + "); nothing of it was used. Read it from a file, or set TESSANT_STREAM_MB to a "
         "larger bound in megabytes.";
}

std::FILE* InputOpen(const char* label, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) FileError(path.c_str(), false);
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
      S_ISBLK(st.st_mode)) {
    OutputNoteInput(f, path);
    return f;
  }
  const char* env = std::getenv("TMPDIR");
  const std::string folder = env && *env ? env : "/tmp";
  int held = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (held < 0) {
    // A file system without unnamed files: a name, removed at once.
    std::string name = folder + "/tessant-inputXXXXXX";
    // mkostemp writes the chosen name into the string, so unlink gets the real one; the data lives
    // on until the descriptor is closed.
    held = ::mkostemp(name.data(), O_CLOEXEC);
    if (held >= 0) ::unlink(name.c_str());
  }
  if (held < 0) {
    const std::string msg = "cannot make the temporary file in " + folder + " that holds " +
                            path + ": " + std::strerror(errno) +
                            ". Read it from a file, or name another folder in TMPDIR.";
    FatalError(label, msg.c_str());
  }
  std::string why;
  std::uint64_t bound = InputStreamBound(&why);
  std::string past_bound;  // the stop when the stream passes the bound
  struct statvfs fs;
  // A bound set by the user is taken as it is. Otherwise 600 MB free lowers the 512 MB default to
  // 300 MB.
  if (SetBoundMb() == 0 && ::fstatvfs(held, &fs) == 0 &&
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 2 < bound) {
    bound = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 2;
    past_bound = path + " gave more than " + SizeText(bound) + ", half the space free in " +
                 folder + "; nothing of it was used. Read it from a file, or name a folder with "
                 "more free space in TMPDIR.";
  } else {
    past_bound = InputPastBound(path, bound, why);
  }
  std::vector<char> buf(std::size_t(1) << 20);
  std::uint64_t given = 0;
  for (;;) {
    // Near the bound, one byte more than allowed is asked for, so excess shows: with a bound of 10
    // and 8 given, room is 3, and reading all 3 makes 11. given never passes bound at this point,
    // so the subtraction cannot wrap.
    const std::uint64_t room = bound - given < buf.size() ? bound - given + 1 : buf.size();
    const std::size_t n = std::fread(buf.data(), 1, static_cast<std::size_t>(room), f);
    if (n == 0) break;
    given += n;
    if (given > bound) {
      std::fclose(f);
      ::close(held);
      FatalError(label, past_bound.c_str());
    }
    // write may take only part of the block, so the rest is offered again.
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(held, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        std::string msg = "cannot write the temporary file in " + folder + " that holds " + path +
                          ": " + std::strerror(w < 0 ? errno : EIO);
        if (w < 0 && (errno == ENOSPC || errno == EDQUOT))
          msg += ". Read it from a file, or name a folder with more free space in TMPDIR.";
        std::fclose(f);
        ::close(held);
        FatalError(label, msg.c_str());
      }
      done += static_cast<std::size_t>(w);
    }
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  const int e = errno;
  std::fclose(f);
  if (failed) {
    ::close(held);
    const std::string msg = "cannot read " + path + ": " + std::strerror(e);
    FatalError(label, msg.c_str());
  }
  // The writes left the offset at the end. On success the stream owns the descriptor, so the
  // caller's fclose also frees the temporary file.
  std::FILE* copy = ::lseek(held, 0, SEEK_SET) == 0 ? ::fdopen(held, "rb") : nullptr;
  if (!copy) {
    ::close(held);
    const std::string msg = "cannot read the temporary file in " + folder + " that holds " + path +
                            ": " + std::strerror(errno);
    FatalError(label, msg.c_str());
  }
  return copy;
}
