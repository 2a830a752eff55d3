/*
 * Holds a form field's value handling together with the text helpers the form uses for numbers and
 * vectors. A field keeps the raw text it was last given, plus a typed value parsed from it by its
 * type. SetValue is the one place that converts and validates, and SetDefault, ResetToDefault and
 * Clear feed it or wipe the typed state. SetSubKey sorts a sub-key into a vector index, a JSON
 * path or a date part, and MetaForm picks its read and write path by that kind.
 */
#include "foundation/MetaFormField.h"

#include "foundation/TextNumber.h"

#include <cmath>

namespace {

// Both tables are indexed by the type value, so their order must match the type enumeration from
// TYPE_TEXT to TYPE_JSON.
const char *const kTypeNames[] = {"text", "integer", "float", "vector", "date", "time", "datetime", "json"};
const char *const kTypeWords[] = {"TEXT", "INTEGER", "FLOAT", "VECTOR", "DATE", "TIME", "DATETIME", "JSON"};

// The only names SetSubKey accepts for date-time sub-keys.
const struct {
  const char *name;
  int part;
} kDateParts[] = {
    {"year", MetaFormField::PART_YEAR},        {"month", MetaFormField::PART_MONTH},
    {"day", MetaFormField::PART_DAY},          {"year-12", MetaFormField::PART_YEAR12},
    {"month-12", MetaFormField::PART_MONTH12}, {"day-12", MetaFormField::PART_DAY12},
    {"hour", MetaFormField::PART_HOUR},        {"minute", MetaFormField::PART_MINUTE},
    {"second", MetaFormField::PART_SECOND},    {"hour-12", MetaFormField::PART_HOUR12},
    {"date", MetaFormField::PART_DATE},        {"date-12", MetaFormField::PART_DATE12},
    {"time", MetaFormField::PART_TIME},        {"time-12", MetaFormField::PART_TIME12},
};

wxString FieldG15(double v) { return nv::FormatC("%.15g", v); }

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

bool IsSpace(wxUniChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The whole of text[start, start + length) as a finite decimal number.
bool WholeNumber(const wxString &text, size_t start, size_t length, double *value) {
  // used must cover the whole slice, so "1.5x" fails while "1.5" succeeds.
  const wxString part = text.Mid(start, length);
  size_t used = 0;
  const double v = nv::ReadLeadingDouble(part, &used);
  if (used == 0 || used != part.length() || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

// The characters one vector number may contain; any other character separates numbers.
bool IsNumberChar(wxUniChar c) { return IsDigit(c) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'; }

// Examples: "{a}[0]" and "{source}{user}" pass, while "[x]", "{a" and "a" fail.
bool ValidJsonPath(const wxString &path) {
  size_t i = 0;
  const size_t n = path.length();
  if (n == 0) return false;
  while (i < n) {
    if (path[i] == '[') {
      ++i;
      while (i < n && IsDigit(path[i])) ++i;
      if (i >= n || path[i] != ']') return false;
      ++i;
    } else if (path[i] == '{') {
      ++i;
      while (i < n && path[i] != '}') ++i;
      if (i >= n) return false;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadWholeNumber(const wxString &text, double *value) { return WholeNumber(text, 0, text.length(), value); }

bool ReadWholeInteger(const wxString &text, int64_t *value) {
  size_t i = 0;
  const size_t n = text.length();
  while (i < n && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= n) return false;
  // Accumulate negatively so that the most negative value fits.
  int64_t v = 0;
  for (; i < n; ++i) {
    if (!IsDigit(text[i])) return false;
    const int d = static_cast<int>(text[i].GetValue() - '0');
    // Checks that v * 10 - d stays at or above INT64_MIN. "-9223372036854775808" is accepted,
    // while "9223372036854775808" fills v to INT64_MIN and is refused when it is made positive.
    if (v < (INT64_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == INT64_MIN) return false;
    v = -v;
  }
  *value = v;
  return true;
}

// Example: "1, 2.5; -3" gives [1, 2.5, -3]. "7" gives false because fewer than two numbers were
// read. "1-2" is one token, is not a number, and gives false. After a failure the vector keeps the
// numbers read before it.
bool ParseVector(const wxString &text, std::vector<double> *vector) {
  vector->clear();
  const size_t n = text.length();
  size_t i = 0;
  while (i < n) {
    if (!IsNumberChar(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && IsNumberChar(text[j])) ++j;
    double v = 0.0;
    if (!WholeNumber(text, i, j - i, &v)) return false;
    vector->push_back(v);
    i = j;
  }
  return vector->size() >= 2;
}

void VectorSetAt(std::vector<double> *vector, long index, double value) {
  // An index outside 0..99 is ignored. A larger index pads the vector with zeros.
  if (index < 0 || index > 99) return;
  if (vector->size() <= static_cast<size_t>(index)) vector->resize(static_cast<size_t>(index) + 1, 0.0);
  (*vector)[static_cast<size_t>(index)] = value;
}

// Numbers are separated by spaces, the form written to metadata; ValueToString uses commas
// instead.
wxString VectorToText(const std::vector<double> &vector) {
  wxString out;
  for (size_t i = 0; i < vector.size(); ++i) {
    if (i) out += ' ';
    out += FieldG15(vector[i]);
  }
  return out;
}

MetaFormField::MetaFormField() { dateTime_.SetEpoch(0); }

MetaFormField::~MetaFormField() = default;

bool MetaFormField::TypeFromName(const wxString &name, int *type) {
  for (int t = TYPE_TEXT; t <= TYPE_JSON; ++t) {
    if (name == kTypeNames[t]) {
      *type = t;
      return true;
    }
  }
  return false;
}

wxString MetaFormField::TypeWord(int type) {
  return type >= TYPE_TEXT && type <= TYPE_JSON ? wxString(kTypeWords[type]) : wxString();
}

// On failure the previous sub-key and kind stay as they were. error is written without a null
// check.
bool MetaFormField::SetSubKey(const wxString &subKey, wxString *error) {
  if (subKey.empty()) {
    subKey_.clear();
    subKeyKind_ = SUBKEY_NONE;
    return true;
  }
  const wxUniChar first = subKey[0];
  // A leading digit means a vector index. Example: "05" is index 5, and "100" is refused.
  if (IsDigit(first)) {
    int64_t n = 0;
    if (!ReadWholeInteger(subKey, &n) || n < 0 || n > 99) {
      *error = "Vector SubKey must be an integer 0-99";
      return false;
    }
    subKeyKind_ = SUBKEY_VECTOR;
    vectorIndex_ = static_cast<int>(n);
  } else if (first == '[' || first == '{') {
    if (!ValidJsonPath(subKey)) {
      *error = "JSON SubKey invalid";
      return false;
    }
    subKeyKind_ = SUBKEY_JSON;
  } else {
    bool found = false;
    for (const auto &p : kDateParts) {
      if (subKey == p.name) {
        datePart_ = p.part;
        found = true;
        break;
      }
    }
    if (!found) {
      *error = "datetime SubKey not supported";
      return false;
    }
    subKeyKind_ = SUBKEY_DATETIME;
  }
  subKey_ = subKey;
  return true;
}

void MetaFormField::AddOption(const wxString &value, const wxString &label) {
  optionValues.Add(value);
  optionLabels.Add(label);
}

wxString MetaFormField::GetDisplayName() const { return label.empty() ? key : label; }

bool MetaFormField::SetValue(const wxString &text, wxString *error) {
  // The raw text is kept even when conversion fails; converted_ then records the failure.
  raw_ = text;
  converted_ = true;
  // Empty text for a field that is not required is accepted without touching the typed value.
  if (text.empty() && !required) return true;

  wxString message;
  switch (type) {
    case TYPE_TEXT: break;
    case TYPE_INTEGER: {
      int64_t v = 0;
      // Example: "5" with max 3 gives the range message, and the previous integer stays.
      if (!ReadWholeInteger(text, &v))
        message = "Not an integer";
      else if (static_cast<double>(v) > max || static_cast<double>(v) < min)
        message = "Value out of range " + nv::FormatC("%f", min) + " - " + nv::FormatC("%f", max);
      else
        integer_ = v;
      break;
    }
    case TYPE_FLOAT: {
      double v = 0.0;
      if (!ReadWholeNumber(text, &v))
        message = "Not a floating point number";
      else if (v > max || v < min)
        message = "Value out of range " + nv::FormatC("%f", min) + " - " + nv::FormatC("%f", max);
      else
        float_ = v;
      break;
    }
    case TYPE_VECTOR: {
      std::vector<double> v;
      if (!ParseVector(text, &v))
        message = "Not a vector";
      else
        vector_.swap(v);
      break;
    }
    // The parsers set fields as they go: parse into a copy so that a
    // refused text leaves the member whole.
    case TYPE_DATE: {
      Timestamp t = dateTime_;
      if (!t.ParseDate(text))
        message = "Not a yyyy-mm-dd date";
      else
        dateTime_ = t;
      break;
    }
    case TYPE_TIME: {
      Timestamp t = dateTime_;
      if (!t.ParseTime(text))
        message = "Not a hh:mm:ss time";
      else
        dateTime_ = t;
      break;
    }
    case TYPE_DATETIME: {
      Timestamp t = dateTime_;
      if (!t.ParseDateTime(text))
        message = "Not a YYYY-MM-DDThh:mm:ss datetime";
      else
        dateTime_ = t;
      break;
    }
    case TYPE_JSON: {
      // The tree is parsed separately and kept only on success, so refused text leaves the
      // previous tree.
      auto tree = std::make_unique<JsonValue>();
      if (!tree->Parse(text))
        message = "Not valid JSON";
      else
        json_ = std::move(tree);
      break;
    }
    default: message = "Bad type"; break;
  }
  if (message.empty()) return true;
  converted_ = false;
  if (error) *error = message;
  return false;
}

void MetaFormField::SetDefault(const wxString &text) {
  default_ = text;
  // A default also becomes the current value at once.
  SetValue(text, nullptr);
}

void MetaFormField::ClearTyped() {
  json_.reset();
  integer_ = 0;
  float_ = 0.0;
  vector_.clear();
  dateTime_.SetEpoch(0);
}

void MetaFormField::ResetToDefault() {
  // Clearing first means a default that is empty or fails to convert leaves zeros, not the
  // previous fill's typed value.
  ClearTyped();
  SetValue(default_, nullptr);
}

void MetaFormField::Clear() {
  ClearTyped();
  raw_.clear();
  converted_ = true;
}

void MetaFormField::SetDateTimeZone(int offset) { dateTime_.SetTzOffset(offset); }

// Apart from text, the typed value is printed, not the raw text. Example: an integer given "007"
// prints "7".
wxString MetaFormField::ValueToString() const {
  if (!HasValue()) return wxString();
  switch (type) {
    case TYPE_TEXT: return raw_;
    case TYPE_INTEGER: return nv::FormatC("%ld", static_cast<long>(integer_));
    case TYPE_FLOAT: return FieldG15(float_);
    case TYPE_VECTOR: {
      wxString out;
      for (size_t i = 0; i < vector_.size(); ++i) {
        if (i) out += ',';
        out += FieldG15(vector_[i]);
      }
      return out;
    }
    case TYPE_DATE: return dateTime_.DateString();
    case TYPE_TIME: return dateTime_.TimeString();
    case TYPE_DATETIME: return dateTime_.IsoString();
    case TYPE_JSON: return json_ ? json_->ToString() : wxString();
    default: return wxString();
  }
}
