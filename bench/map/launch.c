/* Runs one command and reports what it cost, measured as close to the
   command as a shell would start it: the wall time from just before the fork
   to the return of wait4, the child's user and system time, peak resident
   set and minor page faults (the kernel's account, wait4).
   Usage: launch COMMAND [ARGS...]
   The report is the last line on standard error:
     launch wall_s user_s sys_s peak_kb minor_faults status
   This program is small, so the child's peak (which starts from the
   launcher's own resident set, a fork's inheritance) is the command's. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return (double)t.tv_sec + 1e-6 * (double)t.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: launch COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0) {
    perror("launch: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    perror("launch: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) {
    perror("launch: wait4");
    return 2;
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double wall = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(stderr, "launch %.6f %.6f %.6f %ld %ld %d\n", wall, seconds(ru.ru_utime),
          seconds(ru.ru_stime), ru.ru_maxrss, ru.ru_minflt, code);
  return code;
}
