/*
 * Runs one empty joinable thread to its end, once per process, so the framework's thread
 * bookkeeping exists before threads start together.
 */
#include "foundation/ThreadStarts.h"

#include <wx/thread.h>

#include <mutex>

namespace {

class FirstThread : public wxThread {
public:
  FirstThread() : wxThread(wxTHREAD_JOINABLE) {}

protected:
  ExitCode Entry() override { return nullptr; }
};

}  // namespace

void PrepareThreadStarts() {
  static std::once_flag once;
  std::call_once(once, [] {
    FirstThread thread;
    if (thread.Run() == wxTHREAD_NO_ERROR) thread.Wait();
  });
}
