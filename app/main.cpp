#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <wx/app.h>
#include <wx/log.h>

#include "app/Noctivagrant.h"

wxIMPLEMENT_APP_NO_MAIN(Noctivagrant);

namespace {

// A standard descriptor the caller closed ("2>&-") would be the number of the first file
// the program opens, and every line printed on it would land inside that file (a log, a
// table, a binary temp file). Each closed one is opened on /dev/null first.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  OpenClosedStandardDescriptors();
  wxDisableAsserts();
  wxLog::SetLogLevel(wxLOG_Info);
  return wxEntry(argc, argv);
}
