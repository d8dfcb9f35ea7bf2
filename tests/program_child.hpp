// A program (tolvek, tolvekmap) run as a child as a user's shell runs it,
// with what the tests of streams and signals need: a descriptor of the test's
// own given to it (3<(...), a pipe), an environment of its own, a file-size
// limit (ulimit -f), signals ignored from the start (nohup), and a time limit
// on every wait, past which the child is killed and the wait says so. A
// stream another program writes is a thread of the test (StreamWriter).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace program_child {

// Every wait on a child ends within this many seconds: long enough for a run
// of seconds on a busy machine, short enough that a child that waits for
// ever fails its test in a minute.
constexpr int kWaitSeconds = 60;

struct Spec {
  std::string exe = {};
  std::vector<std::string> args = {};  // after the program's name
  std::vector<std::string> env = {};   // "NAME=value" sets NAME, "NAME" removes it
  int give_fd = -1;               // a descriptor of the test, given as `as_fd`
  int as_fd = 3;
  int give_fd2 = -1;              // a second one, given as `as_fd2`
  int as_fd2 = 4;
  long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes when >= 0
  std::vector<int> ignored = {};   // signals ignored from the start
};

struct End {
  bool ended = false;  // false: it did not end within the limit and was killed
  int status = -1;     // its exit status when it exited
  int signal = 0;      // the signal that ended it
  std::string out, err;
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
 public:
  explicit Child(const Spec& run) {
    char out[] = "/tmp/program_child_outXXXXXX";
    char err[] = "/tmp/program_child_errXXXXXX";
    const int out_fd = ::mkostemp(out, O_CLOEXEC), err_fd = ::mkostemp(err, O_CLOEXEC);
    out_path_ = out;
    err_path_ = err;
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Everything the child needs is made before the fork: after it, the
    // child of a threaded test makes only async-signal-safe calls.
    std::vector<std::string> args{run.exe};
    args.insert(args.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& c : run.env) {
      const std::string name = c.substr(0, c.find('='));
      std::erase_if(env, [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
      if (c.find('=') != std::string::npos) env.push_back(c);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (out_fd < 0 || err_fd < 0 || in_fd < 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      // dup2 onto itself keeps close-on-exec: the flag is taken off by hand.
      if (run.give_fd == run.as_fd)
        ::fcntl(run.as_fd, F_SETFD, 0);
      else if (run.give_fd >= 0)
        ::dup2(run.give_fd, run.as_fd);
      if (run.give_fd2 >= 0) ::dup2(run.give_fd2, run.as_fd2);
      if (run.file_size_limit >= 0) {
        const struct rlimit lim = {static_cast<rlim_t>(run.file_size_limit),
                                   static_cast<rlim_t>(run.file_size_limit)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
      }
      struct sigaction by_default {};
      by_default.sa_handler = SIG_DFL;
      for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ, SIGALRM})
        ::sigaction(sig, &by_default, nullptr);
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      for (const int sig : run.ignored) ::sigaction(sig, &ignore, nullptr);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Waits for the child to stop itself (SIGSTOP). False when it ended, or
  // did not stop within the limit.
  bool wait_stopped() {
    int st = 0;
    if (!wait_for(WUNTRACED, st)) return false;
    if (WIFSTOPPED(st)) return true;
    reaped_ = true;
    end_ = st;
    return false;
  }

  // Waits for the child to end: killed (and said) past the limit.
  End wait() {
    End e;
    int st = end_;
    if (!reaped_) {
      if (!wait_for(0, st)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        e.out = read_text(out_path_);
        e.err = read_text(err_path_);
        return e;
      }
      reaped_ = true;
    }
    e.ended = true;
    if (WIFEXITED(st)) e.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) e.signal = WTERMSIG(st);
    e.out = read_text(out_path_);
    e.err = read_text(err_path_);
    return e;
  }

 private:
  // waitpid with `flags`, looked at every few milliseconds until the limit.
  bool wait_for(int flags, int& st) {
    if (pid_ <= 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (std::chrono::steady_clock::now() < until) {
      const pid_t r = ::waitpid(pid_, &st, flags | WNOHANG);
      if (r == pid_) return true;
      if (r < 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int end_ = 0;
  std::string out_path_, err_path_;
};

// Another program writing a stream: `bytes`, then the end (its descriptor
// closed) or, when `endless`, `bytes` and then `tail` over and over until
// the reader goes away. Into a FIFO (opened without waiting for ever: given up
// at the time limit, or when the test is done) or into a pipe's descriptor it
// is given. SIGPIPE is held back in its thread: a reader that went away ends
// the writing.
class StreamWriter {
 public:
  StreamWriter(std::string bytes, bool endless, std::string tail = std::string(4096, '\0'))
      : bytes_(std::move(bytes)), tail_(std::move(tail)), endless_(endless) {}

  void into_fifo(const std::string& fifo) {
    thread_ = std::thread([this, fifo] {
      block_sigpipe();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
      int fd = -1;
      while (!done_ && std::chrono::steady_clock::now() < until) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      write_all(fd);
    });
  }

  void into_descriptor(int fd) {
    thread_ = std::thread([this, fd] {
      block_sigpipe();
      write_all(fd);
    });
  }

  ~StreamWriter() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static void block_sigpipe() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  }

  bool put(int fd, const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void write_all(int fd) {
    if (put(fd, bytes_) && endless_)
      while (put(fd, tail_)) {
      }
    ::close(fd);
  }

  std::string bytes_, tail_;
  bool endless_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Runs the program of `run` on a stream at `stream` that `writer` feeds: a
// FIFO made there, or a link to the descriptor 3 the child is given, the
// other end of a pipe. Returns how the run ended.
inline End run_fed_by(Spec run, const std::string& stream, StreamWriter& writer, bool fifo) {
  int ends[2] = {-1, -1};
  if (fifo) {
    if (::mkfifo(stream.c_str(), 0600) != 0) return End{};
    writer.into_fifo(stream);
  } else {
    if (::pipe2(ends, O_CLOEXEC) != 0) return End{};
    std::filesystem::create_symlink("/dev/fd/3", stream);
    run.give_fd = ends[0];
  }
  Child child(run);
  if (!fifo) {
    ::close(ends[0]);
    writer.into_descriptor(ends[1]);
  }
  return child.wait();
}

// The names in a folder, sorted: what a run left beside its outputs.
inline std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace program_child
