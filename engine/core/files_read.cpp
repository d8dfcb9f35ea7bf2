/*
 * Keeps one process-wide list of files noted as read, each with its device and inode, its
 * canonical path and the engine generation that read it. Noting a file and looking one up both
 * purge entries of other generations first, so a new generation needs no reset call here. The
 * comparison of two paths uses no list.
 */
#include "core/files_read.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/core.hpp"

namespace {

struct file_read {
  std::string path;       // as the script named it
  std::string canonical;  // for outputs that do not exist (yet)
  dev_t dev;
  ino_t ino;
  std::uint64_t generation;
};

std::vector<file_read>& files_read() {
  static std::vector<file_read> list;
  return list;
}

// Resolves links in the part of the path that exists and normalises the rest. If that fails it
// falls back to a purely lexical absolute path, and then to the path as given.
std::string canonical_of(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : p.string();
}

// Entries of an earlier engine are dropped when they are next looked at.
void drop_old_engines() {
  auto& list = files_read();
  const std::uint64_t now = tq_engine_generation();
  std::erase_if(list, [now](const file_read& f) { return f.generation != now; });
}

}  // namespace

void tq_note_file_read(const std::string& path, int fd) {
  struct stat st {};
  const bool known = fd >= 0 ? ::fstat(fd, &st) == 0 : ::stat(path.c_str(), &st) == 0;
  // A file that cannot be examined has no identity to store, so it is left out silently.
  if (!known) return;
  drop_old_engines();
  // A file noted again under another name keeps its first name.
  for (const file_read& f : files_read())
    if (f.dev == st.st_dev && f.ino == st.st_ino) return;
  files_read().push_back({path, canonical_of(path), st.st_dev, st.st_ino, tq_engine_generation()});
}

std::string tq_file_read_as(const std::string& path) {
  drop_old_engines();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    for (const file_read& f : files_read())
      if (f.dev == st.st_dev && f.ino == st.st_ino) return f.path;
    return "";
  }
  const std::string canonical = canonical_of(path);
  for (const file_read& f : files_read())
    if (f.canonical == canonical) return f.path;
  return "";
}

bool tq_same_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // When just one of the two exists, they differ without comparing paths.
  return ea == eb && canonical_of(a) == canonical_of(b);
}
