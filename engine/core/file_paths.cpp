// The one rule for what a path names among the run's descriptors, the copy
// of a stream and its unnamed temporary file, shared by the core's inputs and
// outputs (core/file_paths.hpp); and the system's reason for a failure on a
// path.
#include "core/file_paths.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.hpp"
#include "core/temporaries.hpp"

namespace tq {

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool read_link(const std::string& p, const struct stat& st, std::string& to) {
  // The buffer grows until the text fits.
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

bool next_hop(std::string& p, const struct stat& st) {
  std::string to;
  if (!read_link(p, st, to)) return false;
  const std::size_t slash = p.find_last_of('/');
  p = to.front() == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
  return true;
}

int descriptor_named_by(const std::string& p) {
  // Such a name is a link whose text ("pipe:[1234]", or the name a file had
  // when it was opened) is no path to follow.
  const std::size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return -1;
  const std::string name = p.substr(slash + 1);
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  char real[PATH_MAX];
  if (!::realpath(slash == 0 ? "/" : p.substr(0, slash).c_str(), real)) return -1;
  const std::string folder = real;
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  if (folder.compare(0, own.size(), own) != 0 || !folder.ends_with("/fd")) return -1;
  return std::atoi(name.c_str());
}

int descriptor_on_the_way(const std::string& path) {
  std::string p = path;
  for (int hop = 0; hop < 40; ++hop) {
    const int fd = descriptor_named_by(p);
    if (fd >= 0) return fd;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || !next_hop(p, st)) return -1;
  }
  return -1;
}

void let_file_size_limit_fail_writes() {
  static const bool done = [] {
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
      ::signal(SIGXFSZ, SIG_IGN);
    return true;
  }();
  (void)done;
}

int spool_file(std::string& folder) {
  const char* env = std::getenv("TMPDIR");
  folder = env && *env ? env : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a name, removed at once (noted for
  // the moment it has one, so that a stop signal then removes it too).
  std::string name = folder + "/tolvek-outputXXXXXX";
  int slot = -1;
  fd = make_noted_temporary(name, slot);
  if (fd >= 0) {
    ::unlink(name.c_str());
    forget_temporary(slot);
  }
  return fd;
}

copy_end copy_all(int in, int out, std::uint64_t bound, const char* test_stop) {
  std::vector<char> buf(std::size_t(1) << 20);
  std::uint64_t given = 0;
  for (;;) {
    // One byte past the bound tells a stream that passes it from one that
    // ends there.
    const std::uint64_t room = bound - given < buf.size() ? bound - given + 1 : buf.size();
    const ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copy_end::read_failed;
    if (n == 0) return copy_end::whole;
    given += static_cast<std::uint64_t>(n);
    if (given > bound) return copy_end::over_bound;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w > 0) {
        done += w;
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        if (w == 0) errno = EIO;
        return copy_end::write_failed;
      }
    }
    if (test_stop) stop_here_when_asked(test_stop);
    test_stop = nullptr;
  }
}

}  // namespace tq

std::string tq_system_reason(int err, const std::string& path) {
  std::string why = std::strerror(err);
  if (err == ENOENT || err == EBADF) {
    // /dev/fd/N of a descriptor that is not open: no file there, and not for
    // want of a folder.
    const int fd = tq::descriptor_on_the_way(path);
    if (fd >= 0 && ::fcntl(fd, F_GETFD) < 0)
      return why + " (descriptor " + std::to_string(fd) + " is not open in this run)";
  }
  if (err == ENOENT) {
    const std::string folder = tq::folder_of(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
      why += " (there is no folder " + folder + ")";
    else if (!S_ISDIR(st.st_mode))
      why += " (" + folder + " is not a folder)";
  } else if (err == EFBIG) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      why += " (files this process writes may hold at most " +
             std::to_string(static_cast<unsigned long long>(lim.rlim_cur)) +
             " bytes: the limit of ulimit -f)";
  }
  return why;
}

bool tq_is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
