// Shared helpers of the record tests: a fresh engine per test, and a way to
// run a piece of engine code in a child process and collect what it printed
// on standard output and how the process ended.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/core.hpp"

struct EngineFixture : ::testing::Test {
  void SetUp() override { tq_new_tolvek(); }
  void TearDown() override {
    if (tq_tolvek_exists()) tq_delete_tolvek();
  }
};

struct ChildRun {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;     // everything the child wrote on standard output
};

// Runs `body` in a forked child whose standard output goes into a pipe. A
// body that returns ends the child with status 0.
inline ChildRun run_in_child(const std::function<void()>& body) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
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
