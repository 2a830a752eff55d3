#pragma once
// A loopback fake for the object-store benchmarks: a command run in its own process
// group, which prints its port on the first line of its standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "cloud/CloudSession.h"

struct BenchFake {
  int pid = -1;
  int port = 0;
};

// Starts `command` under /bin/sh; port stays 0 when it printed none.
inline BenchFake StartBenchFake(const std::string &command) {
  BenchFake f;
  int out[2];
  if (pipe(out) != 0) return f;
  f.pid = fork();
  if (f.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE *in = fdopen(out[0], "r");
  char line[32] = {0};
  if (in && std::fgets(line, sizeof line, in)) f.port = std::atoi(line);
  if (in) std::fclose(in);
  return f;
}

inline void StopBenchFake(const BenchFake &f) {
  if (f.pid > 0) {
    kill(-f.pid, SIGTERM);
    waitpid(f.pid, nullptr, 0);
  }
}

// The session and settings the benchmarks' objects and store are made with.
inline CloudSession &BenchSession() {
  static CloudSession session;
  return session;
}
inline ObjectStoreSettings &BenchStoreSettings() {
  static ObjectStoreSettings settings;
  return settings;
}
inline ObjectStoreContext BenchStore() { return {&BenchSession(), &BenchStoreSettings()}; }
