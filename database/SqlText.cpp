#include "database/SqlText.h"

#include <cstring>

const char *const kSqlClientEncoding = "SET client_encoding TO 'UTF8';\r\n";

void AppendSqlLiteral(std::string &out, const char *bytes, size_t length) {
  const bool escaped = memchr(bytes, '\\', length) != nullptr;
  if (escaped) out += 'E';
  out += '\'';
  size_t run = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\'' || (escaped && c == '\\')) {
      out.append(bytes + run, i + 1 - run);
      out += c;
      run = i + 1;
    }
  }
  out.append(bytes + run, length - run);
  out += '\'';
}

std::string SqlLiteral(const std::string &utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  AppendSqlLiteral(out, utf8.data(), utf8.size());
  return out;
}

wxString SqlLiteral(const wxString &text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return wxString::FromUTF8(SqlLiteral(std::string(bytes.data(), bytes.length())));
}

std::string SqlIdentifier(const std::string &utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}
