#pragma once
// Reads a batch database file (already decompressed by the caller's stream): the magic
// line, the typed CSV table lines and the closing checksum line. Names, types and rows
// go to a sink as they are read, so the file is never held whole; the verdict on the
// checksum comes only at the end, and nothing permanent may be written before it.
// Field texts reach the sink as valid UTF-8 without NUL (anything else becomes U+FFFD),
// so a value can never cut or corrupt the statement that carries it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wx/string.h>

#include "foundation/Digests.h"

class wxInputStream;

// Table indexes fix the flush order and the temp-table letters.
enum BatchDbTable { kTableN, kTableP, kTableR, kTableF, kTableA, kTableC, kTableB, kTableM, kTableCount };
extern const char kBatchDbTableCodes[kTableCount + 1];  // "NPRFACBM"

// Bounds on one table line, far above anything a batch writes (its longest rows are a
// few kilobytes, its widest table a few dozen fields): a longer line or more fields are
// refused as unreadable, so what one record costs is bounded whatever the file claims.
const size_t kBatchDbMaxLineBytes = 16u << 20;
const size_t kBatchDbMaxFields = 4096;

// Columns the importer and its schema fill themselves (row ids, owner, batch link, the
// temporary tables' mapping column). A file naming one would choose keys or owners
// of shared rows, so the reader refuses it.
bool IsImporterColumn(std::string_view name);

enum BatchDbFieldType {
  kTypeText,
  kTypeInteger,
  kTypeFloat,
  kTypeVector,
  kTypeDate,
  kTypeTime,
  kTypeDateTime,
  kTypeJson
};

class BatchDbSink {
public:
  virtual ~BatchDbSink() {}
  virtual void OnNames(int table, const std::vector<std::string> &names) = 0;
  virtual void OnTypes(int table, const std::vector<int> &types) = 0;
  // values[0..count) are the row's fields; an empty one stands for NULL. The views
  // are the reader's and last only for the call.
  virtual void OnRow(int table, const std::string_view *values, size_t count) = 0;
};

class BatchDbReader {
public:
  enum Verdict { kFailed, kCancelled, kNoChecksum, kBadChecksum, kGood };

  // cancel is polled before every line and at the end; it may be null.
  BatchDbReader(wxInputStream &in, BatchDbSink &sink, const bool *cancel);

  // Reads to the checksum line; the verdict is also kept. The error text is set for
  // every verdict but kGood.
  Verdict Read();

  const wxString &GetError() const { return error_; }
  const wxString &GetChecksum() const { return computed_; }  // the batch fingerprint
  int64_t GetSize() const { return size_; }
  int GetRecordingRows() const { return rowsR_; }
  int GetAutoIdRows() const { return rowsA_; }
  int GetClusterRows() const { return rowsC_; }

private:
  bool Fill();
  int Next();
  void HashPending();
  bool ReadRecord();
  bool ReadPlainLine();
  void EndPending();
  Verdict Fail(const wxString &message);

  wxInputStream &in_;
  BatchDbSink &sink_;
  const bool *cancel_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0, hashFrom_ = 0;
  bool noHash_ = false;
  bool atEof_ = false;  // the last empty read was the end of the stream, not an error
  Sha256Context digest_;
  wxString error_, computed_, stored_;
  int line_ = 1;
  int64_t size_ = 0;
  int rowsR_ = 0, rowsA_ = 0, rowsC_ = 0;

  // The record being read: its fields are views of the chunk when the line lies in
  // it plainly, else of record_, which holds the decoded bytes of every field, field
  // i ending at ends_[i]. So a record costs one buffer, not one per field.
  std::vector<std::string_view> fields_;
  size_t fieldCount_ = 0;
  std::string record_;
  std::vector<size_t> ends_;
  uint8_t pend_[4];
  int pendCount_ = 0;
  bool contentSeen_ = false;

  struct TableState {
    bool hasNames = false, hasTypes = false;
    size_t names = 0, types = 0;
  };
  TableState tables_[kTableCount];
  std::vector<int> typeCodes_;
};
