// The program's JSON tree: settings and statistics travel as JSON text
// inside metadata values, forms and query documents.
//
// Users read type, number, text, children and keys directly. A node owns its
// children. Paths name nodes by steps "{key}" and "[index]", such as
// "{alternates}[0]" or "{source}{user}".
//
// The parser takes untrusted text: nesting deeper than kMaxDepth is
// rejected, so parsing never exhausts the stack, and destroying or printing
// a tree of any depth does not recurse.
//
// No lock: a tree belongs to one thread at a time.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <vector>

class JsonValue {
public:
  enum Type {
    TYPE_NULL = 0,
    TYPE_TRUE = 1,
    TYPE_FALSE = 2,
    TYPE_NUMBER = 3,
    TYPE_STRING = 4,
    TYPE_ARRAY = 5,
    TYPE_OBJECT = 6,
  };

  // Arrays and objects nested deeper than this fail to parse.
  static constexpr int kMaxDepth = 512;

  explicit JsonValue(JsonValue *parent = nullptr);
  ~JsonValue();
  JsonValue(const JsonValue &) = delete;
  JsonValue &operator=(const JsonValue &) = delete;

  // Deletes the children, empties the keys and makes the node null
  // (number and text stay).
  void Clear();

  // Takes ownership of child and makes this its parent. A non-empty key
  // that exists replaces that member in place (the old one is deleted); a
  // new non-empty key appends a member; an empty key appends an element.
  void AddChild(JsonValue *child, const wxString &key);

  // The node the path names, or nullptr. With create, missing members and
  // elements are made (null) and nodes of the wrong kind are cleared and
  // retyped; an array grows by at most 100 elements in one step.
  JsonValue *Find(const wxString &path, bool create);

  // Compact JSON text. Always valid JSON: control characters are escaped
  // and numbers that are not finite print as null.
  wxString ToString() const;

  // True when the whole text is one acceptable value (empty text reads as
  // null). Builds into this node, which should be a fresh null node; after
  // a failure the node holds a partial tree and is to be discarded.
  bool Parse(const wxString &text);

  // Convenience for builders.
  void SetNumber(double value);
  void SetString(const wxString &value);
  void SetBool(bool value);

  JsonValue *parent;
  int type;
  double number;
  wxString text;
  std::vector<std::unique_ptr<JsonValue>> children;
  std::vector<wxString> keys;  // objects: key i names child i

private:
  // Each step works on a cursor into the text and the characters left.
  bool ParseValue(const wchar_t *&cursor, size_t &left, int depth);
  bool ParseString(const wchar_t *&cursor, size_t &left, wxString &out);
  bool ParseNumber(const wchar_t *&cursor, size_t &left);
  bool ParseLiteral(const wchar_t *&cursor, size_t &left);
  static void SkipWhitespace(const wchar_t *&cursor, size_t &left);

  void DeleteChildren();
};

// The text escaped as the body of a JSON string (no quotes around it), by
// the same rules as ToString. For callers that build JSON text by hand.
wxString JsonEscape(const wxString &text);
