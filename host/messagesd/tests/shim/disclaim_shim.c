/* Provides the disclaim call that Linux lacks, so tests can run the supervisor path for real
 * (loaded with LD_PRELOAD). When ZELK_TEST_DISCLAIM_LOG names a file, each call appends its flag. */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int responsibility_spawnattrs_setdisclaim(posix_spawnattr_t* attrs, int disclaim) {
  (void)attrs;
  const char* log = getenv("ZELK_TEST_DISCLAIM_LOG");
  if (log && *log) {
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      char line[32];
      int n = snprintf(line, sizeof line, "disclaim %d\n", disclaim);
      if (n > 0) (void)!write(fd, line, (size_t)n);
      close(fd);
    }
  }
  return 0;
}
