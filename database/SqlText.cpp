/*
 * Writes SQL literals and double-quoted identifiers as plain text, without a connection, so a
 * script can be produced without a server.
 */
#include "database/SqlText.h"

#include <cstring>

const char *const kSqlClientEncoding = "SET client_encoding TO 'UTF8';\r\n";

void AppendSqlLiteral(std::string &out, const char *bytes, size_t length) {
  bool quote = false, backslash = false;
  for (size_t i = 0; i < length; ++i) {
    quote |= bytes[i] == '\'';
    backslash |= bytes[i] == '\\';
  }
  // Example: abc becomes 'abc' in one append.
  if (!quote && !backslash) {
    // Most values (numbers, names, instants) need no doubling: one copy.
    out += '\'';
    out.append(bytes, length);
    out += '\'';
    return;
  }
  if (backslash) out += 'E';
  out += '\'';
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    // Examples: a'b becomes 'a''b', and a\b becomes E'a\\b'.
    if (c == '\'' || (backslash && c == '\\')) out += c;
    out += c;
  }
  out += '\'';
}

std::string SqlLiteral(const std::string &utf8) {
  std::string out;
  // Two extra bytes for the surrounding quotes; doubled characters may still grow the string.
  out.reserve(utf8.size() + 2);
  AppendSqlLiteral(out, utf8.data(), utf8.size());
  return out;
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
