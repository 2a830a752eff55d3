/*
 * Converts between one metadata record and a form's fields, and prints the fields as CSV cells or
 * a JSON object. FromMetadata reads each field's key and, by the field's sub-key kind, takes the
 * whole value, one vector element, one JSON node or one date-time part, then stores the result as
 * text through SetValue. ToMetadata goes the other way and merges each field into the key's
 * existing value, so several fields can share one key. Columns, CsvValues and ToJson print the
 * values the last fill left in the fields. The Fill methods hold the form's lock across the fill
 * and the printing or writing that follows.
 */
#include "foundation/MetaForm.h"

#include "foundation/GuanoMetadata.h"
#include "foundation/TextNumber.h"

#include <cmath>

namespace {

// 43200 seconds is 12 hours: the shift between a time and the earlier view that the "-12" parts
// read and write.
const int64_t kHalfDay = 43200;

// One fill reads the same key many times ("Timestamp" six times, the
// classifier statistics a dozen): parse each value once per fill, which
// keeps the form's lock short.
class ParsedValues {
public:
  // Each Tried flag records that a parse was attempted, so a value that fails to parse is not
  // parsed again for the next field of the same key.
  struct Entry {
    wxString key;
    bool jsonTried = false;
    std::unique_ptr<JsonValue> json;  // nullptr when the value is not JSON
    bool timeTried = false;
    bool timeOk = false;
    Timestamp time;
    bool vectorTried = false;
    bool vectorOk = false;
    std::vector<double> vector;
  };

  // Linear search by key. An append can move the entries, so a returned reference is used at once
  // and not held across another For.
  Entry &For(const wxString &key) {
    for (auto &e : entries_) {
      if (e.key == key) return e;
    }
    entries_.emplace_back();
    entries_.back().key = key;
    return entries_.back();
  }

  // Only the first call for an entry parses, and later calls ignore value. This relies on every
  // field of one key seeing the same metadata text within a fill. The tree lives on the heap, so
  // the pointer stays valid when entries move.
  JsonValue *Json(Entry &e, const wxString &value) {
    if (!e.jsonTried) {
      e.jsonTried = true;
      auto tree = std::make_unique<JsonValue>();
      if (tree->Parse(value)) e.json = std::move(tree);
    }
    return e.json.get();
  }

  // The time starts at the epoch before parsing, as ToMetadata's does, so both sides parse from
  // the same base.
  const Timestamp *Time(Entry &e, const wxString &value) {
    if (!e.timeTried) {
      e.timeTried = true;
      e.time.SetEpoch(0);
      e.timeOk = e.time.ParseDateTime(value);
    }
    return e.timeOk ? &e.time : nullptr;
  }

  const std::vector<double> *Vector(Entry &e, const wxString &value) {
    if (!e.vectorTried) {
      e.vectorTried = true;
      e.vectorOk = ParseVector(value, &e.vector);
    }
    return e.vectorOk ? &e.vector : nullptr;
  }

private:
  std::vector<Entry> entries_;
};

wxString IntText(long v) { return nv::FormatC("%ld", v); }

// Fifteen significant digits, so 0.1 prints as "0.1" and 3.0 as "3".
wxString G15(double v) { return nv::FormatC("%.15g", v); }

// A double truncated to a 64-bit integer; false when it does not fit.
bool Truncate(double v, long *out) {
  // 9223372036854775808.0 is 2^63 and is exact as a double. Anything at or above it cannot be
  // held, while -2^63 itself still fits. Examples: 1e19 gives false, and -3.7 gives -3 (truncated
  // toward zero).
  if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return false;
  *out = static_cast<long>(v);
  return true;
}

// t12 is the time 12 hours earlier. The "-12" parts read from it and all other parts read from t.
// An unknown part gives empty text.
wxString PartText(const Timestamp &t, const Timestamp &t12, int part) {
  switch (part) {
    case MetaFormField::PART_DATE: return t.DateString();
    case MetaFormField::PART_TIME: return t.TimeString();
    case MetaFormField::PART_DATE12: return t12.DateString();
    case MetaFormField::PART_TIME12: return t12.TimeString();
    case MetaFormField::PART_YEAR: return IntText(t.year);
    case MetaFormField::PART_MONTH: return IntText(t.month);
    case MetaFormField::PART_DAY: return IntText(t.day);
    case MetaFormField::PART_HOUR: return IntText(t.hour);
    case MetaFormField::PART_MINUTE: return IntText(t.minute);
    case MetaFormField::PART_SECOND: return G15(t.second + t.milliseconds / 1000.0);
    case MetaFormField::PART_YEAR12: return IntText(t12.year);
    case MetaFormField::PART_MONTH12: return IntText(t12.month);
    case MetaFormField::PART_DAY12: return IntText(t12.day);
    case MetaFormField::PART_HOUR12: return IntText(t12.hour);
    default: return wxString();
  }
}

// The six parts that are read from, or written into, the time 12 hours earlier.
bool Is12(int part) {
  return part == MetaFormField::PART_YEAR12 || part == MetaFormField::PART_MONTH12 ||
         part == MetaFormField::PART_DAY12 || part == MetaFormField::PART_HOUR12 ||
         part == MetaFormField::PART_DATE12 || part == MetaFormField::PART_TIME12;
}

// The zone is copied only when from has one; otherwise to keeps its own.
void TakeZone(Timestamp *to, const Timestamp &from) {
  if (!from.hasTz) return;
  to->tzOffset = from.tzOffset;
  to->hasTz = true;
}

// Writes one date-time part of the field into p. Every "-12" part is
// applied to the time 12 hours earlier and shifted back as a whole, so that
// DATE-12 and TIME-12 restore the time they were read from in any order and
// without HOUR-12. False when the part's value is out of its range.
bool WriteDatePart(const MetaFormField &field, bool parsed, Timestamp *p) {
  const int part = field.GetDatePart();
  const Timestamp &f = field.GetDateTime();
  Timestamp q = *p;
  if (Is12(part)) {
    // Example: the metadata holds 2021-06-02T03:00 and HOUR-12 is 22. q becomes 2021-06-01T15:00,
    // the hour is set to 22, and the 12-hour shift back gives 2021-06-02T10:00, whose HOUR-12
    // reads 22 again.
    if (parsed && q.seconds >= kHalfDay) {
      q.SubtractSeconds(kHalfDay, 0);
    } else {
      // Nothing (or a time too early to shift) to build on: start the
      // earlier view at the beginning of the calendar.
      Timestamp start;
      start.SetEpoch(0);
      TakeZone(&start, q);
      q = start;
    }
  }
  // A float SECOND field replaces v and ms below. Example: 12.25 gives second 12 and 250 ms. The
  // negated test also refuses NaN.
  long v = static_cast<long>(field.GetIntegerValue());
  double ms = q.milliseconds;
  if (part == MetaFormField::PART_SECOND && field.type == MetaFormField::TYPE_FLOAT) {
    const double s = field.GetFloatValue();
    if (!(s >= 0.0 && s < 60.0)) return false;
    v = static_cast<long>(std::floor(s));
    ms = (s - std::floor(s)) * 1000.0;
  }
  int year = q.year, month = q.month, day = q.day, hour = q.hour, minute = q.minute, second = q.second;
  switch (part) {
    case MetaFormField::PART_DATE:
    // DATE and TIME take their pieces from the field's own parsed date-time, while single parts
    // take the field's number.
    case MetaFormField::PART_DATE12: year = f.year, month = f.month, day = f.day; break;
    case MetaFormField::PART_TIME:
    case MetaFormField::PART_TIME12: hour = f.hour, minute = f.minute, second = f.second, ms = f.milliseconds; break;
    case MetaFormField::PART_YEAR:
    case MetaFormField::PART_YEAR12:
      if (v < 1970 || v > 2099) return false;
      year = static_cast<int>(v);
      break;
    case MetaFormField::PART_MONTH:
    case MetaFormField::PART_MONTH12:
      if (v < 1 || v > 12) return false;
      month = static_cast<int>(v);
      break;
    case MetaFormField::PART_DAY:
    case MetaFormField::PART_DAY12:
      if (v < 1 || v > 31) return false;
      day = static_cast<int>(v);
      break;
    case MetaFormField::PART_HOUR:
    case MetaFormField::PART_HOUR12:
      if (v < 0 || v > 23) return false;
      hour = static_cast<int>(v);
      break;
    case MetaFormField::PART_MINUTE:
      if (v < 0 || v > 59) return false;
      minute = static_cast<int>(v);
      break;
    case MetaFormField::PART_SECOND:
      if (v < 0 || v > 59) return false;
      second = static_cast<int>(v);
      break;
    default: return false;
  }
  // Only the range checks above are applied, so a day such as 31 is passed to Set for any month.
  q.Set(day, month, year, hour, minute, second, ms);
  // A whole date or time brings the field's zone when it has one; single parts keep the metadata's
  // zone.
  if (part == MetaFormField::PART_DATE || part == MetaFormField::PART_TIME || part == MetaFormField::PART_DATE12 ||
      part == MetaFormField::PART_TIME12)
    TakeZone(&q, f);
  // Undoes the earlier 12-hour shift, so the written value is again the real time.
  if (Is12(part)) q.AddSeconds(kHalfDay, 0);
  *p = q;
  return true;
}

// The value of a field as a JSON member value.
wxString JsonMemberValue(const MetaFormField &field, const wxString &text) {
  // Integer, float and JSON text is already JSON. Vector text is comma-separated, so the brackets
  // make it an array, and anything else becomes a quoted string.
  switch (field.type) {
    case MetaFormField::TYPE_INTEGER:
    case MetaFormField::TYPE_FLOAT:
    case MetaFormField::TYPE_JSON: return text;
    case MetaFormField::TYPE_VECTOR: return "[" + text + "]";
    default: return "\"" + JsonEscape(text) + "\"";
  }
}

wxString JsonMember(const MetaFormField &field, const wxString &text) {
  return "\"" + JsonEscape(field.GetDisplayName()) + "\":" + JsonMemberValue(field, text);
}

}  // namespace

// Examples: a"b becomes "a""b", a,b becomes "a,b", and abc stays abc.
wxString CsvQuoteCell(const wxString &cell) {
  bool quote = false;
  wxString out;
  out.reserve(cell.length() + 2);
  for (wxString::const_iterator it = cell.begin(); it != cell.end(); ++it) {
    const wxUniChar c = *it;
    if (c == '"') out += '"';
    if (c == '"' || c == ',' || c == '\r' || c == '\n') quote = true;
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

MetaForm::MetaForm() = default;

bool MetaForm::DatePartText(const Timestamp &t, int part, wxString *text) {
  // The earlier view of a time within the first 12 hours of the calendar does not exist.
  if (Is12(part) && t.seconds < kHalfDay) return false;
  Timestamp t12 = t;
  if (Is12(part)) t12.SubtractSeconds(kHalfDay, 0);
  *text = PartText(t, t12, part);
  return true;
}

MetaForm::~MetaForm() = default;

// The cache lives for this call only, so a new fill always parses the new record.
void MetaForm::FromMetadata(const GuanoMetadata &metadata, bool withDefaults) {
  ParsedValues parsed;
  auto reset = [withDefaults](MetaFormField &field) {
    if (withDefaults) {
      field.ResetToDefault();
    } else {
      field.Clear();
    }
  };
  for (const auto &fp : fields) {
    MetaFormField &field = *fp;
    const wxString value = metadata.Get(field.key);
    if (value.empty()) {
      reset(field);
      continue;
    }
    wxString text;
    bool readable = true;
    switch (field.GetSubKeyKind()) {
      case MetaFormField::SUBKEY_NONE:
        if (field.type == MetaFormField::TYPE_INTEGER) {
          long v = 0;
          // Scale multiplies on reading and ToMetadata divides by it on writing. Example: scale
          // 1000 and value "3" give 3000. A product that does not fit makes the field reset.
          readable = Truncate(static_cast<double>(nv::ReadLeadingLong(value)) * field.scale, &v);
          text = IntText(v);
        } else if (field.type == MetaFormField::TYPE_FLOAT) {
          text = G15(nv::ReadLeadingDouble(value) * field.scale);
        } else {
          text = value;
        }
        break;
      case MetaFormField::SUBKEY_VECTOR: {
        const std::vector<double> *v = parsed.Vector(parsed.For(field.key), value);
        readable = v != nullptr;
        const size_t n = static_cast<size_t>(field.GetVectorIndex());
        // An index past the end leaves text empty. SetValue accepts empty text for a field that is
        // not required, so such a field ends empty rather than at its default. A missing JSON node
        // below behaves the same way.
        if (v && n < v->size()) text = G15(field.scale * (*v)[n]);
        break;
      }
      case MetaFormField::SUBKEY_JSON: {
        JsonValue *tree = parsed.Json(parsed.For(field.key), value);
        readable = tree != nullptr;
        // Find without create does not change the cached tree, which later fields of the same key
        // reuse.
        const JsonValue *node = tree ? tree->Find(field.GetSubKey(), false) : nullptr;
        if (node && node->type == JsonValue::TYPE_NUMBER) {
          text = G15(field.scale * node->number);
        } else if (node && node->type == JsonValue::TYPE_STRING) {
          // The string itself: its JSON escapes would reach the cells, and a
          // value written back would gain a layer of them per round.
          text = node->text;
        } else if (node) {
          // Objects, arrays, true, false and null are passed on as compact JSON text.
          text = node->ToString();
        }
        break;
      }
      case MetaFormField::SUBKEY_DATETIME: {
        const Timestamp *t = parsed.Time(parsed.For(field.key), value);
        readable = t && DatePartText(*t, field.GetDatePart(), &text);
        break;
      }
    }
    // A value that cannot be read or converted must not leave the
    // previous fill's value in the row.
    if (!readable || !field.SetValue(text, nullptr)) reset(field);
  }
}

void MetaForm::ToMetadata(GuanoMetadata &metadata) const {
  // The keys this call has already written. Later fields of such a key merge into the value just
  // written.
  std::vector<wxString> written;
  for (const auto &fp : fields) {
    const MetaFormField &field = *fp;
    if (!field.HasValue()) continue;
    bool wroteBefore = false;
    for (const auto &k : written) {
      if (k == field.key) wroteBefore = true;
    }
    // An inherit field leaves a key alone when the metadata already has a value for it and no
    // earlier field of this call wrote that key. Once a field has written the key, later inherit
    // fields of that key write too.
    if (field.inherit && !wroteBefore && !metadata.Get(field.key).empty()) continue;
    if (!wroteBefore) written.push_back(field.key);

    switch (field.GetSubKeyKind()) {
      case MetaFormField::SUBKEY_NONE:
        if (field.type == MetaFormField::TYPE_INTEGER) {
          long v = 0;
          // A result out of range writes nothing, and the key keeps its old value.
          if (Truncate(static_cast<double>(field.GetIntegerValue()) / field.scale, &v))
            metadata.Set(field.key, IntText(v));
        } else if (field.type == MetaFormField::TYPE_FLOAT) {
          const double v = field.GetFloatValue() / field.scale;
          if (std::isfinite(v)) metadata.Set(field.key, G15(v));
        } else {
          metadata.Set(field.key, field.ValueToString());
        }
        break;
      case MetaFormField::SUBKEY_VECTOR: {
        std::vector<double> v;
        ParseVector(metadata.Get(field.key), &v);  // whatever it reads is kept
        double x = 0.0;
        // The field's text must be exactly one number. Example: on "1 2", index 3 with value 2.5
        // and scale 1 writes "1 2 0 2.5".
        if (!ReadWholeNumber(field.GetValue(), &x)) break;
        VectorSetAt(&v, field.GetVectorIndex(), x / field.scale);
        metadata.Set(field.key, VectorToText(v));
        break;
      }
      case MetaFormField::SUBKEY_JSON: {
        auto tree = std::make_unique<JsonValue>();
        // A value that is not JSON is replaced by a fresh tree.
        if (!tree->Parse(metadata.Get(field.key))) tree = std::make_unique<JsonValue>();
        // Find with create can still return nullptr, and then the key is left unchanged.
        JsonValue *node = tree->Find(field.GetSubKey(), true);
        if (!node) break;
        // Drops the node's old children and keys before it is given its new value.
        node->Clear();
        switch (field.type) {
          case MetaFormField::TYPE_INTEGER:
            node->SetNumber(static_cast<double>(field.GetIntegerValue()) / field.scale);
            break;
          case MetaFormField::TYPE_FLOAT: node->SetNumber(field.GetFloatValue() / field.scale); break;
          case MetaFormField::TYPE_VECTOR:
            node->type = JsonValue::TYPE_ARRAY;
            for (double e : field.GetVector()) {
              auto *child = new JsonValue(node);
              child->SetNumber(e / field.scale);
              node->AddChild(child, wxString());
            }
            break;
          case MetaFormField::TYPE_JSON:
            if (!node->Parse(field.GetValue())) node->Clear();
            break;
          default: node->SetString(field.GetValue()); break;
        }
        // The whole tree is printed again compactly, so members that this field did not touch are
        // reformatted too.
        metadata.Set(field.key, tree->ToString());
        break;
      }
      case MetaFormField::SUBKEY_DATETIME: {
        Timestamp p;
        p.SetEpoch(0);
        // parsed tells WriteDatePart whether the base time is real. A missing or unreadable value
        // starts from the epoch and builds no "-12" shift on it.
        const bool parsed = p.ParseDateTime(metadata.Get(field.key));
        if (!parsed) p.SetEpoch(0);
        // A part outside its range leaves the key unchanged.
        if (WriteDatePart(field, parsed, &p)) metadata.Set(field.key, p.IsoString());
        break;
      }
    }
  }
}

// Consecutive fields of one group form one column. A group split by an ungrouped field gives two
// columns with the same heading.
std::vector<MetaFormColumn> MetaForm::Columns() const {
  std::vector<MetaFormColumn> columns;
  const MetaFormGroup *previous = nullptr;
  for (const auto &fp : fields) {
    const MetaFormField *field = fp.get();
    if (field->group) {
      if (field->group != previous) {
        MetaFormColumn c;
        c.name = field->group->heading;
        c.type = "JSON";
        c.group = field->group;
        columns.push_back(c);
      }
    } else {
      MetaFormColumn c;
      c.name = field->GetDisplayName();
      c.type = MetaFormField::TypeWord(field->type);
      c.field = field;
      columns.push_back(c);
    }
    previous = field->group;
  }
  return columns;
}

wxString MetaForm::CsvHeader() const {
  wxString line;
  bool first = true;
  // Names are quoted by CsvQuoteCell, so a comma in a display name does not split the column.
  for (const auto &c : Columns()) {
    if (!first) line += ',';
    first = false;
    line += CsvQuoteCell(c.name);
  }
  return line + "\r\n";
}

wxString MetaForm::CsvTypes() const {
  wxString line;
  bool first = true;
  for (const auto &c : Columns()) {
    if (!first) line += ',';
    first = false;
    line += c.type;
  }
  return line + "\r\n";
}

// Fields inside a group are printed through their group's cell.
wxString MetaForm::CsvValues() const {
  // The columns of Columns(), walked without building their names: this runs for
  // every row.
  wxString line;
  bool first = true;
  const MetaFormGroup *previous = nullptr;
  for (const auto &column : fields) {
    const MetaFormGroup *group = column->group;
    // Same rule as Columns: a grouped field opens a cell only when its group differs from the
    // previous field's.
    const bool opens = !group || group != previous;
    previous = group;
    if (!opens) continue;
    if (!first) line += ',';
    first = false;
    if (!group) {
      line += CsvQuoteCell(column->ValueToString());
      continue;
    }
    wxString object = "{";
    bool firstMember = true;
    // The object collects every field of the group from the whole list, so a split group prints
    // the same object in both cells. Members with empty text are left out.
    for (const auto &fp : fields) {
      if (fp->group != group) continue;
      const wxString text = fp->ValueToString();
      if (text.empty()) continue;
      if (!firstMember) object += ',';
      firstMember = false;
      object += JsonMember(*fp, text);
    }
    // Example: members a=1 and b="x" give {"a":1,"b":"x"}, which is quoted with doubled quotes
    // because it holds quotes and commas.
    line += CsvQuoteCell(object + "}");
  }
  return line + "\r\n";
}

wxString MetaForm::ToJson() const {
  // Fields are printed flat by display name whether grouped or not, so two fields with one display
  // name give duplicate members.
  wxString out = "{";
  bool first = true;
  for (const auto &fp : fields) {
    if (!fp->HasValue()) continue;
    if (!first) out += ',';
    first = false;
    out += JsonMember(*fp, fp->ValueToString());
  }
  return out + "}";
}

// Linear search in field order.
MetaFormField *MetaForm::FindField(const wxString &displayName) const {
  for (const auto &fp : fields) {
    if (fp->GetDisplayName() == displayName) return fp.get();
  }
  return nullptr;
}

wxString MetaForm::FillCsvValues(const GuanoMetadata &metadata, bool withDefaults) {
  // Filling and printing both use the fields' current values, so the lock covers both steps.
  wxMutexLocker lock(lock_);
  FromMetadata(metadata, withDefaults);
  return CsvValues();
}

void MetaForm::FillRow(const GuanoMetadata &metadata, wxString *csvValues, wxString *json) {
  wxMutexLocker lock(lock_);
  // The defaults are always applied here and in FillAndApply.
  FromMetadata(metadata);
  if (csvValues) *csvValues = CsvValues();
  if (json) *json = ToJson();
}

void MetaForm::FillAndApply(const GuanoMetadata &source, GuanoMetadata &target) {
  wxMutexLocker lock(lock_);
  FromMetadata(source);
  // ToMetadata writes the values that the fill just made, still under the lock.
  ToMetadata(target);
}
