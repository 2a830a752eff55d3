// Reading CSV records from a VirtualFile: quoted fields with commas, line
// breaks and doubled quotes, CR, LF or CRLF line ends, blank lines skipped,
// UTF-8 text (a sequence that is not valid UTF-8 reads as U+FFFD).
//
// A read error is reported apart from the end of the file, so that a table
// cut short by a failing disk or network never passes for a whole one.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class VirtualFile;

// One record from the file's current position, byte by byte (the position
// ends right after the record). Empty fields are appended up to minFields.
// False at the end of the file and on a read error; readError (when given)
// tells them apart.
bool ReadCsvRow(VirtualFile &file, size_t minFields, std::vector<wxString> &fields, bool *readError = nullptr);

// Reads records through its own buffer (the file position runs ahead of the
// records); fields come as UTF-8. Used to load whole tables.
class CsvRecordReader {
public:
  enum Result { kRecord, kEnd, kError };

  // bufferSize 1 reads byte by byte and leaves the file position exact.
  CsvRecordReader(VirtualFile &file, size_t bufferSize);

  // Skips a UTF-8 byte-order mark when the next three bytes are one.
  // Call before the first record; false on a read error.
  bool SkipByteOrderMark();

  Result Next(size_t minFields, std::vector<std::string> &fields);

  // Bytes taken from the file so far.
  int64_t BytesRead() const { return bytesRead_; }

private:
  enum { kByteEnd = -1, kByteError = -2 };
  int NextByte();
  bool Fill(size_t keep);

  VirtualFile &file_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, length_ = 0;
  bool end_ = false, failed_ = false;
  int64_t bytesRead_ = 0;
};
