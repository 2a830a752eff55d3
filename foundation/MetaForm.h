// One metadata form: an ordered list of fields (some gathered in groups)
// that turns a metadata record into one table row, and back.
//
// As a row builder a form is filled from metadata and printed; both change
// or read its current values, so they run as one step under the form's lock
// (FillCsvValues, FillRow, FillAndApply, or GetLock() around one's own
// sequence). The printed line is written out after the lock is released.
// ToMetadata, CsvHeader, CsvTypes and Columns only read and need no lock
// while nobody fills the form.
#pragma once

#include "foundation/MetaFormField.h"
#include "foundation/MetaFormGroup.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <memory>
#include <vector>

class GuanoMetadata;

// One column of a form's lines: a field outside any group, or a group with
// fields (type "JSON").
struct MetaFormColumn {
  wxString name;                         // display name or group Heading
  wxString type;                         // "TEXT" ... "JSON"
  const MetaFormField *field = nullptr;  // nullptr for a group
  const MetaFormGroup *group = nullptr;  // nullptr for a plain field
};

class MetaForm {
public:
  MetaForm();
  ~MetaForm();
  MetaForm(const MetaForm &) = delete;
  MetaForm &operator=(const MetaForm &) = delete;

  // Sets every field from the metadata: a key without a value, or a value
  // that does not convert, resets the field to its Default (or, without
  // defaults, leaves it empty), so a row never shows a value of an earlier
  // fill.
  void FromMetadata(const GuanoMetadata &metadata, bool withDefaults = true);
  // The text FromMetadata gives a date-time part (MetaFormField::PART_*) of a time read
  // from metadata; false when the part does not exist for that time.
  static bool DatePartText(const Timestamp &t, int part, wxString *text);
  // Writes every field that has a value into the metadata.
  void ToMetadata(GuanoMetadata &metadata) const;

  // The form's lines; the three CSV lines end "\r\n", the JSON object has
  // no line end.
  wxString CsvHeader() const;
  wxString CsvTypes() const;
  wxString CsvValues() const;
  wxString ToJson() const;

  // The columns of the CSV and database lines, in order.
  std::vector<MetaFormColumn> Columns() const;

  // The first field with that display name, or nullptr.
  MetaFormField *FindField(const wxString &displayName) const;

  // Fill and print in one step under the form's lock.
  wxString FillCsvValues(const GuanoMetadata &metadata, bool withDefaults = true);
  void FillRow(const GuanoMetadata &metadata, wxString *csvValues, wxString *json);
  // Fills the form from source and writes its fields into target.
  void FillAndApply(const GuanoMetadata &source, GuanoMetadata &target);

  wxMutex &GetLock() const { return lock_; }

  wxString name;
  wxString version;
  wxString title;
  wxString description;
  std::vector<std::unique_ptr<MetaFormGroup>> groups;
  // Every field in document order, including those inside groups.
  std::vector<std::unique_ptr<MetaFormField>> fields;

private:
  mutable wxMutex lock_;
};

// The one quoting rule of table cells: every double quote doubled, and the
// cell put in double quotes when it holds a comma, a double quote, CR or LF.
wxString CsvQuoteCell(const wxString &cell);
