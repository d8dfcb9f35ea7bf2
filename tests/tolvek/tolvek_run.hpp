// Runs the tolvek program as a child process with a given standard input and
// captures its exit status, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

struct TolvekRun {
  int status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunOptions {
  // Standard output and standard error both go to one file (as "2>&1" does);
  // the text is then in `out`.
  bool one_file = false;
  // Environment changes: "NAME=value" sets NAME, "NAME" removes it.
  std::vector<std::string> env;
};

// The environment of this process with `changes` made.
inline std::vector<std::string> changed_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& c : changes) {
    const std::string name = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// Runs the program `exe`; `input` is written to a file that becomes its
// standard input.
inline TolvekRun run_program(const char* exe, std::vector<std::string> args,
                             const std::string& input = "", const RunOptions& options = {}) {
  args.insert(args.begin(), exe);
  char in_path[] = "/tmp/tolvek_inXXXXXX";
  char out_path[] = "/tmp/tolvek_outXXXXXX";
  char err_path[] = "/tmp/tolvek_errXXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  TolvekRun r;
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) return r;
  if (!input.empty() &&
      write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return r;
  lseek(in_fd, 0, SEEK_SET);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, options.one_file ? out_fd : err_fd, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = changed_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe, &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in_fd);
  close(out_fd);
  close(err_fd);
  r.out = read_whole(out_path);
  r.err = read_whole(err_path);
  unlink(in_path);
  unlink(out_path);
  unlink(err_path);
  return r;
}

inline TolvekRun run_tolvek(std::vector<std::string> args, const std::string& input = "",
                            const RunOptions& options = {}) {
  return run_program(TOLVEK_EXE, std::move(args), input, options);
}

// A fresh scratch folder for one test, removed with its files afterwards.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char p[] = "/tmp/tolvek_testXXXXXX";
    path = mkdtemp(p) ? p : "/tmp";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (path != "/tmp") std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};
