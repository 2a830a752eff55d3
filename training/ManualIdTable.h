#pragma once
// The manually reviewed cluster table of a labelled or filtered clustering batch: the
// rows of "FOLDER", "IN FILE", "CHANNEL", "OFFSET", "DURATION" and "MANUAL ID" that
// give detections their class. The batch's class labels are its non-empty manual IDs
// in row order, so each row's class index is known when the table is loaded and a
// detection never searches the labels.
//
// Rows are grouped by exact FOLDER and IN FILE text, so finding a recording's rows
// does not depend on how the table sorted those columns (numeric folder names sort
// as numbers there). A row whose CHANNEL, OFFSET or DURATION is not a number matches
// nothing. Blanks around a MANUAL ID are not part of it. Read-only after loading: all
// workers look up at once.

#include <string>
#include <unordered_map>
#include <vector>

#include <wx/arrstr.h>
#include <wx/string.h>

class ManualIdTable {
public:
  struct Row {
    int channel;
    double offset, duration;  // s
    int classIndex;           // -1 for an empty manual ID
    size_t tableRow = 0;      // 0-based, among all the table's rows
  };

  // Classes the clustering can be asked to tell apart (distinct MANUAL IDs).
  static constexpr size_t kMaxClasses = 1000;

  // Reads and sorts the table; false with the message the runner prints (a MANUAL ID
  // over 255 bytes or with a line break names its row; more than kMaxClasses labels).
  bool Load(const wxString &path, wxString *error);

  // The non-empty manual IDs, row by row (repeats kept: the batch counts them).
  const wxArrayString &Labels() const { return labels_; }
  // The recording's rows by channel, then offset; null when it has none.
  const std::vector<Row> *Find(const wxString &folder, const wxString &file) const;

  // The class of a detection [start, start + duration] on channel c from the rows of its
  // recording, walking on from *cursor (0 at the recording's start; detections of a
  // channel come in time order): the index, or -1 when no row holds it or its row's
  // manual ID is empty. The cursor stays on a matched row, which may match again.
  // *tableRow (when given) receives the matched row's tableRow and is left alone otherwise.
  static int Match(const std::vector<Row> &rows, int c, double start, double duration, size_t *cursor,
                   size_t *tableRow = nullptr);
  // Data rows of the table, read or not.
  size_t TableRows() const { return tableRows_; }

private:
  static std::string Key(const wxString &folder, const wxString &file);
  wxArrayString labels_;
  size_t tableRows_ = 0;
  std::unordered_map<std::string, std::vector<Row>> rows_;
};
