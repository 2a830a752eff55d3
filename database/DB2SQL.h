#pragma once
// Turns a batch database file into the PostgreSQL statements that load it. Rows go into
// temporary tables while the file is read, in INSERT chunks of at most 256 rows; only
// after a good checksum come the statements that touch permanent tables (the schema on
// request, then one transaction). Each write to the output carries whole statements,
// and the output is closed exactly once on every path, so the output may be a script
// or a runner that executes each chunk as it arrives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>

#include "database/BatchDbReader.h"

class wxInputStream;
class wxOutputStream;

class DB2SQL : private BatchDbSink {
public:
  DB2SQL(wxInputStream &input, wxOutputStream &output, long tenant, long userId, bool createSchema);

  void Run();
  bool IsDone() const { return done_; }
  wxString GetError() const { return error_; }
  // Set by a runner whose server refused a chunk; seen before the next statement.
  void Cancel() { cancel_ = true; }

  const BatchDbReader &GetReader() const { return reader_; }

  // What a review file without a review the account may make ends with.
  static const char kNoReviewMatched[];
  // Whether a chunk is the statement that drops the reviews naming no recording the
  // account may review: its row count is their number.
  bool IsReviewDrop(const void *buffer, size_t size) const;
  // Whether a chunk is the statement that drops the reviews a later review of the same
  // detection in the file supersedes: its row count is their number.
  bool IsReviewSupersede(const void *buffer, size_t size) const;
  // Review rows the file held.
  long ReviewRows() const { return tables_[kTableM].inserted; }

private:
  void OnNames(int table, const std::vector<std::string> &names) override;
  void OnTypes(int table, const std::vector<int> &types) override;
  void OnRow(int table, const std::string_view *values, size_t count) override;

  void Emit(const std::string &chunk);
  void Flush(int table);
  bool Statement(const std::string &sql);  // false when cancelled before it
  void ImportReviews();
  std::string SupersedeSql() const;
  void ImportBatch();
  bool ClearUnmapped();
  bool MapToUpserted(const char *column, char code);
  void RemapToRecordings(char code, const char *column, bool nullIsNone);
  void Finish();

  struct Table {
    std::vector<std::string> names;   // as read
    std::vector<std::string> quoted;  // as identifiers
    std::vector<int> types;
    std::string chunk;  // the INSERT being assembled
    size_t headLength = 0;
    int pending = 0;
    long inserted = 0;
    std::string insertList, updateList;
    bool Has(const char *name) const;
  };

  wxOutputStream &output_;
  long tenant_, userId_;
  bool done_ = false;
  bool cancel_ = false;
  bool closed_ = false;
  bool writeFailed_ = false;  // a chunk was not taken whole by the output
  bool createSchema_;
  wxString error_;
  Table tables_[kTableCount];
  std::string schema_;
  BatchDbReader reader_;
};
