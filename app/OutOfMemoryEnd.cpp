#include "app/OutOfMemoryEnd.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>

namespace {

// Read only by the handler, which allocates nothing: written before any thread that
// could fail is started.
std::vector<std::string> *g_tempFiles = nullptr;
std::terminate_handler g_previous = nullptr;

bool IsOutOfMemory(const std::exception_ptr &exception) {
  if (!exception) return false;
  try {
    std::rethrow_exception(exception);
  } catch (const std::bad_alloc &) {
    return true;
  } catch (...) {
  }
  return false;
}

[[noreturn]] void EndNow() {
  // Other threads still run: no static destructor may race with them.
  static const char kText[] = "Not enough available computer memory.\n";
  if (write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
  }
  if (g_tempFiles) {
    for (const std::string &path : *g_tempFiles) unlink(path.c_str());
  }
  _exit(255);
}

[[noreturn]] void OnTerminate() {
  if (!IsOutOfMemory(std::current_exception())) {
    if (g_previous) g_previous();
    std::abort();
  }
  EndNow();
}

}  // namespace

void EndOutOfMemoryNow() { EndNow(); }

void EndUncaughtOutOfMemory(const std::vector<std::string> &tempFiles) {
  if (!g_tempFiles) g_tempFiles = new std::vector<std::string>;
  *g_tempFiles = tempFiles;
  const std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) g_previous = previous;
}
