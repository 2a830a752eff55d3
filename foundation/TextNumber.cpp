/*
 * Reads and prints numbers with '.' as the decimal point, whatever the process locale. The readers
 * scan the text themselves and pass only the ASCII characters they recognise to strtod_l under a C
 * locale that is made once. The printers switch the calling thread to that locale for a single
 * vsnprintf through a scope object. TextFromUtf8 lets FormatC's short ASCII results skip the
 * general UTF-8 converter.
 */
#include "foundation/TextNumber.h"

#include <locale.h>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nv {
namespace {

locale_t CLocale() {
  // Created on first call and kept for the life of the process; the readers and printers share it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

// Restores the thread's locale on every path out.
class CLocaleScope {
public:
  // uselocale changes only this thread's locale, so other threads keep theirs while a format runs.
  CLocaleScope() : previous_(uselocale(CLocale())) {}
  ~CLocaleScope() { uselocale(previous_); }
  CLocaleScope(const CLocaleScope &) = delete;
  CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
  locale_t previous_;
};

bool IsSpace(wchar_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(wchar_t c) { return c >= '0' && c <= '9'; }

// Index past leading white space.
size_t SkipSpace(const wxString &text) {
  size_t i = 0;
  while (i < text.length() && IsSpace(text[i])) ++i;
  return i;
}

}  // namespace

double StrtodC(const char *begin, char **end) { return strtod_l(begin, end, CLocale()); }

double ReadLeadingDouble(const wxString &text, size_t *used) {
  const size_t n = text.length();
  const size_t start = SkipSpace(text);
  size_t i = start;
  std::string ascii;
  if (i < n && (text[i] == '+' || text[i] == '-')) ascii += char(text[i++]);
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) {
    ascii += char(text[i++]);
    ++digits;
  }
  // A point is taken only if some digit stands on either side of it: "5." uses two characters,
  // while "." alone yields no number and *used is 0.
  if (i < n && text[i] == '.') {
    size_t j = i + 1;
    std::string frac;
    while (j < n && IsDigit(text[j])) {
      frac += char(text[j++]);
      ++digits;
    }
    if (digits > 0) {
      ascii += '.';
      ascii += frac;
      i = j;
    }
  }
  if (digits == 0) {
    if (used) *used = 0;
    return 0.0;
  }
  // An exponent with no digits is left unread: "2e5" takes three characters, "2e" only the "2".
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    std::string exp = "e";
    if (j < n && (text[j] == '+' || text[j] == '-')) exp += char(text[j++]);
    size_t expDigits = 0;
    while (j < n && IsDigit(text[j])) {
      exp += char(text[j++]);
      ++expDigits;
    }
    if (expDigits > 0) {
      ascii += exp;
      i = j;
    }
  }
  if (used) *used = i;
  return StrtodC(ascii.c_str(), nullptr);
}

long ReadLeadingLong(const wxString &text, size_t *used) {
  const size_t n = text.length();
  size_t i = SkipSpace(text);
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t firstDigit = i;
  unsigned long magnitude = 0;
  bool overflow = false;
  // A negative value may reach LONG_MAX + 1, the magnitude of LONG_MIN.
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  while (i < n && IsDigit(text[i])) {
    const unsigned long d = static_cast<unsigned long>(text[i++] - '0');
    // Tests magnitude * 10 + d <= limit without overflowing. After an overflow the digits are
    // still consumed, so *used covers the whole run.
    if (magnitude > (limit - d) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + d;
  }
  if (i == firstDigit) {
    if (used) *used = 0;
    return 0;
  }
  if (used) *used = i;
  if (overflow) return negative ? LONG_MIN : LONG_MAX;
  // LONG_MAX + 1 cannot be negated as a long, so LONG_MIN is returned directly.
  if (negative) return magnitude == static_cast<unsigned long>(LONG_MAX) + 1 ? LONG_MIN : -static_cast<long>(magnitude);
  return static_cast<long>(magnitude);
}

wxString TextFromUtf8(const char *bytes, size_t length) {
  wchar_t wide[256];
  // The stack buffer holds 256 characters, so longer input goes to the general converter.
  if (length > sizeof wide / sizeof wide[0]) return wxString::FromUTF8(bytes, length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A single byte of 0x80 or above sends the whole text to the general converter.
    if (c >= 0x80) return wxString::FromUTF8(bytes, length);
    wide[i] = static_cast<wchar_t>(c);
  }
  return wxString(wide, length);
}

wxString FormatC(const char *format, ...) {
  CLocaleScope scope;
  char small[256];
  va_list args;
  va_start(args, format);
  // A result shorter than 256 bytes is printed once; otherwise the returned count sizes a second
  // pass.
  const int needed = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) return wxString();
  if (static_cast<size_t>(needed) < sizeof small) return TextFromUtf8(small, static_cast<size_t>(needed));
  std::string big(static_cast<size_t>(needed) + 1, '\0');
  // The first pass used up the argument list, so it is started again.
  va_start(args, format);
  vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  return wxString::FromUTF8(big.data(), static_cast<size_t>(needed));
}

int FormatCBytes(char *buffer, size_t size, const char *format, ...) {
  CLocaleScope scope;
  va_list args;
  va_start(args, format);
  // Returns the full length wanted even when size cut the output, or a negative value on error.
  const int needed = vsnprintf(buffer, size, format, args);
  va_end(args);
  return needed;
}

}  // namespace nv
