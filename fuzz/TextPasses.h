#pragma once
// The checks of the text-parser targets, shared with the replay of their corpora in the
// test run: each says whether the parsers kept their promises on one input.

#include "foundation/CsvRecordReader.h"
#include "foundation/Timestamp.h"
#include "foundation/Utf8Text.h"
#include "foundation/VirtualFile.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzpass {

inline std::vector<std::vector<std::string>> CsvRecords(const std::vector<uint8_t> &bytes, size_t bufferSize,
                                                        size_t minFields, bool *whole) {
  VirtualFile file(bytes);
  CsvRecordReader reader(file, bufferSize);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  *whole = reader.SkipByteOrderMark();
  CsvRecordReader::Result r;
  while (*whole && (r = reader.Next(minFields, fields)) == CsvRecordReader::kRecord) records.push_back(fields);
  if (*whole && r == CsvRecordReader::kError) *whole = false;
  return records;
}

// Every field valid UTF-8, at least minFields per record, the same records whatever
// the buffer size, and records written back with every field quoted read as the same.
inline bool CsvRecordsHold(const uint8_t *data, size_t size) {
  const size_t minFields = size % 4;
  const std::vector<uint8_t> bytes(data, data + size);
  bool whole = false, wholeByByte = false;
  const auto records = CsvRecords(bytes, 4096, minFields, &whole);
  if (!whole) return false;  // memory never fails to read
  for (const auto &record : records) {
    if (record.size() < std::max<size_t>(minFields, 1)) return false;
    for (const std::string &f : record)
      if (!f.empty() && nv::FromUtf8Strict(f.data(), f.size()).empty()) return false;
  }
  // Byte by byte a mark is not skipped: drop it here the same way.
  const bool mark = size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
  const std::vector<uint8_t> unmarked(bytes.begin() + (mark ? 3 : 0), bytes.end());
  if (CsvRecords(unmarked, 1, minFields, &wholeByByte) != records || !wholeByByte) return false;

  std::string written;
  for (const auto &record : records) {
    for (size_t i = 0; i < record.size(); ++i) {
      if (i) written += ',';
      written += '"';
      for (char c : record[i]) written += c == '"' ? std::string("\"\"") : std::string(1, c);
      written += '"';
    }
    written += "\r\n";
  }
  bool again = false;
  return CsvRecords(std::vector<uint8_t>(written.begin(), written.end()), 7, minFields, &again) == records && again;
}

// A parsed value holds a date that exists and a time of day, its seconds count agrees
// with its fields both ways, and its text parses back to itself.
inline bool TimestampHolds(const Timestamp &t, bool zoned) {
  if (t.year < 1970 || t.year > 2099 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.month, t.year) || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.milliseconds < 0 || t.milliseconds >= 1000)
    return false;
  if (t.seconds != CalendarToEpoch(t.second, t.minute, t.hour, t.day, t.month, t.year)) return false;
  int s, mi, h, d, mo, y;
  EpochToCalendar(t.seconds, &s, &mi, &h, &d, &mo, &y);
  if (s != t.second || mi != t.minute || h != t.hour || d != t.day || mo != t.month || y != t.year) return false;
  if (!zoned) return true;
  Timestamp back;
  back.SetEpoch(0);
  return back.ParseDateTime(t.IsoString()) && back.IsoString() == t.IsoString();
}

inline bool TimestampTextsHold(const uint8_t *data, size_t size) {
  const wxString text = wxString::FromUTF8(reinterpret_cast<const char *>(data), size);
  Timestamp t;
  t.SetEpoch(0);
  if (t.ParseDate(text) && !TimestampHolds(t, false)) return false;
  t.SetEpoch(0);
  t.Set(1, 1, 2000, 0, 0, 0, 0);
  if (t.ParseTime(text) && !TimestampHolds(t, false)) return false;
  t.SetEpoch(0);
  if (t.ParseDateTime(text) && !TimestampHolds(t, true)) return false;
  return true;
}

}  // namespace fuzzpass
