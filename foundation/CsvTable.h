// A whole CSV file in memory (reviewed cluster and auto-ID tables, training
// tables): a header, rows of text cells, a type per column, lookups by
// column name and a stable multi-key sort that runs on every processor.
//
// No lock of its own: a table is loaded and sorted on one thread and only
// read afterwards. Sorts of different tables take turns on one process-wide
// lock.
#pragma once

#include "foundation/ChunkArray.h"
#include "foundation/CsvSortThread.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VirtualFile;

// One row's cells as UTF-8, in a single block.
class CsvRow {
public:
  // nullptr when memory runs out or the row is too large to hold.
  static CsvRow *Create(const std::vector<std::string> &fields);
  static void Destroy(CsvRow *row);

  size_t FieldCount() const { return count_; }
  // Cell j as NUL-terminated UTF-8 (cells may hold NULs: use Length).
  const char *Data(size_t j) const { return Bytes() + Offsets()[j]; }
  size_t Length(size_t j) const { return Offsets()[j + 1] - Offsets()[j] - 1; }
  // Cell j, or an empty text beyond the row's fields.
  wxString Field(size_t j) const;

private:
  CsvRow() = default;
  const uint32_t *Offsets() const { return reinterpret_cast<const uint32_t *>(this + 1); }
  const char *Bytes() const { return reinterpret_cast<const char *>(Offsets() + count_ + 1); }
  uint32_t count_ = 0;
};

class CsvTable {
public:
  enum ColumnType { kEmpty = 0, kText = 1, kInteger = 2, kReal = 3 };

  // Reads the file (local or object store); check IsOk afterwards.
  explicit CsvTable(const wxString &path);
  // Reads an open file from its current position.
  explicit CsvTable(VirtualFile &file);
  ~CsvTable();
  CsvTable(const CsvTable &) = delete;
  CsvTable &operator=(const CsvTable &) = delete;

  // True when the file was read to its end; a read error, a missing file
  // or a file without a header leave it false, with ErrorText saying why.
  bool IsOk() const { return ok_; }
  const wxString &ErrorText() const { return error_; }

  size_t RowCount() const { return rowCount_; }
  size_t ColumnCount() const { return header_.size(); }
  const std::vector<wxString> &Header() const { return header_; }
  // First header name equal to name (exact, case-sensitive), or -1.
  int FindColumn(const wxString &name) const;

  const CsvRow *Row(size_t i) const { return rows_.Get<CsvRow *>(i); }
  // Row i's cell in the column; empty beyond the row's fields.
  wxString Cell(size_t row, size_t column) const { return Row(row)->Field(column); }

  // The column named with a trailing "*" in the header, or -1.
  int KeyColumn() const { return keyColumn_; }
  ColumnType TypeOf(size_t column) const { return types_[column]; }
  // Longest cell in characters (the header name counts) and the row that
  // first reached it, -1 when it is the header name.
  size_t LongestLength(size_t column) const { return longest_[column]; }
  long LongestRow(size_t column) const { return longestRow_[column]; }

  // Makes the column the primary sort key (earlier keys follow in their
  // order) and sorts all rows, stably. Numeric for integer and real columns.
  void SortBy(size_t column, bool ascending);
  // The keys in force, primary first.
  const std::vector<CsvSortKey> &SortKeys() const { return sortKeys_; }

  // -1, 0 or 1 under the current sort keys.
  int CompareRows(const CsvRow *a, const CsvRow *b) const;
  int CompareRows(size_t a, size_t b) const { return CompareRows(Row(a), Row(b)); }

  // Threads per sort pass: 0 (the default) is the processor count.
  static void SetSortThreads(int threads);

private:
  void Load(VirtualFile &file);
  bool AddRow(const std::vector<std::string> &fields);
  void FreeRows();

  bool ok_ = false;
  wxString error_;
  wxString name_;
  std::vector<wxString> header_;
  ChunkArray rows_;  // CsvRow*, 8192 per chunk
  size_t rowCount_ = 0;
  std::vector<size_t> longest_;
  std::vector<long> longestRow_;
  std::vector<ColumnType> types_;
  int keyColumn_ = -1;
  std::vector<CsvSortKey> sortKeys_;
};
