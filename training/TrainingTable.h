#pragma once
// What the classifier-training builders read from a finished clustering batch. The
// runner gathers the settings once, after the batch's writers are closed, so the
// builders never reach into the batch settings or the cluster model themselves.
//
// The table is the batch's own "cluster.csv": its rows are recordings sorted by the
// user into one folder per class, so a row's true class is the last component of its
// FOLDER, and its cluster is its TOP1MATCH. Rows are sorted by folder, file, offset and
// the other columns read, whatever order the batch wrote them in. Read-only after
// construction: the pass threads of a builder share it.

#include <cstdio>
#include <memory>
#include <vector>

#include <wx/string.h>

#include "analysis/ZcPulseSegmenter.h"

class CsvTable;

struct TrainingSettings {
  wxString outputDirectory;       // holds cluster.csv; the members are written here
  wxString inputDirectory;        // the zero-crossing inputs are reopened below it
  std::vector<wxString> classes;  // the batch model's class names, 0 to C - 1
  ZcSegmenterLimits limits;       // for the segmenters that re-read the inputs
  int globalMode = 0;             // the batch's, for the readers that re-read the inputs
  int threads = 1;                // pass threads
  FILE *out = stdout;             // the slot lines and the confusion table
  // The last components of the inputs' folders, and the row stage's "ROWS n of m
  // detections" (-1: not known): a class without a row is told apart by them.
  std::vector<wxString> inputFolders;
  long long rowsWritten = -1, detections = -1;
  // Asked between rows and before a member is written: true stops the training with
  // nothing written (a signal to the batch). Null: never.
  bool (*stopped)() = nullptr;
};

// True, with the message naming the member not written, once settings.stopped says so.
bool TrainingStopped(const TrainingSettings &settings, const char *member, wxString *error);

// Whether a class name is printable ASCII, as the classifier members carry names.
bool IsPrintableAscii(const wxString &name);

// A reviewed table that is there and holds no byte: said to be empty, not unreadable.
bool IsEmptyTable(const wxString &path);

// The part after the last path separator ("/" or the native one), or the whole text.
wxString LastPathComponent(const wxString &path);

// Pushes what was printed on out to its file: false with the message (standard output
// named as such) when a write or the flush failed, so a slot list or a confusion table
// that did not arrive fails the step that made it.
bool FlushPrinted(FILE *out, wxString *error);

// "ROWS USED n of m": how many rows of a reviewed table named a class by their folder;
// then FlushPrinted.
bool PrintRowsUsed(FILE *out, size_t used, size_t rows, wxString *error);

// The refusal of a reviewed table none of whose rows has a FOLDER named like a class:
// the classes and the folders it has are named, so that folders named otherwise than
// the labels show at once. folders are the last components, in table order.
wxString NoClassInFolders(const wxString &table, const std::vector<wxString> &classes,
                          const std::vector<wxString> &folders);

class TrainingTable {
public:
  enum Column { kFolder, kInFile, kOffset, kDuration, kTop1Match, kFmin, kFmax, kFmean, kManualId, kColumns };

  // Reads "cluster.csv" from the output folder; check IsOk.
  explicit TrainingTable(const TrainingSettings &settings);
  ~TrainingTable();

  // False with the message the runner prints when the table is unreadable or lacks a column.
  bool IsOk() const { return ok_; }
  const wxString &GetError() const { return error_; }

  size_t RowCount() const;
  wxString Cell(size_t row, Column column) const;

  const std::vector<wxString> &Classes() const { return classes_; }
  // The distinct TOP1MATCH values in row order.
  const std::vector<wxString> &Clusters() const { return clusters_; }
  // The row's class index, -1 when its folder is not one of the classes (such rows
  // count nowhere), and its cluster index.
  int RowClass(size_t row) const { return rowClass_[row]; }
  int RowCluster(size_t row) const { return rowCluster_[row]; }
  // Rows whose folder names a class; those of class c.
  size_t UsedRows() const { return used_; }
  size_t ClassRows(int c) const { return classRows_[static_cast<size_t>(c)]; }

  // False with the refusal when no row is used, or when a class has no row: a member
  // trained so would name one class for all or never name one. The refusal tells a
  // class without a folder from one whose folder's detections got no row.
  bool CheckUsed(wxString *error) const;

  // C x K, class-major: 1 per counted row, each class row divided by its sum, then each
  // cluster column by its sum (a zero sum is left alone).
  std::vector<float> Matrix() const;

private:
  std::unique_ptr<CsvTable> table_;
  int column_[kColumns] = {};
  bool ok_ = false;
  wxString error_;
  std::vector<wxString> classes_, clusters_;
  std::vector<wxString> inputFolders_;
  long long rowsWritten_ = -1, detections_ = -1;
  std::vector<int> rowClass_, rowCluster_;
  std::vector<size_t> classRows_;
  size_t used_ = 0;
};
