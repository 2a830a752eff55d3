/*
 * Holds and converts a JSON tree in which each node has a type, a number or text, and owned
 * children; for an object, keys[i] names children[i], and an array has no keys. Parse reads text
 * by recursing through ParseValue, ParseString, ParseNumber and ParseLiteral, with nesting held
 * under kMaxDepth. ToString and DeleteChildren walk the tree with explicit stacks, so trees built
 * deeper than that cost no deep recursion. Find walks or builds a path of "{key}" and "[index]"
 * steps, and JsonEscape exposes the string escaping that ToString uses.
 */
#include "foundation/JsonValue.h"

#include "foundation/TextNumber.h"

#include <wx/hashmap.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>

namespace {

// Only the four JSON whitespace characters count; anything else, such as a form feed, is left for
// the caller to reject.
bool IsJsonSpace(wchar_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(wchar_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const wchar_t kReplacement = 0xFFFD;

// Parsed objects with more members than this find repeated keys through an
// index: a scan of the keys before each member would make a wide object of
// untrusted text quadratic.
const size_t kIndexedMembers = 32;

// A decimal integer, optionally negative, and nothing else; one too large
// for a long fails like any other text.
bool ParseIndex(const wxString &s, long &index) {
  // Examples: "" and "-" fail, "-12" gives -12, and "1x" fails. Digits beyond LONG_MAX fail, so
  // LONG_MIN cannot be written either.
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) i = 1;
  if (i == s.length()) return false;
  long v = 0;
  for (; i < s.length(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const long d = s[i] - '0';
    // Guarantees v * 10 + d stays at most LONG_MAX before it is computed.
    if (v > (LONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  index = negative ? -v : v;
  return true;
}

// "/" is left as it is, since JSON allows it unescaped.
void AppendEscaped(wxString &out, const wxString &s) {
  for (wxString::const_iterator it = s.begin(); it != s.end(); ++it) {
    const wchar_t c = *it;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned long>(c) < 0x20) {
          // Raw control characters are not JSON; strict readers (and
          // the database's jsonb) reject them.
          out += nv::FormatC("\\u%04x", static_cast<unsigned>(c));
        } else if ((c >= 0xD800 && c <= 0xDFFF) || static_cast<unsigned long>(c) > 0x10FFFF) {
          // Not a character: it would make the text unencodable as UTF-8.
          out += kReplacement;
        } else {
          out += c;
        }
    }
  }
}

void AppendNumber(wxString &out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out += nv::FormatC("%.15g", v);
}

}  // namespace

wxString JsonEscape(const wxString &text) {
  wxString out;
  AppendEscaped(out, text);
  return out;
}

// parent does not own; children own their nodes through unique_ptr.
JsonValue::JsonValue(JsonValue *parentNode) : parent(parentNode), type(TYPE_NULL), number(0) {}

JsonValue::~JsonValue() { DeleteChildren(); }

// Iterative so that a tree of any depth is freed without deep recursion.
void JsonValue::DeleteChildren() {
  // Each popped node hands its children to pending before it is destroyed, so its destructor finds
  // no children and frees only itself.
  std::vector<std::unique_ptr<JsonValue>> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<JsonValue> node = std::move(pending.back());
    pending.pop_back();
    for (auto &c : node->children) pending.push_back(std::move(c));
    node->children.clear();
  }
}

// text and number keep their old values; only the type says which one is live.
void JsonValue::Clear() {
  DeleteChildren();
  keys.clear();
  type = TYPE_NULL;
}

// Takes ownership of child. A key already present replaces that child in place and deletes the old
// one through reset. The scan is linear, and an empty key appends without naming the child.
void JsonValue::AddChild(JsonValue *child, const wxString &key) {
  if (child == nullptr) return;
  child->parent = this;
  if (!key.empty()) {
    for (size_t i = 0; i < keys.size() && i < children.size(); ++i) {
      if (keys[i] == key) {
        children[i].reset(child);
        return;
      }
    }
    keys.push_back(key);
  }
  children.emplace_back(child);
}

void JsonValue::SetNumber(double value) {
  Clear();
  type = TYPE_NUMBER;
  number = value;
}

void JsonValue::SetString(const wxString &value) {
  Clear();
  type = TYPE_STRING;
  text = value;
}

void JsonValue::SetBool(bool value) {
  Clear();
  type = value ? TYPE_TRUE : TYPE_FALSE;
}

// Example: "{a}[1]" with create on a null node makes it an object, adds key "a" as an array
// holding two null elements, and returns the second. An empty path returns this node. With create,
// a node of the wrong type is cleared and its contents are lost.
JsonValue *JsonValue::Find(const wxString &path, bool create) {
  JsonValue *node = this;
  const size_t n = path.length();
  size_t i = 0;
  while (i < n) {
    const wchar_t open = path[i];
    // Every step must begin with a bracket, and a key cannot contain the closing brace.
    if (open != '[' && open != '{') return nullptr;
    const wchar_t close = open == '[' ? ']' : '}';
    const size_t end = path.find(close, i + 1);
    if (end == wxString::npos) return nullptr;
    const wxString inner = path.Mid(i + 1, end - i - 1);
    i = end + 1;

    if (open == '[') {
      if (node->type != TYPE_ARRAY) {
        if (!create) return nullptr;
        node->Clear();
        node->type = TYPE_ARRAY;
      }
      long index = 0;
      if (!ParseIndex(inner, index) || index < 0) return nullptr;
      const size_t count = node->children.size();
      if (static_cast<unsigned long>(index) >= count) {
        // One call grows an array by at most 100 elements: the index may be at most count + 99.
        if (!create || static_cast<unsigned long>(index) > count + 99) return nullptr;
        while (node->children.size() <= static_cast<unsigned long>(index))
          node->children.emplace_back(new JsonValue(node));
      }
      node = node->children[static_cast<size_t>(index)].get();
    } else {
      if (inner.empty()) return nullptr;
      if (node->type != TYPE_OBJECT) {
        if (!create) return nullptr;
        node->Clear();
        node->type = TYPE_OBJECT;
      }
      JsonValue *found = nullptr;
      // Takes the first key that matches, by linear scan.
      for (size_t k = 0; k < node->keys.size(); ++k) {
        if (node->keys[k] == inner) {
          found = node->children[k].get();
          break;
        }
      }
      if (found == nullptr) {
        if (!create) return nullptr;
        found = new JsonValue(node);
        node->AddChild(found, inner);
      }
      node = found;
    }
  }
  return node;
}

// Output is compact, with no spaces or line breaks. Each frame keeps the index of the next child
// of its container to print.
wxString JsonValue::ToString() const {
  wxString out;
  // An explicit stack of (container, next child) keeps printing flat for
  // trees built deeper than the parser would accept.
  struct Frame {
    const JsonValue *node;
    size_t next;
  };
  std::vector<Frame> stack;
  const JsonValue *current = this;
  for (;;) {
    if (current != nullptr) {
      switch (current->type) {
        case TYPE_TRUE: out += "true"; break;
        case TYPE_FALSE: out += "false"; break;
        case TYPE_NUMBER: AppendNumber(out, current->number); break;
        case TYPE_STRING:
          out += '"';
          AppendEscaped(out, current->text);
          out += '"';
          break;
        case TYPE_ARRAY:
          out += '[';
          stack.push_back({current, 0});
          break;
        case TYPE_OBJECT:
          out += '{';
          stack.push_back({current, 0});
          break;
        default: out += "null"; break;
      }
      current = nullptr;
    }
    if (stack.empty()) break;
    Frame &top = stack.back();
    const JsonValue *container = top.node;
    // All children are printed, so the container closes and control returns to its parent frame.
    if (top.next >= container->children.size()) {
      out += container->type == TYPE_ARRAY ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    if (container->type == TYPE_OBJECT) {
      out += '"';
      // The bound check keeps a child without a key from being read past keys; such a child prints
      // as "".
      if (top.next < container->keys.size()) AppendEscaped(out, container->keys[top.next]);
      out += "\":";
    }
    current = container->children[top.next].get();
    ++top.next;
  }
  return out;
}

void JsonValue::SkipWhitespace(const wchar_t *&cursor, size_t &left) {
  while (left > 0 && IsJsonSpace(*cursor)) {
    ++cursor;
    --left;
  }
}

// The whole text must be one value plus whitespace. Empty or all-space text succeeds and leaves
// the node unchanged. On failure, the node may keep whatever was read before the error.
bool JsonValue::Parse(const wxString &textIn) {
  const wchar_t *cursor = textIn.wc_str();
  size_t left = textIn.length();
  if (!ParseValue(cursor, left, 0)) return false;
  SkipWhitespace(cursor, left);
  return left == 0;
}

bool JsonValue::ParseValue(const wchar_t *&cursor, size_t &left, int depth) {
  SkipWhitespace(cursor, left);
  // Only the top level can succeed here, because every container caller checks left right after
  // its child.
  if (left == 0) return true;
  const wchar_t c = *cursor;
  if (c == '"') {
    wxString s;
    if (!ParseString(cursor, left, s)) return false;
    type = TYPE_STRING;
    text = s;
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(cursor, left);
  if (c == '[' || c == '{') {
    // Refusing deep nesting keeps the recursion of ParseValue bounded.
    if (depth >= kMaxDepth) return false;
    const bool isArray = c == '[';
    const wchar_t close = isArray ? ']' : '}';
    // Used only by objects with more than kIndexedMembers members.
    std::unordered_map<wxString, size_t, wxStringHash, wxStringEqual> members;
    type = isArray ? TYPE_ARRAY : TYPE_OBJECT;
    ++cursor;
    --left;
    for (;;) {
      SkipWhitespace(cursor, left);
      if (left == 0) return false;
      if (*cursor == close) {
        ++cursor;
        --left;
        return true;
      }
      wxString key;
      if (!isArray) {
        // An empty key is refused because AddChild would treat it as keyless.
        if (!ParseString(cursor, left, key) || key.empty()) return false;
        SkipWhitespace(cursor, left);
        if (left == 0 || *cursor != ':') return false;
        ++cursor;
        --left;
      }
      std::unique_ptr<JsonValue> child(new JsonValue(this));
      if (!child->ParseValue(cursor, left, depth + 1)) return false;
      // Below the threshold, AddChild finds repeats by scanning. When the 32nd member lands, all
      // keys go into members, and from the 33rd member on lookups use that map.
      if (isArray || keys.size() < kIndexedMembers) {
        AddChild(child.release(), key);
        if (!isArray && keys.size() == kIndexedMembers)
          for (size_t k = 0; k < keys.size(); ++k) members.emplace(keys[k], k);
      } else {
        const auto found = members.find(key);
        if (found != members.end()) {
          children[found->second] = std::move(child);  // a repeated key replaces in place
        } else {
          members.emplace(key, keys.size());
          keys.push_back(key);
          children.push_back(std::move(child));
        }
      }
      SkipWhitespace(cursor, left);
      if (left == 0) return false;
      if (*cursor == close) {
        ++cursor;
        --left;
        return true;
      }
      if (*cursor != ',') return false;
      ++cursor;
      --left;
    }
  }
  return ParseLiteral(cursor, left);
}

// The text between the quotes is decoded into out; a missing closing quote fails.
bool JsonValue::ParseString(const wchar_t *&cursor, size_t &left, wxString &out) {
  SkipWhitespace(cursor, left);
  if (left == 0 || *cursor != '"') return false;
  ++cursor;
  --left;
  out.clear();
  unsigned pendingHigh = 0;  // a high surrogate waiting for its low half
  auto flushHigh = [&]() {
    if (pendingHigh != 0) {
      out += kReplacement;
      pendingHigh = 0;
    }
  };
  while (left > 0) {
    // Any character other than a quote or a backslash is copied as it is, including raw control
    // characters.
    const wchar_t c = *cursor++;
    --left;
    if (c == '"') {
      flushHigh();
      return true;
    }
    if (c != '\\') {
      flushHigh();
      out += c;
      continue;
    }
    if (left == 0) return false;
    const wchar_t e = *cursor++;
    --left;
    if (e == 'u') {
      // Exactly four hex digits must follow the u.
      if (left < 4) return false;
      unsigned unit = 0;
      for (int k = 0; k < 4; ++k) {
        const int d = HexDigit(cursor[k]);
        if (d < 0) return false;
        unit = unit * 16 + static_cast<unsigned>(d);
      }
      cursor += 4;
      left -= 4;
      // A high half waits for the next unit. If anything other than a low half comes next,
      // flushHigh writes U+FFFD in its place.
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        flushHigh();
        pendingHigh = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (pendingHigh != 0) {
          out += static_cast<wchar_t>(0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
        } else {
          // A lone half is no character; keep the place of it.
          out += kReplacement;
        }
      } else {
        flushHigh();
        out += static_cast<wchar_t>(unit);
      }
      continue;
    }
    flushHigh();
    switch (e) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return false;
    }
  }
  // The text ran out before the closing quote.
  return false;
}

// Collects the longest run of number characters and requires the converter to consume all of it.
// For example, "1-2" fails because conversion stops after the 1.
bool JsonValue::ParseNumber(const wchar_t *&cursor, size_t &left) {
  std::string run;
  while (left > 0) {
    const wchar_t c = *cursor;
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) break;
    run += static_cast<char>(c);
    ++cursor;
    --left;
  }
  if (run.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const double v = nv::StrtodC(run.c_str(), &end);
  if (end != run.c_str() + run.size()) return false;
  // Overflow fails; underflow to a tiny or zero value is kept.
  if (errno == ERANGE && std::isinf(v)) return false;
  if (!std::isfinite(v)) return false;
  type = TYPE_NUMBER;
  number = v;
  return true;
}

// Reads a run of lowercase letters, so "nul" and "nullx" both fail. In "null1", the 1 is left for
// the caller, which then rejects it.
bool JsonValue::ParseLiteral(const wchar_t *&cursor, size_t &left) {
  wxString word;
  while (left > 0 && *cursor >= 'a' && *cursor <= 'z') {
    word += *cursor;
    ++cursor;
    --left;
  }
  if (word == "true")
    type = TYPE_TRUE;
  else if (word == "false")
    type = TYPE_FALSE;
  else if (word == "null")
    type = TYPE_NULL;
  else
    return false;
  return true;
}
