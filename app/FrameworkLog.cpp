#include "app/FrameworkLog.h"

#include <cstdio>

#include "foundation/Utf8Text.h"

FrameworkLog::FrameworkLog(std::function<void(const wxString &)> say) : say_(std::move(say)) {
  if (!say_) {
    say_ = [](const wxString &line) {
      fputs(line.utf8_str(), stderr);
      fflush(stderr);
    };
  }
}

wxString FrameworkLog::InProgramWords(const wxString &text) {
  wxString line = text;
  line.Replace("\r\n", " ");
  line.Replace("\n", " ");
  line.Trim(true);
  // The framework appends the system's reason as " (error 28: No space left on device)".
  const size_t open = line.rfind(" (error ");
  if (open != wxString::npos && line.EndsWith(")")) {
    const wxString inside = line.Mid(open + 8, line.length() - open - 9);
    const int colon = inside.Find(": ");
    if (colon != wxNOT_FOUND) line = line.Left(open) + ": " + inside.Mid(static_cast<size_t>(colon) + 2);
  }
  return nv::EscapeControls(line);
}

void FrameworkLog::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) {
  // Only what went wrong; the framework's informational chatter is not the program's.
  if (level > wxLOG_Warning) return;
  const wxString line = wxString(level == wxLOG_Warning ? "Warning: " : "Error: ") + InProgramWords(msg) + "\n";
  {
    wxMutexLocker hold(lock_);
    if (said_.size() >= kMaxLines || !said_.insert(line).second) return;
  }
  say_(line);
}

void CatchFrameworkLines() {
  // Lives until the process ends; the framework never deletes a target it was handed
  // this way while it is active.
  static FrameworkLog *const target = new FrameworkLog;
  wxLog *previous = wxLog::SetActiveTarget(target);
  if (previous != target) delete previous;
}

void SayFrameworkLines() { wxLog::FlushActive(); }
