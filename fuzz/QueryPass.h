#pragma once
// A query document through the JSON query translation for three callers (one with an
// organisation, one with none, one whose organisation id and folder list are hostile
// option texts), and what every statement it prints must keep whatever the document:
// a small lexer finds every literal and quoted name closed, no backslash in a plain
// literal (it would read as an escape under the old string rule), no ";", comment or
// dollar quote outside them, only this program's SQL words, only schema tables as
// qualifiers and FROM items, and one WITH ... SELECT statement. A refusal has a
// message and no SQL. Shared by the fuzz target and the corpus replay.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wx/string.h>

#include "database/QUERY2SQL.h"
#include "foundation/MetaFormSelection.h"

namespace querypass {

struct Token {
  enum Kind { kWord, kName, kLiteral, kNumber, kPunct } kind;
  std::string text;  // a quoted name unquoted; a literal as written
};

inline bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsWordPart(char c) { return IsWordStart(c) || (c >= '0' && c <= '9'); }

// Empty when the text lexed cleanly; the tokens in *tokens.
inline std::string Lex(const std::string &sql, std::vector<Token> *tokens) {
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == ' ' || c == '\r' || c == '\n' || c == '\t') {
      ++i;
    } else if (c == '\'') {
      const bool escapes = !tokens->empty() && tokens->back().kind == Token::kWord && tokens->back().text == "E" &&
                           i > 0 && sql[i - 1] == 'E';
      if (escapes) tokens->pop_back();
      const size_t start = i++;
      bool closed = false;
      while (i < n && !closed) {
        if (sql[i] == '\\') {
          if (!escapes) return "backslash in a plain literal at " + std::to_string(i);
          i += 2;
        } else if (sql[i] == '\'') {
          if (i + 1 < n && sql[i + 1] == '\'') {
            i += 2;
          } else {
            closed = true;
            ++i;
          }
        } else {
          ++i;
        }
      }
      if (!closed) return "literal not closed from " + std::to_string(start);
      tokens->push_back({Token::kLiteral, sql.substr(start, i - start)});
    } else if (c == '"') {
      const size_t start = i++;
      std::string name;
      bool closed = false;
      while (i < n && !closed) {
        if (sql[i] == '"') {
          if (i + 1 < n && sql[i + 1] == '"') {
            name += '"';
            i += 2;
          } else {
            closed = true;
            ++i;
          }
        } else {
          name += sql[i++];
        }
      }
      if (!closed) return "quoted name not closed from " + std::to_string(start);
      tokens->push_back({Token::kName, name});
    } else if (IsWordStart(c)) {
      const size_t start = i;
      while (i < n && IsWordPart(sql[i])) ++i;
      const std::string word = sql.substr(start, i - start);
      // The server would read B'..', X'..' or N'..' as another kind of literal.
      if (i < n && sql[i] == '\'' && word != "E") return "word glued to a literal: " + word;
      tokens->push_back({Token::kWord, word});
    } else if (c >= '0' && c <= '9') {
      const size_t start = i;
      while (i < n && ((sql[i] >= '0' && sql[i] <= '9') || sql[i] == '.')) ++i;
      if (i < n && IsWordStart(sql[i])) return "number glued to a word at " + std::to_string(i);
      tokens->push_back({Token::kNumber, sql.substr(start, i - start)});
    } else {
      if (c == ';' || c == '$' || c == '\\' || c == '\0' || c == '&' || c == '?')
        return std::string("'") + c + "' outside literals at " + std::to_string(i);
      if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || (c == '/' && i + 1 < n && sql[i + 1] == '*'))
        return "comment at " + std::to_string(i);
      if (static_cast<unsigned char>(c) >= 0x80) return "non-ASCII byte outside literals at " + std::to_string(i);
      tokens->push_back({Token::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return std::string();
}

inline bool In(const std::string &text, const std::vector<const char *> &set) {
  for (const char *s : set)
    if (text == s) return true;
  return false;
}

// Empty when the statement keeps every property above.
inline std::string CheckSql(const std::string &sql) {
  std::vector<Token> t;
  const std::string lexed = Lex(sql, &t);
  if (!lexed.empty()) return lexed;
  static const std::vector<const char *> tables = {"nv_autoids", "nv_clusters", "nv_recordings",
                                                   "nv_batches", "nv_profiles", "nv_notes",
                                                   "nv_reviews", "nvorgs",      "nvusers"};
  static const std::vector<const char *> words = {
      // statement words
      "WITH", "result", "AS", "SELECT", "DISTINCT", "ON", "ROUND", "numeric", "FROM", "WHERE", "AND", "OR", "IS",
      "NULL", "NOT", "LIKE", "ESCAPE", "ORDER", "BY", "ASC", "DESC", "OFFSET", "LIMIT", "TRUE", "EXTRACT", "INTERVAL",
      "MODE", "WITHIN", "GROUP",
      // filter operations, casts and time parts
      "like", "ilike", "not", "integer", "real", "text", "json", "date", "time", "timestamptz", "year", "month", "day",
      "hour", "minute", "second",
      // bare names of the schema
      "nv_autoids", "nv_clusters", "nv_recordings", "nv_batches", "nv_profiles", "nv_notes", "nv_reviews", "nvorgs",
      "nvusers", "id", "tenant", "userid", "batchid", "uuid", "email", "nickname"};
  static const std::vector<const char *> parts = {"year", "month", "day", "hour", "minute", "second"};
  int depth = 0;
  size_t outer = 0;  // the token closing "WITH result AS ("
  for (size_t i = 0; i < t.size(); ++i) {
    const Token &k = t[i];
    if (k.kind == Token::kWord && !In(k.text, words)) return "word outside the vocabulary: " + k.text;
    if (k.kind == Token::kPunct && (k.text == "(" || k.text == "[")) ++depth;
    if (k.kind == Token::kPunct && (k.text == ")" || k.text == "]")) {
      if (--depth < 0) return "unbalanced parentheses";
      if (depth == 0 && outer == 0) outer = i;
    }
    const bool name = k.kind == Token::kWord || k.kind == Token::kName;
    const bool qualifier = name && i + 1 < t.size() && t[i + 1].kind == Token::kPunct && t[i + 1].text == ".";
    if (qualifier && !In(k.text, tables)) return "qualifier outside the schema: " + k.text;
    // A FROM list: names up to the first token that is neither a name nor a comma. The
    // FROM of EXTRACT names a value.
    if (k.kind == Token::kWord && k.text == "FROM" && !(i > 0 && In(t[i - 1].text, parts))) {
      for (size_t j = i + 1; j < t.size(); j += 2) {
        const bool item = t[j].kind == Token::kWord || t[j].kind == Token::kName;
        if (!item || (j + 1 < t.size() && t[j + 1].text == ".")) break;
        if (!In(t[j].text, tables) && t[j].text != "result") return "FROM item outside the schema: " + t[j].text;
        if (j + 1 >= t.size() || t[j + 1].text != ",") break;
      }
    }
  }
  if (depth != 0) return "unbalanced parentheses";
  const char *head[] = {"WITH", "result", "AS", "(", "SELECT"};
  for (size_t i = 0; i < 5; ++i)
    if (i >= t.size() || t[i].text != head[i]) return "not a WITH result AS (SELECT statement";
  const char *tail[] = {"SELECT", "*", "FROM", "result"};
  for (size_t i = 0; i < 4; ++i)
    if (outer + 1 + i >= t.size() || t[outer + 1 + i].text != tail[i]) return "no SELECT * FROM result after the WITH";
  for (size_t i = outer + 5; i < t.size(); ++i)
    if (t[i].kind == Token::kWord && t[i].text == "SELECT") return "a second SELECT after the outer one";
  return std::string();
}

struct Caller {
  long tenant, userId;
  const char *orgId, *email, *readAccess;
};

// Empty when every caller's translation kept the properties; *built counts the
// translations that gave a statement.
inline std::string Run(const uint8_t *data, size_t size, int *built = nullptr) {
  static const bool selected = SelectMetaForms(wxString(), nullptr);
  if (!selected) return "the built-in forms did not load";
  static const Caller callers[] = {
      {1, 1, "11111111-1111-1111-1111-111111111111", "u1@a.org", "*"},
      {0, 0, "", "", "*"},
      {7, 3, "o'r_g%!\\\"x", "it's\\me@x", " site_1,/a'b/,%,_,\\,!'--; "},
  };
  const wxString doc = wxString::FromUTF8(reinterpret_cast<const char *>(data), size);
  if (built) *built = 0;
  for (const Caller &c : callers) {
    const QUERY2SQL q(doc, c.tenant, c.userId, wxString::FromUTF8(c.orgId), wxString::FromUTF8(c.email),
                      wxString::FromUTF8(c.readAccess), "*");
    if (q.GetLabels().size() != q.GetTables().size()) return "labels and tables differ in number";
    if (!q.IsOk()) {
      if (q.GetError().empty()) return "refused without a message";
      if (!q.GetSql().empty()) return "refused with SQL";
      continue;
    }
    if (!q.GetError().empty()) return "built with an error text";
    const wxString text = q.GetSql();  // the buffer below points into it
    const wxScopedCharBuffer sql = text.utf8_str();
    const std::string problem = CheckSql(std::string(sql.data(), sql.length()));
    if (!problem.empty()) return problem + "\n" + std::string(sql.data(), sql.length());
    if (built) ++*built;
  }
  return std::string();
}

}  // namespace querypass
