#include "training/TrainingTable.h"

#include <unordered_map>

#include <wx/filename.h>

#include "foundation/CsvTable.h"

namespace {

std::string Utf8(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

}  // namespace

wxString LastPathComponent(const wxString &path) {
  size_t cut = path.find_last_of(wxString("/") + wxFileName::GetPathSeparator());
  return cut == wxString::npos ? path : path.substr(cut + 1);
}

TrainingTable::TrainingTable(const TrainingSettings &settings) : classes_(settings.classes) {
  table_.reset(new CsvTable(settings.outputDirectory + wxFileName::GetPathSeparator() + "cluster.csv"));
  if (!table_->IsOk()) {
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
  std::vector<int> keys = {column_[kFolder], column_[kInFile], column_[kOffset], table_->FindColumn("CHANNEL"),
                           column_[kDuration], column_[kTop1Match], column_[kFmin], column_[kFmax], column_[kFmean]};
  for (auto key = keys.rbegin(); key != keys.rend(); ++key)
    if (*key >= 0) table_->SortBy(static_cast<size_t>(*key), true);

  std::unordered_map<std::string, int> classOf, clusterOf;
  // The first of equal names wins, as an index search would find it.
  for (size_t i = 0; i < classes_.size(); ++i) classOf.emplace(Utf8(classes_[i]), static_cast<int>(i));
  const size_t n = table_->RowCount();
  rowClass_.resize(n);
  rowCluster_.resize(n);
  for (size_t r = 0; r < n; ++r) {
    const std::string match = Utf8(Cell(r, kTop1Match));
    const auto found = clusterOf.emplace(match, static_cast<int>(clusters_.size()));
    if (found.second) clusters_.push_back(Cell(r, kTop1Match));
    rowCluster_[r] = found.first->second;
    const auto cls = classOf.find(Utf8(LastPathComponent(Cell(r, kFolder))));
    rowClass_[r] = cls == classOf.end() ? -1 : cls->second;
  }
  ok_ = true;
}

TrainingTable::~TrainingTable() = default;

size_t TrainingTable::RowCount() const { return ok_ ? table_->RowCount() : 0; }

wxString TrainingTable::Cell(size_t row, Column column) const {
  return table_->Cell(row, static_cast<size_t>(column_[column]));
}

std::vector<float> TrainingTable::Matrix() const {
  const size_t c = classes_.size(), k = clusters_.size();
  std::vector<float> m(c * k, 0.0f);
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
