/*
 * Reads a batch database from a stream in 64 KiB chunks: an eight-byte magic, then lines of a
 * table code, an operator and a CSV record, ending at a "!!" line with a 44-character checksum.
 * Names, types and rows go to the sink as each line is parsed. A SHA-256, seeded with
 * kBatchDatabaseSeed, covers every byte from the magic up to the checksum line. HashPending and
 * the hashFrom_ mark feed consumed bytes into it, and noHash_ keeps the "!!" and its stored text
 * out. Each record is cut in place from the chunk by ReadPlainLine when it can be; otherwise
 * ReadRecord decodes it byte by byte into record_.
 */
#include "database/BatchDbReader.h"

#include <cstring>

#include <wx/log.h>
#include <wx/stream.h>

#include "database/BatchDatabaseSeed.h"
#include "foundation/Digests.h"

// A table's index is its letter's position in this string, so the enum order and these letters
// must stay in step.
const char kBatchDbTableCodes[kTableCount + 1] = "NPRFACBM";

namespace {

const char kMagic[] = "QbDbB1\r\n";
const char kReplacement[] = "\xEF\xBF\xBD";
const size_t kBlock = 1 << 16;

const char *const kTypeNames[] = {"TEXT", "INTEGER", "FLOAT", "VECTOR", "DATE", "TIME", "DATETIME", "JSON"};

// The range check runs before strchr, so -1 (end of input) and 0 never reach it; strchr would
// match 0 against the terminator. For example 'R' gives index 2, while 'S' gives 18 and is
// refused.
int TableOfCode(int code) {
  if (code < 'A' || code - 'A' >= 18) return -1;
  const char *p = strchr(kBatchDbTableCodes, code);
  return p ? static_cast<int>(p - kBatchDbTableCodes) : -1;
}

// One whole character of strict UTF-8: the right number of continuation bytes, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool IsWholeCharacter(const uint8_t *b, int n) {
  // The lead byte fixes the length, and kMin[n] refuses overlong forms. E2 82 AC decodes to
  // 0x20AC, at least 0x800, so it is kept. C0 80 decodes to 0, below 0x80, so it is refused.
  int want;
  uint32_t cp;
  if ((b[0] & 0xE0) == 0xC0) {
    want = 2;
    cp = b[0] & 0x1F;
  } else if ((b[0] & 0xF0) == 0xE0) {
    want = 3;
    cp = b[0] & 0x0F;
  } else if ((b[0] & 0xF8) == 0xF0) {
    want = 4;
    cp = b[0] & 0x07;
  } else {
    return false;
  }
  if (n != want) return false;
  for (int i = 1; i < n; ++i) {
    if ((b[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b[i] & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

// Bytes that are only ever appended to the field: read in runs.
struct PlainBytes {
  bool plain[256];
  PlainBytes() {
    // NUL, bytes of 0x80 and up, CR, LF, the double quote and the comma are not plain: each needs
    // the byte-wise state of ReadRecord.
    for (int c = 0; c < 256; ++c) plain[c] = c > 0 && c < 0x80 && c != '\r' && c != '\n' && c != '"' && c != ',';
  }
};
const PlainBytes kPlain;

// The record buffer is kept for the next record unless one long line grew it, so
// what stays between records is bounded by this, not by the longest line read.
const size_t kKeptRecordBytes = 1u << 20;

const char *const kImporterColumns[] = {"id", "_id", "tenant", "userid", "batchid"};

// Masking with 0xFF turns a read result of -1 into a printable character for the message.
wxString Char(int byte) { return wxString(wxUniChar(static_cast<unsigned>(byte & 0xFF))); }

}  // namespace

// The match is exact and case-sensitive.
bool IsImporterColumn(std::string_view name) {
  for (const char *c : kImporterColumns) {
    if (name == c) return true;
  }
  return false;
}

BatchDbReader::BatchDbReader(wxInputStream &in, BatchDbSink &sink, const bool *cancel)
    : in_(in), sink_(sink), cancel_(cancel), buf_(kBlock) {}

void BatchDbReader::HashPending() {
  // Runs before a chunk is refilled, so no consumed byte escapes the digest.
  if (pos_ > hashFrom_) Sha256Update(&digest_, buf_.data() + hashFrom_, pos_ - hashFrom_);
  hashFrom_ = pos_;
}

bool BatchDbReader::Fill() {
  if (!noHash_) HashPending();
  // With noHash_ set, a line head that straddles two chunks stays out of the digest.
  pos_ = len_ = hashFrom_ = 0;
  if (atEof_) return false;
  in_.Read(buf_.data(), buf_.size());
  len_ = in_.LastRead();
  // A zero-length read sets atEof_ only at a real end of stream; a read error leaves it clear, and
  // Read reports that error.
  if (len_ == 0) atEof_ = in_.GetLastError() == wxSTREAM_EOF || in_.Eof();
  return len_ > 0;
}

int BatchDbReader::Next() {
  if (pos_ == len_ && !Fill()) return -1;
  return buf_[pos_++];
}

BatchDbReader::Verdict BatchDbReader::Fail(const wxString &message) {
  error_ = message;
  return kFailed;
}

// The pending bytes of a multi-byte character join the field, whole or as U+FFFD.
void BatchDbReader::EndPending() {
  // A sequence that is not one whole strict character becomes a single U+FFFD, however many bytes
  // it held.
  if (IsWholeCharacter(pend_, pendCount_)) {
    record_.append(reinterpret_cast<const char *>(pend_), pendCount_);
  } else {
    record_.append(kReplacement);
  }
  pendCount_ = 0;
  contentSeen_ = true;
}

// Most lines are plain fields (ASCII without quotes, NUL or a lone carriage return)
// that end inside the chunk: those are cut in place. False, with nothing consumed,
// for any other line, which the byte-wise reading below then takes from its start.
bool BatchDbReader::ReadPlainLine() {
  // The views point into buf_ and are valid only until the next Fill. For "ab,c\n", fields are
  // "ab" and "c", pos_ moves 5 and size_ grows by 5. A CR as the chunk's last byte returns false,
  // because its LF cannot be seen.
  const uint8_t *b = buf_.data();
  const char *text = reinterpret_cast<const char *>(b);
  size_t p = pos_, from = pos_, count = 0;
  bool content = false;
  while (p < len_) {
    const uint8_t c = b[p];
    if (kPlain.plain[c]) {
      content = true;
      ++p;
      continue;
    }
    if (c == ',') {
      if (count + 1 >= kBatchDbMaxFields) return false;
      if (count == fields_.size()) fields_.emplace_back();
      fields_[count++] = std::string_view(text + from, p - from);
      from = ++p;
      continue;
    }
    // Before any content a line end does not end the record: the byte-wise reading
    // carries such a line on into the next.
    const bool end = content && (c == '\n' || (c == '\r' && p + 1 < len_ && b[p + 1] == '\n'));
    if (!end) return false;
    if (count == fields_.size()) fields_.emplace_back();
    fields_[count++] = std::string_view(text + from, p - from);
    p += c == '\r' ? 2 : 1;
    size_ += static_cast<int64_t>(p - pos_);
    pos_ = p;
    fieldCount_ = count;
    return true;
  }
  return false;
}

// False when the input ended or failed inside the record.
bool BatchDbReader::ReadRecord() {
  if (ReadPlainLine()) return true;
  fieldCount_ = 0;
  // Only a buffer grown past kKeptRecordBytes is released; otherwise its capacity is reused.
  if (record_.capacity() > kKeptRecordBytes) {
    std::string().swap(record_);
  } else {
    record_.clear();
  }
  ends_.clear();
  pendCount_ = 0;
  contentSeen_ = false;
  bool quoted = false;
  int previous = -1;
  const int64_t start = size_;
  for (;;) {
    // size_ - start counts raw input bytes, so a record's cost stays bounded even while quoted
    // text spans many lines.
    if (size_ - start > static_cast<int64_t>(kBatchDbMaxLineBytes)) return false;
    if (pos_ == len_ && !Fill()) return false;
    if (pendCount_ == 0) {
      const size_t start = pos_;
      while (pos_ < len_ && kPlain.plain[buf_[pos_]]) ++pos_;
      if (pos_ > start) {
        record_.append(reinterpret_cast<const char *>(buf_.data()) + start, pos_ - start);
        size_ += pos_ - start;
        contentSeen_ = true;
        previous = buf_[pos_ - 1];
        continue;
      }
    }
    const int c = buf_[pos_++];
    ++size_;
    // ASCII or a new lead byte ends the pending sequence; continuation bytes extend it, and bytes
    // past four are dropped.
    if (pendCount_ > 0 && (c < 0x80 || (c & 0xC0) == 0xC0)) {
      EndPending();
      // This stops a quote that follows a multi-byte character from being read as a doubled quote.
      previous = 0x80;  // any character that is not a double quote
    }
    if (c >= 0x80) {
      if (pendCount_ < 4) pend_[pendCount_++] = static_cast<uint8_t>(c);
      continue;
    }
    switch (c) {
      case '\r':
        // Outside quotes every CR is dropped, so CRLF ends the record at its LF.
        if (quoted) record_ += '\r';
        previous = c;
        break;
      case '\n':
        // A LF before any field byte does not end the record; the next line continues it.
        if (!contentSeen_) break;
        if (quoted) {
          record_ += '\n';
          previous = c;
          break;
        }
        // Each entry of ends_ is a field's end in record_. The line a,bc gives record_ "abc" and
        // ends {1,3}, so the fields are "a" and "bc".
        ends_.push_back(record_.size());
        fieldCount_ = ends_.size();
        if (fields_.size() < fieldCount_) fields_.resize(fieldCount_);
        for (size_t i = 0, from = 0; i < fieldCount_; from = ends_[i++])
          fields_[i] = std::string_view(record_.data() + from, ends_[i] - from);
        return true;
      case '"':
        quoted = !quoted;
        // "a""b" opens, then appends a, closes, reopens after a quote (appending a quote), then
        // appends b and closes, which yields a"b.
        if (quoted && previous == '"') record_ += '"';
        previous = c;
        break;
      case ',':
        if (quoted) {
          record_ += ',';
        } else {
          if (ends_.size() + 1 >= kBatchDbMaxFields) return false;
          ends_.push_back(record_.size());
        }
        previous = c;
        break;
      case 0:
        record_.append(kReplacement);
        contentSeen_ = true;
        previous = c;
        break;
      default:
        record_ += static_cast<char>(c);
        contentSeen_ = true;
        previous = c;
        break;
    }
  }
}

BatchDbReader::Verdict BatchDbReader::Read() {
  // wxLogNull keeps stream errors out of the log while this method runs.
  wxLogNull quiet;  // a cut stream is reported here, in the reader's own words
  Sha256Init(&digest_);
  Sha256Update(&digest_, kBatchDatabaseSeed, 32);
  char magic[8];
  int got = 0;
  for (; got < 8; ++got) {
    const int c = Next();
    if (c < 0) break;
    magic[got] = static_cast<char>(c);
  }
  if (got < 8 || memcmp(magic, kMagic, 8) != 0) return Fail("Unable to read header - file corrupt");

  for (;;) {
    // An end of stream here, with no checksum line, leads to kNoChecksum after the loop.
    if (pos_ == len_ && !Fill()) break;
    if (cancel_ && *cancel_) return Fail("Cancelled");
    // This flushes the previous line into the digest before the head bytes are skipped.
    HashPending();
    // The line's first two bytes are hashed apart: the checksum line's are not.
    noHash_ = true;
    const int code = Next();
    const int op = Next();
    noHash_ = false;
    hashFrom_ = pos_;
    // The stream ending within a line's first two bytes closes the loop quietly; a read error
    // fails.
    if (op < 0) {
      if (atEof_) break;
      return Fail(wxString::Format("Unable to read table code at line %d", line_));
    }
    // The digest is finished before the checksum line is read. 44 is the Base64 length of 32
    // bytes, and nothing after the checksum is read.
    if (code == '!' && op == '!') {
      uint8_t sum[32];
      Sha256Finish(sum, &digest_);
      computed_ = Base64Encode(sum, sizeof sum);
      std::string text;
      noHash_ = true;
      for (int i = 0; i < 44; ++i) {
        const int c = Next();
        if (c < 0) break;
        text += static_cast<char>(c);
      }
      noHash_ = false;
      hashFrom_ = pos_;
      if (text.size() < 44) return Fail(wxString::Format("Unable to read checksum at line %d", line_));
      stored_ = wxString::From8BitData(text.data(), text.size());
      break;
    }
    const uint8_t head[2] = {static_cast<uint8_t>(code), static_cast<uint8_t>(op)};
    // The head bytes are hashed here, after the checksum test, so they join the digest only for
    // table lines.
    Sha256Update(&digest_, head, 2);
    size_ += 2;
    const int table = TableOfCode(code);
    if (table < 0)
      return Fail(wxString::Format("Undefined table code %s not N,P,R,F,A,C on line %d", Char(code), line_));
    if (op != '=' && op != '%' && op != ':')
      return Fail(wxString::Format("Undefined table operator %s not =,%%,: on line %d", Char(op), line_));
    if (!ReadRecord()) return Fail(wxString::Format("Unable to read CSV at line %d", line_));
    TableState &t = tables_[table];
    // Names come once per table, types must match the names count, and rows must match both. Every
    // record has at least one field and both counts start at zero, so a row before its table's
    // names and types fails.
    if (op == '=') {
      if (t.hasNames)
        return Fail(wxString::Format("Duplicate field names %s%s at line %d", Char(code), Char(op), line_));
      for (size_t i = 0; i < fieldCount_; ++i) {
        if (IsImporterColumn(fields_[i]))
          return Fail(wxString::Format("Reserved field name %s in table %s at line %d",
                                       wxString::FromUTF8(fields_[i].data(), fields_[i].size()), Char(code), line_));
      }
      t.hasNames = true;
      t.names = fieldCount_;
      // The field views are copied into strings because they do not outlive this call.
      sink_.OnNames(table, std::vector<std::string>(fields_.begin(), fields_.begin() + fieldCount_));
    } else if (op == '%') {
      if (t.hasTypes)
        return Fail(wxString::Format("Duplicate field types %s%s at line %d", Char(code), Char(op), line_));
      if (fieldCount_ != t.names)
        return Fail(wxString::Format("Field count mismatch for table %s at line %d", Char(code), line_));
      typeCodes_.clear();
      for (size_t i = 0; i < fieldCount_; ++i) {
        int type = -1;
        // The matching index is the BatchDbFieldType value.
        for (int k = 0; k < 8; ++k) {
          if (fields_[i] == kTypeNames[k]) type = k;
        }
        if (type < 0)
          return Fail(wxString::Format("Unrecognized field type %s on line %d",
                                       wxString::FromUTF8(fields_[i].data(), fields_[i].size()), line_));
        typeCodes_.push_back(type);
      }
      t.hasTypes = true;
      t.types = fieldCount_;
      sink_.OnTypes(table, typeCodes_);
    } else {
      // Rows of R, A and C are counted before the field check.
      if (table == kTableR) ++rowsR_;
      if (table == kTableA) ++rowsA_;
      if (table == kTableC) ++rowsC_;
      if (fieldCount_ != t.types || fieldCount_ != t.names)
        return Fail(wxString::Format("Field mismatch at line %d", line_));
      sink_.OnRow(table, fields_.data(), fieldCount_);
    }
    // The magic line is not counted, so messages number the table lines from 1.
    ++line_;
  }
  if (cancel_ && *cancel_) return Fail("Cancelled");
  // A missing checksum is reported before any comparison, so an empty digest text never matches.
  if (computed_.empty() || stored_.empty()) {
    error_ = "Checksum not found";
    return kNoChecksum;
  }
  if (computed_ != stored_) {
    error_ = wxString::Format("Bad checksum:\n%s\n%s\n", computed_, stored_);
    return kBadChecksum;
  }
  return kGood;
}
