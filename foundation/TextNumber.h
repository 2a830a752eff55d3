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

// UTF-8 bytes as text, as wxString::FromUTF8 reads them; ASCII is widened directly,
// without the general converter's two passes.
wxString TextFromUtf8(const char *bytes, size_t length);

// printf-style formatting under the C locale.
wxString FormatC(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same into a caller's buffer, as snprintf counts and cuts it.
int FormatCBytes(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace nv
