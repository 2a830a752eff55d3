// Locale-independent number reading and printing for text formats.
//
// Metadata, GUANO text and JSON always use '.' as decimal point, whatever
// LC_NUMERIC the process runs under.
#pragma once

#include <wx/string.h>

#include <cstddef>

namespace nv {

// Reads a decimal number (optional sign, digits, optional fraction and
// exponent) from the start of text after leading white space; trailing
// characters are ignored. Gives 0 when no number starts there. *used, when
// given, receives the count of characters taken (0 when none).
double ReadLeadingDouble(const wxString &text, size_t *used = nullptr);

// The same for a decimal integer (optional sign, digits); saturates at the
// range of long.
long ReadLeadingLong(const wxString &text, size_t *used = nullptr);

// strtod under the C locale.
double StrtodC(const char *begin, char **end);

// printf-style formatting under the C locale.
wxString FormatC(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nv
