/*
 * Converts between wxString text and UTF-8 bytes without the framework's general converter.
 * Decoding is strict: the first malformed, overlong, surrogate or out-of-range sequence fails the
 * whole text. Encoding writes U+FFFD for code points it cannot encode, including the raw-byte
 * range of the framework's file-name conversion. Utf8Length counts the bytes Encode would write,
 * using the same rules. The file also escapes control characters for display and sets file-name
 * conversion to keep bytes that are not UTF-8.
 */
#include "foundation/Utf8Text.h"

#include <wx/strconv.h>

namespace nv {
namespace {

const uint32_t kReplacement = 0xFFFD;

// Where the framework's file-name conversion puts bytes that are not UTF-8.
const uint32_t kRawBytesFirst = 0x100000, kRawBytesLast = 0x1000FF;

// Encode and Utf8Length both go through this check, so their byte counts agree.
uint32_t Checked(wchar_t c) {
  const uint32_t cp = static_cast<uint32_t>(c);
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return kReplacement;
  if (cp >= kRawBytesFirst && cp <= kRawBytesLast) return kReplacement;
  return cp;
}

template <typename Out>
void Encode(Out &out, const wxString &text) {
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const uint32_t cp = Checked(*it);
    // Example: U+00E9 is below 0x800 and becomes 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<typename Out::value_type>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<typename Out::value_type>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<typename Out::value_type>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<typename Out::value_type>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<typename Out::value_type>(0x80 | (cp & 0x3F)));
    }
  }
}

}  // namespace

bool DecodeUtf8Strict(const char *bytes, size_t length, wxString *out) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
  // Written straight into the string's own storage: a metadata text can be
  // a megabyte, and a character appended at a time costs several times the
  // decoding.
  wxString text;
  size_t n = 0;
  {
    // Sized at one character per byte, the most that valid input can decode to.
    wxStringBufferLength buffer(text, length);
    wchar_t *w = buffer;
    size_t i = 0;
    while (i < length) {
      const uint8_t b = p[i];
      if (b < 0x80) {
        w[n++] = static_cast<wchar_t>(b);
        ++i;
        continue;
      }
      size_t extra;
      uint32_t cp;
      uint32_t minimum;
      if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
        minimum = 0x80;
      } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
        minimum = 0x800;
      } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
        minimum = 0x10000;
      } else {
        // A continuation byte, or any byte of 0xF8 or above, cannot start a sequence.
        break;
      }
      // The lead byte needs extra bytes after it, so a sequence cut off by the end of the input
      // fails.
      bool valid = length - i > extra;
      for (size_t k = 1; valid && k <= extra; ++k) {
        const uint8_t c = p[i + k];
        valid = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Rejects overlong forms (such as 0xC0 0x80 for U+0000, which falls below minimum), values
      // past U+10FFFF, and surrogates.
      if (!valid || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
      w[n++] = static_cast<wchar_t>(cp);
      i += extra + 1;
    }
    // Any break leaves i short of length. The buffer is then emptied and *out is left untouched.
    if (i < length) {
      buffer.SetLength(0);
      return false;
    }
    buffer.SetLength(n);
  }
  out->swap(text);
  return true;
}

wxString FromUtf8Strict(const char *bytes, size_t length) {
  wxString out;
  // Invalid input gives an empty string, because the decoded text is swapped into out only on
  // success.
  DecodeUtf8Strict(bytes, length, &out);
  return out;
}

void AppendUtf8(std::string &out, const wxString &text) { Encode(out, text); }
void AppendUtf8(std::vector<uint8_t> &out, const wxString &text) { Encode(out, text); }

wxString EscapeControls(const wxString &text) {
  // C0 controls, DEL and the C1 controls.
  auto control = [](wxUniChar::value_type c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); };
  bool plain = true;
  for (wxString::const_iterator it = text.begin(); it != text.end() && plain; ++it) plain = !control((*it).GetValue());
  // A text with no control character is returned as it is, without building a new string.
  if (plain) return text;
  wxString out;
  out.reserve(text.length() + 8);
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const wxUniChar::value_type c = (*it).GetValue();
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (control(c))
      out += wxString::Format("\\x%02x", static_cast<unsigned>(c));
    else
      out += *it;
  }
  return out;
}

wxString EscapeControlsInLines(const wxString &text) {
  wxString out;
  size_t start = 0;
  // Each line is escaped on its own and its newline kept, so line breaks survive while other
  // controls are shown as escapes. A trailing newline leaves an empty last segment.
  for (size_t end; (end = text.find('\n', start)) != wxString::npos; start = end + 1)
    out += EscapeControls(text.substr(start, end - start)) + "\n";
  return out + EscapeControls(text.substr(start));
}

size_t Utf8Length(const wxString &text) {
  size_t n = 0;
  for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
    const uint32_t cp = Checked(*it);
    n += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  }
  return n;
}

void UseByteExactFileNames() {
  // Static, so the pointer stays valid for the rest of the process. Invalid bytes map into the
  // private range that Checked turns into U+FFFD when encoding.
  static wxMBConvUTF8 byteExact(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  wxConvFileName = &byteExact;
}

}  // namespace nv
