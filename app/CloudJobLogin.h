#pragma once
// The job login of a cloud job (both folders in the object store): the runner calls it
// once the options and the nonce's time were checked.

#include <wx/string.h>

// Logs in with the session's e-mail and nonce. False with the message (one line, no "\n").
bool CloudJobLogin(wxString *error);
