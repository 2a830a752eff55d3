#pragma once
// The application object: its start-up runs the whole job and ends the process.

#include <wx/app.h>

class Noctivagrant : public wxAppConsole {
public:
  bool OnInit() override;
  int OnExit() override;
  void OnUnhandledException() override;
};

// Start-up steps shared by every mode, exposed for tests.
// Removes the entries of the temp folder last accessed more than 86,400 s before now,
// keeping those whose name carries the id of a process that is still running.
void PurgeTempFolder(const wxString &folder, long now);
