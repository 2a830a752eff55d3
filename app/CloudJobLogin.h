#pragma once
// The job login of a cloud job (both folders in the object store): the runner calls it
// once the options and the nonce's time were checked.

#include <wx/string.h>

struct ObjectStoreContext;

// Logs in with the store session's e-mail and nonce, setting its password hash and
// credentials. False with the message (one line, no "\n").
bool CloudJobLogin(const ObjectStoreContext &store, wxString *error);
