// One column of a metadata form: which metadata key (and which part of its
// value) it shows, as which type, and the value it currently holds.
//
// The definition members are written while a forms document loads and only
// read afterwards. The value members change with SetValue and its relatives,
// which run while loading or under the owning form's lock.
#pragma once

#include "foundation/JsonValue.h"
#include "foundation/Timestamp.h"

#include <wx/arrstr.h>
#include <wx/string.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

class MetaFormGroup;

class MetaFormField {
public:
  enum Type {
    TYPE_TEXT = 0,
    TYPE_INTEGER = 1,
    TYPE_FLOAT = 2,
    TYPE_VECTOR = 3,
    TYPE_DATE = 4,
    TYPE_TIME = 5,
    TYPE_DATETIME = 6,
    TYPE_JSON = 7,
  };

  // How the SubKey reaches into the key's value.
  enum SubKeyKind {
    SUBKEY_NONE = 0,
    SUBKEY_VECTOR,    // an element of a list of numbers
    SUBKEY_JSON,      // a path into a JSON value
    SUBKEY_DATETIME,  // a part of a date and time
  };

  enum DatePart {
    PART_YEAR,
    PART_MONTH,
    PART_DAY,
    PART_HOUR,
    PART_MINUTE,
    PART_SECOND,
    PART_DATE,
    PART_TIME,
    // The same parts of the time 12 hours earlier, so that a night's
    // recordings share one date.
    PART_YEAR12,
    PART_MONTH12,
    PART_DAY12,
    PART_HOUR12,
    PART_DATE12,
    PART_TIME12,
  };

  MetaFormField();
  ~MetaFormField();
  MetaFormField(const MetaFormField &) = delete;
  MetaFormField &operator=(const MetaFormField &) = delete;

  // "text" ... "json" (lower case, as in the forms language); false otherwise.
  static bool TypeFromName(const wxString &name, int *type);
  // "TEXT", "INTEGER", "FLOAT", "VECTOR", "DATE", "TIME", "DATETIME", "JSON".
  static wxString TypeWord(int type);

  // Checks the sub-key by its first character and stores it; an empty text
  // means no sub-key. On false *error holds the forms-language message and
  // the field is unchanged.
  bool SetSubKey(const wxString &subKey, wxString *error);
  const wxString &GetSubKey() const { return subKey_; }
  int GetSubKeyKind() const { return subKeyKind_; }
  int GetVectorIndex() const { return vectorIndex_; }
  int GetDatePart() const { return datePart_; }

  void AddOption(const wxString &value, const wxString &label);

  const wxString &GetKey() const { return key; }
  // The Label, or the Key when the Label is empty: the column's name.
  wxString GetDisplayName() const;

  // The text last set (also when it failed to convert).
  const wxString &GetValue() const { return raw_; }
  // True when the raw value is not empty and converted to the field's type:
  // only such a value is printed or written into metadata.
  bool HasValue() const { return !raw_.empty() && converted_; }

  // Sets the raw value and converts it. On false *error (when given) holds
  // the reason; the raw value stays set but the field has no value.
  bool SetValue(const wxString &text, wxString *error);
  // Stores the Default and sets the value to it, whether or not it converts.
  void SetDefault(const wxString &text);
  // Clears every typed member, then sets the value to the Default.
  void ResetToDefault();
  // Clears every typed member and the value: the field has none.
  void Clear();

  // The value as a table cell; empty when the field has no value.
  wxString ValueToString() const;

  int64_t GetIntegerValue() const { return integer_; }
  double GetFloatValue() const { return float_; }
  const std::vector<double> &GetVector() const { return vector_; }
  const Timestamp &GetDateTime() const { return dateTime_; }
  // Declares the date-time value to be in the given zone (seconds east of
  // UTC), as Timestamp::SetTzOffset does.
  void SetDateTimeZone(int offset);

  // Definition, written by the loader.
  MetaFormGroup *group = nullptr;
  int type = TYPE_TEXT;
  bool readonly = false;
  bool inherit = false;  // ToMetadata keeps a value the metadata already has
  bool hidden = false;
  bool required = false;  // an empty text must still convert
  bool internal = false;
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  double scale = 1.0;  // metadata value x scale = column value
  wxString key;
  wxString label;
  wxString description;
  wxString units;
  wxArrayString optionValues;
  wxArrayString optionLabels;

private:
  void ClearTyped();

  wxString subKey_;
  int subKeyKind_ = SUBKEY_NONE;
  int vectorIndex_ = 0;
  int datePart_ = PART_DATE;
  wxString default_;

  wxString raw_;
  bool converted_ = true;
  // 64 bits so that byte counts above 2 GiB print as they are.
  int64_t integer_ = 0;
  double float_ = 0.0;
  std::vector<double> vector_;
  Timestamp dateTime_;
  std::unique_ptr<JsonValue> json_;
};

// Reads the numbers of a text into *vector (emptied first): runs of
// "0-9 . + - e E" are numbers, anything else separates them. False when a
// run is not wholly a number (the numbers before it stay) or fewer than two
// numbers were read.
bool ParseVector(const wxString &text, std::vector<double> *vector);
// Sets element index, padding with zeros; an index above 99 is ignored.
void VectorSetAt(std::vector<double> *vector, long index, double value);
// The numbers "%.15g" joined by one blank, as vectors are kept in metadata.
wxString VectorToText(const std::vector<double> &vector);

// The whole text as a decimal number read under the C locale (no "inf",
// "nan" or hexadecimal); false otherwise or when it does not fit a double.
bool ReadWholeNumber(const wxString &text, double *value);
// The whole text as a base-10 integer of 64 bits.
bool ReadWholeInteger(const wxString &text, int64_t *value);
