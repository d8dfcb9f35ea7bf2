// The text reflection writers: a write that fails part way leaves neither a
// partial file nor a temporary one, and the file that was there stays.
#include <dirent.h>
#include <sys/resource.h>

#include <csignal>

#include "refl_test_util.hpp"

namespace {

const std::string kHead = "XCRY\nSPGN P 21\nCELL 25 25 25 90 100 90\n";

// Names in the folder of `path` that begin with its base name.
std::vector<std::string> files_like(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = path.substr(0, slash), base = path.substr(slash + 1);
  std::vector<std::string> found;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(base, 0) == 0) found.push_back(e->d_name);
    closedir(d);
  }
  return found;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EngineTest, TextWritersLeaveNoPartialFile) {
  const struct {
    const char* format;
    const char* columns;
    const char* message;
  } cases[] = {
      {"cns", "FOBS SIGF PHIB", "tq_write_refdata_cns_file\\(\\):\nFailed to write file"},
      {"hkl", "FOBS SIGF", "tq_write_refdata_hkl_file\\(\\):\nFailed to write hkl reflection file"},
      {"dtrek", "FOBS SIGF PHIB", "tq_write_refdata_dtrek_file\\(\\):\nFailed to write file"},
      {"scalepack", "FOBS SIGF", "tq_write_refdata_scalepack_file\\(\\):\nFailed to write file"},
      {"cif", "FOBS SIGF PHIB",
       "tq_write_refdata_mmcif_file\\(\\):\nFailed to write mmcif reflection file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string out = temp_path(std::string("partial.") + c.format);
    std::ofstream(out) << "old\n";
    // The file size limit makes the writes fail once 2000 bytes are out.
    auto write_limited = [&]() {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{2000, 2000};
      setrlimit(RLIMIT_FSIZE, &lim);
      run_section(kHead + "READ refl mtz file " + data_path("mtz/phaser_1.mtz") +
                  " coid FOBS SIGF PHIB\nWRIT refl " + c.format + " file " + out + " coid " +
                  c.columns + "\nXEND\n");
    };
    REFL_EXPECT_FATAL(write_limited(), c.message);
    EXPECT_EQ(slurp(out), "old\n");
    EXPECT_EQ(files_like(out), std::vector<std::string>{out.substr(out.find_last_of('/') + 1)});
    std::remove(out.c_str());
  }
}

}  // namespace
