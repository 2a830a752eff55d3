// Memory that runs out where no handler of the program can take it (the framework's own
// thread start and end, its formatting): the process ends as a batch that ran out of
// memory, with status 255, and takes back the temp files it was given.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/OutOfMemoryEnd.h"
#include "fixtures/RunProgram.h"
#include "fixtures/ThreadedSuites.h"

namespace out_of_memory_end_test {

NV_THREADED_SUITE(OutOfMemoryEnd)

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> MakeTempFiles(const std::string &dir) {
  std::vector<std::string> paths{dir + "/db-1.qdb", dir + "/cluster_1_0.tmp", dir + "/cluster_1_0a.tmp"};
  for (const std::string &path : paths) {
    if (FILE *f = std::fopen(path.c_str(), "w")) std::fclose(f);
  }
  return paths;
}

[[noreturn]] void EscapeOnThread(const std::string &dir, bool outOfMemory) {
  const std::vector<std::string> paths = MakeTempFiles(dir);
  EndUncaughtOutOfMemory(paths);
  // Nothing catches on the way out of the thread's start, as in the framework's own start
  // and end of a thread around its body.
  std::thread thread([outOfMemory] {
    if (outOfMemory) throw std::bad_alloc();
    throw 7;
  });
  thread.join();
  std::_Exit(4);  // never: the escape ends the process
}

// The death test's child runs the test again from its start: it finds the parent's
// folder in its environment instead of making one of its own.
std::string TestDir(const char *name) {
  const std::string variable = std::string("NV_OOM_END_DIR_") + name;
  if (const char *given = std::getenv(variable.c_str())) return given;
  const std::string dir = MakeTempFolder(std::string("oom-end-") + name);
  setenv(variable.c_str(), dir.c_str(), 1);
  return dir;
}

void RemoveTestDir(const char *name, const std::string &dir) {
  unsetenv((std::string("NV_OOM_END_DIR_") + name).c_str());
  RemoveTree(dir);
}

TEST(OutOfMemoryEnd, UncaughtBadAllocOnAThreadEndsAsOutOfMemoryWithTheTempFilesRemoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = TestDir("oom");
  EXPECT_EXIT(EscapeOnThread(dir, true), ::testing::ExitedWithCode(255), "^Not enough available computer memory\\.\n$");
  for (const char *name : {"/db-1.qdb", "/cluster_1_0.tmp", "/cluster_1_0a.tmp"}) {
    EXPECT_FALSE(Exists(dir + name)) << name;
  }
  RemoveTestDir("oom", dir);
}

// Anything else still ends as the uncaught exception it is, and leaves the files for a
// later look.
TEST(OutOfMemoryEnd, AnotherUncaughtExceptionStillAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = TestDir("other");
  EXPECT_EXIT(EscapeOnThread(dir, false), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(Exists(dir + "/db-1.qdb"));
  RemoveTestDir("other", dir);
}

}  // namespace out_of_memory_end_test
