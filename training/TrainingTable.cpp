/*
 * Loads the finished batch's cluster.csv into rows in a fixed order. Each row is tagged with the
 * class named by the last component of its FOLDER and the cluster named by its TOP1MATCH. The file
 * also holds small helpers the builders share for output, refusals and stop checks. The
 * constructor does all the work: it finds the columns, sorts the rows, then builds the per-row
 * indices and counts. CheckUsed, Matrix and the accessors only read what it built, and are
 * meaningful only when IsOk is true.
 */
#include "training/TrainingTable.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include <wx/filename.h>

#include "foundation/CsvTable.h"
#include "storage/Vfs.h"

namespace {

std::string Utf8(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

}  // namespace

wxString LastPathComponent(const wxString &path) {
  // "/" always counts, and the native separator is added, so on Windows "a/b\c" gives "c". A
  // trailing separator gives an empty result.
  size_t cut = path.find_last_of(wxString("/") + wxFileName::GetPathSeparator());
  return cut == wxString::npos ? path : path.substr(cut + 1);
}

bool FlushPrinted(FILE *out, wxString *error) {
  // Cleared so that an errno left over from an earlier call is not reported.
  errno = 0;
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  // When the flush set no errno, the reason is VfsStreamWriteError's value for the stream.
  const wxString reason = wxString::FromUTF8(std::strerror(errno != 0 ? errno : VfsStreamWriteError(out)));
  *error = (out == stdout ? "Error: cannot write standard output: " : "Unable to write the training output: ") + reason;
  return false;
}

bool PrintRowsUsed(FILE *out, size_t used, size_t rows, wxString *error) {
  std::fprintf(out, "ROWS USED %zu of %zu\n", used, rows);
  return FlushPrinted(out, error);
}

wxString NoClassInFolders(const wxString &table, const std::vector<wxString> &classes,
                          const std::vector<wxString> &folders) {
  // A few names make the point; a long list would only hide it.
  constexpr size_t kShown = 5;
  auto list = [](const std::vector<wxString> &names) {
    wxString text;
    for (size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + names[i];
    // Seven names show as the first five followed by ", ...", and no names show as "none".
    if (names.size() > kShown) text += ", ...";
    return text.empty() ? wxString("none") : text;
  };
  return wxString::Format(
      "No row of %s has a FOLDER named like a class (the folder's name is the class): classes "
      "%s; folders %s",
      table, list(classes), list(folders));
}

bool IsPrintableAscii(const wxString &name) {
  for (wxUniChar c : name)
    if (c.GetValue() < 0x20 || c.GetValue() > 0x7E) return false;
  return true;
}

bool IsEmptyTable(const wxString &path) {
  const wxFileName name(path);
  // A missing file is not empty; it stays an open failure.
  return VfsFileExists(name) && VfsGetFileSize(name) == 0;
}

TrainingTable::TrainingTable(const TrainingSettings &settings)
    : classes_(settings.classes),
      inputFolders_(settings.inputFolders),
      rowsWritten_(settings.rowsWritten),
      detections_(settings.detections) {
  table_.reset(new CsvTable(settings.outputDirectory + wxFileName::GetPathSeparator() + "cluster.csv"));
  if (!table_->IsOk()) {
    // On either error ok_ stays false, so RowCount is 0 and the row arrays are never read.
    error_ = "Unable to open cluster.csv";
    return;
  }
  static const char *const names[kColumns] = {"FOLDER", "IN FILE", "OFFSET", "DURATION", "TOP1MATCH",
                                              "Fmin",   "Fmax",    "Fmean",  "MANUAL ID"};
  for (int i = 0; i < kColumns; ++i) {
    column_[i] = table_->FindColumn(names[i]);
    if (column_[i] < 0) {
      error_ = "cluster.csv does not contain all required headers";
      return;
    }
  }

  // The workers write cluster.csv in the order they finish recordings, so the same
  // detections come in a different order from run to run. Sorting on every column read
  // gives the clusters, sums and template alignments one order, and so the same members.
  std::vector<int> keys = {column_[kFolder],   column_[kInFile],    column_[kOffset], table_->FindColumn("CHANNEL"),
                           column_[kDuration], column_[kTop1Match], column_[kFmin],   column_[kFmax],
                           column_[kFmean]};
  // Stable sorts from the last key to the first leave FOLDER as the primary key. A missing CHANNEL
  // column (-1) is skipped.
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    if (*key >= 0) table_->SortBy(static_cast<size_t>(*key), true);

  std::unordered_map<std::string, int> classOf, clusterOf;
  // The first of equal names wins, as an index search would find it.
  for (size_t i = 0; i < classes_.size(); ++i) classOf.emplace(Utf8(classes_[i]), static_cast<int>(i));
  const size_t n = table_->RowCount();
  rowClass_.resize(n);
  rowCluster_.resize(n);
  classRows_.assign(classes_.size(), 0);
  for (size_t r = 0; r < n; ++r) {
    const std::string match = Utf8(Cell(r, kTop1Match));
    // Clusters are numbered in order of first appearance in the sorted rows.
    const auto found = clusterOf.emplace(match, static_cast<int>(clusters_.size()));
    if (found.second) clusters_.push_back(Cell(r, kTop1Match));
    rowCluster_[r] = found.first->second;
    // Only the last component is matched: FOLDER "x/Alpha" is class Alpha when Alpha is a class
    // name.
    const auto cls = classOf.find(Utf8(LastPathComponent(Cell(r, kFolder))));
    rowClass_[r] = cls == classOf.end() ? -1 : cls->second;
    if (rowClass_[r] >= 0) {
      ++classRows_[static_cast<size_t>(rowClass_[r])];
      ++used_;
    }
  }
  ok_ = true;
}

bool TrainingTable::CheckUsed(wxString *error) const {
  if (used_ == 0) {
    std::vector<wxString> folders;
    std::unordered_map<std::string, bool> seen;
    for (size_t r = 0; r < RowCount(); ++r) {
      const wxString folder = LastPathComponent(Cell(r, kFolder));
      // Each folder is listed once, in sorted table order.
      if (seen.emplace(Utf8(folder), true).second) folders.push_back(folder);
    }
    *error = NoClassInFolders("cluster.csv", classes_, folders);
    return false;
  }
  for (size_t c = 0; c < classes_.size(); ++c) {
    if (classRows_[c] > 0) continue;
    const wxString &name = classes_[c];
    bool folder = false;
    // An input folder with the class's name means its recordings were there, and that case gets
    // its own message. Only the first class without rows is reported.
    for (const wxString &f : inputFolders_) folder = folder || f == name;
    if (!folder) {
      *error = wxString::Format(
          "Class %s has no row in cluster.csv: no FOLDER is named %s (the folder's name is the "
          "class)",
          name, name);
      return false;
    }
    // The recordings are there: the row stage kept none of their detections.
    const wxString rows = rowsWritten_ >= 0 && detections_ >= 0
                              ? wxString::Format("ROWS %lld of %lld detections: ", rowsWritten_, detections_)
                              : wxString();
    *error = wxString::Format(
        "Class %s has no row in cluster.csv: folder %s holds its recordings, but the cluster "
        "stages kept none of their detections (%sa detection farther than /cluster/maxdistscan "
        "from every cluster gets no row; a larger /cluster/maxdist joins less similar "
        "detections into the clusters)",
        name, name, rows);
    return false;
  }
  return true;
}

TrainingTable::~TrainingTable() = default;

size_t TrainingTable::RowCount() const { return ok_ ? table_->RowCount() : 0; }

wxString TrainingTable::Cell(size_t row, Column column) const {
  return table_->Cell(row, static_cast<size_t>(column_[column]));
}

std::vector<float> TrainingTable::Matrix() const {
  const size_t c = classes_.size(), k = clusters_.size();
  std::vector<float> m(c * k, 0.0f);
  // Example: class 0 has 3 rows in cluster 0 and 1 in cluster 1, and class 1 has 2 in cluster 1.
  // The class rows become [0.75, 0.25] and [0, 1], then the cluster columns become [1, 0] and
  // [0.2, 0.8].
  for (size_t r = 0; r < RowCount(); ++r)
    if (rowClass_[r] >= 0) m[static_cast<size_t>(rowClass_[r]) * k + static_cast<size_t>(rowCluster_[r])] += 1.0f;
  for (size_t i = 0; i < c; ++i) {
    float sum = 0.0f;
    for (size_t j = 0; j < k; ++j) sum += m[i * k + j];
    if (sum > 0.0f)
      for (size_t j = 0; j < k; ++j) m[i * k + j] /= sum;
  }
  for (size_t j = 0; j < k; ++j) {
    float sum = 0.0f;
    for (size_t i = 0; i < c; ++i) sum += m[i * k + j];
    if (sum > 0.0f)
      for (size_t i = 0; i < c; ++i) m[i * k + j] /= sum;
  }
  return m;
}

bool TrainingStopped(const TrainingSettings &settings, const char *member, wxString *error) {
  // A null callback never stops the training.
  if (!settings.stopped || !settings.stopped()) return false;
  *error = wxString::Format("The classifier training was interrupted: %s was not written", member);
  return true;
}
