#pragma once
// Standard output as the database modes write it: every write and the last flush are
// checked, and the first failure's reason is kept, so a script or a table written into
// a full disk or a closed pipe ends the run with that reason instead of exit 0. The
// stdio buffer stays in use (rows are written one at a time); a failure may therefore
// show only at a later write or at the flush, which is why Finish must be called.

#include <atomic>

#include <wx/stream.h>
#include <wx/string.h>

class StandardOutput : public wxOutputStream {
public:
  // Pushes what stdio still holds to the file. False once any write or flush failed.
  bool Finish();
  bool Failed() const { return error_.load() != 0; }
  // The reason of the first failure ("No space left on device").
  wxString Reason() const;

  // Flushes; a failure shows as a write error of the stream.
  void Sync() override;

protected:
  size_t OnSysWrite(const void *buffer, size_t size) override;

private:
  void Remember(int error);
  std::atomic<int> error_{0};  // errno of the first failure; written by the writing thread
};

// The same check for what the batch mode printed with stdio: false with the reason
// when a write or the flush failed.
bool FlushStandardOutput(wxString *reason);
