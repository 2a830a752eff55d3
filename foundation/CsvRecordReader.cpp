#include "foundation/CsvRecordReader.h"

#include "foundation/VirtualFile.h"

#include <cstring>

namespace {

// Appends one character made of up to four pending bytes, or U+FFFD when
// they are not exactly one well-formed UTF-8 sequence.
void AppendPending(std::string &field, const uint8_t *p, int n) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const uint8_t lead = p[0];
  const int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  bool valid = need == n && lead < 0xF5 && lead != 0xC0 && lead != 0xC1;
  for (int i = 1; valid && i < n; ++i) valid = (p[i] & 0xC0) == 0x80;
  if (valid && n == 3) {
    const uint32_t cp = (uint32_t(lead & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    valid = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
  } else if (valid && n == 4) {
    const uint32_t cp =
        (uint32_t(lead & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    valid = cp >= 0x10000 && cp <= 0x10FFFF;
  }
  if (valid)
    field.append(reinterpret_cast<const char *>(p), size_t(n));
  else
    field.append(kReplacement, 3);
}

}  // namespace

CsvRecordReader::CsvRecordReader(VirtualFile &file, size_t bufferSize)
    : file_(file), buffer_(bufferSize ? bufferSize : 1) {}

bool CsvRecordReader::Fill(size_t keep) {
  // keep: unread bytes at pos_ that stay in front of the new ones.
  if (keep && pos_) std::memmove(buffer_.data(), buffer_.data() + pos_, keep);
  pos_ = 0;
  length_ = keep;
  while (!end_ && !failed_ && length_ < buffer_.size()) {
    const int64_t got = file_.Read(buffer_.data() + length_, buffer_.size() - length_);
    if (got > 0) {
      length_ += size_t(got);
      bytesRead_ += got;
    }
    // A short count with the error flag set is a failure, not the end.
    if (got < 0 || file_.Error()) {
      failed_ = true;
    } else if (got == 0) {
      end_ = true;
    } else if (buffer_.size() == 1 || length_ >= 3) {
      break;
    }
  }
  return !failed_;
}

int CsvRecordReader::NextByte() {
  if (pos_ < length_) return buffer_[pos_++];
  if (failed_) return kByteError;
  if (end_) return kByteEnd;
  Fill(0);
  if (pos_ < length_) return buffer_[pos_++];
  return failed_ ? kByteError : kByteEnd;
}

bool CsvRecordReader::SkipByteOrderMark() {
  if (buffer_.size() < 3) return true;  // the byte-by-byte mode never looks ahead
  if (length_ - pos_ < 3 && !Fill(length_ - pos_)) return false;
  if (length_ - pos_ >= 3 && std::memcmp(buffer_.data() + pos_, "\xEF\xBB\xBF", 3) == 0) pos_ += 3;
  return true;
}

CsvRecordReader::Result CsvRecordReader::Next(size_t minFields, std::vector<std::string> &fields) {
  fields.clear();
  std::string field;
  bool started = false, quoted = false;
  int previous = 0;  // the last ASCII byte taken, or -1 after other bytes
  uint8_t pending[4];
  int pendingCount = 0;
  auto flushPending = [&] {
    if (!pendingCount) return;
    AppendPending(field, pending, pendingCount);
    pendingCount = 0;
    started = true;
  };

  for (;;) {
    const int c = NextByte();
    if (c == kByteError) return kError;
    if (c == kByteEnd) {
      flushPending();
      if (!started) return kEnd;
      break;
    }
    if (c >= 0x80) {
      if (c >= 0xC0) flushPending();
      if (pendingCount < 4) pending[pendingCount++] = uint8_t(c);
      previous = -1;
      continue;
    }
    flushPending();
    if (c == '\n' || c == '\r') {
      // Inside quotes a line break belongs to the cell, CRLF included;
      // outside, the LF of a CRLF meets a record not yet started.
      const bool ends = started && !quoted;
      if (started && quoted) field += char(c);
      previous = c;
      if (ends) break;
      continue;
    }
    if (c == '"') {
      started = true;
      if (!quoted && previous == '"') field += '"';  // a doubled quote
      quoted = !quoted;
    } else if (c == ',') {
      started = true;
      if (quoted) {
        field += ',';
      } else {
        fields.push_back(std::move(field));
        field.clear();
      }
    } else {
      started = true;
      field += char(c);
    }
    previous = c;
  }
  fields.push_back(std::move(field));
  while (fields.size() < minFields) fields.emplace_back();
  return kRecord;
}

bool ReadCsvRow(VirtualFile &file, size_t minFields, std::vector<wxString> &fields, bool *readError) {
  CsvRecordReader reader(file, 1);
  std::vector<std::string> raw;
  const CsvRecordReader::Result result = reader.Next(minFields, raw);
  if (readError) *readError = result == CsvRecordReader::kError;
  fields.clear();
  if (result != CsvRecordReader::kRecord) return false;
  fields.reserve(raw.size());
  for (const std::string &f : raw) fields.push_back(wxString::FromUTF8(f.data(), f.size()));
  return true;
}
