// Output files are written under a temporary name in the destination folder
// and renamed into place only when complete, so a failed or interrupted write
// never leaves a partial file under the name a user (or another program)
// reads. Every open temporary is remembered; the fatal stop removes them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/core.hpp"

namespace {

struct open_output {
  std::FILE* fp;
  std::string temp_path;
  std::string final_path;
};

std::vector<open_output>& open_outputs() {
  static std::vector<open_output> list;
  return list;
}

}  // namespace

std::FILE* tq_open_output(const std::string& path, bool binary) {
  std::string temp = path + ".partXXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return nullptr;
  std::FILE* fp = ::fdopen(fd, binary ? "wb+" : "w+");
  if (!fp) {
    ::close(fd);
    std::remove(temp.c_str());
    return nullptr;
  }
  open_outputs().push_back({fp, temp, path});
  return fp;
}

bool tq_close_output(std::FILE* fp) {
  auto& list = open_outputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].fp != fp) continue;
    open_output o = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    bool ok = std::ferror(fp) == 0;
    ok = (std::fclose(fp) == 0) && ok;
    // mkstemp creates the file 0600; give the result the usual permissions.
    if (ok) {
      mode_t mask = ::umask(0);
      ::umask(mask);
      ::chmod(o.temp_path.c_str(), 0666 & ~mask);
    }
    if (ok && std::rename(o.temp_path.c_str(), o.final_path.c_str()) == 0) return true;
    std::remove(o.temp_path.c_str());
    return false;
  }
  return false;
}

void tq_abandon_output(std::FILE* fp) {
  auto& list = open_outputs();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].fp != fp) continue;
    std::fclose(fp);
    std::remove(list[i].temp_path.c_str());
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void tq_abandon_all_outputs() {
  auto& list = open_outputs();
  for (auto& o : list) {
    std::fclose(o.fp);
    std::remove(o.temp_path.c_str());
  }
  list.clear();
}
