#pragma once
// Literals and identifiers for the SQL this program writes. Every value taken from a
// file, an option or a query document reaches a statement through these, so a script
// reads the same whether the server treats backslashes in plain literals as escapes
// (standard_conforming_strings off) or not.

#include <string>

#include <wx/string.h>

// Appends the UTF-8 bytes as one literal: single quotes doubled; a value holding a
// backslash is written E'...' with the backslashes doubled as well (the form
// PQescapeLiteral gives). Bytes are copied as they are: the caller hands valid UTF-8
// without NUL.
void AppendSqlLiteral(std::string &out, const char *bytes, size_t length);
std::string SqlLiteral(const std::string &utf8);

// A name in double quotes with every double quote doubled.
std::string SqlIdentifier(const std::string &utf8);

// The first statement of every script and session: the text is UTF-8 whatever the
// server's or the client's default.
extern const char *const kSqlClientEncoding;
