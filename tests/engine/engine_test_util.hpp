// Helpers shared by the engine test folders: a fresh engine per test, death
// tests that see what the engine printed, captured output, child runs, and
// the rows of the record tables (defaults, slot life, missing records).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../memory_device.hpp"
#include "assembly/assembly.hpp"
#include "core/core.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

// A child that runs a statement which must stop (a death test, run_in_child)
// ends through exit() with the stop's status, and the leak check the address
// sanitizer runs at exit would scan the whole heap and the program's data
// there: several hundredths of a second a child, most of the sanitizer
// tree's time in the tests that stop in many ways, for a report that changes
// neither the status nor what the test compares. Such a child turns it off;
// what a stop must release is checked where a test asks for it
// (EXPECT_FATAL_RELEASED), and every test process's own exit is checked.
#ifdef __SANITIZE_ADDRESS__
inline bool child_skips_leak_check = false;
extern "C" __attribute__((weak)) int __lsan_is_turned_off() {
  return child_skips_leak_check ? 1 : 0;
}
inline void skip_leak_check_at_exit() {
  child_skips_leak_check = true;
}
#else
inline void skip_leak_check_at_exit() {}
#endif

// The engine prints on standard output; a death test sees standard error, so
// the statement runs with stdout redirected there.
#define EXPECT_FATAL(statement, regex) \
  EXPECT_EXIT(                         \
      {                                \
        skip_leak_check_at_exit();     \
        std::fflush(stdout);           \
        dup2(2, 1);                    \
        statement;                     \
      },                               \
      ::testing::ExitedWithCode(1), regex)

// A death statement whose standard output goes to a file of its own, so that
// standard error holds only what the stop says there.
#define EXPECT_STOP_SAYS(statement, regex)           \
  EXPECT_EXIT(                                       \
      {                                              \
        skip_leak_check_at_exit();                   \
        std::fflush(stdout);                         \
        const int log = open("/dev/null", O_WRONLY); \
        dup2(log, 1);                                \
        statement;                                   \
      },                                             \
      ::testing::ExitedWithCode(1), regex)

// The exit handler of a death test's child that checks that the fatal stop
// released what the run held. When the teardown had to sweep blocks their
// owners never freed (tq_get_teardown_leftover_blocks), the child ends with
// status 2 and names the count. In the sanitizer build the leak check runs
// here as well: at exit it would report lost memory (a swept record's
// strings) but keep the status 1 the death test expects, so a leak ends the
// child with status 3 instead.
inline void tq_exit_unless_released() {
  const auto swept = tq_get_teardown_leftover_blocks();
  if (swept != 0) {
    std::fprintf(stderr, "\nthe teardown swept %llu blocks left by their owners\n",
                 static_cast<unsigned long long>(swept));
    std::fflush(stderr);
    std::_Exit(2);
  }
#ifdef __SANITIZE_ADDRESS__
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fprintf(stderr, "\nthe failed run lost memory (leak report above)\n");
    std::fflush(stderr);
    std::_Exit(3);
  }
#endif
}

// EXPECT_FATAL that also fails when the stop left anything behind.
#define EXPECT_FATAL_RELEASED(statement, regex) \
  EXPECT_EXIT(                                  \
      {                                         \
        std::fflush(stdout);                    \
        dup2(2, 1);                             \
        std::atexit(tq_exit_unless_released);   \
        statement;                              \
      },                                        \
      ::testing::ExitedWithCode(1), regex)

// Death tests made in this scope run their statement in a fresh process (the
// test binary started again for that one test), not in a fork of this one: a
// check of the heap, the random generator or anything else a process keeps
// must not see what earlier tests of the same run left behind.
class FreshProcessChildren {
 public:
  FreshProcessChildren() : style_(GTEST_FLAG_GET(death_test_style)) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ~FreshProcessChildren() { GTEST_FLAG_SET(death_test_style, style_); }
  FreshProcessChildren(const FreshProcessChildren&) = delete;
  FreshProcessChildren& operator=(const FreshProcessChildren&) = delete;

 private:
  std::string style_;
};

// A fresh engine for every test, with the engine's data folder in reach, torn
// down afterwards unless the test already did.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ENGINE_DATA_DIR
    if (!std::getenv("VEYLA_DATA")) setenv("VEYLA_DATA", ENGINE_DATA_DIR, 1);
#endif
    tq_renew_tolvek();
    tq_set_verbsys_debug(0);
  }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_shutdown_tolvek();
  }
};

// Runs `f` with standard output captured and returns the text.
template <class F>
std::string captured(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Runs `f` with the warning path's sink set (standard output captured and
// dropped) and returns what the path said: each warning's whole line, in
// order.
template <class F>
std::string warned(F f) {
  std::string said;
  tq_warning_sink old = tq_set_warning_sink([&](const std::string& line) { said += line; });
  captured(f);
  tq_set_warning_sink(std::move(old));
  return said;
}

struct ChildRun {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // everything the child wrote on standard output
};

// Runs `body` in a forked child whose standard output goes into a pipe, so a
// test can compare a fatal message byte for byte. A body that returns ends
// the child with status 0.
inline ChildRun run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    skip_leak_check_at_exit();
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  ChildRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// A row of a missing-record table: `remove` empties the record's slot, then
// `call` runs the operation that must report it.
struct MissingCase {
  const char* op;
  std::function<void()> remove;
  std::function<void()> call;
  const char* name_line;
  const char* message;
};

inline void expect_missing_record_stop(const MissingCase& c) {
  const ChildRun r = run_in_child([&] {
    c.remove();
    c.call();
  });
  EXPECT_EQ(r.exit_code, 1) << c.op;
  EXPECT_EQ(r.out, std::string("\n") + c.name_line + "\n" + c.message) << c.op;
}

// A row of a defaults table: the record, the field and its expected value.
struct DefaultCase {
  const char* record;
  const char* field;
  std::function<double()> value;
  double expected;
};

inline void expect_defaults(const DefaultCase* begin, const DefaultCase* end) {
  for (const DefaultCase* c = begin; c != end; ++c)
    EXPECT_EQ(c->value(), c->expected) << c->record << "." << c->field;
}

inline double present(const void* p) {
  return p ? 1.0 : 0.0;
}

// A row of a slot-life table: the record's creator, destroyer and getter.
struct SlotLifeCase {
  const char* record;
  void (*create)();
  void (*destroy)();
  std::function<const void*()> get;
};

// Each destroyer empties its slot, does nothing on an empty slot, and the
// creator fills the slot again with a fresh record, with no block gained or
// lost on the way.
inline void expect_slot_life(const SlotLifeCase& c) {
  const auto blocks = tq_get_xmalloc_block_count();
  c.destroy();
  EXPECT_EQ(c.get(), nullptr) << c.record;
  c.destroy();
  c.create();
  EXPECT_NE(c.get(), nullptr) << c.record;
  EXPECT_EQ(tq_get_xmalloc_block_count(), blocks) << c.record;
}

// Runs a script one section per call of the runner, as the map driver does:
// each section ends with its XEND line; a last section without XEND runs as it
// stands unless it is blank.
inline void run_sections(const std::string& script) {
  std::istringstream in(script);
  std::vector<std::string> section;
  for (std::string line; std::getline(in, line);) {
    section.push_back(line);
    std::string w = line;
    tq_trim_blanks(w);
    tq_to_upper_case(w);
    if (w.rfind("XEND", 0) == 0) {
      tq_run_section_job(section);
      section.clear();
    }
  }
  bool any = false;
  for (const auto& l : section) any = any || l.find_first_not_of(' ') != std::string::npos;
  if (any) tq_run_section_job(section);
}

// Runs the sections in a child whose standard error is kept and standard
// output dropped: the child runner's pipe takes standard error in its place.
inline ChildRun run_for_stderr(const std::string& script) {
  std::fflush(stderr);
  return run_in_child([&] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    run_sections(script);
    std::fflush(stderr);
  });
}
