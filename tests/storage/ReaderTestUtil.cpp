/*
 * Runs a shell command through popen and gathers all of its standard output; the status is -1 when
 * the command cannot start or does not exit normally.
 */
#include "ReaderTestUtil.h"

#include <sys/wait.h>

#include <cstdio>

std::string CommandOutput(const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the status read from it is final.
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}
