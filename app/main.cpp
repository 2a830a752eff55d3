#include <wx/app.h>
#include <wx/log.h>

#include "app/Noctivagrant.h"

wxIMPLEMENT_APP_NO_MAIN(Noctivagrant);

int main(int argc, char **argv) {
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
