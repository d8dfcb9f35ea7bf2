/* The floor of a map job: read the reflection file's bytes and write as many
   bytes as the map to a new file, in one small process.
   Usage: floor IN_FILE OUT_FILE BYTES */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  static char buf[1 << 20];
  int in = open(argv[1], O_RDONLY);
  if (in < 0) return 1;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) return 1;
    if (n == 0) break;
  }
  close(in);
  memset(buf, 0, sizeof buf);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  long long left = atoll(argv[3]);
  while (left > 0) {
    size_t n = left < (long long)sizeof buf ? (size_t)left : sizeof buf;
    if (write(out, buf, n) != (ssize_t)n) return 1;
    left -= (long long)n;
  }
  return close(out) == 0 ? 0 : 1;
}
