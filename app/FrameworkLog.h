#pragma once
// The framework's own error and warning lines (a stream that could not write, a file
// that could not be opened) as the program says them. The failures the program checks
// itself it reports with their file's name and reason; what the framework would add on
// top of that, raw and time-stamped, is caught here and said once: one line per distinct
// text, without the time stamp, the system's reason written "...: REASON".

#include <functional>
#include <set>

#include <wx/log.h>
#include <wx/string.h>
#include <wx/thread.h>

class FrameworkLog : public wxLog {
public:
  // Each line, with its "\n", goes to say (standard error when none is given).
  explicit FrameworkLog(std::function<void(const wxString &)> say = nullptr);

  // The line a framework text becomes: "(error N: REASON)" at its end turns into
  // ": REASON", line breaks into blanks.
  static wxString InProgramWords(const wxString &text);

protected:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;

private:
  // A failing disk can make the framework say a new thing for every file: after these
  // many distinct lines the rest are left out.
  static constexpr size_t kMaxLines = 20;
  std::function<void(const wxString &)> say_;
  wxMutex lock_;
  std::set<wxString> said_;
};

// Makes a FrameworkLog the process's log target (start-up, main thread).
void CatchFrameworkLines();
// Says what the framework logged on other threads since the last call (it keeps those
// lines until the main thread asks). Main thread only.
void SayFrameworkLines();
