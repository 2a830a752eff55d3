/*
 * Counts, from a reviewed auto-ID table, how often each enabled class (the last component of a
 * row's folder) was decided as each enabled class. It writes these n by n counts as matrix.dat,
 * then prints a confusion table with TPR, CCR and PPV lines. Rows whose folder names no enabled
 * class are skipped. A row whose decision names no enabled class, or whose MATCHING is 0, still
 * adds to its class's total, and the table shows it as NoID. The member is written before anything
 * is printed, so a failed write prints nothing.
 */
#include "training/AutoIdRocBuilder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "autoid/ClassifierBase.h"
#include "foundation/CsvTable.h"
#include "foundation/TextNumber.h"
#include "training/TrainingMember.h"
#include "training/TrainingTable.h"

namespace {

// Codes are compared as UTF-8 bytes through std::string keys.
std::string Utf8(const wxString &text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  return std::string(utf8.data(), utf8.length());
}

// One rate line: the defined cells and the mean over them.
wxString RateLine(const char *name, const std::vector<bool> &defined, const std::vector<double> &rate) {
  // Rates {0.5, undefined, 1.0} give "TPR,0.50,,1.00,,0.75"; the double comma before the mean
  // leaves the NoID column empty and puts the mean under Totals.
  wxString line(name);
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < rate.size(); ++i) {
    line += defined[i] ? nv::FormatC(",%.2f", rate[i]) : wxString(",");
    if (defined[i]) {
      sum += rate[i];
      ++count;
    }
  }
  return line + nv::FormatC(",,%.2f\r\n", count > 0 ? sum / count : 0.0);
}

}  // namespace

AutoIdRocBuilder::AutoIdRocBuilder(const TrainingSettings &settings, const wxString &reviewedTable,
                                   ClassifierBase &classifier) {
  const CsvTable table(reviewedTable);
  if (!table.IsOk()) {
    error_ = IsEmptyTable(reviewedTable) ? wxString::Format("%s is empty", reviewedTable)
                                         : wxString::Format("Unable to open %s", reviewedTable);
    return;
  }
  const int folderColumn = table.FindColumn("FOLDER"), idColumn = table.FindColumn("AUTO ID"),
            matchingColumn = table.FindColumn("MATCHING");
  if (folderColumn < 0 || idColumn < 0 || matchingColumn < 0) {
    error_ = wxString::Format("%s does not contain all required headers", reviewedTable);
    return;
  }

  const int n = classifier.GetClassCount();
  std::unordered_map<std::string, int> indexOf;
  std::vector<bool> enabled(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    indexOf.emplace(Utf8(classifier.GetClassCode(i)), i);  // the first of equal codes
    enabled[i] = classifier.IsClassEnabled(i);
  }
  auto find = [&indexOf](const wxString &code) {
    const auto at = indexOf.find(Utf8(code));
    return at == indexOf.end() ? -1 : at->second;
  };
  // Indexed truth times n plus decided over all n classes, disabled ones included, so matrix.dat
  // keeps every class index and a disabled class's row and column stay zero.
  std::vector<int64_t> counts(static_cast<size_t>(n) * n, 0), totals(static_cast<size_t>(n), 0);
  size_t used = 0;
  std::vector<wxString> folders;  // for the refusal: the ones there are
  std::unordered_map<std::string, bool> seen;
  for (size_t r = 0; r < table.RowCount(); ++r) {
    const wxString folder = LastPathComponent(table.Cell(r, folderColumn));
    const int truth = find(folder);
    if (truth < 0 || !enabled[truth]) {
      // Folder names matter only for the refusal when no row is used, so collecting stops at the
      // first used row; seen drops repeats.
      if (used == 0 && seen.emplace(Utf8(folder), true).second) folders.push_back(folder);
      continue;
    }
    ++used;
    ++totals[truth];
    const int decided = find(table.Cell(r, idColumn));
    const long matching = nv::ReadLeadingLong(table.Cell(r, matchingColumn));
    // Only a non-zero leading number in MATCHING together with a decision naming an enabled class
    // reaches the matrix.
    if (matching != 0 && decided >= 0 && enabled[decided]) ++counts[static_cast<size_t>(truth) * n + decided];
  }

  // A matrix of no decisions would say the classifier never errs, nor names anything.
  if (used == 0) {
    std::vector<wxString> classes;
    for (int i = 0; i < n; ++i)
      if (enabled[i]) classes.push_back(classifier.GetClassCode(i));
    error_ = NoClassInFolders(reviewedTable, classes, folders);
    return;
  }
  // Nor does one whose rows all went unnamed (NoID, Noise, or no matching call): the
  // presence estimates would take the classifier for one that never errs.
  int64_t decided = 0;
  for (int64_t c : counts) decided += c;
  if (decided == 0) {
    error_ = wxString::Format(
        "None of the %zu rows of %s in a class's folder has a decision that names a class (each is NoID, Noise or "
        "MATCHING 0): a confusion matrix of no decisions says nothing of the classifier's errors",
        used, reviewedTable);
    return;
  }

  TrainingMember member;
  member.Magic("MaDa");
  member.Int(n);
  // Counts beyond 32 bits would need a table of two billion rows; saturate rather than wrap.
  for (int64_t c : counts) member.Int(static_cast<int32_t>(c > INT32_MAX ? INT32_MAX : c));
  // If the member cannot be written, nothing is printed.
  if (TrainingStopped(settings, "matrix.dat", &error_) ||
      !WriteTrainingMember(settings.outputDirectory, "matrix.dat", member, &error_))
    return;

  std::vector<int> shown;
  for (int i = 0; i < n; ++i)
    if (enabled[i]) shown.push_back(i);
  const size_t e = shown.size();
  auto count = [&](int i, int j) { return counts[static_cast<size_t>(i) * n + j]; };
  wxString text = "Recordings";
  for (int i : shown) text += "," + classifier.GetClassCode(i);
  text += ",NoID,Totals\r\n";
  for (int i : shown) {
    text += classifier.GetClassCode(i);
    int64_t named = 0;
    for (int j : shown) {
      text += count(i, j) == 0 ? wxString(",") : nv::FormatC(",%lld", static_cast<long long>(count(i, j)));
      named += count(i, j);
    }
    // NoID is the class's recordings minus those named as a shown class: 10 recordings with 7
    // named give NoID 3.
    text += nv::FormatC(",%lld,%lld\r\n", static_cast<long long>(totals[i] - named), static_cast<long long>(totals[i]));
  }
  std::vector<bool> defined(e);
  std::vector<double> rate(e);
  // TPR is the diagonal over the class's recordings: 8 of 10 gives 0.80.
  for (size_t a = 0; a < e; ++a) {
    const int i = shown[a];
    defined[a] = totals[i] > 0;
    rate[a] = defined[a] ? static_cast<double>(count(i, i)) / static_cast<double>(totals[i]) : 0.0;
  }
  text += RateLine("TPR", defined, rate);
  // CCR is the diagonal over the class's rows that named a class: 8 of 9 named gives 0.89; a class
  // with no named row leaves an empty cell.
  for (size_t a = 0; a < e; ++a) {
    const int i = shown[a];
    int64_t named = 0;
    for (int j : shown) named += count(i, j);
    defined[a] = named > 0;
    rate[a] = defined[a] ? static_cast<double>(count(i, i)) / static_cast<double>(named) : 0.0;
  }
  text += RateLine("CCR", defined, rate);
  // Each true class's row as fractions of its recordings, so a common class does not
  // outweigh a rare one in the column.
  auto fraction = [&](int j, int i) {
    return totals[j] > 0 ? static_cast<float>(count(j, i)) / static_cast<float>(totals[j]) : 0.0f;
  };
  // With A at 8 of 10 recordings named A and B at 10 of 100 named A, the column sums 0.8 + 0.1, so
  // A's PPV is 0.8 / 0.9 = 0.89 rather than 8 / 18 = 0.44 from raw counts.
  for (size_t a = 0; a < e; ++a) {
    const int i = shown[a];
    float column = 0;
    for (int j : shown) column += fraction(j, i);
    defined[a] = column > 0;
    rate[a] = defined[a] ? fraction(i, i) / column : 0.0;
  }
  text += RateLine("PPV", defined, rate);

  const wxScopedCharBuffer utf8 = text.utf8_str();
  FILE *out = settings.out ? settings.out : stdout;
  // The ROWS USED line comes first; if it fails the table is not written.
  if (!PrintRowsUsed(out, used, table.RowCount(), &error_)) return;
  fwrite(utf8.data(), 1, utf8.length(), out);
  // ok_ turns true only once the flush succeeds.
  ok_ = FlushPrinted(out, &error_);
}
