/*
 * Console start-up: the app prints the usage line on stderr and exits with status -1.
 */
#include <wx/app.h>
#include <wx/log.h>
#include <cstdio>
#include <cstdlib>

// Start-up skeleton; the real entry replaces this.
class Noctivagrant : public wxAppConsole {
public:
  bool OnInit() override {
    fprintf(stderr, "usage: noctivagrant --batch settings.ini\n");
    exit(-1);
    return false;
  }
};

// Leaves main to this file, which hands control to wxEntry after setting assert and log levels.
wxIMPLEMENT_APP_NO_MAIN(Noctivagrant);

int main(int argc, char **argv) {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
