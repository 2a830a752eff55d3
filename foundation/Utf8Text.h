// Strict UTF-8 for text read from files, and UTF-8 for text written.
//
// The framework's own conversion lets through code points above U+10FFFF,
// which it then cannot convert back; these never do.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nv {

// The text of valid UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF); an empty text when any byte sequence is invalid.
wxString FromUtf8Strict(const char *bytes, size_t length);
// The same, telling an invalid text (false, out untouched) from an empty one.
bool DecodeUtf8Strict(const char *bytes, size_t length, wxString *out);

// Appends the UTF-8 bytes of text; anything that is no character (a
// surrogate half, a value above U+10FFFF) is written as U+FFFD.
void AppendUtf8(std::string &out, const wxString &text);
void AppendUtf8(std::vector<uint8_t> &out, const wxString &text);

// The text with its control characters written out, for a line of a log or a
// message that must stay one line whatever a file name holds: CR and LF as "\r"
// and "\n", every other C0 or C1 control character and DEL as "\xNN".
wxString EscapeControls(const wxString &text);
// The same for a message of whole lines: each line's "\n" stays its end.
wxString EscapeControlsInLines(const wxString &text);

// The byte count AppendUtf8 would append.
size_t Utf8Length(const wxString &text);

// File names become the bytes the system gave whatever they hold: bytes that
// are not UTF-8 (a Latin-1 name from an old card) are kept as private-use
// characters that convert back to the same bytes when the file is opened,
// and AppendUtf8 writes each of them as U+FFFD. Called once at start-up.
void UseByteExactFileNames();

}  // namespace nv
