// The program's own metadata-forms document, carried in the binary. It
// supplies every required form that a user's "--form" file leaves out.
#pragma once

#include <cstddef>

// UTF-8 XML text of the built-in forms, NUL-terminated.
const char *DefaultMetaFormsText();
// Its length in bytes, without the NUL.
size_t DefaultMetaFormsLength();
