#include "Output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "Util.hpp"

namespace {

struct OpenOutput {
  std::FILE* file;
  std::string temp_path;  // empty when written in place (device or pipe)
  std::string final_path;
};

std::vector<OpenOutput>& OpenOutputs() {
  static std::vector<OpenOutput> list;
  return list;
}

// Outputs closed whole inside a group, waiting for their rename.
struct OutputGroup {
  bool open = false;
  std::vector<OpenOutput> closed;
};

OutputGroup& Group() {
  static OutputGroup group;
  return group;
}

void RemoveGroupTemporaries() {
  for (const OpenOutput& o : Group().closed) std::remove(o.temp_path.c_str());
  Group().closed.clear();
}

// Takes the entry of f out of the list; false when f is not an open output.
bool TakeEntry(std::FILE* f, OpenOutput* out) {
  auto& list = OpenOutputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].file != f) continue;
    *out = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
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

}  // namespace

void OutputNoteInput(std::FILE* f, const std::string& path) {
  struct stat st;
  if (!f || ::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Inputs().push_back({path, CanonicalOf(path), st.st_dev, st.st_ino});
}

void OutputForgetInputs() {
  Inputs().clear();
}

std::FILE* OutputOpen(const std::string& path) {
  struct stat st;
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  const std::string input = path.empty() ? "" : InputNamedBy(path, exists ? &st : nullptr);
  if (!input.empty()) {
    const std::string msg = "output file " + path + " is the input file " + input +
                            " read earlier: writing it would replace that input; name another "
                            "output file (nothing written)";
    FatalError("Write", msg.c_str());
  }
  if (exists && S_ISDIR(st.st_mode)) return nullptr;  // a folder is no file to write
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced by a rename (and must not be).
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) OpenOutputs().push_back({f, std::string(), path});
    return f;
  }
  std::string temp = path + ".partXXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    std::remove(temp.c_str());
    return nullptr;
  }
  OpenOutputs().push_back({f, temp, path});
  return f;
}

bool OutputClose(std::FILE* f) {
  OpenOutput o;
  if (!TakeEntry(f, &o)) return false;
  bool ok = std::ferror(f) == 0;
  ok = (std::fclose(f) == 0) && ok;
  if (o.temp_path.empty()) return ok;
  if (ok) {
    // mkstemp makes the file readable by its owner only; give the result the
    // permissions a plain fopen would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(o.temp_path.c_str(), 0666 & ~mask);
    if (Group().open) {
      Group().closed.push_back(o);
      return true;
    }
  }
  if (ok && std::rename(o.temp_path.c_str(), o.final_path.c_str()) == 0) return true;
  std::remove(o.temp_path.c_str());
  return false;
}

void OutputAbandon(std::FILE* f) {
  OpenOutput o;
  if (!TakeEntry(f, &o)) return;
  std::fclose(f);
  if (!o.temp_path.empty()) std::remove(o.temp_path.c_str());
}

void OutputAbandonAll() {
  auto& list = OpenOutputs();
  for (const OpenOutput& o : list) {
    std::fclose(o.file);
    if (!o.temp_path.empty()) std::remove(o.temp_path.c_str());
  }
  list.clear();
  RemoveGroupTemporaries();
  Group().open = false;
}

void OutputBeginGroup() {
  RemoveGroupTemporaries();
  Group().open = true;
}

bool OutputCommitGroup() {
  OutputGroup& g = Group();
  g.open = false;
  bool ok = true;
  for (const OpenOutput& o : g.closed) {
    if (ok && std::rename(o.temp_path.c_str(), o.final_path.c_str()) == 0) continue;
    ok = false;
    std::remove(o.temp_path.c_str());
  }
  g.closed.clear();
  return ok;
}
