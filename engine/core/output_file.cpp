// Output files are written under a temporary name in the destination folder
// and renamed into place only when complete, so a failed or interrupted write
// never leaves a partial file under the name a user (or another program)
// reads. Every open temporary is remembered; the fatal stop removes them.
// What the path names is kept: a symbolic link is followed to the file it
// names, which is the one replaced (from a temporary in that file's own
// folder), and a device or a FIFO is written in place, as a stream, since a
// rename would put a plain file where the device or pipe was.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/core.hpp"
#include "core/files_read.hpp"

namespace {

struct open_output {
  std::FILE* fp;
  std::string temp_path;   // empty for a device or FIFO written in place
  std::string final_path;
};

std::vector<open_output>& open_outputs() {
  static std::vector<open_output> list;
  return list;
}

// What an output path names once its symbolic links are followed: the file
// that is replaced (it need not exist yet), or a device or FIFO that is
// written in place. False, with the reason, for a path the engine must not
// write: a socket, or a chain of links that does not end.
struct output_target {
  std::string path;
  bool in_place = false;
};

bool resolve_output(const std::string& path, output_target& t, std::string& why) {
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
      std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlink(p.c_str(), to.data(), to.size());
      if (n < 0 || static_cast<std::size_t>(n) >= to.size()) {
        why = "cannot read the symbolic link " + p;
        return false;
      }
      to.resize(static_cast<std::size_t>(n));
      // A relative link is relative to the folder that holds it.
      const std::size_t slash = p.find_last_of('/');
      p = to.front() == '/' || slash == std::string::npos ? to : p.substr(0, slash + 1) + to;
      continue;
    }
    t.path = p;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) t.in_place = true;
    if (S_ISSOCK(st.st_mode)) {
      why = p + " is a socket, which no file can be written to";
      return false;
    }
    return true;
  }
  why = "its symbolic links do not end in a file (more than 40 links, or a loop)";
  return false;
}

}  // namespace

bool tq_is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE* tq_open_output(const std::string& path, bool binary) {
  // A folder would take the whole file under a temporary name and refuse it
  // only at the rename, in words that do not say why: refused here, before
  // anything is written.
  if (tq_is_folder(path))
    tq_fail("tq_open_output():",
            "Cannot write \"%s\": it is a folder, not a file; give the path of a file to "
            "write (a name in that folder, say)\n",
            path.c_str());
  // Checked here, for every writer, before anything is written: the rename
  // would replace a file the engine read (a link or "./" to it included).
  const std::string read_as = tq_file_read_as(path);
  if (!read_as.empty())
    tq_fail("tq_open_output():",
            "The output file %s is the file %s that this run read: writing it would replace "
            "the data read. Name another output file.\n",
            path.c_str(), read_as.c_str());
  output_target target;
  std::string refusal;
  if (!resolve_output(path, target, refusal))
    tq_fail("tq_open_output():", "Cannot write \"%s\": %s. Name a file to write.\n",
            path.c_str(), refusal.c_str());
  if (target.in_place) {
    // A device or FIFO takes the bytes as they come (a FIFO waits here for
    // its reader); it is neither emptied, renamed nor removed.
    const int fd = ::open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* fp = ::fdopen(fd, binary ? "wb" : "w");
    if (!fp) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return nullptr;
    }
    open_outputs().push_back({fp, std::string(), target.path});
    return fp;
  }
  // The temporary sits beside the file it replaces (the link's target), so
  // that the rename stays within one file system and is atomic.
  std::string temp = target.path + ".partXXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, binary ? "wb+" : "w+");
  if (!fp) {
    const int why = errno;
    ::close(fd);
    std::remove(temp.c_str());
    errno = why;
    return nullptr;
  }
  open_outputs().push_back({fp, temp, target.path});
  return fp;
}

namespace {

// Closes an open output and renames it into place. With `error` (the
// whole-file writer) the data also go to disk before the rename and every
// step's failure is reported there; without it a failed permission change
// is let pass, as the file is complete.
bool finish_output(std::FILE* fp, std::string* error) {
  auto& list = open_outputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].fp != fp) continue;
    open_output o = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    auto failed = [&](const std::string& step) {
      if (error) *error = step + ": " + std::strerror(errno);
      return false;
    };
    if (o.temp_path.empty()) {
      // Written in place: nothing to rename, and a stream has no disk to
      // flush to.
      bool ok = std::ferror(fp) == 0 || failed("cannot write " + o.final_path);
      if (std::fclose(fp) != 0 && ok) ok = failed("cannot write " + o.final_path);
      return ok;
    }
    bool ok = std::ferror(fp) == 0 || failed("cannot write " + o.temp_path);
    if (ok && error && std::fflush(fp) != 0) ok = failed("cannot write " + o.temp_path);
    // mkstemp creates the file 0600; give the result the usual permissions.
    if (ok) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      if (::fchmod(::fileno(fp), 0666 & ~mask) != 0 && error)
        ok = failed("cannot set the permissions of " + o.temp_path);
    }
    if (ok && error && ::fsync(::fileno(fp)) != 0) ok = failed("cannot write " + o.temp_path);
    if (std::fclose(fp) != 0 && ok) ok = failed("cannot write " + o.temp_path);
    if (ok && std::rename(o.temp_path.c_str(), o.final_path.c_str()) != 0)
      ok = failed("cannot rename " + o.temp_path + " to " + o.final_path);
    if (ok) return true;
    std::remove(o.temp_path.c_str());
    return false;
  }
  if (error) *error = "no output file open at that handle";
  return false;
}

}  // namespace

bool tq_close_output(std::FILE* fp) {
  return finish_output(fp, nullptr);
}

bool tq_write_output_file(const std::string& path, std::string_view text, std::string& error) {
  if (tq_is_folder(path)) {
    error = path + " is a folder, not a file: give the path of a file to write";
    return false;
  }
  std::FILE* fp = tq_open_output(path, true);
  if (!fp) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // A short write sets the stream's error flag, which the close reports.
  const std::size_t put = std::fwrite(text.data(), 1, text.size(), fp);
  if (put != text.size() && std::ferror(fp) == 0) {
    error = "cannot write the whole text to the file beside " + path;
    tq_abandon_output(fp);
    return false;
  }
  return finish_output(fp, &error);
}

void tq_abandon_output(std::FILE* fp) {
  auto& list = open_outputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].fp != fp) continue;
    std::fclose(fp);
    if (!list[i].temp_path.empty()) std::remove(list[i].temp_path.c_str());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void tq_abandon_all_outputs() {
  auto& list = open_outputs();
  for (auto& o : list) {
    std::fclose(o.fp);
    if (!o.temp_path.empty()) std::remove(o.temp_path.c_str());
  }
  list.clear();
}
