/*
 * Loads the reviewed cluster table into per-recording row lists and labels detections from them.
 * Load first checks every label in file order, then sorts the table by folder, file, channel and
 * offset. It gives each distinct label an index in order of first appearance and groups rows with
 * numeric fields under a key built from folder and file. Find returns a recording's group, and
 * Match walks that group with a cursor the caller holds while the recording's detections arrive.
 */
#include "training/ManualIdTable.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "foundation/CsvTable.h"
#include "foundation/TextNumber.h"
#include "storage/Vfs.h"
#include "training/TrainingTable.h"

namespace {

// Far above any real species list; a stray quote that swallows the rest of the table,
// or a table of free text, would otherwise cost memory as the square of its labels.
constexpr size_t kMaxLabelBytes = 255;

// The whole cell as a number (blanks around it allowed), else false.
bool WholeDouble(const wxString &cell, double *value) {
  wxString text = cell;
  text.Trim(true).Trim(false);
  size_t used = 0;
  *value = nv::ReadLeadingDouble(text, &used);
  // Trailing text such as "1.5s" leaves used short of the length, so the cell is refused;
  // infinities and NaN are refused as well.
  return !text.empty() && used == text.length() && std::isfinite(*value);
}

bool WholeInt(const wxString &cell, int *value) {
  wxString text = cell;
  text.Trim(true).Trim(false);
  size_t used = 0;
  const long v = nv::ReadLeadingLong(text, &used);
  // A channel beyond plus or minus one million is refused rather than narrowed into an int.
  if (text.empty() || used != text.length() || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

std::string ManualIdTable::Key(const wxString &folder, const wxString &file) {
  const wxScopedCharBuffer a = folder.utf8_str(), b = file.utf8_str();
  std::string key(a.data(), a.length());
  // The NUL keeps ("ab", "c") apart from ("a", "bc").
  key.push_back('\0');
  key.append(b.data(), b.length());
  return key;
}

bool ManualIdTable::Load(const wxString &path, wxString *error) {
  // Cleared first, so a failed load leaves no rows and no labels.
  labels_.clear();
  rows_.clear();
  if (path.empty()) {
    *error = "Unable to open cluster.csv: no reviewed table was given (--clusterusecsv or /cluster/read2)";
    return false;
  }
  wxString notAFile;
  if (!VfsMayOpenAsFile(path, &notAFile)) {
    *error = "Unable to open cluster.csv " + path + ": " + notAFile;
    return false;
  }
  std::unique_ptr<CsvTable> table(new CsvTable(path));
  if (!table->IsOk()) {
    *error = (IsEmptyTable(path) ? "Reviewed cluster table is empty: " : "Unable to open cluster.csv ") + path;
    return false;
  }
  const char *const names[] = {"FOLDER", "IN FILE", "CHANNEL", "OFFSET", "DURATION", "MANUAL ID"};
  int column[6];
  for (int i = 0; i < 6; ++i) {
    column[i] = table->FindColumn(names[i]);
    if (column[i] < 0) {
      *error = "cluster.csv does not contain all required headers";
      return false;
    }
  }
  // Checked in the file's order, so the row named is the one the user can find.
  std::unordered_map<std::string, int> distinct;
  for (size_t r = 0; r < table->RowCount(); ++r) {
    wxString label = table->Cell(r, column[5]);
    label.Trim(true).Trim(false);
    const wxScopedCharBuffer utf8 = label.utf8_str();
    // The limit is in UTF-8 bytes: 128 two-byte characters make 256 bytes and are refused.
    if (utf8.length() > kMaxLabelBytes || label.find_first_of("\r\n") != wxString::npos) {
      *error = wxString::Format(
          "cluster.csv row %zu: MANUAL ID %s (a stray quote mark before it joins the rows that follow)", r + 1,
          utf8.length() > kMaxLabelBytes ? wxString::Format("is longer than %zu bytes", kMaxLabelBytes)
                                         : wxString("holds a line break"));
      return false;
    }
    if (!label.empty()) distinct.emplace(std::string(utf8.data(), utf8.length()), 0);
  }
  // Checked before any row is kept, so a table over the limit builds nothing.
  if (distinct.size() > kMaxClasses) {
    *error = wxString::Format("cluster.csv has %zu distinct MANUAL ID labels; at most %zu are allowed", distinct.size(),
                              kMaxClasses);
    return false;
  }
  // Each stable sort makes its column the primary key: folder, file, channel, offset.
  for (int i : {3, 2, 1, 0}) table->SortBy(static_cast<size_t>(column[i]), true);

  std::unordered_map<std::string, int> classOf;
  tableRows_ = table->RowCount();
  for (size_t r = 0; r < table->RowCount(); ++r) {
    wxString label = table->Cell(r, column[5]);
    label.Trim(true).Trim(false);
    int classIndex = -1;
    if (!label.empty()) {
      labels_.Add(label);
      const wxScopedCharBuffer utf8 = label.utf8_str();
      // emplace keeps the first index. Sorted labels "B", "A", "B" get 0, 1, 0, and labels_ holds
      // all three.
      const auto found = classOf.emplace(std::string(utf8.data(), utf8.length()), static_cast<int>(classOf.size()));
      classIndex = found.first->second;
    }
    Row row;
    row.classIndex = classIndex;
    // r counts rows of the sorted table, not of the file.
    row.tableRow = r;
    // A row with a non-numeric field is dropped after its label has been counted and indexed.
    if (!WholeInt(table->Cell(r, column[2]), &row.channel) || !WholeDouble(table->Cell(r, column[3]), &row.offset) ||
        !WholeDouble(table->Cell(r, column[4]), &row.duration))
      continue;
    rows_[Key(table->Cell(r, column[0]), table->Cell(r, column[1]))].push_back(row);
  }
  // A column with one text cell sorts as text ("10" before "9"): the walk needs numbers.
  for (auto &entry : rows_)
    std::stable_sort(entry.second.begin(), entry.second.end(), [](const Row &a, const Row &b) {
      return a.channel != b.channel ? a.channel < b.channel : a.offset < b.offset;
    });
  return true;
}

const std::vector<ManualIdTable::Row> *ManualIdTable::Find(const wxString &folder, const wxString &file) const {
  const auto it = rows_.find(Key(folder, file));
  return it == rows_.end() ? nullptr : &it->second;
}

int ManualIdTable::Match(const std::vector<Row> &rows, int c, double start, double duration, size_t *cursor,
                         size_t *tableRow) {
  const double end = start + duration;
  for (; *cursor < rows.size(); ++*cursor) {
    const Row &row = rows[*cursor];
    // A later channel or a later offset stops the walk without moving the cursor, so later
    // detections still see that row.
    if (row.channel > c) return -1;
    if (row.channel < c) continue;
    if (row.offset > end) return -1;
    // Matches when the detection starts inside the row, or the row starts inside the detection. A
    // row at 1.0 lasting 0.5 fails both tests against a detection at 2.0 lasting 0.1, and the
    // cursor passes it for good.
    if ((start >= row.offset && start <= row.offset + row.duration) || (row.offset >= start && row.offset <= end)) {
      if (tableRow) *tableRow = row.tableRow;
      return row.classIndex;
    }
  }
  return -1;
}
