/*
 * Reads a zero-crossing file whole into memory, checks its header and decodes its codes into
 * cumulative crossing times, which feed call counting and the sound synthesiser. Both public
 * constructors delegate to the private one, which borrows the thread's buffers; they then set up
 * synthesis, open the file and run Decode. Decode reads the header (text fields, species, data
 * offset, timer resolution, division ratio, date, position) and the metadata between header and
 * data, then makes two passes over the codes: one that checks and counts, and one that stores. A
 * writable reader edits buffer_ in place through SetIdAndNote and FilterRange, and WriteBack then
 * replaces the file with the buffer.
 */
#include "storage/FileZC.h"

#include "foundation/ByteView.h"
#include "foundation/GeoPosition.h"
#include "foundation/GuanoMetadata.h"
#include "foundation/VirtualFile.h"
#include "storage/ReaderSettings.h"
#include "storage/Vfs.h"
#include "storage/ZcLayout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr int kBaseHeader = static_cast<int>(kZcBaseHeader);
constexpr int kHeader132 = static_cast<int>(kZcHeader132);
// Reserved past the file's length in ReadHeader; FilterRange inserts its status codes only while
// the capacity beyond length_ still covers them.
constexpr size_t kSpare = 32768;  // room for status codes inserted in place

// Why a file's times were refused. Times just past the limit are shown to the
// microsecond: rounded to whole seconds they would read as the limit itself.
wxString SpanRefusal(double microseconds, int limitSeconds) {
  const double seconds = std::fabs(microseconds) / 1000000.0;
  wxString shown = wxString::FromCDouble(seconds, 0);
  // Example: 300.4 s rounds to 300, which is within a 300 s limit, so it is shown as 300.400000
  // rather than 300.
  if (std::round(seconds) <= limitSeconds) shown = wxString::FromCDouble(seconds, 6);
  if (microseconds < 0)
    return wxString::Format("intervals run back %s s before the start, past the %d s a zero-crossing file may span",
                            shown, limitSeconds);
  return wxString::Format("intervals reach %s s, past the %d s a zero-crossing file may span", shown, limitSeconds);
}

// A blank-padded 8-bit text field, trimmed at both ends.
wxString TextField(const std::vector<uint8_t> &b, size_t offset, size_t size) {
  wxString s;
  // Each byte becomes the character with the same code point, and reading stops at the end of the
  // buffer, so a short file yields a shorter string instead of reading past it.
  for (size_t i = 0; i < size && offset + i < b.size(); ++i) s += wxUniChar(static_cast<unsigned>(b[offset + i]));
  s.Trim(true).Trim(false);
  return s;
}

// Leading decimal digits (after blanks) of a fixed field; 0 without any.
long long FieldNumber(const std::vector<uint8_t> &b, size_t offset, size_t size) {
  long long v = 0;
  size_t i = 0;
  while (i < size && b[offset + i] == ' ') ++i;
  for (; i < size; ++i) {
    const uint8_t c = b[offset + i];
    // Example: the field "  4012345" gives 4012345, and "12a4" gives 12.
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
  }
  return v;
}

int Base36(wxUniChar c) {
  // Lower-case letters return -1, which makes DateFromName give up.
  if (c >= '0' && c <= '9') return c - '0';
  // Recorders write the digits in capitals only.
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

int TwoDigits(const wxString &s, size_t at) {
  // Returns -1 when fewer than two characters remain at `at`, or when either character is not a
  // digit.
  if (at + 2 > s.length()) return -1;
  const wxUniChar a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// Hz of the sound made from the crossings.
int SoundRate(const ReaderSettings &settings) { return settings.globalMode != 0 ? 48000 : 384000; }

// The one frame that carries a recording without WAV output.
const int16_t kSilence[FileZC::kFrame] = {};

// Treats the low seven bits as two's complement: 0x3F gives 63, 0x40 gives -64 and 0x7F gives -1.
inline int SignExtend7(uint8_t b) { return (b & 0x40) ? static_cast<int>(b) - 128 : static_cast<int>(b); }

}  // namespace

FileZC::FileZC(const wxFileName &name, const ReaderSettings &settings, bool writable, bool stripFilterBytes,
               const wxString &localCopy)
    : FileZC(name, settings, stripFilterBytes, localCopy.empty() ? name.GetFullPath() : localCopy,
             std::unique_ptr<VirtualFile>()) {
  if (!SetUpSynthesis()) return;
  // Writable only when the caller asks for it and the file system allows writing; the open below
  // can still fall back to read-only.
  writable_ = writable && wxFileName::IsFileWritable(openPath_);
  file_.reset(new VirtualFile(openPath_, writable_ ? "r+b" : "rb"));
  if (!file_->IsOpened() && writable_) {
    writable_ = false;
    file_.reset(new VirtualFile(openPath_, "rb"));
  }
  if (!file_->IsOpened()) {
    // An object the store did not hand over is a read that failed.
    readFailed_ = file_->IsCloud();
    Fail("open failed: " + file_->GetLastError());
    file_.reset();
    return;
  }
  Decode();
}

// Never writable: writable_ keeps its false default, so the editing methods return at once.
FileZC::FileZC(const wxFileName &name, std::unique_ptr<VirtualFile> opened, const ReaderSettings &settings,
               bool stripFilterBytes)
    : FileZC(name, settings, stripFilterBytes, name.GetFullPath(), std::move(opened)) {
  if (!SetUpSynthesis()) return;
  if (!file_ || !file_->IsOpened()) {
    readFailed_ = file_ && file_->IsCloud();
    Fail("open failed: " + (file_ ? file_->GetLastError() : wxString("no file")));
    file_.reset();
    return;
  }
  Decode();
}

// With no buffers in the settings, lent_ stays null and the reader uses its own vectors, which are
// never given back.
FileZC::FileZC(const wxFileName &name, const ReaderSettings &settings, bool stripFilterBytes, const wxString &openPath,
               std::unique_ptr<VirtualFile> file)
    : FileBase(0, 0),
      lent_(settings.buffers ? &settings.buffers->zc : nullptr),
      name_(name),
      openPath_(openPath),
      file_(std::move(file)),
      gpsFuzz_(settings.gpsFuzz),
      strip_(stripFilterBytes),
      wavOn_(settings.wavEnable),
      audible_(settings.globalMode != 0),
      minFrequency_(settings.window.minFrequency),
      minDuration_(settings.window.minDuration),
      synth_(SoundRate(settings), settings.window.minFrequency, settings.window.maxFrequency) {
  BorrowBuffers();
}

// Hands the borrowed vectors back to the thread's pool so the next reader can reuse their
// capacity.
FileZC::~FileZC() {
  if (!lent_) return;
  ReaderBuffers::GiveBack(buffer_, &lent_->file);
  ReaderBuffers::GiveBack(times_, &lent_->times);
  ReaderBuffers::GiveBack(codeOffsets_, &lent_->codeOffsets);
}

void FileZC::BorrowBuffers() {
  if (!lent_) return;
  ReaderBuffers::Borrow(buffer_, &lent_->file);
  ReaderBuffers::Borrow(times_, &lent_->times);
  ReaderBuffers::Borrow(codeOffsets_, &lent_->codeOffsets);
}

// Messages pile up, joined by "; ", so every header problem is reported; ReadHeader also treats a
// non-empty error_ as failure.
void FileZC::Fail(const wxString &message) {
  if (!error_.empty()) error_ += "; ";
  error_ += message;
}

// Each count is clamped to INT_MAX before the narrowing cast, so very large values saturate
// instead of wrapping.
int FileZC::GetSampleCount() const { return static_cast<int>(std::min<int64_t>(synth_.GetSampleCount(), INT_MAX)); }
int FileZC::GetRawLength() const { return static_cast<int>(std::min<int64_t>(length_, INT_MAX)); }
int FileZC::GetPointCount() const { return static_cast<int>(std::min<size_t>(times_.size(), INT_MAX)); }

void FileZC::GetDateTime(int *year, int *month, int *day, int *hour, int *minute, int *second, int *millisecond) const {
  // Null pointers are skipped; every part is 0 when CheckDate found the date invalid or none was
  // read.
  int *out[7] = {year, month, day, hour, minute, second, millisecond};
  for (int i = 0; i < 7; ++i)
    if (out[i]) *out[i] = date_[i];
}

bool FileZC::SetUpSynthesis() {
  // Gives the synthesiser the borrowed transform pair when buffers are lent.
  if (synth_.SetUp(lent_ ? &lent_->transform : nullptr)) return true;
  Fail("FFT set-up failed");
  return false;
}

// ---------------------------------------------------------------- opening

bool FileZC::ReadHeader() {
  const int64_t fileLength = file_->Length();
  // Anything shorter than the base header cannot hold the fixed fields read below.
  if (fileLength < kBaseHeader) {
    Fail("read header failed");
    return false;
  }
  // One read of the whole file, with room for status codes added later.
  if (fileLength > kMaxFileBytes) {
    Fail(wxString::Format("the file holds %lld bytes, more than any zero-crossing recording (at most %lld)",
                          static_cast<long long>(fileLength), static_cast<long long>(kMaxFileBytes)));
    return false;
  }
  // Reserving length plus kSpare ahead of the resize lets FilterRange insert codes later without
  // reallocating.
  buffer_.reserve(static_cast<size_t>(fileLength) + kSpare);
  buffer_.resize(static_cast<size_t>(fileLength));
  if (!file_->Seek(0) || !file_->ReadFully(buffer_.data(), buffer_.size())) {
    buffer_.clear();
    // Tells a failed read in the file layer apart from a file that ended early.
    if (file_->Error()) {
      // The file layer failed to deliver: its cause, not a short file.
      readFailed_ = true;
      Fail("read failed: " + file_->GetLastError());
    } else {
      Fail("read header failed");
    }
    return false;
  }
  length_ = fileLength;
  const ByteView v(buffer_.data(), buffer_.size());
  bool ok = true;
  // The version is byte 3, and bytes 0 and 1 must be 0x1A and 0x01. Both checks run, so both
  // messages can appear.
  version_ = buffer_[3];
  bool good = true;
  if (version_ < 129 || version_ > 132) {
    Fail("unsupported version");
    good = false;
  }
  if (buffer_[0] != 0x1A || buffer_[1] != 0x01) {
    Fail("unexpected offset");
    good = false;
  }
  if (!good) return false;

  // The text fields sit at fixed offsets: the tape name at 6, location at 22, species at 62, the
  // short text at 112 and notes at 128.
  const wxString tape = TextField(buffer_, 6, 8);
  const wxString location = TextField(buffer_, 22, 40);
  const wxString species = TextField(buffer_, 62, 50);
  const wxString shortText = TextField(buffer_, 112, 16);
  const wxString notes = TextField(buffer_, 128, 153);
  if (!tape.empty()) info.notes += "Tape: " + tape + "\r\n";
  if (!location.empty()) info.notes += "Location: " + location + "\r\n";
  ReadSpecies(species);
  if (!shortText.empty()) info.notes += "Spec: " + shortText + "\r\n";
  // Notes are always appended, with CRLF, even when empty.
  info.notes += notes + "\r\n";

  // The data offset is stored little-endian at 282; SetIdAndNote rewrites these two bytes when the
  // metadata changes size.
  dataOffset_ = ReadU16LE(v, 282, &ok);
  resolution_ = ReadU16LE(v, 284, &ok);
  divRatio_ = buffer_[286];
  // Version 132 has a longer header carrying the date and position, read further below.
  headerSize_ = version_ == 132 ? kHeader132 : kBaseHeader;
  // Zero would turn every time into infinity or NaN; an offset outside
  // the file would read header bytes or nothing as codes.
  if (resolution_ == 0) Fail("timer resolution 0");
  if (divRatio_ == 0) Fail("division ratio 0");
  // A version 132 file that is shorter than its header is refused, before the date and position
  // bytes are read.
  if (version_ == 132 && length_ < kHeader132) Fail("read 132 header failed");
  if (dataOffset_ < headerSize_)
    Fail(wxString::Format("data offset %d before the end of the %d-byte header", static_cast<int>(dataOffset_),
                          headerSize_));
  else if (dataOffset_ > length_)
    Fail(wxString::Format("data offset %d past the end of the file (%lld bytes)", static_cast<int>(dataOffset_),
                          static_cast<long long>(length_)));
  if (!error_.empty()) return false;

  if (version_ == 132) {
    int year = ReadU16LE(v, 288, &ok);
    const int swapped = ReadU16BE(v, 288, &ok);
    // The year is little-endian, but when that reading is out of range and the big-endian one
    // falls within 1990 to 2099, the big-endian value is used.
    if ((year < 1990 || year > 2099) && swapped >= 1990 && swapped <= 2099) year = swapped;
    date_[0] = year;
    for (int i = 0; i < 5; ++i) date_[1 + i] = buffer_[290 + i];
    // The byte counts hundredths of a second: a byte of 45 gives 450 ms.
    date_[6] = buffer_[295] * 10;
    ReadPosition();
  } else {
    DateFromName();
  }
  CheckDate();
  return true;
}

// Splits the species field into the form that SetIdAndNote writes: "manual !(NV auto,extra)".
// Example: "Myotis !(NV Eptesicus,[a,b])" has blank at 6, bang at 7 and tag at 8, so the manual id
// is "Myotis", the auto id is "Eptesicus" and "[a,b]" goes to extraSpecies. The manual id is set
// here only when the '!' comes right before the tag.
void FileZC::ReadSpecies(const wxString &full) {
  wxString text = full;
  int tag = text.Find("(Noctivagrant ");
  size_t tagLength = 14;
  if (tag == wxNOT_FOUND) {
    tag = text.Find("(NV ");
    tagLength = 4;
  }
  if (tag == wxNOT_FOUND) {
    info.speciesManualId = text;
    return;
  }
  const int blank = text.Find(' ');
  const int bang = text.Find('!');
  const int close = text.Find(')');
  if (close == wxNOT_FOUND) {
    // A field cut at 50 characters lost its end: keep the manual part.
    text = bang == wxNOT_FOUND ? wxString() : text.Left(bang);
    text.Trim(true);
  }
  // Without a well-formed tag, the whole text, trimmed when the field was cut, becomes the manual
  // id.
  if (blank == wxNOT_FOUND || close == wxNOT_FOUND || tag > close) {
    info.speciesManualId = text;
    return;
  }
  // When the tag comes before the first blank, the field starts with "!(" and has no manual part.
  if (bang != wxNOT_FOUND && tag == bang + 1) info.speciesManualId = tag < blank ? wxString() : text.Left(blank);
  const wxString inner = text.Mid(tag + tagLength, close - tag - tagLength);
  const int comma = inner.Find(',');
  if (comma == wxNOT_FOUND) {
    info.speciesAutoId = inner;
    return;
  }
  info.speciesAutoId = inner.Left(comma);
  const wxString rest = inner.Mid(comma + 1);
  if (rest.StartsWith("["))
    info.extraSpecies = rest;
  else
    info.text14 = rest;
}

void FileZC::ReadPosition() {
  // N or S sits at byte 314, with seven latitude digits from 315; E or W sits at 323, with eight
  // longitude digits from 324. Both hold five implied decimals. Any letter other than W counts as
  // east.
  const uint8_t ns = buffer_[314];
  if (ns != 'N' && ns != 'S') return;
  long long lat = FieldNumber(buffer_, 315, 7);
  long long lon = FieldNumber(buffer_, 324, 8);
  if (ns == 'S') lat = -lat;
  const uint8_t ew = buffer_[323];
  if (ew == 'W') lon = -lon;
  // Seven and eight digits hold up to 99.99999 and 999.99999 degrees: past a pole or
  // the date line is no position.
  const GeoPosition read = GeoPosition::FromFixed(lat, lon);
  // Returns without setting any position when GeoPosition reports it unknown.
  if (!read.IsKnown()) return;
  const GeoPosition rounded = read.Rounded(gpsFuzz_);
  info.rawLatitude = read.Latitude();
  info.rawLongitude = read.Longitude();
  info.latitude = rounded.Latitude();
  info.longitude = rounded.Longitude();
  // Rounded, so that a stored 40.12300 does not come back as 40.12299.
  latitude_ = rounded.FixedLatitude();
  longitude_ = rounded.FixedLongitude();
  // The signs move into the N/S and E/W letters: a latitude_ of -3312345 is written as
  // "33.12345,S".
  const long long a = std::llabs(static_cast<long long>(latitude_));
  const long long o = std::llabs(static_cast<long long>(longitude_));
  wxString text = TextField(buffer_, 304, 10);
  text += wxString::Format(",%d.%05d,%c,%d.%05d,%c", static_cast<int>(a / 100000), static_cast<int>(a % 100000),
                           static_cast<char>(ns), static_cast<int>(o / 100000), static_cast<int>(o % 100000),
                           ew == 'W' ? 'W' : 'E');
  // A four-character field at 332, when present, is appended after one more comma.
  const wxString suffix = TextField(buffer_, 332, 4);
  if (!suffix.empty()) text += "," + suffix;
  info.location = text;
}

// Older versions have no date in the header; recorders put it in 8.3 names:
// base-36 year and month, day, hour, minute, and the seconds in the
// extension ("VB030805.42#") or in the last two of an 11-character name
// ("VB030805_42.zc", whatever the ninth character is).
void FileZC::DateFromName() {
  const wxString base = name_.GetName();
  const wxString ext = name_.GetExt();
  int second = -1;
  if (base.length() == 8 && ext.length() == 3 && ext[2] == '#')
    second = TwoDigits(ext, 0);
  else if (base.length() == 11 && ext == "zc")
    second = TwoDigits(base, 9);
  else
    return;
  const int y = Base36(base[0]), m = Base36(base[1]);
  const int day = TwoDigits(base, 2), hour = TwoDigits(base, 4), minute = TwoDigits(base, 6);
  // When any part fails to parse, date_ is left as it was, which is all zeros at this point, and
  // CheckDate then clears it.
  if (y < 0 || m < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return;
  // Base-36 year digits count from 1990, and the month digit uses A to C for 10 to 12;
  // milliseconds are always 0.
  const int values[7] = {1990 + y, m, day, hour, minute, second, 0};
  std::copy(values, values + 7, date_);
}

void FileZC::CheckDate() {
  const int *d = date_;
  const bool valid = d[0] >= 1990 && d[0] <= 2099 && d[1] >= 1 && d[1] <= 12 && d[2] >= 1 && d[2] <= 31 && d[3] >= 0 &&
                     d[3] <= 23 && d[4] >= 0 && d[4] <= 59 && d[5] >= 0 && d[5] <= 59 && d[6] >= 0 && d[6] <= 999;
  // A single out-of-range part zeroes the whole date and leaves info.timestamp unset.
  if (!valid) {
    std::fill(date_, date_ + 7, 0);
    return;
  }
  info.timestamp = wxString::Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
}

void FileZC::Decode() {
  if (!ReadHeader()) return;
  // Set before the passes: the first pass clears it again when it refuses the file.
  ok_ = true;

  // The bytes between the header and the data offset are GUANO metadata.
  if (dataOffset_ > headerSize_) {
    meta.Parse(buffer_.data() + headerSize_, static_cast<size_t>(dataOffset_ - headerSize_), gpsFuzz_);
    hasGuano_ = true;
  }
  meta.MergeInfo(info, name_.GetFullName(), gpsFuzz_, 0, 0);
  meta.Set("QB|*DIVRATIO", wxString::Format("%d", divRatio_));
  meta.Set("QB|*NCHANNELS", "1");

  // The digest covers the data bytes as the file holds them. It must come before the first pass,
  // which compacts the buffer when status codes are stripped.
  Md5Of(buffer_.data() + dataOffset_, static_cast<size_t>(length_ - dataOffset_), digest_);

  // The first pass refuses a file by its span or its still runs before anything is
  // sized; the second keeps exactly the intervals the first counted.
  size_t count = 0;
  if (!DecodePass(false, &count)) return;
  // After stripping, the buffer ends where the last kept code was copied to, and the second pass
  // decodes this compacted data.
  if (strip_) length_ = write_;
  times_.reserve(count);
  if (writable_) codeOffsets_.reserve(count);
  // Its result is unused: the checks that could refuse the file run only in the first pass, and
  // that pass already succeeded.
  DecodePass(true, &count);
  synth_.Start(times_.data(), times_.size(), divRatio_);
}

bool FileZC::DecodePass(bool store, size_t *count) {
  // Both passes start from the data offset with a fresh delta base and no pending status counts.
  cursor_ = write_ = dataOffset_;
  previous_ = pending_ = 0;
  size_t n = 0;
  int still = 0;
  double t = 0;
  while (cursor_ < length_) {
    // Records where decoding of this interval began: in the compacted buffer when stripping, else
    // in the file. Any status codes or merged intervals before it are included, and FilterRange
    // inserts its codes at this offset.
    const int64_t at = strip_ ? write_ : cursor_;
    double interval = 0;
    if (!DecodeNext(&interval)) break;
    t += interval;
    ++n;
    if (!store) {
      // Synthesis runs up to the farthest crossing, not the last one.
      if (std::fabs(t) > kMaxSpanSeconds * 1000000.0) {
        Fail(SpanRefusal(t, kMaxSpanSeconds));
        ok_ = false;
        return false;
      }
      // Any non-zero interval resets the run, so only 1001 zero-length intervals in a row refuse
      // the file.
      still = interval == 0 ? still + 1 : 0;
      if (still > kMaxStillIntervals) {
        Fail(wxString::Format("%d intervals in a row of zero length up to byte %lld: the crossings make no progress",
                              still, static_cast<long long>(cursor_)));
        ok_ = false;
        return false;
      }
      continue;
    }
    times_.push_back(t);
    if (writable_) codeOffsets_.push_back(at);
    // Calls are counted only while storing, so the first pass does not count them twice.
    CountCall();
  }
  *count = n;
  return true;
}

// Bytes below 0x80 add a 7-bit signed delta to the last value. In version 129, 0x80 to 0xF7 begins
// a two-byte code: an 11-bit value shifted by bits 3 to 6, so 0x9A 0x10 gives 528 << 3 = 4224,
// while 0xF8 and above is a status byte counting its low 3 bits. From 130 on, 0x80, 0xA0 and 0xC0
// begin codes of 2, 3 and 4 bytes: five bits, then big-endian bytes, so A1 02 03 gives 66051.
bool FileZC::DecodeNext(double *interval) {
  const uint8_t *d = buffer_.data();
  double sum = 0;
  while (cursor_ < length_) {
    const int64_t start = cursor_;
    const uint8_t b = d[cursor_];
    const int64_t left = length_ - cursor_;
    int64_t value = 0;
    bool got = false;
    int codeLength = 1;
    bool status = false;
    if (b < 0x80) {
      previous_ += SignExtend7(b);
      value = previous_;
      got = true;
    } else if (version_ == 129) {
      if (b < 0xF8) {
        codeLength = 2;
        if (left < 2) break;
        value = static_cast<int64_t>(((b & 0x07) << 8) | d[cursor_ + 1]) << ((b >> 3) & 0x0F);
        got = true;
      } else {
        status = true;
        // When stripping, status counts are ignored, since the status codes themselves are dropped
        // from the buffer.
        if (!strip_) pending_ += b & 0x07;
      }
    } else if (b < 0xE0) {
      codeLength = b < 0xA0 ? 2 : b < 0xC0 ? 3 : 4;
      if (left < codeLength) break;
      value = b & 0x1F;
      for (int i = 1; i < codeLength; ++i) value = (value << 8) | d[cursor_ + i];
      got = true;
    } else {
      status = true;
      if (version_ == 130) {
        if (!strip_) pending_ += b & 0x1F;
      } else {
        codeLength = 2;
        if (left < 2) break;
        if (b == 0xE1 && !strip_) pending_ += d[cursor_ + 1];
      }
    }
    cursor_ += codeLength;
    if (strip_ && !status) {
      // memmove because the kept code and its destination can overlap once earlier status codes
      // have been dropped.
      if (write_ != start) std::memmove(buffer_.data() + write_, d + start, static_cast<size_t>(codeLength));
      write_ += codeLength;
    }
    if (!got) continue;
    // Every decoded value, merged or not, becomes the base for the next delta byte.
    previous_ = value;
    // With 8 counts pending, three values are summed and spent, and the fourth returns as one
    // interval holding the sum of all four. Counts of five or fewer stay pending.
    if (pending_ > 5) {
      // Intervals marked by status codes are merged into the next one.
      sum += static_cast<double>(value);
      --pending_;
      continue;
    }
    *interval = (sum + static_cast<double>(value)) * 25000.0 / resolution_;
    return true;
  }
  // A code cut by the end of the file ends the data.
  cursor_ = length_;
  return false;
}

// Calls are runs of intervals whose frequency changes smoothly.
void FileZC::CountCall() {
  // recent_ holds the last five cumulative times, newest first; nothing is judged until five are
  // known.
  for (int i = 4; i > 0; --i) recent_[i] = recent_[i - 1];
  recent_[0] = times_.back();
  if (recentCount_ < 5) ++recentCount_;
  if (recentCount_ < 5) return;
  const double *t = recent_;
  // Frequency in Hz from the gap between two crossing times in µs: at division ratio 8, a gap of
  // 100 µs gives 40000 Hz.
  auto f = [this](double x, double y) { return static_cast<float>(divRatio_ * 500000.0 / (x - y)); };
  const float fD = f(t[0], t[1]), fC = f(t[1], t[2]), fB = f(t[2], t[3]), fA = f(t[3], t[4]);
  const float mid = (fB + fC) / 2;
  const float pair = (fC + fD) / 2 + (fA + fB) / 2;
  const double threshold = audible_ ? 0.05 : mid * 6.0 / 1000000.0 / divRatio_;
  // A smoothness test: the sum of the two outer pair averages must nearly equal twice the middle
  // average. Example threshold when not audible: mid 40000 Hz at ratio 8 gives 40000 * 6 / 1e6 / 8
  // = 0.03.
  const bool smooth = std::fabs(pair - 2 * mid) / pair < threshold;
  if (smooth) {
    if (!inRun_) {
      inRun_ = true;
      // A run begins at the oldest of the five times.
      runStart_ = t[4];
      runLength_ = 0;
    }
    ++runLength_;
    return;
  }
  if (!inRun_) return;
  inRun_ = false;
  // A call needs the run to last at least minDuration_ ms, the middle frequency to be above
  // minFrequency_, and more than four smooth steps unless minDuration_ is under 2. A run still
  // smooth at the last interval never reaches this test.
  if (t[1] - runStart_ >= minDuration_ * 1000.0 && mid > minFrequency_ && (runLength_ > 4 || minDuration_ < 2))
    ++callCount_;
}

const int16_t *FileZC::ReadFrame(int *channelMask, int *latitude, int *longitude, int *tag) {
  // A refused or failed file yields no frames at all.
  if (!ok_) return nullptr;
  const int16_t *frame = kSilence;
  if (!wavOn_) {
    // The zero-crossing outputs use the times; one frame carries the
    // recording through the chain.
    if (firstFrameDone_) return nullptr;
    firstFrameDone_ = true;
  } else {
    // A null frame from the synthesiser ends the stream.
    frame = synth_.NextFrame();
    if (!frame) return nullptr;
  }
  if (channelMask) *channelMask = 1;
  if (latitude) *latitude = latitude_;
  if (longitude) *longitude = longitude_;
  if (tag) *tag = 0;
  return frame;
}

// ---------------------------------------------------------------- writing

bool FileZC::Reopen() {
  // Opens openPath_ again in the mode the reader holds, so editing can continue after a move, copy
  // or write.
  file_.reset(new VirtualFile(openPath_, writable_ ? "r+b" : "rb"));
  if (file_->IsOpened()) return true;
  Fail("open failed: " + file_->GetLastError());
  file_.reset();
  return false;
}

bool FileZC::MoveTo(const wxFileName &target) {
  if (!writable_ || !file_) return false;
  // Makes the target folder first; a failure there shows up only as a failed rename.
  VfsMkdir(wxFileName(target.GetPath(), wxEmptyString), 0755, wxPATH_MKDIR_FULL);
  const wxString to = target.GetFullPath();
  // Moving to the current path succeeds with the file left open.
  if (to == openPath_) return true;
  // The handle is closed before the rename and reopened after it, at the new path when the rename
  // worked and at the old one otherwise.
  file_.reset();
  const bool moved = VfsRenameFile(openPath_, to, false);
  if (moved) {
    openPath_ = to;
    name_ = target;
  }
  Reopen();
  return moved;
}

bool FileZC::CopyToDirectory(const wxString &folder) {
  if (!ok_) return false;
  file_.reset();
  // The file is closed during the copy and reopened afterwards whatever the copy's result.
  const bool copied = VfsCopyFile(openPath_, wxFileName(folder, name_.GetFullName()).GetFullPath(), true);
  Reopen();
  return copied;
}

// The whole buffer replaces the file.
bool FileZC::WriteBack() {
  // Only length_ bytes are written, so after stripping the file loses its status codes. The inner
  // scope closes the output before Reopen.
  file_.reset();
  {
    VirtualFile out(openPath_, "wb");
    if (!out.IsOpened()) {
      Fail("open failed: " + out.GetLastError());
      return false;
    }
    if (out.Write(buffer_.data(), static_cast<size_t>(length_)) != length_ || !out.Close()) {
      Fail("write failed: " + out.GetLastError());
      return false;
    }
  }
  return Reopen();
}

void FileZC::SetIdAndNote(const wxString &manualId, const wxString &note) {
  if (!writable_ || !ok_) return;
  wxString species = manualId;
  if (!info.speciesAutoId.empty()) {
    // Builds the same shape that ReadSpecies parses. extraSpecies already carries its brackets
    // when it came from the file.
    species = manualId + " !(NV " + info.speciesAutoId;
    // The reader keeps the brackets with the list; adding them again
    // would grow the field on every rewrite.
    if (!info.extraSpecies.empty())
      species += "," + (info.extraSpecies.StartsWith("[") ? info.extraSpecies : "[" + info.extraSpecies + "]");
    species += ")";
  }
  // The result is cut to the 50 characters of the species field.
  ZcPutField(buffer_.data(), 62, 50, species.Left(50));

  wxString notes;
  wxString rest = note;
  const int guano = rest.Find("GUANO|Version");
  // Everything from the GUANO marker on is parsed as metadata; only the text before it goes into
  // the note fields.
  if (guano != wxNOT_FOUND) {
    const wxScopedCharBuffer utf8 = rest.Mid(guano).utf8_str();
    meta.Parse(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.length(), gpsFuzz_);
    rest = rest.Left(guano);
  }
  notes = ZcPutNoteFields(buffer_.data(), rest);
  meta.Set("Note", notes);
  meta.Set("Species Manual ID", manualId);
  info.speciesManualId = manualId;

  meta.Compose(true);
  const size_t guanoLength = meta.ComposedLength();
  // The data offset is a 16-bit field.
  if (headerSize_ + guanoLength > 65535) {
    Fail("metadata too long for the header");
    return;
  }
  const int64_t newOffset = headerSize_ + static_cast<int64_t>(guanoLength);
  const int64_t dataLength = length_ - dataOffset_;
  // The data is copied out first, because the new offset can fall inside the old data or past it.
  std::vector<uint8_t> data(buffer_.begin() + dataOffset_, buffer_.begin() + length_);
  buffer_.resize(static_cast<size_t>(newOffset + dataLength));
  std::copy(meta.ComposedText(), meta.ComposedText() + guanoLength, buffer_.begin() + headerSize_);
  std::copy(data.begin(), data.end(), buffer_.begin() + newOffset);
  // Every recorded code offset moves by the same shift. Example: an offset going from 300 to 1288
  // adds 988 to each.
  for (int64_t i = 0; i < static_cast<int64_t>(codeOffsets_.size()); ++i) codeOffsets_[i] += newOffset - dataOffset_;
  dataOffset_ = newOffset;
  length_ = newOffset + dataLength;
  // The new data offset is written little-endian where ReadHeader reads it.
  buffer_[282] = static_cast<uint8_t>(newOffset & 0xFF);
  buffer_[283] = static_cast<uint8_t>(newOffset >> 8);
  hasGuano_ = guanoLength > 0;
  WriteBack();
}

// Marks intervals as filtered by inserting status codes ahead of the first one; the two unnamed
// frequency bounds are ignored. Example: with times 10, 20, 30 and 40 µs and a range of 15 to 35
// µs, i is 1 and j stops at 3, so two intervals are marked.
void FileZC::FilterRange(double startSeconds, double endSeconds, double, double) {
  if (!writable_ || !ok_ || times_.empty()) return;
  const double start = startSeconds * 1000000.0, end = endSeconds * 1000000.0;
  const size_t count = times_.size();
  size_t i = std::lower_bound(times_.begin(), times_.end(), start) - times_.begin();
  if (i >= count) return;
  size_t j = i + 1;
  while (j < count - 1 && times_[j] <= end) ++j;
  if (j >= count) j = count - 1;
  if (i >= j) return;
  int64_t e = static_cast<int64_t>(j - i);
  std::vector<uint8_t> marks;
  while (e > 0) {
    // Counts are split across codes by version: up to 7 per byte in 129, up to 31 per byte in 130,
    // and up to 255 per 0xE1 pair later. Example: 40 intervals in version 130 give 0xFF then 0xE9.
    if (version_ == 129) {
      const int n = static_cast<int>(std::min<int64_t>(e, 7));
      marks.push_back(static_cast<uint8_t>(0xF8 | n));
      e -= n;
    } else if (version_ == 130) {
      const int n = static_cast<int>(std::min<int64_t>(e, 31));
      marks.push_back(static_cast<uint8_t>(0xE0 | n));
      e -= n;
    } else {
      const int n = static_cast<int>(std::min<int64_t>(e, 255));
      marks.push_back(0xE1);
      marks.push_back(static_cast<uint8_t>(n));
      e -= n;
    }
  }
  // Does nothing when the spare capacity cannot take the codes, so the insert never reallocates.
  if (buffer_.capacity() - static_cast<size_t>(length_) < marks.size()) return;
  const int64_t at = codeOffsets_[i];
  buffer_.insert(buffer_.begin() + at, marks.begin(), marks.end());
  length_ += static_cast<int64_t>(marks.size());
  // Codes from i on now sit after the inserted bytes, so their offsets move by the same count.
  for (size_t k = i; k < count; ++k) codeOffsets_[k] += static_cast<int64_t>(marks.size());
  WriteBack();
}
